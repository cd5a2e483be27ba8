#include "launcher_supervise.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

namespace launcher {
namespace {

// The launcher's children still there: processes the program left behind.
std::vector<pid_t> children_left() {
  const std::string self = std::to_string(getpid());
  std::ifstream in("/proc/" + self + "/task/" + self + "/children");
  std::vector<pid_t> v;
  for (pid_t c; in >> c;) v.push_back(c);
  return v;
}

// What take_signals needs of the run: none before the program starts.
struct {
  int signals = -1;  // every signal, blocked, read here
  run* r = nullptr;
  pid_t child = 0;
  bool child_done = false;
  int status = 0;  // the program's wait status once it is done
} watched;

bool left_behind() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

sigset_t block_signals() {
  sigset_t all, given_mask;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &given_mask);
  watched.signals = signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
  return given_mask;
}

int signal_fd() { return watched.signals; }

bool take_signals() {
  bool ending = false;
  signalfd_siginfo s;
  while (read(watched.signals, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) {
    const int sig = static_cast<int>(s.ssi_signo);
    if (sig == SIGCHLD) {
      // The program, or a process it left behind, which came to the launcher
      // as the subreaper.
      int st = 0;
      for (pid_t ended; watched.r != nullptr && (ended = waitpid(-1, &st, WNOHANG)) > 0;) {
        watched.r->ended.push_back({ended, st});
        if (ended == watched.child) {
          watched.status = st;
          watched.child_done = true;
        }
      }
      continue;
    }
    // Its own writes' SIGPIPE and SIGXFSZ are the launcher's alone.
    if (static_cast<pid_t>(s.ssi_pid) == getpid() && s.ssi_code == SI_USER) continue;
    const bool stops = sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
    ending = ending || !(stops || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH);
    if (watched.r == nullptr) {
      // No program yet: the signal is the launcher's own.
      if (stops) kill(getpid(), SIGSTOP);
      if (ending) die_like(sig);
      continue;
    }
    // A signal the terminal sent the program's process group reached the
    // program too, but a hangup reaches the session leader alone.
    const pid_t child = watched.child;
    const bool to_group = s.ssi_code == SI_KERNEL && !watched.child_done &&
                          getpgid(child) == getpgrp() && !(sig == SIGHUP && getsid(0) == getpid());
    if (!to_group) {
      if (!watched.child_done) {
        kill(child, sig);
      } else {
        for (const pid_t left : children_left()) kill(left, sig);
        for (const process& p : watched.r->processes) {
          if (!p.closed) kill(p.peer, sig);
        }
      }
    }
    if (stops) kill(getpid(), SIGSTOP);
  }
  return !ending;
}

int start_program(const std::string& program, char* const* args, char* const* envp,
                  const sigset_t& given_mask, pid_t& child) {
  // The child only puts back the mask it was given and runs the program: its
  // dispositions are the launcher's, which changed none (posix_spawn would
  // leave glibc's internal signals ignored in the program).
  // Processes the program leaves behind come to the launcher, which waits for
  // them too: their reports are the run's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  volatile int exec_error = 0;
  child = vfork();
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &given_mask, nullptr);
    execve(program.c_str(), args, envp);
    exec_error = errno;
    _exit(127);
  }
  if (child < 0 || exec_error != 0) {
    const int e = child < 0 ? errno : exec_error;
    if (child > 0) waitpid(child, nullptr, 0);
    return e;
  }
  return 0;
}

int supervise(run& r, int listener, pid_t child) {
  watched.r = &r;
  watched.child = child;
  for (;;) {
    std::vector<pollfd> watch = {{watched.signals, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<process*> by_slot;
    for (process& p : r.processes) {
      if (p.closed) continue;
      watch.push_back({p.fd, POLLIN, 0});
      by_slot.push_back(&p);
    }
    if (watched.child_done && by_slot.empty() && !left_behind()) {
      // The last connections, made just before the end, are read too.
      accept_all(r, listener);
      bool open = false;
      for (process& p : r.processes) open = open || !p.closed;
      if (!open) break;
      continue;
    }
    if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR) break;
    if (watch[1].revents != 0) accept_all(r, listener);
    for (std::size_t k = 0; k < by_slot.size(); ++k) {
      if (watch[k + 2].revents != 0) receive(r, *by_slot[k]);
    }
    if (watch[0].revents != 0) take_signals();
  }
  watched.r = nullptr;
  return watched.status;
}

void die_like(int sig) {
  // Not dumpable, so that no core pattern makes a core of the launcher's;
  // the limit too, as timeout(1) sets it.
  prctl(PR_SET_DUMPABLE, 0);
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace launcher
