// The report (docs/ompt-report.md) and the Trace Event Format timeline, of
// the records as they are when they are written.
#pragma once

#include <cstdio>

namespace loadsum_ompt {

void write_report(std::FILE* f);
void write_trace(std::FILE* f);

// The runtime's fields, after the key "runtime": its version string, file,
// build compiler and release (see name_runtime).
void put_runtime(std::FILE* f);

}  // namespace loadsum_ompt
