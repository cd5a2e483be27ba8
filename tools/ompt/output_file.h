// Where the report and trace go. Under the launcher loadsum-ompt the tool
// hands them over (handover.h) and the launcher writes them; loaded without
// it, the tool writes them itself, by the rules of safe_file.h: the paths it
// was given, or for a child forked from a process with the tool, those paths
// with its process id added.
#pragma once

namespace loadsum_ompt {

// Whether standard error was closed when the tool started.
extern bool stderr_closed;

// Whether this process writes the paths it was given (see output_file.cpp).
extern bool writes_given_paths;

// Fixes the given paths when the tool starts: connects to the launcher, or
// without one fixes the paths of LOADSUM_OMPT_REPORT and LOADSUM_OMPT_TRACE,
// so that the program's later changes of folder move nothing.
void fix_given_paths();

// Writes the report and the trace where the run asked for them. Never ends
// the program: what it cannot write it says it did not.
void write_files();

}  // namespace loadsum_ompt
