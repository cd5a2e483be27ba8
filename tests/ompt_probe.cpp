// An OpenMP program with one construct of a chosen kind in its parallel region,
// for checking what the OMPT tool counts:
//   ompt_probe none|barrier|critical|lock|nest_lock|tasks|single|loop|two_regions|many_regions|
//              exit|_exit|teams
// many_regions runs 70000 empty regions one after the other, more than any
// real program of this kind, to fill the tool's records. exit and _exit end
// the process from inside the region with that call, status 0. teams runs a
// teams construct of two teams, each with a parallel region of two threads
// inside, before the region. The team is the
// runtime's default (OMP_NUM_THREADS). Prints nothing.
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int tasks_made = 5;
constexpr int many_regions = 70000;

void region(const char* mode, omp_lock_t* lock, omp_nest_lock_t* nest_lock) {
  int shared = 0;
#pragma omp parallel shared(shared)
  {
    if (std::strcmp(mode, "barrier") == 0) {
#pragma omp barrier
    } else if (std::strcmp(mode, "critical") == 0) {
#pragma omp critical
      ++shared;
    } else if (std::strcmp(mode, "lock") == 0) {
      omp_set_lock(lock);
      ++shared;
      omp_unset_lock(lock);
    } else if (std::strcmp(mode, "nest_lock") == 0) {
      omp_set_nest_lock(nest_lock);
      omp_set_nest_lock(nest_lock);
      ++shared;
      omp_unset_nest_lock(nest_lock);
      omp_unset_nest_lock(nest_lock);
    } else if (std::strcmp(mode, "tasks") == 0) {
      if (omp_get_thread_num() == 0) {
        for (int k = 0; k < tasks_made; ++k) {
#pragma omp task shared(shared)
          {
#pragma omp atomic
            ++shared;
          }
        }
#pragma omp taskwait
      }
    } else if (std::strcmp(mode, "single") == 0) {
#pragma omp single
      ++shared;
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
#pragma omp atomic
        ++shared;
      }
    }
  }
}

void teams() {
  int shared = 0;
#pragma omp teams num_teams(2)
  {
#pragma omp parallel num_threads(2) shared(shared)
    {
#pragma omp atomic
      ++shared;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* modes[] = {"none",  "barrier", "critical", "lock",        "nest_lock",
                         "tasks", "single",  "loop",     "two_regions", "many_regions",
                         "exit",  "_exit",   "teams"};
  bool known = false;
  for (const char* m : modes) {
    known = known || (argc == 2 && std::strcmp(argv[1], m) == 0);
  }
  if (!known) {
    std::fprintf(stderr,
                 "usage: ompt_probe none|barrier|critical|lock|nest_lock|tasks|single|loop|"
                 "two_regions|many_regions|exit|_exit|teams\n");
    return 2;
  }
  omp_lock_t lock;
  omp_nest_lock_t nest_lock;
  omp_init_lock(&lock);
  omp_init_nest_lock(&nest_lock);
  if (std::strcmp(argv[1], "teams") == 0) teams();
  region(argv[1], &lock, &nest_lock);
  if (std::strcmp(argv[1], "two_regions") == 0) {
    region(argv[1], &lock, &nest_lock);
  }
  if (std::strcmp(argv[1], "many_regions") == 0) {
    for (int k = 1; k < many_regions; ++k) region(argv[1], &lock, &nest_lock);
  }
  omp_destroy_nest_lock(&nest_lock);
  omp_destroy_lock(&lock);
  return 0;
}
