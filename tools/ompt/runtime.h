// Which OpenMP runtime the tool runs in: its version string, the file it was
// loaded from, the compiler it was built by and the release that gives.
#pragma once

#include <climits>

namespace loadsum_ompt {

extern char runtime_version[256];
// The runtime that ran: the file of the object that defines its entry points
// (every link resolved), the compiler that object records it was built by,
// and the release that gives (runtime_version is the same in every release).
extern char runtime_file[PATH_MAX];
extern char runtime_build[64];
extern char runtime_release[16];

// Keeps the version string the runtime gave when it started the tool.
void note_runtime_version(const char* version);

// Names the runtime from one of its entry points. Its release is that of the
// Clang that built it: Debian and LLVM build each release's runtime with that
// release's own Clang.
void name_runtime(const void* entry);

}  // namespace loadsum_ompt
