#pragma once

#include <cstdint>

// The kernel as a straightforward port would write it: each index's sweep,
// each result stored into a volatile scalar, then its accumulation read and
// written on the table entry. The baseline the production kernel is measured
// against; same block, same table c bit for bit.
void port_block(std::int32_t s, std::int32_t e);
