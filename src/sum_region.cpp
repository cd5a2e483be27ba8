#include "sum_region.h"

#include <omp.h>

#include "sweep_step.h"

block block_of(std::int32_t T, std::int32_t t) {
  std::int32_t q = nmax / T;
  if (q * T != nmax) {
    ++q;
  }
  const std::int32_t s = q * t;
  const std::int32_t e = s + q < nmax ? s + q : nmax;
  return {s, e};
}

namespace {

// The work of the indices j = s + 1 ... e, one index after the other: for
// each j the whole sweep over a, then its chain of j additions. The sweep
// steps are unrolled by eight (nmax is a multiple of eight), so no counter
// and branch come per call; g++ and clang++ both read #pragma GCC unroll.
// The chain is one running sum in a register, a(1), a(2), ... a(j) added in
// that order, every partial sum rounded to single precision (by the addition
// itself, or by round_to_float where float arithmetic runs wider); each addition
// waits for the one before, so index j costs its sweep plus j additions. The
// variants leave out one part or the other; they are this same code.
// a[i] holds a(i + 1), c[j - 1] holds c(j).
template <bool sweep, bool accumulate>
void run_block(std::int32_t s, std::int32_t e) {
  for (std::int32_t j = s + 1; j <= e; ++j) {
    if (sweep) {
#pragma GCC unroll 8
      for (std::int32_t i = 0; i < nmax; ++i) {
        sweep_step(&a[i]);
      }
    }
    if (accumulate) {
      float sum = c[j - 1];
      for (std::int32_t i = 0; i < j; ++i) {
        sum = a[i] + sum;
        round_to_float(sum);
      }
      c[j - 1] = sum;
    }
  }
}

}  // namespace

void work_block(std::int32_t s, std::int32_t e) { run_block<true, true>(s, e); }

void sweep_block(std::int32_t s, std::int32_t e) { run_block<true, false>(s, e); }

void accumulate_block(std::int32_t s, std::int32_t e) { run_block<false, true>(s, e); }

void sum_region(void* /*data*/) {
  const std::int32_t T = omp_get_num_threads();
  const std::int32_t t = omp_get_thread_num();
  const block b = block_of(T, t);
  work_block(b.s, b.e);
}
