// The OTF2 archive of a process's run (loadsum-ompt --otf2 DIR), which the
// launcher makes after the run from the report and the trace the tool handed
// over, so that it cannot disagree with them and costs the program nothing.
// One location per thread of the trace, one region per kind of span (parallel,
// busy, wait) and construct's code address, each span an Enter and a Leave,
// and the OpenMP fork, join and team events; timestamps in the report's
// nanoseconds since the tool started.
// docs/ompt-report.md describes the layout.
#pragma once

#include <string>

#include "safe_file.h"

namespace otf2_archive {

// The Debian packages this launcher was built without, so that --otf2 is
// refused naming them; "" when it writes archives.
extern const char* const missing;

// The archive's name inside its folder: DIR/traces.otf2 is what readers open.
inline constexpr const char* name = "traces";

// Fixes path as the folder an archive goes to: a new name in a folder that
// exists and can be written (never a file, folder or link that is there);
// "" or why not.
std::string fix(const std::string& path, safe_file::target& t);

// Writes the archive of the run whose report and trace these are into a
// temporary folder beside t and renames it onto t's name, which must still be
// free: whole or not at all. "" or why it was not written.
std::string write(const safe_file::target& t, const std::string& report, const std::string& trace);

}  // namespace otf2_archive
