#pragma once

#include <cstdint>

// The result is the exact sequence of single-precision roundings, and the load
// sweep's square roots must be the correctly rounded ones: a build that lets the
// compiler approximate, reorder or assume away floating-point operations computes
// something else, so it stops here.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || defined(__NO_SIGNED_ZEROS__)
#error \
    "loadsum needs IEEE single-precision arithmetic: build without -ffast-math, -Ofast, -ffinite-math-only, -fassociative-math, -freciprocal-math or -fno-signed-zeros"
#endif

// Length of both tables and the bound of every loop.
inline constexpr std::int32_t nmax = 20000;

// Entry i (1-based) lies at a[i - 1]. Defined, and filled, in tables.cpp.
extern float a[nmax];
extern float c[nmax];

// The outer indices j = s + 1 ... e of one thread; empty when s >= e.
struct block {
  std::int32_t s;
  std::int32_t e;
};

// Static block of thread t in a team of size T (0 <= t < T): blocks of
// nmax / T rounded up, the shortfall on the last non-empty block, trailing
// threads idle.
block block_of(std::int32_t T, std::int32_t t);

// For each j = s + 1 ... e: the load sweep over the whole of a, then
// c(j) = a(1) + ... + a(j) added in ascending order onto the c(j) found.
void work_block(std::int32_t s, std::int32_t e);

// The same sweeps over the same indices, without the accumulation; c is left
// untouched. Exists to measure what the sweeps cost.
void sweep_block(std::int32_t s, std::int32_t e);

// The same accumulation into the same c(j), without the sweeps. Exists to
// measure what the additions cost.
void accumulate_block(std::int32_t s, std::int32_t e);

#if defined(__i386__)
// i386 has two chains: the x87 unit keeps 80 bits, so its chain stores every
// partial sum to round it; SSE adds in single precision, rounding each
// addition itself, but Debian's i386 baseline (i686) lacks it. The blocks
// take the SSE chain where the processor has SSE, asked at run time.
#define LOADSUM_CHAIN_PATHS 1
#if defined(__clang__)
#define LOADSUM_SSE_MATH __attribute__((target("sse")))
#else
#define LOADSUM_SSE_MATH __attribute__((target("sse,fpmath=sse")))
#endif

// The chain of index j: c(j) + a(1), then + a(2), ... then + a(j), stored to
// c(j), each partial sum rounded to single precision: on the x87 unit, and in
// SSE registers (only where the processor has SSE). Functions of their own for
// the blocks, and for the tests and benchmarks that run one of them.
void chain_x87(std::int32_t j);
LOADSUM_SSE_MATH void chain_sse(std::int32_t j);
#endif

// Body of the parallel region, run once by every thread of the team. The data
// argument is unused.
void sum_region(void* data);
