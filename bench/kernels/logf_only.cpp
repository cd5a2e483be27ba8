// The floor under the sweep: the same 400000000 calls of logf on the same
// values, in the same unrolled loop, with no square root and no addition.
#include "sum_region.h"
#include "sweep_step.h"
#include "variants.h"

void logf_block(std::int32_t s, std::int32_t e) {
  for (std::int32_t j = s + 1; j <= e; ++j) {
#pragma GCC unroll 8
    for (std::int32_t i = 0; i < nmax; ++i) {
      float l = a[i];
      opaque(l);
      l = logf(l);
      opaque(l);
    }
  }
}
