// An OpenMP program that ends in each way the launcher loadsum-ompt must tell
// apart, after one parallel region of a team of two:
//   ompt_launcher_probe none            ends normally
//   ompt_launcher_probe regions N       runs N regions more, then ends normally
//   ompt_launcher_probe _exit           ends by _exit(0)
//   ompt_launcher_probe signal          ends by SIGTERM, its default action
//   ompt_launcher_probe exec PROG ARGS  runs PROG through exec
//   ompt_launcher_probe descriptors     opens files until none is left, then
//                                       ends normally
//   ompt_launcher_probe crowded         the same before its first region
//   ompt_launcher_probe fork            forks a child that runs a region and
//                                       ends normally; prints the child's id
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Never inlined: clang asks for the thread number, which starts the runtime,
// at the entry of the function that holds a region with num_threads, and
// the runtime starts in the same place in every mode. An atomic count, not a
// reduction: ThreadSanitizer sees no order the runtime makes without Archer,
// and the launcher's tests run under it too.
__attribute__((noinline)) int region() {
  std::atomic<int> sum{0};
#pragma omp parallel num_threads(2)
  sum.fetch_add(1, std::memory_order_relaxed);
  return sum.load(std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (std::strcmp(mode, "crowded") == 0) {
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    return region() == 2 ? 0 : 1;
  }
  if (region() != 2) return 1;
  if (std::strcmp(mode, "none") == 0) return 0;
  if (std::strcmp(mode, "regions") == 0 && argc == 3) {
    for (long i = std::atol(argv[2]); i > 0; --i) region();
    return 0;
  }
  if (std::strcmp(mode, "_exit") == 0) _exit(0);
  if (std::strcmp(mode, "signal") == 0) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  if (std::strcmp(mode, "exec") == 0 && argc >= 3) {
    execv(argv[2], argv + 2);
    return 127;
  }
  if (std::strcmp(mode, "descriptors") == 0) {
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    return 0;
  }
  if (std::strcmp(mode, "fork") == 0) {
    const pid_t child = fork();
    if (child == 0) std::exit(region() == 2 ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    std::printf("%d\n", static_cast<int>(child));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  return 2;
}
