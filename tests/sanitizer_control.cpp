// Runs the real kernel with bounds that are wrong on purpose, so that a
// sanitizer build can show it catches the fault. Not part of the program.
//   sanitizer_control overlap   two threads share c(6) ... c(10): the end of one
//                               block, the start of the other
//   sanitizer_control overrun   a block running past the end of the tables
#include <omp.h>

#include <cstdio>
#include <cstring>

#include "sum_region.h"
#include "tables.h"

int main(int argc, char** argv) {
  struct control {
    const char* name;
    block first, second;  // the second is worked by a second thread; empty: none
  };
  const control controls[] = {
      {"overlap", {0, 10}, {5, 15}},
      {"overrun", {nmax - 4, nmax + 4}, {0, 0}},
  };
  const control* chosen = nullptr;
  for (const control& k : controls) {
    if (argc == 2 && std::strcmp(argv[1], k.name) == 0) chosen = &k;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "usage: sanitizer_control overlap|overrun\n");
    return 2;
  }
  fill_tables();
#pragma omp parallel num_threads(2)
  {
    const block b = omp_get_thread_num() == 0 ? chosen->first : chosen->second;
    work_block(b.s, b.e);
  }
  std::printf("%s: no fault was reported\n", chosen->name);
  return 0;
}
