// Runs the built loadsum as a user would: its own process, its own working
// directory, the real OpenMP runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

// The line loadsum prints on standard error when the result could not be
// written; tail names what was left behind.
std::string write_failure(int error, const std::string& tail = "") {
  return std::string("loadsum: cannot write the result to standard output: ") +
         std::strerror(error) + tail + "\n";
}

enum class out_mode { captured, dev_full, closed, given, pipe_without_reader };

struct run_options {
  std::optional<std::string> omp_num_threads;  // unset when empty
  std::vector<std::string> args;
  out_mode out = out_mode::captured;
  bool stdin_open_pipe = false;  // a pipe nobody writes to, kept open
  std::optional<rlim_t> address_space;
  std::optional<std::string> preload;
  int out_fd = -1;                  // standard output when out is given; the test keeps it open
  std::optional<rlim_t> file_size;  // RLIMIT_FSIZE
  bool ignore_sigxfsz = false;      // inherited through exec, as from `env --ignore-signal=XFSZ`
  bool ignore_sigpipe = false;      // the same for SIGPIPE
  bool err_to_out = false;          // standard error is standard output, as with `>>log 2>&1`
  std::vector<std::string> env;     // more NAME=VALUE entries
  // Called each time a preloaded io_faults library holds the program (see
  // tests/io_faults.cpp); the program goes on when it returns.
  std::function<void()> on_hold;
  std::optional<fs::path> plant;  // a folder whose files are copied into the working directory
};

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  int holds = 0;    // how often on_hold was called
  std::string out;
  std::string err;
  std::vector<std::string> created;  // what appeared in its working directory
};

// Bytes that differ from place to place, so that a cut in the wrong place shows.
std::string filler(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
  return s;
}

void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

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
  const fs::path out_file = logs / "out";
  if (o.plant) {
    for (const auto& entry : fs::directory_iterator(*o.plant)) {
      fs::copy_file(entry.path(), work / entry.path().filename());
    }
  }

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
  env_strings.insert(env_strings.end(), o.env.begin(), o.env.end());
  // The program announces a hold on one pipe and waits on the other.
  int notify[2] = {-1, -1};
  int resume[2] = {-1, -1};
  if (o.on_hold) {
    if (pipe(notify) != 0 || pipe(resume) != 0) throw std::runtime_error("pipe failed");
    fcntl(notify[0], F_SETFL, O_NONBLOCK);
    env_strings.push_back("LOADSUM_FAULT_NOTIFY=" + std::to_string(notify[1]));
    env_strings.push_back("LOADSUM_FAULT_RESUME=" + std::to_string(resume[0]));
  }
  // A pipe whose reader is gone before the program writes.
  int out_pipe[2] = {-1, -1};
  if (o.out == out_mode::pipe_without_reader && pipe(out_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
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
  // Standard error is a pipe, out of reach of a file-size limit set on the program.
  int err_pipe[2] = {-1, -1};
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = o.out == out_mode::given                 ? o.out_fd
                       : o.out == out_mode::pipe_without_reader ? out_pipe[1]
                       : o.out == out_mode::dev_full
                           ? open("/dev/full", O_WRONLY)
                           : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in_fd = o.stdin_open_pipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
    if (out_fd < 0 || in_fd < 0 || chdir(work.c_str()) != 0) _exit(125);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(o.err_to_out ? out_fd : err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (o.out == out_mode::pipe_without_reader) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    if (o.on_hold) {
      close(notify[0]);
      close(resume[1]);
    }
    if (o.out == out_mode::closed) close(1);
    if (o.stdin_open_pipe) close(in_pipe[1]);
    if (o.address_space) {
      const rlimit lim{*o.address_space, *o.address_space};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(125);
    }
    if (o.file_size) {
      const rlimit lim{*o.file_size, *o.file_size};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
    }
    if (o.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    if (o.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  if (o.stdin_open_pipe) close(in_pipe[0]);
  close(err_pipe[1]);
  if (o.out == out_mode::pipe_without_reader) {
    close(out_pipe[0]);
    close(out_pipe[1]);
  }
  if (o.on_hold) {
    close(notify[1]);
    close(resume[0]);
  }

  run_result r;
  bool err_open = true;
  const auto read_err = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    if (n == 0) err_open = false;
  };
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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  read_err();
  close(err_pipe[0]);
  if (o.stdin_open_pipe) close(in_pipe[1]);
  if (o.on_hold) {
    close(notify[0]);
    close(resume[1]);
  }

  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.out = slurp(out_file);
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
    EXPECT_EQ(r.err, write_failure(k.expected_errno));
  }
}

// Where standard output is a regular file, the line is written whole or not at
// all. A file-size limit leaves room for none of it, part of it or all of it;
// the file is opened for appending (as by >>) or positioned at its end (as by
// 1<> and a seek), and SIGXFSZ comes to the program ignored or not. A line that
// does not fit must leave the file as it was, byte for byte, and its offset
// where it was, and the run must fail with one line on standard error, not die
// of the signal.
struct room_case {
  size_t prefill;  // the file's size before the run
  size_t room;     // the bytes the limit allows after that
};

void PrintTo(const room_case& k, std::ostream* os) {
  *os << k.prefill << " bytes, room for " << k.room;
}

class FileSizeLimit
    : public ::testing::TestWithParam<std::tuple<room_case, bool /*append*/, bool /*ignored*/>> {};

TEST_P(FileSizeLimit, WritesTheWholeLineOrLeavesTheFileAsItWas) {
  const auto [k, append, ignored] = GetParam();
#ifdef LOADSUM_RUNTIME_MIN_FILE_SIZE
  if (k.prefill + k.room < LOADSUM_RUNTIME_MIN_FILE_SIZE) {
    GTEST_SKIP() << "the OpenMP runtime does not start under a file-size limit below "
                 << LOADSUM_RUNTIME_MIN_FILE_SIZE << " bytes";
  }
#endif
  const fs::path dir = make_temp_dir();
  const fs::path file = dir / "out";
  const std::string before = filler(k.prefill);
  spill(file, before);
  const int fd = open(file.c_str(), append ? O_WRONLY | O_APPEND : O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const off_t offset = append ? 0 : lseek(fd, 0, SEEK_END);

  run_options o;
  o.out = out_mode::given;
  o.out_fd = fd;
  o.file_size = k.prefill + k.room;
  o.ignore_sigxfsz = ignored;
  const run_result r = run_loadsum(o);
  const off_t offset_after = lseek(fd, 0, SEEK_CUR);
  close(fd);
  const std::string after = slurp(file);
  fs::remove_all(dir);

  EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
  if (k.room >= expected_line.size()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after, before + expected_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(offset_after, static_cast<off_t>(after.size()));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after.size(), before.size())
        << "left behind: \"" << after.substr(std::min(after.size(), before.size())) << '"';
    EXPECT_TRUE(after == before) << "the file's bytes changed";
    EXPECT_EQ(r.err, write_failure(EFBIG));
    EXPECT_EQ(offset_after, offset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FileSizeLimit,
    ::testing::Combine(::testing::Values(room_case{0, 0}, room_case{0, 1}, room_case{0, 10},
                                         room_case{0, 11}, room_case{5, 5}, room_case{1019, 5},
                                         room_case{1019, 11}, room_case{1024, 0},
                                         room_case{1023, 1}, room_case{1014, 10}),
                       ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
      const room_case& k = std::get<0>(info.param);
      return "prefill_" + std::to_string(k.prefill) + "_room_" + std::to_string(k.room) +
             (std::get<1>(info.param) ? "_append" : "_at_end") +
             (std::get<2>(info.param) ? "_sigxfsz_ignored" : "_sigxfsz_default");
    });

// A file written in its middle, or past its end, under a file-size limit that
// the line would cross: it is refused before its first byte, so none of the
// bytes it would have overwritten changes and the offset stays where it was.
TEST(E2E, LeavesAFileWrittenInItsMiddleAsItWas) {
  const struct {
    size_t prefill;
    size_t offset;  // where standard output stands when the program starts
    size_t limit;
  } cases[] = {{1020, 1015, 1024}, {1019, 1022, 1024}, {2048, 1020, 1024}};
  for (const auto& k : cases) {
    SCOPED_TRACE("offset " + std::to_string(k.offset) + " of " + std::to_string(k.prefill) +
                 ", limit " + std::to_string(k.limit));
    const fs::path dir = make_temp_dir();
    const fs::path file = dir / "out";
    const std::string before = filler(k.prefill);
    spill(file, before);
    const int fd = open(file.c_str(), O_RDWR);  // as by 1<>
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(lseek(fd, static_cast<off_t>(k.offset), SEEK_SET), static_cast<off_t>(k.offset));

    run_options o;
    o.out = out_mode::given;
    o.out_fd = fd;
    o.file_size = k.limit;
    const run_result r = run_loadsum(o);
    const off_t offset_after = lseek(fd, 0, SEEK_CUR);
    close(fd);
    const std::string after = slurp(file);
    fs::remove_all(dir);

    EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(after == before) << "the file's bytes changed";
    EXPECT_EQ(offset_after, static_cast<off_t>(k.offset));
    EXPECT_EQ(r.err, write_failure(EFBIG));
  }
}

// Standard output open only for reading, as by `1<file`: no byte can go out,
// and the message names that, not a file-size limit the line would also cross.
TEST(E2E, NamesAReadOnlyStandardOutputBeforeTheFileSizeLimit) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "under a file-size limit the line would cross" : "no limit");
    const fs::path dir = make_temp_dir();
    const fs::path file = dir / "in";
    const std::string before = filler(2048);
    spill(file, before);
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(before.size()));

    run_options o;
    o.out = out_mode::given;
    o.out_fd = fd;
    if (limited) o.file_size = 1024;
    const run_result r = run_loadsum(o);
    close(fd);
    const std::string after = slurp(file);
    fs::remove_all(dir);

    EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(after == before) << "the file's bytes changed";
    EXPECT_EQ(r.err, write_failure(EBADF));
  }
}

// Standard output and standard error in one file under a file-size limit, as
// with `>>log 2>&1`: the message about the refused line does not fit either,
// and its write must not kill the program with SIGXFSZ (status 153 and a core
// file). The run fails; the file keeps its bytes and gains at most the part of
// the message that fits, never a piece of the result.
TEST(E2E, SurvivesItsOwnMessagePastTheFileSizeLimit) {
  for (const bool ignored : {false, true}) {
    for (const size_t room : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE("room for " + std::to_string(room) +
                   (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
#ifdef LOADSUM_RUNTIME_MIN_FILE_SIZE
      const size_t prefill = LOADSUM_RUNTIME_MIN_FILE_SIZE;
#else
      const size_t prefill = 100;
#endif
      const fs::path dir = make_temp_dir();
      const fs::path file = dir / "log";
      const std::string before = filler(prefill);
      spill(file, before);
      const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0) << std::strerror(errno);

      run_options o;
      o.out = out_mode::given;
      o.out_fd = fd;
      o.err_to_out = true;
      o.file_size = prefill + room;
      o.ignore_sigxfsz = ignored;
      const run_result r = run_loadsum(o);
      close(fd);
      const std::string after = slurp(file);
      fs::remove_all(dir);

      EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.created.empty()) << "left " << r.created.front() << " in its working directory";
      ASSERT_GE(after.size(), before.size());
      EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the file's bytes changed";
      const std::string added = after.substr(before.size());
      EXPECT_LE(added.size(), room);
      EXPECT_TRUE(write_failure(EFBIG).starts_with(added)) << "the file gained \"" << added << '"';
    }
  }
}

// A reader that has gone: by the Unix convention for a program writing into a
// pipe, SIGPIPE ends the run silently, as it ends `yes | head -1`'s writer. A
// caller that ignores SIGPIPE, which exec passes on, gets the write error as
// one line on standard error and status 1 instead.
TEST(E2E, WritingIntoAPipeWithoutReader) {
  run_options o;
  o.omp_num_threads = "2";
  o.out = out_mode::pipe_without_reader;
  const run_result killed = run_loadsum(o);
  EXPECT_EQ(killed.signal, SIGPIPE) << "status " << killed.status << ": " << killed.err;
  EXPECT_EQ(killed.err, "");

  o.ignore_sigpipe = true;
  const run_result told = run_loadsum(o);
  EXPECT_EQ(told.signal, 0) << "killed by " << strsignal(told.signal);
  EXPECT_EQ(told.status, 1);
  EXPECT_EQ(told.err, write_failure(EPIPE));
}

// A close that fails after the whole line was written (a file system may report
// a lost write only then): the message says what is known, and the run fails.
TEST(E2E, SaysSoWhenClosingStandardOutputFails) {
#ifdef LOADSUM_SANITIZED
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
  run_options o;
  o.omp_num_threads = "2";
  o.preload = IO_FAULTS_LIBRARY;
  o.env = {"LOADSUM_FAULT=close-eio"};
  const run_result r = run_loadsum(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, expected_line);
  EXPECT_EQ(r.err, std::string("loadsum: the result was written, but closing standard output "
                               "failed: ") +
                       std::strerror(EIO) + "; the data may not have reached its destination\n");
}

// A write that stops short although nothing foresaw it, on a file another
// program appends to. Its bytes stay, since cutting the file back could cut the
// other program's bytes too: the preloaded io_faults library holds the program
// wherever it could still change the file after the short write, and at its
// exit, and another writer appends a line each time. Every such line is whole
// afterwards, the file holds exactly the part of the result that was written,
// and the message says how much of the line that is.
TEST(E2E, ShortWriteLeavesOtherWritersBytesAlone) {
#ifdef LOADSUM_SANITIZED
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
  for (const bool append : {true, false}) {
    for (const size_t keep : {size_t{1}, size_t{5}, expected_line.size() - 1}) {
      SCOPED_TRACE(std::to_string(keep) + " bytes written" +
                   (append ? ", O_APPEND" : ", at the end"));
      const fs::path dir = make_temp_dir();
      const fs::path file = dir / "log";
      const std::string before = "an earlier line\n";
      spill(file, before);
      const int fd = open(file.c_str(), append ? O_WRONLY | O_APPEND : O_WRONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      if (!append) lseek(fd, 0, SEEK_END);
      const int other = open(file.c_str(), O_WRONLY | O_APPEND);  // another program's own open
      ASSERT_GE(other, 0) << std::strerror(errno);

      std::string others;  // what the other writer wrote
      run_options o;
      o.omp_num_threads = "2";
      o.out = out_mode::given;
      o.out_fd = fd;
      o.preload = IO_FAULTS_LIBRARY;
      o.env = {"LOADSUM_FAULT=short-write:" + std::to_string(keep)};
      o.on_hold = [&] {
        const std::string line = "another writer's line " + std::to_string(others.size()) + "\n";
        ASSERT_EQ(write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        others += line;
      };
      const run_result r = run_loadsum(o);
      close(fd);
      close(other);
      const std::string after = slurp(file);
      fs::remove_all(dir);

      EXPECT_GE(r.holds, 1) << "the program was never held";
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(after, before + expected_line.substr(0, keep) + others);
      EXPECT_EQ(r.err, write_failure(ENOSPC, "; " + std::to_string(keep) + " of its " +
                                                 std::to_string(expected_line.size()) +
                                                 " bytes stayed in standard output"));
    }
  }
}

// What a child process with a one-page tmpfs of its own found wrong.
struct tmpfs_report {
  bool made = false;  // false when this process may not make one
  std::string text;   // what went wrong; empty when everything held
};

// Runs body in a child process with a mount namespace of its own, in which a
// tmpfs of one page (4096 bytes) is mounted on dir; the mount ends with the
// child. The child's findings come back through a pipe.
tmpfs_report with_one_page_tmpfs(const fs::path& dir, const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(p[0]);
    std::string text;
    int code = 0;
    if (unshare(CLONE_NEWNS) != 0) {
      text = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      code = 77;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("loadsum-test", dir.c_str(), "tmpfs", 0, "size=4096") != 0) {
      text = std::string("mount: ") + std::strerror(errno);
      code = 77;
    } else {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = e.what();
      }
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(p[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(p[1]);
  tmpfs_report report;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) report.text.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  report.made = code != 77;
  if (code != 0 && code != 77)
    report.text += "\nthe child ended with status " + std::to_string(code);
  return report;
}

// A full filesystem: a one-page tmpfs holding a file that leaves 6 bytes, none
// or exactly a line's 11 bytes free, the file appended to or written just
// before its end, so that the line would overwrite its last bytes and then run
// past the space. The line is written whole or the file is left as it was.
TEST(E2E, WritesTheWholeLineOrNothingOnAFullFilesystem) {
  const struct {
    size_t free;
    std::optional<size_t> back;  // how far before the end the line starts; none for O_APPEND
  } cases[] = {{6, std::nullopt},
               {0, std::nullopt},
               {expected_line.size(), std::nullopt},
               {6, 3},
               {0, 1},
               {0, expected_line.size()}};
  const fs::path dir = make_temp_dir();
  const tmpfs_report report = with_one_page_tmpfs(dir, [&dir, &cases] {
    std::ostringstream bad;
    for (const auto& k : cases) {
      const auto fail = [&](const std::string& what) {
        bad << k.free << " bytes free, "
            << (k.back ? std::to_string(*k.back) + " before the end" : std::string("appending"))
            << ": " << what << "\n";
      };
      const fs::path file = dir / "out";
      const std::string before = filler(4096 - k.free);
      spill(file, before);
      // The set-up is what it claims: a write of the line stops where the space ends.
      int fd = open(file.c_str(), O_WRONLY | O_APPEND);
      const ssize_t probe = write(fd, expected_line.data(), expected_line.size());
      const ssize_t fits =
          k.free == 0 ? -1 : static_cast<ssize_t>(std::min(k.free, expected_line.size()));
      if (probe != fits) fail("a probe wrote " + std::to_string(probe) + " bytes");
      if (ftruncate(fd, static_cast<off_t>(before.size())) != 0) fail("ftruncate failed");
      close(fd);

      fd = open(file.c_str(), k.back ? O_WRONLY : O_WRONLY | O_APPEND);
      const size_t start = before.size() - k.back.value_or(0);
      if (k.back) lseek(fd, static_cast<off_t>(start), SEEK_SET);
      run_options o;
      o.out = out_mode::given;
      o.out_fd = fd;
      const run_result r = run_loadsum(o);
      close(fd);
      const std::string after = slurp(file);
      fs::remove(file);

      const bool whole = k.free + k.back.value_or(0) >= expected_line.size();
      std::string written = before.substr(0, start) + expected_line;
      if (written.size() < before.size()) written += before.substr(written.size());
      if (r.status != (whole ? 0 : 1)) fail("exit status " + std::to_string(r.status));
      if (after != (whole ? written : before)) {
        fail("the file holds " + std::to_string(after.size()) + " bytes, from byte " +
             std::to_string(start) + " \"" + after.substr(std::min(after.size(), start)) + '"');
      }
      if (r.err != (whole ? "" : write_failure(ENOSPC))) fail("standard error: " + r.err);
    }
    return bad.str();
  });
  fs::remove_all(dir);
  if (!report.made) GTEST_SKIP() << report.text;
  EXPECT_EQ(report.text, "");
}

// The program is not loaded with libraries from the folder it runs in: its
// working directory holds libraries under the names of the ones it needs, each
// of which says so on standard error as it is loaded (tests/fixtures/planted.cpp).
TEST(E2E, LoadsNoLibraryFromItsWorkingDirectory) {
  run_options o;
  o.omp_num_threads = "2";
  o.plant = PLANTED_LIBRARIES;
  const run_result r = run_loadsum(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_line);
  EXPECT_EQ(r.err, "");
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
