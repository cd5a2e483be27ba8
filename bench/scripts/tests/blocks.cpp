// Prints the program's block of every thread for each team size given, one
// "team thread s e" line each, for the scripts' block rule to be checked
// against.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sum_region.h"

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    char* end = nullptr;
    const long team = std::strtol(argv[k], &end, 10);
    if (*end != '\0' || team < 1 || team > 100000) {
      std::fprintf(stderr, "loadsum_blocks: %s is not a team size, 1 to 100000\n", argv[k]);
      return 2;
    }
    for (std::int32_t t = 0; t < team; ++t) {
      const block b = block_of(static_cast<std::int32_t>(team), t);
      std::printf("%ld %d %d %d\n", team, t, b.s, b.e);
    }
  }
  return 0;
}
