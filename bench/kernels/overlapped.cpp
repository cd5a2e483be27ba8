// The kernel as loadsum once had it, kept to show what overlap does to the
// load: the same sweeps and the same chains, c bit for bit the same, but the
// additions of eight indices run inside the loop of their eight sweeps, while
// the calls are in flight, so an index near nmax costs about what one near 1
// does. Also the fixture that the kernel code check must reject.
#include "sum_region.h"
#include "sweep_step.h"
#include "variants.h"

namespace {

// Indices worked together in one pass over a.
constexpr std::int32_t group = 8;

// Works the K indices j0 + 1 ... j0 + K in one pass over a: K sweeps and K
// accumulation chains share the loop. Every call clobbers all vector
// registers, so the sums live on the stack, one vector load, addition and
// store per four chains. Each lane rounds as a scalar addition does and every
// chain adds a(1), a(2), ... a(j) in that order.
// a[i] holds a(i + 1), c[j0 + k] holds c(j0 + k + 1).
template <int K>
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
      sweep_step(&a[i]);
    }
#pragma omp simd
    for (int k = 0; k < K; ++k) {
      sum[k] = x + sum[k];
    }
  }
  for (; i < j0 + K; ++i) {  // chain k adds while i <= j0 + k
    const float x = a[i];
#pragma GCC unroll group
    for (int k = 0; k < K; ++k) {
      sweep_step(&a[i]);
      if (i <= j0 + k) {
        sum[k] = x + sum[k];
      }
    }
  }
  for (; i < nmax; ++i) {  // the rest of the sweep
#pragma GCC unroll group
    for (int k = 0; k < K; ++k) {
      sweep_step(&a[i]);
    }
  }
  for (int k = 0; k < K; ++k) {
    c[j0 + k] = sum[k];
  }
}

}  // namespace

void overlapped_block(std::int32_t s, std::int32_t e) {
  std::int32_t j0 = s;
  for (; j0 + group <= e; j0 += group) {
    work_group<group>(j0);
  }
  for (; j0 < e; ++j0) {
    work_group<1>(j0);
  }
}
