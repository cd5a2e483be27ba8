// Runs the accumulation of a few indices and prints which unit did its
// additions, as the unit itself records it: an inexact addition sets the
// precision flag of the x87 status word or of SSE's MXCSR, and neither is
// touched by anything else between clearing and reading them here. Prints
// "chain: x87", "chain: sse", or "chain: both" / "chain: neither".
#include <cpuid.h>

#include <cstdio>

#include "sum_region.h"
#include "tables.h"

namespace {

constexpr unsigned precision_flag = 0x20;  // PE, at bit 5 in both registers

// SSE, as CPUID leaf 1 reports it (EDX bit 25); MXCSR exists only with it.
bool processor_has_sse() {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE) != 0;
}

unsigned x87_status() {
  unsigned short sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

unsigned mxcsr() {
  unsigned v;
  asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}

}  // namespace

int main() {
  fill_tables();
  const bool sse = processor_has_sse();
  asm volatile("fnclex");
  if (sse) {
    const unsigned cleared = mxcsr() & ~0x3fu;  // the six exception flags
    asm volatile("ldmxcsr %0" : : "m"(cleared));
  }
  // Past c(5794) the running sums exceed 2^24 and the last additions round.
  accumulate_block(5800, 5808);
  const bool on_x87 = (x87_status() & precision_flag) != 0;
  const bool on_sse = sse && (mxcsr() & precision_flag) != 0;
  std::printf("chain: %s\n", on_x87 ? (on_sse ? "both" : "x87") : (on_sse ? "sse" : "neither"));
  return 0;
}
