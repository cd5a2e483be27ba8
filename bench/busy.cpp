// Prints, for one team size and one kernel, how long each thread spent in its
// block: "thread,s,e,seconds" lines after a header.
//   loadsum_busy TEAM production|port
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sum_region.h"
#include "tables.h"
#include "variants.h"

int main(int argc, char** argv) {
  constexpr int max_team = 4096;
  // A wrong argument count leaves team at 0, so the range test fails before argv[2] is read.
  const int team = argc == 3 ? std::atoi(argv[1]) : 0;
  const bool port = argc == 3 && std::strcmp(argv[2], "port") == 0;
  if (team < 1 || team > max_team || (!port && std::strcmp(argv[2], "production") != 0)) {
    std::fprintf(stderr, "usage: loadsum_busy TEAM production|port (TEAM from 1 to %d)\n",
                 max_team);
    return 2;
  }
  fill_tables();
  static double seconds[max_team];
  int team_seen = 0;
#pragma omp parallel num_threads(team)
  {
    const std::int32_t t = omp_get_thread_num();
    if (t == 0) team_seen = omp_get_num_threads();
    const block b = block_of(team, t);
    const double start = omp_get_wtime();
    (port ? port_block : work_block)(b.s, b.e);
    // Taken before the region's closing barrier, so waiting for slower threads is not counted;
    // each thread writes only its own slot.
    seconds[t] = omp_get_wtime() - start;
  }
  // A smaller team would leave some blocks unworked.
  if (team_seen != team) {
    std::fprintf(stderr, "loadsum_busy: the runtime gave %d threads, not %d\n", team_seen, team);
    return 1;
  }
  // The exact sum is 1 + 20000 * 20001 / 2 = 200010001; rounding every partial sum to single
  // precision gives this value instead.
  if (c[nmax - 1] != 200002912.0f) {
    std::fprintf(stderr, "loadsum_busy: wrong result %.9g\n", static_cast<double>(c[nmax - 1]));
    return 1;
  }
  std::printf("thread,s,e,seconds\n");
  for (std::int32_t t = 0; t < team; ++t) {
    // Recomputes what the thread used: in a team of 3, thread 2 has s = 13334, e = 20000.
    const block b = block_of(team, t);
    std::printf("%d,%d,%d,%.6f\n", t, b.s, b.e, seconds[t]);
  }
  return 0;
}
