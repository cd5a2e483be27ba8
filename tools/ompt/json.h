// Pieces of JSON that the report and the trace share.
#pragma once

#include <cstdint>
#include <cstdio>

namespace loadsum_ompt {

// s as a JSON string.
void put_string(std::FILE* f, const char* s);

// "name":n
void put_count(std::FILE* f, const char* name, std::uint64_t n);

// Microseconds, exact to the nanosecond, as the Trace Event Format counts:
// "name":ns/1000 with three decimals.
void put_us(std::FILE* f, const char* name, std::uint64_t ns);

inline double seconds(std::uint64_t ns) { return static_cast<double>(ns) * 1e-9; }

}  // namespace loadsum_ompt
