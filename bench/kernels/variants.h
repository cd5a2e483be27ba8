#pragma once

#include <cstdint>

// Kernels other than the program's, over the same block j = s + 1 ... e, for
// measurements only.

// The kernel as a straightforward port would write it: each index's sweep,
// each result stored into a volatile scalar, then its accumulation read and
// written on the table entry. The baseline the production kernel is measured
// against; same block, same table c bit for bit.
void port_block(std::int32_t s, std::int32_t e);

// The grouped kernel: eight indices per pass over a, their additions run
// alongside the sweeps' calls. Same table c bit for bit.
void overlapped_block(std::int32_t s, std::int32_t e);

// Only the sweeps' calls of logf, nothing else; c is left untouched.
void logf_block(std::int32_t s, std::int32_t e);

// i386 only: the accumulation alone through the x87 chain, whatever the
// processor has (x87_block.cpp); c as accumulate_block leaves it.
void x87_accumulate_block(std::int32_t s, std::int32_t e);
