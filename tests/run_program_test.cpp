// The harness of the end-to-end and OMPT tests (run_program.h), on real
// processes: what it leaves behind when a callback throws or a deadline
// passes, what the program starts with, and how a program that could not be
// started is told from one that ran.
#include "run_program.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

// Gone, or dead and waiting for whoever reaps it now that its parent is gone.
bool dead(pid_t pid) {
  if (kill(pid, 0) == -1 && errno == ESRCH) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.substr(name_end + 2, 1) == "Z";
}

// Whether pid is dead within 10 s of a SIGKILL sent to it; if not, it is
// killed here, so that a failing test leaves nothing running either.
bool ends(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dead(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (dead(pid)) return true;
  kill(pid, SIGKILL);
  return false;
}

// The process id a shell wrote to path, once it has.
pid_t written_pid(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::istringstream in(slurp(path));
    pid_t pid = 0;
    if (in >> pid && in.peek() == '\n') return pid;
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("no pid in " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each test's temporary files go to a folder of its own, so that whatever the
// harness leaves behind is seen there and nowhere else.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) old_tmpdir_ = tmp;
    setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  const fs::path& scratch() const { return scratch_.path(); }
  // What the harness left in the temporary folder.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("loadsum-run-")) names.push_back(name);
    }
    return names;
  }

 private:
  temp_dir scratch_{"loadsum-harness"};
  std::optional<std::string> old_tmpdir_;
};

struct thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A callback that throws, with the program and a process it started still
// running: the exception comes out, and the program, its child, the run's
// descriptors and its folder are gone by then.
TEST_F(Harness, LeavesNothingBehindWhenACallbackThrows) {
  // The shell writes its child's pid to $0 and, with a hold asked for,
  // announces one and waits for the answer.
  const char* const starts_a_child = "sleep 3600 & echo $! > \"$0\"; wait";
  const char* const holds_with_a_child =
      "sleep 3600 & echo $! > \"$0\"; printf h >&$LOADSUM_FAULT_NOTIFY; "
      "head -c 1 <&$LOADSUM_FAULT_RESUME; wait";
  const bool throw_on_hold[] = {false, true};
  for (const bool on_hold : throw_on_hold) {
    SCOPED_TRACE(on_hold ? "on_hold throws" : "on_start throws");
    const fs::path pid_file = scratch() / "grandchild";
    pid_t program = 0;
    const std::set<std::string> fds_before = open_descriptors();
    run_options o = {
        .argv = {"/bin/sh", "-c", on_hold ? holds_with_a_child : starts_a_child, pid_file.string()},
        .err = {stream::captured}};
    o.on_start = [&](pid_t pid) {
      program = pid;
      written_pid(pid_file);
      if (!on_hold) throw thrown("on_start");
    };
    if (on_hold) o.on_hold = [] { throw thrown("on_hold"); };
    EXPECT_THROW(run_process(o), thrown);
    ASSERT_NE(program, 0) << "the program was not started";
    EXPECT_TRUE(kill(program, 0) == -1 && errno == ESRCH) << "the program is still there";
    EXPECT_TRUE(ends(written_pid(pid_file))) << "the program's child is still running";
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
    fs::remove(pid_file);
  }
}

// At the deadline the run's whole process group is killed, and the result
// says so; run_program makes that a failure of the test.
TEST_F(Harness, KillsTheWholeGroupAtTheDeadline) {
  const fs::path pid_file = scratch() / "grandchild";
  pid_t grandchild = 0;
  const run_result r = run_process(
      {.argv = {"/bin/sh", "-c", "sleep 3600 & echo $! > \"$0\"; wait", pid_file.string()},
       .on_start = [&](pid_t) { grandchild = written_pid(pid_file); },
       .deadline = std::chrono::milliseconds(1)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_NE(r.failure.find("/bin/sh did not finish in 1 ms"), std::string::npos) << r.failure;
  ASSERT_NE(grandchild, 0);
  EXPECT_TRUE(ends(grandchild)) << "the program's child is still running";
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  EXPECT_NONFATAL_FAILURE(
      run_program({.argv = {"/bin/sleep", "3600"}, .deadline = std::chrono::milliseconds(1)}),
      "/bin/sleep did not finish in 1 ms");
}

// A program that could not be started is a failure of the run that names the
// step, not an exit status the program itself could have given.
TEST_F(Harness, SaysWhyAProgramCouldNotStart) {
  // Far above the descriptors the harness opens for the run.
  const int closed_fd = 999;
  ASSERT_EQ(fcntl(closed_fd, F_GETFD), -1);
  const struct {
    const char* what;
    run_options options;
    const char* failure;
  } cases[] = {
      {"a program that is not there",
       {.argv = {"/nonexistent/program"}},
       "could not start /nonexistent/program: execve: No such file or directory"},
      {"a working directory that is not there",
       {.argv = {"/bin/true"}, .cwd = "/nonexistent"},
       "could not start /bin/true: chdir: No such file or directory"},
      {"a given descriptor that is not open",
       {.argv = {"/bin/true"}, .out = {stream::given, closed_fd}},
       "could not start /bin/true: fcntl: Bad file descriptor"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const run_result r = run_process(k.options);
    EXPECT_EQ(r.failure, k.failure);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.timed_out);
  }
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  EXPECT_NONFATAL_FAILURE(run_program({.argv = {"/nonexistent/program"}}),
                          "could not start /nonexistent/program");
}

// The program starts with its three standard descriptors and, when a hold is
// asked for, the hold's two: nothing the test's process had open besides,
// whether inherited without close-on-exec or given as standard input.
TEST_F(Harness, ProgramStartsWithItsOwnDescriptorsAlone) {
  const int stray = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: exec would keep it
  ASSERT_GT(stray, 2);
  // The shell's own descriptors, before any redirection of its own (dash keeps
  // a copy of a redirected descriptor as 10).
  const char* const list = "ls /proc/$$/fd; echo $LOADSUM_FAULT_NOTIFY $LOADSUM_FAULT_RESUME >&2";
  const struct {
    const char* what;
    run_options options;
  } cases[] = {
      {"nothing given", {.argv = {"/bin/sh", "-c", list}}},
      {"input given", {.argv = {"/bin/sh", "-c", list}, .in = {stream::given, stray}}},
      {"a hold asked for", {.argv = {"/bin/sh", "-c", list}, .on_hold = [] {}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const run_result r = run_program(k.options);
    std::set<std::string> expected = {"0", "1", "2"};
    std::istringstream hold_fds(r.err);
    for (std::string fd; hold_fds >> fd;) expected.insert(fd);
    EXPECT_EQ(expected.size(), k.options.on_hold ? 5u : 3u) << r.err;
    std::istringstream listed(r.out);
    std::set<std::string> fds;
    for (std::string fd; listed >> fd;) fds.insert(fd);
    EXPECT_EQ(fds, expected) << r.out;
  }
  close(stray);
}

// LLVM's libomp registers each process under /dev/shm and a killed process
// leaves the file: removed after the run when asked for, else left alone.
TEST_F(Harness, RemovesTheRegistrationsOfItsDeadProcessesWhenAsked) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  const std::string uid = std::to_string(getuid());
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "kept");
    const fs::path pid_file = scratch() / "pid";
    const run_result r = run_program(
        {.argv = {"/bin/sh", "-c",
                  "echo $$ > \"$0\"; : > /dev/shm/__KMP_REGISTERED_LIB_$$_" + uid + "; kill -9 $$",
                  pid_file.string()},
         .remove_kmp_files = remove});
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    const fs::path registration =
        "/dev/shm/__KMP_REGISTERED_LIB_" + std::to_string(written_pid(pid_file)) + "_" + uid;
    EXPECT_EQ(fs::exists(registration), !remove);
    fs::remove(registration);
    fs::remove(pid_file);
  }
}

}  // namespace
