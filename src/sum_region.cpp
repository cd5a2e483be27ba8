#include "sum_region.h"

#include <math.h>
#include <omp.h>

#include <cmath>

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

// An empty barrier the optimiser cannot see through: it must assume v is read
// here and replaced by an unknown value in the same register. It emits no
// instruction and no memory access. The constraint names the register file a
// float lives in, so v stays where the arithmetic wants it: an SSE register on
// x86-64, an FP/SIMD register on AArch64.
inline void opaque(float& v) {
#if defined(__x86_64__)
  asm volatile("" : "+x"(v));
#elif defined(__aarch64__)
  asm volatile("" : "+w"(v));
#else
#error "opaque() needs the register constraint for a float on this architecture"
#endif
}

// One step of the load sweep for the value x = a(i): a call of the C library's
// logf and a correctly rounded square root, both results kept. Each evaluation
// gets its own opaque copy of x; with a visible argument the compiler may treat
// two evaluations of the same a(i) as one, since both functions are pure.
inline void sweep_step(float x) {
  float l = x;
  opaque(l);
  l = logf(l);
  opaque(l);
  float r = x;
  opaque(r);
  r = std::sqrt(r);
  opaque(r);
}

// Works the K indices j0 + 1 ... j0 + K in one pass over a: K sweeps and K
// accumulation chains share the loop. A chain on its own is latency-bound, each
// addition waiting on the one before; here the additions run while the sweeps'
// independent calls are in flight. Every call clobbers all vector registers, so
// the sums live on the stack: the K chains, being independent, share one
// vector load, addition and store per four chains, which keeps their cost to a
// few instructions per K calls. Each lane rounds after every addition as a
// scalar would, and every chain still adds a(1), a(2), ... a(j) in that order,
// so c comes out bit for bit as if the indices were worked one after the other.
// The K sweep steps of each i are unrolled: g++ does it unasked, clang++ only
// when told (it reads #pragma GCC unroll too), and as a loop they cost a
// counter and a branch per call.
// a[i] holds a(i + 1), c[j0 + k] holds c(j0 + k + 1).
template <int K, bool accumulate>
void work_group(std::int32_t j0) {
  float sum[K];
  for (int k = 0; k < K; ++k) {
    sum[k] = c[j0 + k];
  }
  std::int32_t i = 0;
  for (; i <= j0; ++i) {  // every chain adds a(i + 1)
    const float x = a[i];
#pragma GCC unroll group
    for (int k = 0; k < K; ++k) {
      sweep_step(x);
    }
    if (accumulate) {
#pragma omp simd
      for (int k = 0; k < K; ++k) {
        sum[k] = x + sum[k];
      }
    }
  }
  for (; i < j0 + K; ++i) {  // chain k adds while i <= j0 + k
    const float x = a[i];
#pragma GCC unroll group
    for (int k = 0; k < K; ++k) {
      sweep_step(x);
      if (accumulate && i <= j0 + k) {
        sum[k] = x + sum[k];
      }
    }
  }
  for (; i < nmax; ++i) {  // the rest of the sweep
    const float x = a[i];
#pragma GCC unroll group
    for (int k = 0; k < K; ++k) {
      sweep_step(x);
    }
  }
  if (accumulate) {
    for (int k = 0; k < K; ++k) {
      c[j0 + k] = sum[k];
    }
  }
}

template <bool accumulate>
void run_block(std::int32_t s, std::int32_t e) {
  std::int32_t j0 = s;
  for (; j0 + group <= e; j0 += group) {
    work_group<group, accumulate>(j0);
  }
  for (; j0 < e; ++j0) {
    work_group<1, accumulate>(j0);
  }
}

}  // namespace

void work_block(std::int32_t s, std::int32_t e) { run_block<true>(s, e); }

void sweep_block(std::int32_t s, std::int32_t e) { run_block<false>(s, e); }

void sum_region(void* /*data*/) {
  const std::int32_t T = omp_get_num_threads();
  const std::int32_t t = omp_get_thread_num();
  const block b = block_of(T, t);
  work_block(b.s, b.e);
}
