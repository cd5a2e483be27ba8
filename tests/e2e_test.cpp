// Runs the built loadsum as a user would: its own process, its own working
// directory, the real OpenMP runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOADSUM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOADSUM_SANITIZED 1
#endif
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string expected_line = " 200002912\n";

enum class out_mode { captured, dev_full, closed };

struct run_options {
  std::optional<std::string> omp_num_threads;  // unset when empty
  std::vector<std::string> args;
  out_mode out = out_mode::captured;
  bool stdin_open_pipe = false;  // a pipe nobody writes to, kept open
  std::optional<rlim_t> address_space;
  std::optional<std::string> preload;
};

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  std::vector<std::string> created;  // what appeared in its working directory
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "loadsum-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

run_result run_loadsum(const run_options& o) {
  const fs::path work = make_temp_dir();  // the program's working directory
  const fs::path logs = make_temp_dir();  // its captured output
  const fs::path out_file = logs / "out", err_file = logs / "err";

  // Everything the child needs is prepared before fork.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("OMP_NUM_THREADS=") && !v.starts_with("LD_PRELOAD=")) {
      env_strings.emplace_back(v);
    }
  }
  if (o.omp_num_threads) env_strings.push_back("OMP_NUM_THREADS=" + *o.omp_num_threads);
  if (o.preload) env_strings.push_back("LD_PRELOAD=" + *o.preload);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{LOADSUM_BINARY};
  arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  if (o.stdin_open_pipe && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");

  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = o.out == out_mode::dev_full
                           ? open("/dev/full", O_WRONLY)
                           : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in_fd = o.stdin_open_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0 || chdir(work.c_str()) != 0) _exit(125);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (o.out == out_mode::closed) close(1);
    if (o.stdin_open_pipe) close(in_pipe[1]);
    if (o.address_space) {
      const rlimit lim{*o.address_space, *o.address_space};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  if (o.stdin_open_pipe) close(in_pipe[0]);

  // A program that waited on its input would never end: give up after a while.
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "loadsum did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (o.stdin_open_pipe) close(in_pipe[1]);

  run_result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  for (const auto& entry : fs::directory_iterator(work)) {
    r.created.push_back(entry.path().filename().string());
  }
  fs::remove_all(work);
  fs::remove_all(logs);
  return r;
}

// The result line and a clean exit, whatever the team size.
class TeamSize : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(TeamSize, PrintsTheLineAndExitsZero) {
  run_options o;
  o.omp_num_threads = GetParam();
  const run_result r = run_loadsum(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_line);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.created.empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, TeamSize, ::testing::Values(std::nullopt, "1", "3", "161"),
                         [](const auto& info) {
                           return info.param ? "threads_" + *info.param : std::string("default");
                         });

// Arguments of any kind are ignored, and standard input is never read: an open
// pipe that nobody writes to would block a read forever.
TEST(E2E, IgnoresArgumentsAndStandardInput) {
  run_options o;
  o.args = {"-h", "--help", "--version", "20000", "", "out.txt", "-- x"};
  o.stdin_open_pipe = true;
  const run_result r = run_loadsum(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_line);
  EXPECT_TRUE(r.created.empty()) << "created " << r.created.front();
}

// When the result cannot be written the run must fail, say why on standard
// error in one line, and claim no result.
TEST(E2E, FailsWhenTheResultCannotBeWritten) {
  const struct {
    out_mode mode;
    int expected_errno;
  } cases[] = {{out_mode::dev_full, ENOSPC}, {out_mode::closed, EBADF}};
  for (const auto& k : cases) {
    run_options o;
    o.omp_num_threads = "2";
    o.out = k.mode;
    const run_result r = run_loadsum(o);
    SCOPED_TRACE(std::strerror(k.expected_errno));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, -1) << "killed by a signal";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("loadsum: cannot write the result to standard output: ") +
                         std::strerror(k.expected_errno) + "\n");
  }
}

// A team the runtime cannot create ends the run with a failure and no number;
// the same limit leaves room for a team of one, so it is the team that fails.
TEST(E2E, NoResultWhenTheTeamCannotStart) {
#ifdef LOADSUM_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  run_options o;
  o.address_space = rlim_t{512} << 20;
  o.omp_num_threads = "1";
  const run_result one = run_loadsum(o);
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.out, expected_line);

  o.omp_num_threads = "4096";
  const run_result many = run_loadsum(o);
  EXPECT_NE(many.status, 0);
  EXPECT_EQ(many.out, "");
  EXPECT_NE(many.err, "") << "the runtime said nothing";
}

// Every evaluation of the load sweep is a real call of the C library's logf:
// nmax sweeps of nmax values, whatever the team size.
TEST(E2E, CallsLogfForEveryEvaluation) {
#ifdef LOADSUM_SANITIZED
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
  for (const char* team : {"1", "7"}) {
    run_options o;
    o.omp_num_threads = team;
    o.preload = LOGF_COUNTER_LIBRARY;
    const run_result r = run_loadsum(o);
    SCOPED_TRACE(std::string("team of ") + team);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_line);
    EXPECT_EQ(r.err, "logf calls: 400000000\n");
  }
}

}  // namespace
