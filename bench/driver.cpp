// A whole program like loadsum with another kernel in its parallel region,
// chosen at build time (LOADSUM_KERNEL): the same partition with the sweeps
// alone, the accumulation alone, the calls of logf alone, the grouped kernel
// or the straightforward port. Used only for comparisons.
#include <omp.h>

#include <cstdio>

#include "sum_region.h"
#include "tables.h"
#include "variants.h"

int main() {
  fill_tables();
#pragma omp parallel
  {
    const block b = block_of(omp_get_num_threads(), omp_get_thread_num());
    LOADSUM_KERNEL(b.s, b.e);
  }
  std::printf(" %.9g\n", static_cast<double>(c[nmax - 1]));
  return 0;
}
