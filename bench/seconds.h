#pragma once

#include <chrono>
#include <cstdint>

// The wall time of one call of kernel over the block j = s + 1 ... e, in
// seconds, on the steady clock.
inline double seconds(void (*kernel)(std::int32_t, std::int32_t), std::int32_t s, std::int32_t e) {
  const auto start = std::chrono::steady_clock::now();
  kernel(s, e);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
