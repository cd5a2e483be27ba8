// Runs a built program as its own process, the way the end-to-end and the
// OMPT tool's tests need it: a chosen environment, limits and standard
// descriptors, a deadline after which its whole process group is killed, and
// the hold of a preloaded io_faults library (tests/io_faults.cpp) answered by
// a callback. Options are named fields, set with designated initialisers.
//
// Every descriptor, the child and the folder of a run are owned by objects
// that undo them as they go: when a callback throws, the child's process group
// is killed and reaped, the descriptors are closed and the folder is removed
// before the exception leaves run_process. What went wrong with the run itself
// (a deadline passed, a program that could not be started) is a value in the
// result; run_program makes it a test failure where it was called.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <utility>
#include <vector>

extern char** environ;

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

// A folder made by make_temp_dir and removed, with all it holds, when this
// goes out of scope.
class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "loadsum-test") : path_(make_temp_dir(prefix)) {}
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
  // Called once, as soon as the program has been started, with its process
  // id; the run is then waited for as any other, the deadline counted from
  // before the call.
  std::function<void(pid_t)> on_start = {};
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};
  // LLVM's libomp registers each process in /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>
  // and removes the file as it shuts down; a process killed by a signal or
  // ended by _exit leaves it behind. When set, the files that appeared during
  // the run for processes now gone are removed after it.
  bool remove_kmp_files = true;
};

struct run_result {
  int status = -1;           // exit status, or -1 when the process did not exit normally
  int signal = 0;            // the signal that ended it, if one did
  bool core_dumped = false;  // and the system made a core of it
  int holds = 0;             // how often on_hold was called
  bool timed_out = false;
  std::string out, err;  // what was captured
  // The context switches of the process and of every process it waited for,
  // over their whole lives.
  long nvcsw = -1, nivcsw = -1;
  // Why the run was not the one asked for: the deadline passed, the program
  // could not be started, a hold could not be answered. Empty when it was.
  std::string failure;
};

namespace run_program_detail {

namespace fs = std::filesystem;

[[noreturn]] inline void throw_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// One open descriptor, closed when this goes out of scope.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec: the child keeps only what its set-up places.
struct pipe_ends {
  unique_fd read, write;
};

inline pipe_ends make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw_errno("pipe2");
  return {unique_fd(p[0]), unique_fd(p[1])};
}

inline unique_fd open_fd(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno((std::string("open ") + path).c_str());
  return unique_fd(fd);
}

inline void set_nonblocking(const unique_fd& fd) {
  if (fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) throw_errno("fcntl");
}

constexpr std::string_view kmp_prefix = "__KMP_REGISTERED_LIB_";

inline std::set<std::string> kmp_files() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kmp_prefix)) names.insert(name);
  }
  return names;
}

// Notes libomp's registrations before a run and, when it goes out of scope
// (after the child is reaped), removes those that appeared since for processes
// now gone: only the run's processes, or others that died the same way, can
// have left them.
class kmp_sweep {
 public:
  explicit kmp_sweep(bool on) : on_(on) {
    if (on_) before_ = kmp_files();
  }
  kmp_sweep(const kmp_sweep&) = delete;
  kmp_sweep& operator=(const kmp_sweep&) = delete;
  ~kmp_sweep() {
    if (!on_) return;
    for (const std::string& name : kmp_files()) {
      if (before_.count(name)) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + kmp_prefix.size()));
      if (pid > 0 && kill(pid, 0) == -1 && errno == ESRCH) {
        std::error_code ignored;
        fs::remove(fs::path("/dev/shm") / name, ignored);
      }
    }
  }

 private:
  bool on_;
  std::set<std::string> before_;
};

// The forked child, leader of a process group of its own. Until it has been
// reaped, going out of scope kills the whole group and reaps the child.
class child_process {
 public:
  explicit child_process(pid_t pid) : pid_(pid) {}
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() {
    if (reaped_) return;
    kill_group();
    int wstatus;
    rusage usage;
    reap(0, wstatus, usage);
  }
  pid_t pid() const { return pid_; }
  void kill_group() const {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // before its setpgid, the group is not there yet
  }
  // Waits for the child as wait4 does with options (WNOHANG: not at all);
  // true once it has been reaped, wstatus and usage then saying how it ended.
  // A child that is no longer this process's to wait for counts as reaped.
  bool reap(int options, int& wstatus, rusage& usage) {
    pid_t got;
    while ((got = wait4(pid_, &wstatus, options, &usage)) < 0 && errno == EINTR) {
    }
    reaped_ = got == pid_ || (got < 0 && errno == ECHILD);
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What the child is to be: all of it prepared before fork, so that the child
// itself only calls what is safe between fork and exec.
struct child_plan {
  std::vector<char*> argv, envp;
  int std_fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2; -1 leaves it closed
  std::vector<int> inherited;     // further descriptors kept open across exec
  const char* cwd = nullptr;
  std::optional<rlim_t> address_space, file_size;
  const std::vector<int>* ignored_signals = nullptr;
  int report = -1;  // the set-up's failure is written here, as a setup_failure
};

// Which step of the set-up failed, and its errno.
struct setup_failure {
  int step;
  int error;
};
constexpr const char* setup_steps[] = {"setpgid", "fcntl", "dup2", "chdir", "setrlimit", "execve"};

[[noreturn]] inline void fail_setup(int report, int step) {
  const setup_failure f{step, errno};
  [[maybe_unused]] const ssize_t n = write(report, &f, sizeof f);
  _exit(127);
}

// In the forked child: its group, its descriptors, working directory, limits
// and signals, then the program. Returns only by exec or _exit.
[[noreturn]] inline void start_child(const child_plan& c) {
  // A group of its own, so that a deadline ends every process of the run.
  int report = c.report;
  if (setpgid(0, 0) != 0) fail_setup(report, 0);
  // The report moves above the standard descriptors, and each source of one
  // is moved above every descriptor in use first, so that one dup2 cannot
  // replace another's source.
  if ((report = fcntl(report, F_DUPFD_CLOEXEC, 10)) < 0) fail_setup(c.report, 1);
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = c.std_fds[i] < 0 ? -1 : fcntl(c.std_fds[i], F_DUPFD_CLOEXEC, 10);
    if (c.std_fds[i] >= 0 && high[i] < 0) fail_setup(report, 1);
  }
  for (int i = 0; i < 3; ++i) {
    if (high[i] < 0) {
      close(i);
    } else if (dup2(high[i], i) < 0) {
      fail_setup(report, 2);
    }
  }
  // The program starts with its standard descriptors and the hold's alone,
  // whatever the test's process inherited or gave.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11 have no such flag.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    for (rlim_t fd = 3; fd < std::min<rlim_t>(files.rlim_cur, 1 << 20); ++fd) {
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  for (const int fd : c.inherited) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail_setup(report, 1);
  }
  if (c.cwd != nullptr && chdir(c.cwd) != 0) fail_setup(report, 3);
  for (const auto& [which, value] :
       {std::pair{RLIMIT_AS, c.address_space}, std::pair{RLIMIT_FSIZE, c.file_size}}) {
    const rlimit lim{value.value_or(0), value.value_or(0)};
    if (value && setrlimit(which, &lim) != 0) fail_setup(report, 4);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  for (const int sig : *c.ignored_signals) signal(sig, SIG_IGN);
  execve(c.argv[0], c.argv.data(), c.envp.data());
  fail_setup(report, 5);
}

// The parent's ends of a run's pipes; each is closed when it goes out of scope.
struct parent_ends {
  unique_fd err;     // reading end of a captured standard error, non-blocking
  unique_fd notify;  // where a hold is announced, non-blocking
  unique_fd resume;  // where it is answered
  unique_fd in;      // writing end of an idle standard input, kept open for the run
};

// Waits for the child to end, or kills its group at the deadline; meanwhile
// reads standard error and answers holds.
inline void wait_for(child_process& child, const run_options& o, parent_ends& ends, run_result& r) {
  const auto read_err = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(ends.err.get(), buf, sizeof buf)) > 0) {
      r.err.append(buf, static_cast<size_t>(n));
    }
    if (n == 0) ends.err.reset();
  };
  int wstatus = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + o.deadline;
  if (o.on_start) o.on_start(child.pid());
  while (!child.reap(WNOHANG, wstatus, usage)) {
    if (std::chrono::steady_clock::now() > deadline) {
      child.kill_group();
      child.reap(0, wstatus, usage);
      r.timed_out = true;
      r.failure = o.argv[0] + " did not finish in " + std::to_string(o.deadline.count()) + " ms";
      break;
    }
    char b;
    if (ends.notify.get() >= 0) {
      const ssize_t n = read(ends.notify.get(), &b, 1);
      if (n == 0) ends.notify.reset();
      if (n == 1) {
        ++r.holds;
        o.on_hold();
        if (write(ends.resume.get(), &b, 1) != 1) {
          r.failure = "the held program could not be resumed: " + std::string(std::strerror(errno));
          ends.notify.reset();
        }
      }
    }
    pollfd p{ends.err.get(), POLLIN, 0};
    poll(&p, 1, 10);  // a descriptor of -1 is not polled: only the 10 ms pass
    if (ends.err.get() >= 0) read_err();
  }
  if (ends.err.get() >= 0) read_err();
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.core_dumped = WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
  r.nvcsw = usage.ru_nvcsw;
  r.nivcsw = usage.ru_nivcsw;
}

}  // namespace run_program_detail

// Runs the program as o says and returns how it went; a failure of the run
// itself is in the result's failure. Throws when the test's own process cannot
// make a pipe, a file or a process, and passes on what a callback throws, with
// the child's group killed and reaped and every descriptor and file of the
// run's gone.
inline run_result run_process(const run_options& o) {
  namespace d = run_program_detail;
  if (o.argv.empty()) throw std::invalid_argument("run_process: no program");
  const temp_dir logs("loadsum-run");
  const std::filesystem::path out_file = logs.path() / "out", err_file = logs.path() / "err";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    bool drop = false;
    for (const std::string& u : o.unset) drop = drop || v.starts_with(u);
    if (!drop) env_strings.emplace_back(v);
  }
  env_strings.insert(env_strings.end(), o.env.begin(), o.env.end());

  // The parent's ends live for the run; the child's only until the fork.
  d::parent_ends ends;
  d::child_plan plan;
  std::vector<d::unique_fd> child_ends;
  const auto for_child = [&](d::unique_fd fd) {
    child_ends.push_back(std::move(fd));
    return child_ends.back().get();
  };
  // The program announces a hold on one pipe and waits on the other.
  if (o.on_hold) {
    d::pipe_ends notify = d::make_pipe(), resume = d::make_pipe();
    d::set_nonblocking(notify.read);
    ends.notify = std::move(notify.read);
    ends.resume = std::move(resume.write);
    plan.inherited = {for_child(std::move(notify.write)), for_child(std::move(resume.read))};
    env_strings.push_back("LOADSUM_FAULT_NOTIFY=" + std::to_string(plan.inherited[0]));
    env_strings.push_back("LOADSUM_FAULT_RESUME=" + std::to_string(plan.inherited[1]));
  }
  const auto pipe_without_reader = [&] { return for_child(d::make_pipe().write); };
  switch (o.in.kind) {
    case stream::given:
      plan.std_fds[0] = o.in.fd;
      break;
    case stream::idle_pipe: {
      d::pipe_ends p = d::make_pipe();
      ends.in = std::move(p.write);
      plan.std_fds[0] = for_child(std::move(p.read));
      break;
    }
    case stream::closed:
      break;
    default:
      plan.std_fds[0] = for_child(d::open_fd("/dev/null", O_RDONLY));
  }
  switch (o.out.kind) {
    case stream::captured:
    case stream::captured_in_file:
      plan.std_fds[1] = for_child(d::open_fd(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
      break;
    case stream::given:
      plan.std_fds[1] = o.out.fd;
      break;
    case stream::pipe_without_reader:
    case stream::idle_pipe:
      plan.std_fds[1] = pipe_without_reader();
      break;
    case stream::closed:
      break;
    default:
      plan.std_fds[1] = for_child(d::open_fd("/dev/null", O_WRONLY));
  }
  switch (o.err.kind) {
    case stream::captured: {
      // A pipe, out of reach of a file-size limit set on the program.
      d::pipe_ends p = d::make_pipe();
      d::set_nonblocking(p.read);
      ends.err = std::move(p.read);
      plan.std_fds[2] = for_child(std::move(p.write));
      break;
    }
    case stream::captured_in_file:
      plan.std_fds[2] = for_child(d::open_fd(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
      break;
    case stream::given:
      plan.std_fds[2] = o.err.fd;
      break;
    case stream::as_stdout:
      plan.std_fds[2] = plan.std_fds[1];
      break;
    case stream::pipe_without_reader:
    case stream::idle_pipe:
      plan.std_fds[2] = pipe_without_reader();
      break;
    case stream::closed:
      break;
    default:
      plan.std_fds[2] = for_child(d::open_fd("/dev/null", O_WRONLY));
  }
  d::pipe_ends report = d::make_pipe();
  plan.report = report.write.get();

  for (std::string& s : env_strings) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (std::string& s : args) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  if (o.cwd) plan.cwd = o.cwd->c_str();
  plan.address_space = o.address_space;
  plan.file_size = o.file_size;
  plan.ignored_signals = &o.ignored_signals;

  // Declared before the child, so that it looks for the registrations the
  // child's group left once the child has been reaped.
  const d::kmp_sweep sweep(o.remove_kmp_files);
  const pid_t pid = fork();
  if (pid < 0) d::throw_errno("fork");
  if (pid == 0) d::start_child(plan);
  d::child_process child(pid);
  child_ends.clear();
  report.write.reset();

  run_result r;
  d::setup_failure f;
  ssize_t n;
  while ((n = read(report.read.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  report.read.reset();
  if (n == sizeof f) {
    r.failure = "could not start " + o.argv[0] + ": " + d::setup_steps[f.step] + ": " +
                std::strerror(f.error);
    int wstatus;
    rusage usage;
    child.reap(0, wstatus, usage);
    return r;
  }
  d::wait_for(child, o, ends, r);
  if (o.out.kind == stream::captured || o.out.kind == stream::captured_in_file) {
    r.out = slurp(out_file);
  }
  if (o.err.kind == stream::captured_in_file) r.err = slurp(err_file);
  return r;
}

// run_process, with a failure of the run reported as a failure of the test
// at the line that asked for the run.
inline run_result run_program(const run_options& o, const char* file = __builtin_FILE(),
                              int line = __builtin_LINE()) {
  run_result r = run_process(o);
  if (!r.failure.empty()) ADD_FAILURE_AT(file, line) << r.failure;
  return r;
}
