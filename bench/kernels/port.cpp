/*
 * Works one index at a time: a full pass of logf and square roots over a, then additions made
 * directly on c[j - 1].
 */
#include <math.h>

#include <cmath>

#include "sum_region.h"
#include "variants.h"

void port_block(std::int32_t s, std::int32_t e) {
  // Volatile, so the stores of these unused results must stay.
  volatile float log_result;
  volatile float sqrt_result;
  for (std::int32_t j = s + 1; j <= e; ++j) {
    for (std::int32_t i = 1; i <= nmax; ++i) {
      log_result = logf(a[i - 1]);
      sqrt_result = std::sqrt(a[i - 1]);
    }
    for (std::int32_t i = 1; i <= j; ++i) {
      c[j - 1] = a[i - 1] + c[j - 1];
    }
  }
  (void)log_result;
  (void)sqrt_result;
}
