// Runs the built loadsum as a user would: its own process, its own working
// directory, the real OpenMP runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

const std::string expected_line = " 200002912\n";

// The line loadsum prints on standard error when the result could not be
// written; tail names what was left behind.
std::string write_failure(int error, const std::string& tail = "") {
  return std::string("loadsum: cannot write the result to standard output: ") +
         std::strerror(error) + tail + "\n";
}

struct loadsum_run {
  std::optional<std::string> threads = {};  // OMP_NUM_THREADS, unset when not given
  std::vector<std::string> args = {};
  std::optional<fs::path> plant = {};  // a folder whose files are copied into the working directory
  run_options process = {};            // the rest; its argv and working directory are made here
};

struct loadsum_result : run_result {
  std::vector<std::string> created;  // what appeared in its working directory
};

loadsum_result run_loadsum(loadsum_run o) {
  const temp_dir work_dir("loadsum-e2e");  // the program's working directory
  const fs::path& work = work_dir.path();
  if (o.plant) {
    for (const auto& entry : fs::directory_iterator(*o.plant)) {
      fs::copy_file(entry.path(), work / entry.path().filename());
    }
  }
  run_options& p = o.process;
  p.argv = {LOADSUM_BINARY};
  p.argv.insert(p.argv.end(), o.args.begin(), o.args.end());
  p.cwd = work;
  if (o.threads) p.env.push_back("OMP_NUM_THREADS=" + *o.threads);
  loadsum_result r;
  static_cast<run_result&>(r) = run_program(p);
  for (const auto& entry : fs::directory_iterator(work)) {
    r.created.push_back(entry.path().filename().string());
  }
  return r;
}

// Bytes that differ from place to place, so that a cut in the wrong place shows.
std::string filler(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
  return s;
}

void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Standard output on a file of the test's that holds `before`, opened as a
// shell redirection opens it (O_WRONLY | O_APPEND for >>, O_RDWR for 1<>,
// O_RDONLY for 1<) and standing at `at`, or at its end.
struct file_setup {
  std::string before = {};
  int flags = O_WRONLY | O_APPEND;
  std::optional<size_t> at = {};
  std::optional<rlim_t> limit = {};  // RLIMIT_FSIZE
  bool ignore_sigxfsz = false;       // inherited through exec, as from `env --ignore-signal=XFSZ`
  bool err_too = false;              // standard error is the same open file, as with `>>log 2>&1`
  std::optional<std::string> threads = {};
  // Called with the file's path once it holds `before`, just before the run.
  std::function<void(const fs::path&)> prepared = {};
};

struct file_outcome {
  loadsum_result run;
  std::string after;    // the file's bytes afterwards
  off_t offset_before;  // where standard output stood when the program started
  off_t offset_after;   // and where it stands afterwards
};

file_outcome run_on_file(const file_setup& f, run_options process = {}) {
  const temp_dir dir("loadsum-e2e-file");
  const fs::path file = dir.path() / "out";
  spill(file, f.before);
  const int fd = open(file.c_str(), f.flags);
  if (fd < 0) throw std::runtime_error("open: " + std::string(std::strerror(errno)));
  file_outcome o{};
  o.offset_before = f.at                   ? lseek(fd, static_cast<off_t>(*f.at), SEEK_SET)
                    : (f.flags & O_APPEND) ? 0
                                           : lseek(fd, 0, SEEK_END);
  if (f.prepared) f.prepared(file);
  process.out = {stream::given, fd};
  if (f.err_too) process.err = {stream::as_stdout};
  process.file_size = f.limit;
  if (f.ignore_sigxfsz) process.ignored_signals.push_back(SIGXFSZ);
  o.run = run_loadsum({.threads = f.threads, .process = process});
  o.offset_after = lseek(fd, 0, SEEK_CUR);
  close(fd);
  o.after = slurp(file);
  return o;
}

// The result line and a clean exit, whatever the team size.
class TeamSize : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(TeamSize, PrintsTheLineAndExitsZero) {
  const loadsum_result r = run_loadsum({.threads = GetParam()});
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
  const loadsum_result r =
      run_loadsum({.args = {"-h", "--help", "--version", "20000", "", "out.txt", "-- x"},
                   .process = {.in = {stream::idle_pipe}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected_line);
  EXPECT_TRUE(r.created.empty()) << "created " << r.created.front();
}

// When the result cannot be written the run must fail, say why on standard
// error in one line, and claim no result.
TEST(E2E, FailsWhenTheResultCannotBeWritten) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << std::strerror(errno);
  const struct {
    stream out;
    int expected_errno;
  } cases[] = {{{stream::given, full}, ENOSPC}, {{stream::closed}, EBADF}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::strerror(k.expected_errno));
    const loadsum_result r = run_loadsum({.threads = "2", .process = {.out = k.out}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, -1) << "killed by a signal";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, write_failure(k.expected_errno));
  }
  close(full);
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
  const std::string before = filler(k.prefill);
  const file_outcome f = run_on_file({.before = before,
                                      .flags = append ? O_WRONLY | O_APPEND : O_WRONLY,
                                      .limit = k.prefill + k.room,
                                      .ignore_sigxfsz = ignored});
  const loadsum_result& r = f.run;
  EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
  if (k.room >= expected_line.size()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(f.after, before + expected_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(f.offset_after, static_cast<off_t>(f.after.size()));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(f.after.size(), before.size())
        << "left behind: \"" << f.after.substr(std::min(f.after.size(), before.size())) << '"';
    EXPECT_TRUE(f.after == before) << "the file's bytes changed";
    EXPECT_EQ(r.err, write_failure(EFBIG));
    EXPECT_EQ(f.offset_after, f.offset_before);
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

// A line that cannot go out whole is refused before its first byte: none of
// the bytes it would have overwritten changes, the offset stays where it was,
// and the message names the first reason. A file written in its middle or past
// its end (as by 1<> and a seek) under a file-size limit the line would cross;
// standard output open only for reading (as by 1<), where no byte can go out
// and the message names that, not a limit the line would also cross.
TEST(E2E, RefusesALineThatCannotGoOutWholeBeforeItsFirstByte) {
  const struct {
    const char* what;
    size_t prefill;
    int flags;
    std::optional<size_t> at;  // where standard output stands, else at the end
    std::optional<rlim_t> limit;
    int expected_errno;
  } cases[] = {
      {"in its middle", 1020, O_RDWR, 1015, 1024, EFBIG},
      {"just before the limit", 1019, O_RDWR, 1022, 1024, EFBIG},
      {"past the limit", 2048, O_RDWR, 1020, 1024, EFBIG},
      {"read-only", 2048, O_RDONLY, std::nullopt, std::nullopt, EBADF},
      {"read-only, past a limit", 2048, O_RDONLY, std::nullopt, 1024, EBADF},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(k.prefill) + " bytes");
    const std::string before = filler(k.prefill);
    const file_outcome f =
        run_on_file({.before = before, .flags = k.flags, .at = k.at, .limit = k.limit});
    EXPECT_EQ(f.run.signal, 0) << "killed by " << strsignal(f.run.signal);
    EXPECT_EQ(f.run.status, 1);
    EXPECT_TRUE(f.after == before) << "the file's bytes changed";
    EXPECT_EQ(f.offset_after, f.offset_before);
    EXPECT_EQ(f.run.err, write_failure(k.expected_errno));
  }
}

// Standard output and standard error in one file under a file-size limit, as
// with `>>log 2>&1`: the message about the refused line does not fit either,
// and its write must not kill the program with SIGXFSZ (status 153 and a core
// file). The run fails; the file keeps its bytes and gains at most the part of
// the message that fits, never a piece of the result.
TEST(E2E, SurvivesItsOwnMessagePastTheFileSizeLimit) {
#ifdef LOADSUM_RUNTIME_MIN_FILE_SIZE
  const size_t prefill = LOADSUM_RUNTIME_MIN_FILE_SIZE;
#else
  const size_t prefill = 100;
#endif
  for (const bool ignored : {false, true}) {
    for (const size_t room : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE("room for " + std::to_string(room) +
                   (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
      const std::string before = filler(prefill);
      const file_outcome f = run_on_file(
          {.before = before, .limit = prefill + room, .ignore_sigxfsz = ignored, .err_too = true});
      const loadsum_result& r = f.run;
      EXPECT_EQ(r.signal, 0) << "killed by " << strsignal(r.signal);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.created.empty()) << "left " << r.created.front() << " in its working directory";
      ASSERT_GE(f.after.size(), before.size());
      EXPECT_TRUE(f.after.compare(0, before.size(), before) == 0) << "the file's bytes changed";
      const std::string added = f.after.substr(before.size());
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
  const loadsum_result killed =
      run_loadsum({.threads = "2", .process = {.out = {stream::pipe_without_reader}}});
  EXPECT_EQ(killed.signal, SIGPIPE) << "status " << killed.status << ": " << killed.err;
  EXPECT_EQ(killed.err, "");

  const loadsum_result told = run_loadsum(
      {.threads = "2",
       .process = {.out = {stream::pipe_without_reader}, .ignored_signals = {SIGPIPE}}});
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
  const loadsum_result r =
      run_loadsum({.threads = "2",
                   .process = {.env = {std::string("LD_PRELOAD=") + IO_FAULTS_LIBRARY,
                                       "LOADSUM_FAULT=close-eio"}}});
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
      const std::string before = "an earlier line\n";
      int other = -1;      // another program's own open of the file
      std::string others;  // what the other writer wrote
      const auto append_a_line = [&] {
        const std::string line = "another writer's line " + std::to_string(others.size()) + "\n";
        ASSERT_EQ(write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        others += line;
      };
      const file_outcome f =
          run_on_file({.before = before,
                       .flags = append ? O_WRONLY | O_APPEND : O_WRONLY,
                       .threads = "2",
                       .prepared =
                           [&](const fs::path& file) {
                             other = open(file.c_str(), O_WRONLY | O_APPEND);
                             ASSERT_GE(other, 0) << std::strerror(errno);
                           }},
                      {.env = {std::string("LD_PRELOAD=") + IO_FAULTS_LIBRARY,
                               "LOADSUM_FAULT=short-write:" + std::to_string(keep)},
                       .on_hold = append_a_line});
      close(other);
      EXPECT_GE(f.run.holds, 1) << "the program was never held";
      EXPECT_EQ(f.run.status, 1);
      EXPECT_EQ(f.after, before + expected_line.substr(0, keep) + others);
      EXPECT_EQ(f.run.err, write_failure(ENOSPC, "; " + std::to_string(keep) + " of its " +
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
      const loadsum_result r = run_loadsum({.process = {.out = {stream::given, fd}}});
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
  const loadsum_result r = run_loadsum({.threads = "2", .plant = PLANTED_LIBRARIES});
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
  const run_options limited = {.address_space = rlim_t{512} << 20};
  const loadsum_result one = run_loadsum({.threads = "1", .process = limited});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.out, expected_line);

  const loadsum_result many = run_loadsum({.threads = "4096", .process = limited});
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
    const loadsum_result r = run_loadsum(
        {.threads = team, .process = {.env = {std::string("LD_PRELOAD=") + LOGF_COUNTER_LIBRARY}}});
    SCOPED_TRACE(std::string("team of ") + team);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_line);
    EXPECT_EQ(r.err, "logf calls: 400000000\n");
  }
}

}  // namespace
