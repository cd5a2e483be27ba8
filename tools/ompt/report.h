// The report (docs/ompt-report.md) and the Trace Event Format timeline, of
// the records as they are when they are written.
#pragma once

#include <cstdio>

namespace loadsum_ompt {

void write_report(std::FILE* f);
void write_trace(std::FILE* f);

struct json_writer;

// The runtime's members: its version string, file, build compiler and
// release (see name_runtime).
void put_runtime(json_writer& w);

// The recorded regions that had begun when the records were frozen, which the
// report and trace list.
unsigned listed_regions();

}  // namespace loadsum_ompt
