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

// The chain of index j: c(j) + a(1) + ... + a(j), one running sum in a
// register, added in that order, every partial sum rounded to single precision
// (by the addition itself, or by round_to_float where float arithmetic runs
// wider); each addition waits for the one before, so index j costs j
// additions. a[i] holds a(i + 1), c[j - 1] holds c(j).
inline void add_chain(std::int32_t j) {
  float sum = c[j - 1];
  for (std::int32_t i = 0; i < j; ++i) {
    sum = a[i] + sum;
    round_to_float(sum);
  }
  c[j - 1] = sum;
}

}  // namespace

#if defined(LOADSUM_CHAIN_PATHS)
// Each path is its own function, called per index and never inlined, so that
// the code the blocks run is the code under these names.
// x87: every partial sum goes through memory to be rounded.
__attribute__((noinline)) void chain_x87(std::int32_t j) { add_chain(j); }

// SSE: addss rounds each partial sum itself, so the sum stays in a register.
// A loop of its own, since add_chain's rounding is a store in this unit, and
// the compiler does not inline x87 code into SSE code.
__attribute__((noinline)) LOADSUM_SSE_MATH void chain_sse(std::int32_t j) {
  float sum = c[j - 1];
  for (std::int32_t i = 0; i < j; ++i) {
    sum = a[i] + sum;
  }
  c[j - 1] = sum;
}
#endif

namespace {

// The work of the indices j = s + 1 ... e, one index after the other: for
// each j the whole sweep over a, then its chain. The sweep steps are unrolled
// by eight (nmax is a multiple of eight), so no counter and branch come per
// call; g++ and clang++ both read #pragma GCC unroll. On i386 the chain is
// the SSE one where the processor has SSE, asked once per block, else the x87
// one. The variants leave out one part or the other; they are this same code.
template <bool sweep, bool accumulate>
void run_block(std::int32_t s, std::int32_t e) {
#if defined(LOADSUM_CHAIN_PATHS)
  const bool sse = __builtin_cpu_supports("sse");
#endif
  for (std::int32_t j = s + 1; j <= e; ++j) {
    if (sweep) {
#pragma GCC unroll 8
      for (std::int32_t i = 0; i < nmax; ++i) {
        sweep_step(&a[i]);
      }
    }
    if (accumulate) {
#if defined(LOADSUM_CHAIN_PATHS)
      if (sse) {
        chain_sse(j);
      } else {
        chain_x87(j);
      }
#else
      add_chain(j);
#endif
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
