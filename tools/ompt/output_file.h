// Where the report and trace go: the paths the run gave, or for any process
// but the first one of the run, those paths with its process id added; and
// how they are written, to a temporary file beside their target renamed onto
// it, so that a failed write leaves the earlier file as it was.
#pragma once

#include <string>

namespace loadsum_ompt {

// Whether standard error was closed when the tool started.
extern bool stderr_closed;

// Whether this process writes the paths it was given (see output_file.cpp).
extern bool writes_given_paths;

// Appends line to the wrapper's status file, if it gave one.
void tell_wrapper(const std::string& line);

// Takes the paths given to the run for this process, unless another process
// of the run took them first.
void claim_given_paths();

// Writes the report and the trace where the run asked for them.
void write_files();

}  // namespace loadsum_ompt
