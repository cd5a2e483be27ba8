// Runs a built program as its own process, the way the end-to-end and the
// OMPT tool's tests need it: a chosen environment, limits and standard
// descriptors, a deadline after which its whole process group is killed, and
// the hold of a preloaded io_faults library (tests/io_faults.cpp) answered by
// a callback. Options are named fields, set with designated initialisers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace run_program_detail {
namespace fs = std::filesystem;
}  // namespace run_program_detail

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of its own under the temporary folder; prefix names the test.
inline std::filesystem::path make_temp_dir(const std::string& prefix = "loadsum-test") {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

// What one standard descriptor of the program is.
struct stream {
  enum kind_t {
    captured,             // standard output: a file read back; standard error: a pipe read back
    captured_in_file,     // standard error: a file read back, as standard output's
    null,                 // /dev/null
    closed,               // not open at all
    given,                // fd, which the test opened and keeps open
    pipe_without_reader,  // a pipe whose reading end is closed before the program starts
    idle_pipe,            // standard input: a pipe nobody writes to, open for the whole run
    as_stdout,            // the same open file as standard output, as with 2>&1
  };
  kind_t kind = captured;
  int fd = -1;
};

struct run_options {
  std::vector<std::string> argv = {};  // argv[0] is the program's path, run by execve as it is
  std::vector<std::string> env = {};   // NAME=VALUE entries added to the inherited ones
  // Inherited entries that start with one of these are left out.
  std::vector<std::string> unset = {"OMP_NUM_THREADS=", "OMP_TOOL", "LOADSUM_OMPT_",
                                    "LD_PRELOAD=", "LOADSUM_FAULT"};
  std::optional<std::filesystem::path> cwd = {};
  stream in{stream::null}, out{}, err{};
  std::optional<rlim_t> address_space = {};  // RLIMIT_AS
  std::optional<rlim_t> file_size = {};      // RLIMIT_FSIZE
  // Every signal starts with its default action but these, which start
  // ignored, as after `env --ignore-signal=...`.
  std::vector<int> ignored_signals = {};
  // Called each time a preloaded io_faults library holds the program; the
  // program goes on when it returns.
  std::function<void()> on_hold = {};
  // Called once, soon after the start, with the program's process id; the run
  // is then waited for as any other.
  std::function<void(pid_t)> on_start = {};
  std::chrono::seconds deadline{300};
};

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  int holds = 0;    // how often on_hold was called
  bool timed_out = false;
  std::string out, err;  // what was captured
  // The context switches of the process and of every process it waited for,
  // over their whole lives.
  long nvcsw = -1, nivcsw = -1;
};

namespace run_program_detail {

constexpr std::string_view kmp_prefix = "__KMP_REGISTERED_LIB_";

// LLVM's libomp registers each process in /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>
// and removes the file as it shuts down; a process killed by a signal or ended
// by _exit leaves it behind.
inline std::set<std::string> kmp_files() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kmp_prefix)) names.insert(name);
  }
  return names;
}

// Removes the files that appeared during a run for processes now gone: only
// this run's processes, or others that died the same way, can have left them.
inline void remove_kmp_files_of_the_dead(const std::set<std::string>& before) {
  for (const std::string& name : kmp_files()) {
    if (before.count(name)) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kmp_prefix.size()));
    if (pid > 0 && kill(pid, 0) == -1 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove(fs::path("/dev/shm") / name, ignored);
    }
  }
}

inline void make_pipe(int p[2]) {
  if (pipe(p) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace run_program_detail

inline run_result run_program(const run_options& o) {
  namespace d = run_program_detail;
  if (o.argv.empty()) throw std::invalid_argument("run_program: no program");
  const std::filesystem::path logs = make_temp_dir("loadsum-run");
  const std::filesystem::path out_file = logs / "out", err_file = logs / "err";

  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    bool drop = false;
    for (const std::string& u : o.unset) drop = drop || v.starts_with(u);
    if (!drop) env_strings.emplace_back(v);
  }
  env_strings.insert(env_strings.end(), o.env.begin(), o.env.end());
  // The program announces a hold on one pipe and waits on the other.
  int notify[2] = {-1, -1}, resume[2] = {-1, -1};
  if (o.on_hold) {
    d::make_pipe(notify);
    d::make_pipe(resume);
    fcntl(notify[0], F_SETFL, O_NONBLOCK);
    env_strings.push_back("LOADSUM_FAULT_NOTIFY=" + std::to_string(notify[1]));
    env_strings.push_back("LOADSUM_FAULT_RESUME=" + std::to_string(resume[0]));
  }
  std::vector<char*> envp, argv;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Pipes for the descriptors that are pipes; standard error, when captured,
  // is one out of reach of a file-size limit set on the program.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (o.in.kind == stream::idle_pipe) d::make_pipe(in_pipe);
  if (o.out.kind == stream::pipe_without_reader || o.out.kind == stream::idle_pipe) {
    d::make_pipe(out_pipe);
  }
  if (o.err.kind == stream::captured) {
    d::make_pipe(err_pipe);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  }
  const std::set<std::string> kmp_before = d::kmp_files();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, so that a deadline ends every process of the run.
    setpgid(0, 0);
    const auto open_in = [&](const stream& s) {
      switch (s.kind) {
        case stream::given:
          return s.fd;
        case stream::idle_pipe:
          return in_pipe[0];
        default:
          return open("/dev/null", O_RDONLY);
      }
    };
    const auto open_out = [&](const stream& s, int pipe_end) {
      switch (s.kind) {
        case stream::captured:
          return pipe_end >= 0 ? pipe_end
                               : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        case stream::given:
          return s.fd;
        case stream::pipe_without_reader:
        case stream::idle_pipe:
          return out_pipe[1];
        default:
          return open("/dev/null", O_WRONLY);
      }
    };
    const int in_fd = open_in(o.in);
    const int out_fd = open_out(o.out, -1);
    const int err_fd = o.err.kind == stream::as_stdout ? out_fd
                       : o.err.kind == stream::captured_in_file
                           ? open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                           : open_out(o.err, err_pipe[1]);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
    if (o.cwd && chdir(o.cwd->c_str()) != 0) _exit(125);
    // Moved above every descriptor in use first, so that one dup2 cannot
    // replace another's source.
    const int in_high = fcntl(in_fd, F_DUPFD_CLOEXEC, 10);
    const int out_high = fcntl(out_fd, F_DUPFD_CLOEXEC, 10);
    const int err_high = fcntl(err_fd, F_DUPFD_CLOEXEC, 10);
    if (in_high < 0 || out_high < 0 || err_high < 0) _exit(125);
    for (const int fd : {in_fd, out_fd, err_fd}) {
      if (fd > 2) close(fd);
    }
    dup2(in_high, 0);
    dup2(out_high, 1);
    dup2(err_high, 2);
    for (const int* p : {in_pipe, out_pipe, err_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] > 2) close(p[i]);
      }
    }
    if (o.on_hold) {
      close(notify[0]);
      close(resume[1]);
    }
    if (o.in.kind == stream::closed) close(0);
    if (o.out.kind == stream::closed) close(1);
    if (o.err.kind == stream::closed) close(2);
    for (const auto& [which, value] :
         {std::pair{RLIMIT_AS, o.address_space}, std::pair{RLIMIT_FSIZE, o.file_size}}) {
      const rlimit lim{value.value_or(0), value.value_or(0)};
      if (value && setrlimit(which, &lim) != 0) _exit(125);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    for (const int sig : o.ignored_signals) signal(sig, SIG_IGN);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  for (int fd : {in_pipe[0], out_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  if (o.on_hold) {
    close(notify[1]);
    close(resume[0]);
  }

  run_result r;
  bool err_open = err_pipe[0] >= 0;
  const auto read_err = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    if (n == 0) err_open = false;
  };
  int wstatus = 0;
  rusage usage{};
  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + o.deadline;
  while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &usage);
      r.timed_out = true;
      ADD_FAILURE() << o.argv[0] << " did not finish in " << o.deadline.count() << " s";
      break;
    }
    if (!started && o.on_start) o.on_start(pid);
    started = true;
    char b;
    if (o.on_hold && read(notify[0], &b, 1) == 1) {
      ++r.holds;
      o.on_hold();
      if (write(resume[1], &b, 1) != 1)
        throw std::runtime_error("write to the held program failed");
    }
    if (err_open) {
      pollfd p{err_pipe[0], POLLIN, 0};
      poll(&p, 1, 10);
      read_err();
    } else {
      poll(nullptr, 0, 10);
    }
  }
  if (err_pipe[0] >= 0) {
    read_err();
    close(err_pipe[0]);
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  if (o.on_hold) {
    close(notify[0]);
    close(resume[1]);
  }
  d::remove_kmp_files_of_the_dead(kmp_before);

  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.nvcsw = usage.ru_nvcsw;
  r.nivcsw = usage.ru_nivcsw;
  r.out = slurp(out_file);
  if (o.err.kind == stream::captured_in_file) r.err = slurp(err_file);
  std::filesystem::remove_all(logs);
  return r;
}
