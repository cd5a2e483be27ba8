// i386: the accumulation alone through the x87 chain, whatever the processor
// has, so that the chain a processor without SSE runs can be measured on one
// with SSE. Built by hand (docs/benchmarks.md), with driver.cpp.
#include "sum_region.h"
#include "variants.h"

void x87_accumulate_block(std::int32_t s, std::int32_t e) {
  for (std::int32_t j = s + 1; j <= e; ++j) {
    chain_x87(j);
  }
}
