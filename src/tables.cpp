/*
 * Holds both tables; kernels add onto c, so repeating a result needs a refill.
 */
#include "tables.h"

#include "sum_region.h"

float a[nmax];
float c[nmax];

void fill_tables() {
  for (std::int32_t i = 1; i <= nmax; ++i) {
    a[i - 1] = static_cast<float>(i);
    c[i - 1] = 1.0f;
  }
}
