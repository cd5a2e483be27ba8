// An OpenMP program with one construct of a chosen kind in its parallel region,
// for checking what the OMPT tool counts:
//   ompt_probe none|barrier|critical|lock|nest_lock|tasks|single|loop|two_regions|
//              many_regions [COUNT]|exit|_exit|teams
// two_regions runs two regions of two constructs, each at a code address of
// its own. many_regions runs COUNT (70000 unless given) empty regions of one
// construct one after the other; 70000, more than any real program of this
// kind, fills the tool's records. exit and _exit end
// the process from inside the region with that call, status 0. teams runs a
// teams construct of two teams, each with a parallel region of two threads
// inside, before the region. The team is the
// runtime's default (OMP_NUM_THREADS). Prints nothing.
//
// Its threads share only atomics and what is set before the runtime starts
// its threads, so that a ThreadSanitizer build, which cannot see the
// runtime's own ordering of fork, barrier and join, reports no race of the
// probe's: one it reports is the tool's.
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int tasks_made = 5;

// Set once, before the first region.
const char* mode = "";
omp_lock_t lock;
omp_nest_lock_t nest_lock;
// Counted into by the constructs that need something to do.
std::atomic<int> shared{0};

void touch() { shared.fetch_add(1, std::memory_order_relaxed); }

constexpr long many_regions = 70000;

// The body of the region: the construct that mode names, for each thread.
void body() {
  if (std::strcmp(mode, "barrier") == 0) {
#pragma omp barrier
  } else if (std::strcmp(mode, "critical") == 0) {
#pragma omp critical
    touch();
  } else if (std::strcmp(mode, "lock") == 0) {
    omp_set_lock(&lock);
    touch();
    omp_unset_lock(&lock);
  } else if (std::strcmp(mode, "nest_lock") == 0) {
    omp_set_nest_lock(&nest_lock);
    omp_set_nest_lock(&nest_lock);
    touch();
    omp_unset_nest_lock(&nest_lock);
    omp_unset_nest_lock(&nest_lock);
  } else if (std::strcmp(mode, "tasks") == 0) {
    if (omp_get_thread_num() == 0) {
      for (int k = 0; k < tasks_made; ++k) {
#pragma omp task
        touch();
      }
#pragma omp taskwait
    }
  } else if (std::strcmp(mode, "single") == 0) {
#pragma omp single
    touch();
    // Work after the construct keeps its barrier, which GCC leaves out
    // where the region's own barrier follows at once.
    touch();
  } else if (std::strcmp(mode, "exit") == 0 || std::strcmp(mode, "_exit") == 0) {
    // Every thread has begun its task when the primary thread ends the
    // process, the runtime never shutting down.
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      if (mode[0] == '_') _exit(0);
      std::exit(0);
    }
  } else if (std::strcmp(mode, "loop") == 0) {
#pragma omp for schedule(dynamic) nowait
    for (int i = 0; i < 100; ++i) {
      touch();
    }
  }
}

// Out of line, so that every call runs one construct at one code address:
// the runtime's return address, which the touch after the construct keeps in
// this function (a tail call would put it in the caller's).
__attribute__((noinline)) void region() {
#pragma omp parallel
  body();
  touch();
}

// A second construct; its touch inside keeps it from being folded into
// region's.
__attribute__((noinline)) void second_region() {
#pragma omp parallel
  {
    body();
    touch();
  }
  touch();
}

void teams() {
#pragma omp teams num_teams(2)
  {
#pragma omp parallel num_threads(2)
    { touch(); }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* modes[] = {"none",  "barrier", "critical", "lock",        "nest_lock",
                         "tasks", "single",  "loop",     "two_regions", "many_regions",
                         "exit",  "_exit",   "teams"};
  bool known = false;
  for (const char* m : modes) {
    known = known || (argc >= 2 && std::strcmp(argv[1], m) == 0);
  }
  long count = many_regions;
  char* end = nullptr;
  if (known && argc == 3 && std::strcmp(argv[1], "many_regions") == 0) {
    count = std::strtol(argv[2], &end, 10);
    known = *end == '\0' && count > 0;
  } else if (argc != 2) {
    known = false;
  }
  if (!known) {
    std::fprintf(stderr,
                 "usage: ompt_probe none|barrier|critical|lock|nest_lock|tasks|single|loop|"
                 "two_regions|many_regions [COUNT]|exit|_exit|teams\n");
    return 2;
  }
  mode = argv[1];
  omp_init_lock(&lock);
  omp_init_nest_lock(&nest_lock);
  if (std::strcmp(mode, "teams") == 0) teams();
  region();
  if (std::strcmp(mode, "two_regions") == 0) second_region();
  if (std::strcmp(mode, "many_regions") == 0) {
    for (long k = 1; k < count; ++k) region();
  }
  omp_destroy_nest_lock(&nest_lock);
  omp_destroy_lock(&lock);
  return 0;
}
