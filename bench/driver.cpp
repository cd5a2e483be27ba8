// A whole program like loadsum with another kernel in its parallel region,
// chosen at build time: the sweep-only variant (same partition and sweeps, no
// accumulation) or the straightforward port. Used only for comparisons.
#include <omp.h>

#include <cstdio>

#include "sum_region.h"
#include "variants.h"

float a[nmax];
float c[nmax];

int main() {
  for (std::int32_t i = 1; i <= nmax; ++i) {
    a[i - 1] = static_cast<float>(i);
    c[i - 1] = 1.0f;
  }
#pragma omp parallel
  {
    const block b = block_of(omp_get_num_threads(), omp_get_thread_num());
    LOADSUM_KERNEL(b.s, b.e);
  }
  std::printf(" %.9g\n", static_cast<double>(c[nmax - 1]));
  return 0;
}
