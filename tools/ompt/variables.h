// The environment variables the OMPT tool and its launcher read and set,
// named once for both.
#pragma once

namespace variables {

// The report's and the trace's files, for the tool loaded without the launcher
// and for the launcher itself.
inline constexpr const char* report = "LOADSUM_OMPT_REPORT";
inline constexpr const char* trace = "LOADSUM_OMPT_TRACE";
// The launcher's OTF2 archive (otf2_archive.h), which the tool never reads.
inline constexpr const char* otf2 = "LOADSUM_OMPT_OTF2";
// The launcher's socket, its first byte left out (the abstract namespace's
// NUL); see channel.h.
inline constexpr const char* channel = "LOADSUM_OMPT_CHANNEL";
// The tools after this one in OMP_TOOL_LIBRARIES that load, set while the
// tool starts them (multiplex.h).
inline constexpr const char* next_tools = "LOADSUM_OMPT_NEXT_TOOLS";
// The OpenMP runtime's: whether it loads tools, and which.
inline constexpr const char* omp_tool = "OMP_TOOL";
inline constexpr const char* omp_tool_libraries = "OMP_TOOL_LIBRARIES";
// The loader's search path, on which the launcher puts the runtime first.
inline constexpr const char* library_path = "LD_LIBRARY_PATH";

}  // namespace variables
