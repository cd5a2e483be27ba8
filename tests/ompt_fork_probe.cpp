// An OpenMP program that forks, for checking that the OMPT tool gives each
// process a report of its own:
//   ompt_fork_probe inside|outside|exec
// inside: the primary thread of a region of the default team forks while the
// team's other threads are busy; outside: the process forks between two
// regions; exec: that primary thread runs this program again, outside, in the
// same process through exec. The child runs one region of a team of two and exits; the parent
// waits for it, then runs one more region. Prints "PARENT CHILD\n", the two
// process ids; exits 0 when the child did.
// And programs that do to the tool's process what programs do, between two
// regions of the default team, each exiting 0 as it would without the tool:
//   ompt_fork_probe fork_then_exec|fork_then_exit|closes|reuses|closes_and_fills
// fork_then_exec: a child forked runs /bin/true through exec; fork_then_exit:
// it ends by _exit(0); closes: the process closes every descriptor past 2;
// reuses: it puts /dev/null on every descriptor number past 2 that is open;
// closes_and_fills: it closes them, then opens files until none is left.
#include <fcntl.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Work long enough that the other threads are inside their tasks when the
// primary thread forks.
double spin(int rounds) {
  volatile double x = 1;
  for (int i = 0; i < rounds; ++i) x = x * 1.0000001 + 1e-9;
  return x;
}

void child() {
#pragma omp parallel num_threads(2)
  spin(200000);
  std::exit(0);
}

// Forks, runs child() in the child and waits for it; -1 on failure.
pid_t fork_and_wait() {
  const pid_t pid = fork();
  if (pid == 0) child();
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return pid;
}

// What a mode of the second kind does between its regions; false when it
// failed.
bool meddle(const char* mode) {
  const bool exec = std::strcmp(mode, "fork_then_exec") == 0;
  if (exec || std::strcmp(mode, "fork_then_exit") == 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (exec) execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid;
  }
  const bool fill = std::strcmp(mode, "closes_and_fills") == 0;
  if (fill || std::strcmp(mode, "closes") == 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    while (fill && open("/dev/null", O_RDONLY) >= 0) {
    }
    return true;
  }
  if (std::strcmp(mode, "reuses") == 0) {
    const int null = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != null && fcntl(fd, F_GETFD) != -1) dup2(null, fd);
    }
    return null >= 0;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* mode :
       {"fork_then_exec", "fork_then_exit", "closes", "reuses", "closes_and_fills"}) {
    if (argc != 2 || std::strcmp(argv[1], mode) != 0) continue;
#pragma omp parallel
    spin(100000);
    if (!meddle(mode)) return 1;
#pragma omp parallel
    spin(100000);
    return 0;
  }
  const bool inside = argc == 2 && std::strcmp(argv[1], "inside") == 0;
  const bool exec = argc == 2 && std::strcmp(argv[1], "exec") == 0;
  if (argc != 2 || (!inside && !exec && std::strcmp(argv[1], "outside") != 0)) {
    std::fputs("usage: ompt_fork_probe inside|outside|exec\n", stderr);
    return 2;
  }
  pid_t pid = 0;
#pragma omp parallel
  {
    if (exec && omp_get_thread_num() == 0) {
      execl("/proc/self/exe", argv[0], "outside", static_cast<char*>(nullptr));
      pid = -1;
    } else if (inside && omp_get_thread_num() == 0) {
      pid = fork_and_wait();
    } else {
      spin(500000);
    }
  }
  if (!inside) pid = fork_and_wait();
#pragma omp parallel
  spin(100000);
  if (pid < 0) return 1;
  std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(pid));
  return 0;
}
