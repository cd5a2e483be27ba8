// The launcher loadsum-ompt and the output files it shares with the tool,
// under hostile conditions: each case is run on the real launcher, tool and
// LLVM runtime, and held to the outcome docs/ompt-tool.md promises for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ompt_launcher_suite.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

const std::string launcher = LOADSUM_OMPT_LAUNCHER;
const std::string probe = OMPT_LAUNCHER_PROBE;

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

bool whole_json(const std::string& text) { return nlohmann::json::accept(text); }

// The file's name holds the mark of a temporary twin, "." NAME "." XXXXXX.
bool any_twin(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 8 && n[0] == '.' && n[n.size() - 7] == '.') return true;
  }
  return false;
}

// Whether process pid holds a file in folder open: an anonymous one being
// written, or a temporary twin.
bool writing_in(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    if (fs::read_symlink(e.path(), ignored).string().rfind(folder.string() + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

run_result launch(std::vector<std::string> args, run_options o = {}) {
  args.insert(args.begin(), launcher);
  o.argv = std::move(args);
  return run_program(o);
}

// Children of process pid, as /proc lists them.
std::vector<pid_t> children(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::ifstream in("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> v;
  for (pid_t c; in >> c;) v.push_back(c);
  return v;
}

// ---- The launcher's suite ----------------------------------------------------

// Text with every DIR replaced by dir.
std::string in_dir(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
    text.replace(at, 3, dir.string());
  }
  return text;
}

// ---- Paths: fixed once, at the start ----------------------------------------

struct paths_case {
  const char* name;
  std::vector<std::string> env;
};

using LauncherPaths = LauncherCases<paths_case>;

// What the program does to its working folder, TMPDIR or descriptors later
// changes nothing: the files go where the paths led when the launcher started.
TEST_P(LauncherPaths, AreFixedAtTheStart) {
  fs::create_directory(s.dir / "sub");
  fs::create_directory(s.dir / "tmp");
  const run_result r =
      launch({"--report", "r.json", "/bin/sh", "-c", "cd sub && exec \"$0\" none", probe},
             {.env = GetParam().env, .cwd = s.dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(s.dir / "r.json"));
  EXPECT_TRUE(whole_json(slurp(s.dir / "r.json")));
  EXPECT_TRUE(fs::is_empty(s.dir / "sub"));
  EXPECT_TRUE(fs::is_empty(s.dir / "tmp")) << "the launcher's link folder stayed";
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherPaths,
    testing::Values(paths_case{"RelativeReportTheProgramChangesFolder", {}},
                    // The libgomp link is made in TMPDIR for a runtime folder without one.
                    paths_case{
                        "RelativeTmpdirToo",
                        {"TMPDIR=tmp",
                         "LD_LIBRARY_PATH=" + fs::path(LOADSUM_LIBOMP).parent_path().string()}}),
    case_name{});

// ---- Refused before the run ---------------------------------------------------

struct refusal_case {
  const char* name;
  bool needs_mount;
  std::vector<std::string> args;  // DIR for the case's folder
  std::string message;            // standard error, DIR for the folder
};

using LauncherRefuses = LauncherCases<refusal_case>;

const std::string longest(255 - 8, 'n'), too_long(255 - 7, 'n');

// Refused before the program runs, with status 125: each case's paths and the
// reason the launcher gives. DIR/sub2 is DIR/sub bind-mounted, where it can
// be; DIR/a:b holds a runtime.
TEST_P(LauncherRefuses, BeforeTheRun) {
  const refusal_case& k = GetParam();
  fs::create_directory(s.dir / "sub");
  fs::create_directory(s.dir / "sub2");
  if (k.needs_mount) {
    if (mount((s.dir / "sub").c_str(), (s.dir / "sub2").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount (" << std::strerror(errno) << ")";
    }
    s.mounts.push_back(s.dir / "sub2");
  }
  fs::create_directory(s.dir / "a:b");
  fs::create_symlink(LOADSUM_LIBOMP, s.dir / "a:b" / "libomp.so.5");
  std::vector<std::string> args;
  for (const std::string& a : k.args) args.push_back(in_dir(a, s.dir));
  args.insert(args.end(), {"/bin/echo", "ran"});
  const run_result r = launch(args);
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "") << "the program ran";
  EXPECT_EQ(r.err, in_dir(k.message, s.dir));
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherRefuses,
    testing::Values(
        refusal_case{"OneFileThroughABindMount",
                     true,
                     {"--report", "DIR/sub/r.json", "--trace", "DIR/sub2/r.json"},
                     "loadsum-ompt: the report and the trace are the same file, DIR/sub2/r.json\n"},
        refusal_case{"ANameWithNoRoomForItsTemporaryTwin",
                     false,
                     {"--report", "DIR/" + too_long},
                     "loadsum-ompt: report DIR/" + too_long +
                         ": a name longer than 247 bytes, too long for the temporary file beside "
                         "it\n"},
        refusal_case{"ANameOf255Bytes",
                     false,
                     {"--trace", "DIR/" + std::string(255, 'n')},
                     "loadsum-ompt: trace DIR/" + std::string(255, 'n') +
                         ": a name longer than 247 bytes, too long for the temporary file beside "
                         "it\n"},
        refusal_case{"ARuntimeFolderLdLibraryPathCannotHold",
                     false,
                     {"--runtime", "DIR/a:b"},
                     "loadsum-ompt: --runtime DIR/a:b: a folder whose path holds ':' cannot go "
                     "on LD_LIBRARY_PATH\n"}),
    case_name{});

// The longest name that leaves room for the temporary twin is taken.
TEST_F(Launcher, TakesTheLongestNameWithRoom) {
  const run_result r = launch({"--report", (s.dir / longest).string(), probe, "none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(whole_json(slurp(s.dir / longest)));
}

// ---- The files of further processes -----------------------------------------

struct further_case {
  const char* name;
  // Makes the case's files in the folder; gives the launcher's options.
  std::function<std::vector<std::string>(const fs::path&, const std::string& id)> setup;
  int status;
  std::string message;  // a line of standard error, DIR for the folder, ID for the child's id
  std::function<void(const fs::path&, const std::string& id)> check;
};

const std::vector<std::string> in_namespace = {"/usr/bin/unshare", "--pid", "--fork", probe,
                                               "fork"};

// The launcher run with ARGS, whose program runs in a process-id namespace of
// its own, one such run at a time across the test processes: the probe is
// process 1 in each, and LLVM's runtime names its registration in /dev/shm,
// which all share, by that number. Two at once take each other's file for
// their own, and the runtime then asserts (z_Linux_util.cpp:2028).
run_result launch_in_namespace(const std::vector<std::string>& args) {
  const int fd = open("/tmp/loadsum-ompt-tests.pid-namespace.lock",
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);
  run_result r = launch(args);
  if (fd >= 0) close(fd);
  return r;
}

// A forked child's files are NAME.<pid>.EXT beside the given ones, held to
// the same rules: never an existing file, nor one another path of the run
// names. In a process-id namespace the child's id is the same in every run,
// learnt by a first run.
class LauncherFurtherNames : public LauncherCases<further_case> {
 protected:
  static void SetUpTestSuite() {
    scratch first;
    std::vector<std::string> learning = {"--report", (first.dir / "r.json").string()};
    learning.insert(learning.end(), in_namespace.begin(), in_namespace.end());
    const run_result learn = launch_in_namespace(learning);
    if (learn.status == 0) {
      id = learn.out.substr(0, learn.out.find('\n'));
    } else {
      why_not = learn.err;
    }
  }
  static inline std::string id, why_not;
};

TEST_P(LauncherFurtherNames, AreChecked) {
  if (id.empty()) GTEST_SKIP() << "cannot make a process-id namespace: " << why_not;
  const further_case& k = GetParam();
  std::vector<std::string> args = k.setup(s.dir, id);
  args.insert(args.end(), in_namespace.begin(), in_namespace.end());
  const run_result r = launch_in_namespace(args);
  EXPECT_EQ(r.status, k.status) << r.err;
  std::string line = in_dir(k.message, s.dir);
  for (std::size_t at; (at = line.find("ID")) != std::string::npos;) line.replace(at, 2, id);
  EXPECT_NE(r.err.find("loadsum-ompt: " + line + "\n"), std::string::npos) << r.err;
  k.check(s.dir, id);
  EXPECT_FALSE(any_twin(s.dir));
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherFurtherNames,
    testing::Values(
        further_case{
            "AnExistingFileWithTheChildsName",
            [](const fs::path& d, const std::string& id) {
              write_file(d / ("r." + id + ".json"), "mine");
              return std::vector<std::string>{"--report", (d / "r.json").string()};
            },
            3,
            "cannot write the report of process ID to DIR/r.ID.json: a file the run did not "
            "make has that name",
            [](const fs::path& d, const std::string& id) {
              EXPECT_EQ(slurp(d / ("r." + id + ".json")), "mine");
            }},
        further_case{
            "ALinkWithTheChildsName",
            [](const fs::path& d, const std::string& id) {
              write_file(d / "victim", "mine");
              fs::create_symlink(d / "victim", d / ("t." + id + ".json"));
              return std::vector<std::string>{"--report", (d / "r.json").string(), "--trace",
                                              (d / "t.json").string()};
            },
            3,
            "cannot write the trace of process ID to DIR/t.ID.json: a file the run did not "
            "make has that name",
            [](const fs::path& d, const std::string& id) {
              EXPECT_EQ(slurp(d / "victim"), "mine");
              EXPECT_TRUE(fs::is_symlink(d / ("t." + id + ".json")));
            }},
        further_case{
            "TheChildsNameIsTheMainTrace",
            [](const fs::path& d, const std::string& id) {
              return std::vector<std::string>{"--report", (d / "a.json").string(), "--trace",
                                              (d / ("a." + id + ".json")).string()};
            },
            3,
            "cannot write the report of process ID to DIR/a.ID.json: a file another path of "
            "the run names",
            [](const fs::path& d, const std::string& id) {
              const auto trace = nlohmann::json::parse(slurp(d / ("a." + id + ".json")));
              EXPECT_TRUE(trace.contains("traceEvents")) << "the main trace was replaced";
            }},
        further_case{
            "ADotInTheFoldersName",
            [](const fs::path& d, const std::string&) {
              fs::create_directory(d / "out.d");
              return std::vector<std::string>{"--report", (d / "out.d" / "report").string()};
            },
            0, "further processes wrote their own reports and traces: DIR/out.d/report.ID",
            [](const fs::path& d, const std::string& id) {
              EXPECT_TRUE(whole_json(slurp(d / "out.d" / ("report." + id))));
              EXPECT_TRUE(whole_json(slurp(d / "out.d" / "report")));
            }}),
    case_name{});

// ---- The replaced file's mode and owner --------------------------------------

struct owner_case {
  const char* name;
  mode_t mode;   // of the file there before, 0 for none
  bool other;    // owned by another user, reached through a link
  mode_t umask;  // the run's
  mode_t expected;
};

using LauncherReplaced = LauncherCases<owner_case>;

// A replaced file keeps its mode and owner, as a shell's > keeps them; a new
// file gets the umask's mode.
TEST_P(LauncherReplaced, KeepsModeAndOwner) {
  const owner_case& k = GetParam();
  const fs::path file = s.dir / "r.json";
  fs::path given = file;
  if (k.mode != 0) {
    write_file(file, "old");
    chmod(file.c_str(), k.mode);
    if (k.other) {
      // Tried, not judged by the user id: root in a user namespace is
      // refused (EPERM), and there nobody may not be mapped (EINVAL).
      if (chown(file.c_str(), 65534, 65534) != 0) {
        ASSERT_TRUE(errno == EPERM || errno == EINVAL) << std::strerror(errno);
        GTEST_SKIP() << "cannot give a file to nobody here (" << std::strerror(errno) << ")";
      }
      given = s.dir / "link";
      fs::create_symlink(file, given);
    }
  }
  const mode_t before = umask(k.umask);
  const run_result r = launch({"--report", given.string(), probe, "none"});
  umask(before);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, k.expected);
  EXPECT_EQ(st.st_uid, k.other ? 65534u : geteuid());
  EXPECT_EQ(st.st_gid, k.other ? 65534u : getegid());
  EXPECT_TRUE(whole_json(slurp(file)));
}

INSTANTIATE_TEST_SUITE_P(, LauncherReplaced,
                         testing::Values(owner_case{"APrivateReport", 0600, false, 022, 0600},
                                         owner_case{"AGroupsReport", 0664, false, 077, 0664},
                                         owner_case{"AnotherUsersReportThroughALink", 0640, true,
                                                    022, 0640},
                                         owner_case{"ANewReport", 0, false, 027, 0640}),
                         case_name{});

// ---- Limits: the program is never ended by the tool -------------------------

struct limit_case {
  const char* name;
  std::vector<std::string> limit;  // prlimit's options for the program, after the launcher
  std::optional<rlim_t> launcher_file_size;
  int status;
  const char* message;  // a part of standard error, "" for none at all
};

using LauncherLimits = LauncherCases<limit_case>;

// Under the program's limits the tool hands its files over and the launcher
// writes them whole; under the launcher's own, the run fails with status 3
// and leaves no partial or temporary file. The program is never killed.
TEST_P(LauncherLimits, NeverEndTheProgram) {
  const limit_case& k = GetParam();
  std::vector<std::string> args = {"--report", (s.dir / "r.json").string(), "--trace",
                                   (s.dir / "t.json").string()};
  if (!k.limit.empty()) {
    args.push_back("/usr/bin/prlimit");
    args.insert(args.end(), k.limit.begin(), k.limit.end());
  }
  args.insert(args.end(), {probe, "regions", "300"});
  const run_result r = launch(args, {.file_size = k.launcher_file_size});
  EXPECT_EQ(r.status, k.status) << r.err;
  EXPECT_EQ(r.signal, 0);
  if (*k.message == '\0') {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
  for (const char* name : {"r.json", "t.json"}) {
    const fs::path file = s.dir / name;
    if (k.status == 0) {
      EXPECT_TRUE(whole_json(slurp(file))) << name;
    } else if (fs::exists(file)) {
      EXPECT_TRUE(whole_json(slurp(file))) << name << " is cut";
    }
  }
  EXPECT_FALSE(any_twin(s.dir)) << "a temporary file stayed behind";
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherLimits,
    testing::Values(limit_case{"TheProgramsFileSize", {"--fsize=1500"}, {}, 0, ""},
                    limit_case{"TheProgramsAddressSpace", {"--as=500000000"}, {}, 0, ""},
                    limit_case{"TheProgramsDescriptors", {"--nofile=20"}, {}, 0, ""},
                    limit_case{"TheLaunchersFileSize", {}, 1500, 3, "cannot write the trace to "}),
    case_name{});

// An address-space limit on the program, as prlimit's option.
class LauncherAddressSpace : public Launcher, public testing::WithParamInterface<const char*> {};

// Gives a limit's case the name as_BYTES.
std::string limit_name(const testing::TestParamInfo<const char*>& info) {
  return std::string("as_") + (std::strchr(info.param, '=') + 1);
}

// Address-space limits around what a large trace needs: the program runs to
// its end, and a file the tool had no memory to make is said to be missing,
// never left cut.
TEST_P(LauncherAddressSpace, NeverCutsALargeTrace) {
  const run_result r =
      launch({"--report", (s.dir / "r.json").string(), "--trace", (s.dir / "t.json").string(),
              "/usr/bin/prlimit", GetParam(), OMPT_PROBE_BINARY, "many_regions"},
             {.env = {"OMP_NUM_THREADS=2"}});
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.status == 0 || (r.status == 3 && r.err.find("too little memory") != r.err.npos) ||
              (r.status == 3 && r.err.find("recorded less") != r.err.npos))
      << r.status << " " << r.err;
  for (const char* name : {"r.json", "t.json"}) {
    if (fs::exists(s.dir / name)) {
      EXPECT_TRUE(whole_json(slurp(s.dir / name))) << name;
    }
  }
  EXPECT_FALSE(any_twin(s.dir));
}

INSTANTIATE_TEST_SUITE_P(, LauncherAddressSpace,
                         testing::Values("--as=300000000", "--as=335000000", "--as=360000000",
                                         "--as=400000000"),
                         limit_name);

// ---- A report on standard error ----------------------------------------------

struct stderr_case {
  const char* name;
  stream::kind_t err;              // or given: /dev/full
  std::vector<std::string> limit;  // the program's, before it
  int status;
};

using LauncherStandardError = LauncherCases<stderr_case>;

// A report on standard error is whole or the run fails with status 3: when
// standard error is a pipe nobody reads, when it is full, and under an
// address-space limit on the program with the report large.
TEST_P(LauncherStandardError, TakesTheReportWholeOrFails) {
  const stderr_case& k = GetParam();
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  std::vector<std::string> args = k.limit;
  args.insert(args.end(), {probe, "regions", "20000"});
  const run_result r = launch(args, {.err = {k.err, k.err == stream::given ? full : -1}});
  close(full);
  EXPECT_EQ(r.status, k.status) << r.err;
  if (k.err == stream::captured) {
    EXPECT_TRUE(whole_json(r.err)) << r.err.substr(0, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherStandardError,
    testing::Values(stderr_case{"APipeWithoutAReader", stream::pipe_without_reader, {}, 3},
                    stderr_case{"AFullDevice", stream::given, {}, 3},
                    stderr_case{"TheProgramsAddressSpace",
                                stream::captured,
                                {"/usr/bin/prlimit", "--as=440000000"},
                                0}),
    case_name{});

class LauncherToolAlone : public Launcher, public testing::WithParamInterface<const char*> {};

// The tool alone, without the launcher, under address-space limits around
// the report's size: the report whole, or a line saying it is not written.
TEST_P(LauncherToolAlone, ReportsWholeOrSaysSo) {
  const run_result r = run_program(
      {.argv = {"/usr/bin/prlimit", GetParam(), probe, "regions", "20000"},
       .env = {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE,
               "LD_LIBRARY_PATH=" + (fs::path(launcher).parent_path() / "ompt-libgomp").string()}});
  EXPECT_EQ(r.status, 0);
  const std::string failed = "loadsum_ompt: cannot write the report to standard error: " +
                             std::string(std::strerror(ENOMEM)) + "\n";
  const std::string report =
      r.err.substr(r.err.rfind("loadsum_ompt: cannot reserve", 0) == 0 ? r.err.find('\n') + 1 : 0);
  EXPECT_TRUE(report == failed || whole_json(report)) << r.err.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(, LauncherToolAlone,
                         testing::Values("--as=300000000", "--as=340000000", "--as=380000000",
                                         "--as=420000000"),
                         limit_name);

// ---- Signals -----------------------------------------------------------------

class LauncherSignals : public Launcher, public testing::WithParamInterface<int> {};

// Every signal sent to the launcher reaches the program, and the launcher
// ends when it does, by the same signal. Nothing of the launcher's stays in
// TMPDIR.
TEST_P(LauncherSignals, ArePassedOn) {
  const int sig = GetParam();
  pid_t program = 0;
  const auto signal_the_launcher = [&](pid_t l) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (program == 0 && std::chrono::steady_clock::now() < deadline) {
      for (const pid_t c : children(l)) {
        if (slurp("/proc/" + std::to_string(c) + "/comm") == "sleep\n") program = c;
      }
      if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(l, sig);
  };
  // A runtime folder without libgomp.so.1 has the launcher make a link in
  // TMPDIR.
  const run_result r =
      run_program({.argv = {launcher, "sleep", "3600"},
                   .env = {"TMPDIR=" + s.dir.string(),
                           "LD_LIBRARY_PATH=" + fs::path(LOADSUM_LIBOMP).parent_path().string()},
                   .on_start = signal_the_launcher,
                   .deadline = std::chrono::minutes(2)});
  ASSERT_NE(program, 0) << "the program did not start";
  EXPECT_EQ(r.signal, sig) << "exited " << r.status;
  const bool gone = kill(program, 0) == -1 && errno == ESRCH;
  EXPECT_TRUE(gone) << "the program outlived the launcher";
  if (!gone) kill(program, SIGKILL);
  EXPECT_TRUE(fs::is_empty(s.dir));
}

INSTANTIATE_TEST_SUITE_P(, LauncherSignals,
                         testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGPIPE, SIGTERM),
                         signal_name);

// ---- What the program leaves behind -------------------------------------------

struct left_behind_case {
  const char* name;
  const char* regions;
  bool signal;
  std::string message;  // "" for none
  int status;
};

using LauncherLeftBehind = LauncherCases<left_behind_case>;

// A process the program leaves behind is waited for: its report is written
// once it ends, and a signal sent to the launcher after the program ended
// reaches it.
TEST_P(LauncherLeftBehind, IsWaitedFor) {
  const left_behind_case& k = GetParam();
  const auto terminate_once_alone = [&](pid_t l) {
    if (!k.signal) return;
    // The launcher's child is the background probe alone once sh is gone
    // and the probe has started the tool.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool alone = false; !alone && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::vector<pid_t> c = children(l);
      alone =
          c.size() == 1 && slurp("/proc/" + std::to_string(c[0]) + "/comm") == "ompt_launcher_p\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(l, SIGTERM);
  };
  const run_result r = launch({"--report", (s.dir / "r.json").string(), "/bin/sh", "-c",
                               "\"$0\" regions \"$1\" & exit 0", probe, k.regions},
                              {.on_start = terminate_once_alone});
  EXPECT_EQ(r.status, k.status) << r.err;
  EXPECT_EQ(r.err, k.message);
  EXPECT_EQ(fs::exists(s.dir / "r.json"), k.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherLeftBehind,
    testing::Values(left_behind_case{"ItEndsByItself", "300", false, "", 0},
                    left_behind_case{"ASignalEndsIt", "100000000", true,
                                     "loadsum-ompt: the tool started but wrote no report: the "
                                     "program was ended by signal 15 (" +
                                         std::string(strsignal(SIGTERM)) +
                                         ") before its OpenMP runtime shut down\n",
                                     3}),
    case_name{});

// A program interrupted while it hands its files over leaves no file, whole
// or partial, and no temporary one.
TEST_F(Launcher, InterruptDuringTheHandOverLeavesNoFile) {
  const auto interrupt_at_the_first_bytes = [&](pid_t l) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!writing_in(l, s.dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(l, SIGINT);
  };
  const run_result r = launch({"--report", (s.dir / "r.json").string(), "--trace",
                               (s.dir / "t.json").string(), probe, "regions", "100000"},
                              {.on_start = interrupt_at_the_first_bytes});
  EXPECT_FALSE(any_twin(s.dir));
  if (r.signal == SIGINT) {
    EXPECT_TRUE(fs::is_empty(s.dir)) << r.err;
  } else {
    // The signal came after the last byte: then both are whole.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(whole_json(slurp(s.dir / "t.json")));
  }
}

// ---- Causes of a missing report ----------------------------------------------

struct no_report_case {
  const char* name;
  std::vector<std::string> args;  // PROBE for the probe
  int status;                     // -1 for one that a signal ended
  int signal;
  std::string message;
};

using LauncherNoReport = LauncherCases<no_report_case>;

// Each way a run can end without a report is named as what happened.
TEST_P(LauncherNoReport, NamesWhy) {
  const no_report_case& k = GetParam();
  std::vector<std::string> args = {"--report", (s.dir / "r.json").string()};
  for (const std::string& a : k.args) args.push_back(a == "PROBE" ? probe : a);
  const run_result r = launch(args);
  EXPECT_EQ(r.status, k.status) << r.err;
  EXPECT_EQ(r.signal, k.signal);
  EXPECT_NE(r.err.find("loadsum-ompt: " + k.message), std::string::npos) << r.err;
  EXPECT_FALSE(any_twin(s.dir));
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherNoReport,
    testing::Values(
        no_report_case{"Exit",
                       {"PROBE", "_exit"},
                       3,
                       0,
                       "the tool started but wrote no report: the program ended by _exit before "
                       "its OpenMP runtime shut down"},
        no_report_case{"Signal",
                       {"PROBE", "signal"},
                       -1,
                       SIGTERM,
                       "the tool started but wrote no report: the program was ended by signal 15 "
                       "(" +
                           std::string(strsignal(SIGTERM)) +
                           ") before its OpenMP runtime shut down"},
        no_report_case{"ExecOfAnOpenMPProgram",
                       {"PROBE", "exec", "PROBE", "none"},
                       3,
                       0,
                       "the tool started but wrote no report: the program ran another OpenMP "
                       "program through exec before its OpenMP runtime shut down"},
        no_report_case{"ExecOfAnotherProgram",
                       {"PROBE", "exec", "/bin/true"},
                       3,
                       0,
                       "the tool started but wrote no report: the program ran a program that "
                       "does not start the LLVM OpenMP runtime's tool interface through exec "
                       "before its OpenMP runtime shut down"},
        no_report_case{"TooLittleAddressSpace",
                       {"/usr/bin/prlimit", "--as=120000000", "PROBE", "none"},
                       3,
                       0,
                       "the program succeeded, but the tool recorded less than the run did; exit "
                       "status 3"}),
    case_name{});

// Out of descriptors after the start: the report is written, no cause told.
TEST_F(Launcher, ReportsWhenDescriptorsRunOutAfterTheStart) {
  const run_result r = launch({"--report", (s.dir / "r.json").string(), probe, "descriptors"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(whole_json(slurp(s.dir / "r.json")));
}

// Out of descriptors before the runtime starts, at the first region: the
// LLVM runtime itself stops the program (OMP Error #179), whichever name the
// probe links it by; the launcher says so and writes nothing.
TEST_F(Launcher, NamesWhyWhenDescriptorsRunOutBeforeTheRuntime) {
  const run_result r = launch({"--report", (s.dir / "r.json").string(), probe, "crowded"});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("loadsum-ompt: no report was made: " + probe + " was ended by signal 6 (" +
                       strsignal(SIGABRT) +
                       ") without starting the LLVM OpenMP runtime's tool interface"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(s.dir / "r.json"));
  EXPECT_FALSE(any_twin(s.dir));
}

// ---- What the program inherits -----------------------------------------------

struct inherited_case {
  const char* name;
  std::string script;  // $0 the launcher, or nothing
  stream in;
};

using LauncherInherited = LauncherCases<inherited_case>;

// The program gets the launcher's standard input and descriptors as they
// were, and nothing of the launcher's own: what it reads and which
// descriptors it holds, alone and under the launcher.
TEST_P(LauncherInherited, AsTheLauncherWasGiven) {
  const inherited_case& k = GetParam();
  const run_result alone = run_program({.argv = {"/bin/sh", "-c", k.script, ""}, .in = k.in});
  const run_result under = run_program({.argv = {"/bin/sh", "-c", k.script, launcher}, .in = k.in});
  EXPECT_EQ(under.out, alone.out);
  EXPECT_NE(alone.out, "");
}

// Descriptors 3 to 9 open, standard input a pipe or closed.
const std::string open_3_to_9 = "exec 3</dev/null 4<&3 5<&3 6<&3 7<&3 8<&3 9<&3; ";
INSTANTIATE_TEST_SUITE_P(
    , LauncherInherited,
    testing::Values(
        inherited_case{
            "APipe", open_3_to_9 + "echo hello | $0 /bin/sh -c 'read x; echo \"[$x]\"'", {}},
        inherited_case{"Descriptors", open_3_to_9 + "exec $0 /bin/ls /proc/self/fd", {}},
        inherited_case{"NoStandardInput", "exec $0 /bin/ls /proc/self/fd", {stream::closed}}),
    case_name{});

// The signal mask and dispositions, as cat sees them alone and under the
// launcher.
TEST_F(Launcher, ProgramKeepsTheSignalMaskAndDispositions) {
  const auto signal_lines = [](const std::string& status) {
    std::string lines;
    std::istringstream in(status);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("SigIgn:", 0) == 0 || l.rfind("SigBlk:", 0) == 0) lines += l + "\n";
    }
    return lines;
  };
  const run_options given = {.ignored_signals = {SIGINT, SIGUSR1, SIGPIPE}};
  run_options alone = given, under = given;
  alone.argv = {"/bin/cat", "/proc/self/status"};
  under.argv = {launcher, "/bin/cat", "/proc/self/status"};
  const std::string expected = signal_lines(run_program(alone).out);
  // The three given are ignored, whatever else the test's own environment
  // ignores (make and dpkg-buildpackage ignore some real-time signals).
  const std::size_t at = expected.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << expected;
  const unsigned long long ignored = std::stoull(expected.substr(at + 8, 16), nullptr, 16);
  for (const int sig : given.ignored_signals) {
    EXPECT_TRUE(ignored >> (sig - 1) & 1) << sig << " not ignored: " << expected;
  }
  EXPECT_EQ(signal_lines(run_program(under).out), expected);
}

// ---- Exit statuses: the program's, or those env(1) and timeout(1) give -----

struct status_case {
  const char* name;
  std::vector<std::string> args;  // DIR stands for the case's folder
  std::vector<std::string> env;
  int status;
  std::string message;  // the start of standard error, DIR for the folder
};

using LauncherStatus = LauncherCases<status_case>;

// DIR/plain is a file that is not executable, DIR/later/plain one that is.
TEST_P(LauncherStatus, IsTheConventionalOne) {
  const status_case& k = GetParam();
  write_file(s.dir / "plain", "#!/bin/sh\necho ran\n");
  chmod((s.dir / "plain").c_str(), 0644);
  fs::create_directory(s.dir / "later");
  write_file(s.dir / "later" / "plain", "#!/bin/sh\necho ran\n");
  chmod((s.dir / "later" / "plain").c_str(), 0755);
  std::vector<std::string> args;
  for (const std::string& a : k.args) args.push_back(in_dir(a, s.dir));
  run_options o;
  for (const std::string& e : k.env) {
    o.env.push_back(in_dir(e, s.dir));
    o.unset.push_back(e.substr(0, e.find('=') + 1));
  }
  const run_result r = launch(args, o);
  EXPECT_EQ(r.status, k.status) << r.err;
  EXPECT_EQ(r.err.rfind(in_dir(k.message, s.dir), 0), 0u) << r.err;
}

const std::string denied = std::strerror(EACCES);
INSTANTIATE_TEST_SUITE_P(
    , LauncherStatus,
    testing::Values(
        status_case{
            "NotFound", {"DIR/none"}, {}, 127, "loadsum-ompt: DIR/none: no such executable file\n"},
        status_case{"NotFoundOnPath",
                    {"none"},
                    {"PATH=DIR"},
                    127,
                    "loadsum-ompt: none: no such executable file\n"},
        status_case{
            "NotExecutable", {"DIR/plain"}, {}, 126, "loadsum-ompt: DIR/plain: " + denied + "\n"},
        status_case{"NotExecutableOnPath",
                    {"plain"},
                    {"PATH=DIR"},
                    126,
                    "loadsum-ompt: plain: " + denied + "\n"},
        status_case{"AFolder", {"DIR"}, {}, 126, "loadsum-ompt: DIR: " + denied + "\n"},
        // As exec does, a later folder's executable file is taken.
        status_case{"PassedOverOnPath", {"plain"}, {"PATH=DIR:DIR/later"}, 0, ""},
        status_case{"NoProgram", {}, {}, 125, "usage: loadsum-ompt"},
        status_case{"UnknownOption",
                    {"--frobnicate", "/bin/true"},
                    {},
                    125,
                    "loadsum-ompt: unknown option --frobnicate"},
        status_case{
            "NoReportName", {"--report"}, {}, 125, "loadsum-ompt: --report needs a file name\n"},
        status_case{"NoRuntime",
                    {"--runtime", "DIR", "/bin/true"},
                    {},
                    125,
                    "loadsum-ompt: --runtime needs a folder that holds libomp.so.5\n"},
        status_case{"ReportInNoFolder",
                    {"--report", "DIR/none/r.json", "/bin/true"},
                    {},
                    125,
                    "loadsum-ompt: report DIR/none/r.json: "}),
    case_name{});

// --help names each status the launcher gives of its own.
TEST_F(Launcher, HelpGivesTheStatuses) {
  const run_result r = launch({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"\n  3    ", "\n  125  ", "\n  126  ", "\n  127  "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
}

// ---- Ending as the program ended ---------------------------------------------

// The launcher ends by the signal that ended the program, so that a shell's
// loop stops at C-c and a caller sees -SIG, as without the launcher; it makes
// no core of its own, even where cores are made (the program's are off).
class LauncherDiesLikeTheProgram : public Launcher, public testing::WithParamInterface<int> {};

TEST_P(LauncherDiesLikeTheProgram, BySameSignal) {
  const int sig = GetParam();
  const run_result r =
      run_program({.argv = {"/bin/sh", "-c", "ulimit -c unlimited && exec \"$@\"", "sh", launcher,
                            "/usr/bin/prlimit", "--core=0", "/bin/sh", "-c", "kill -s \"$0\" $$",
                            sigabbrev_np(sig)},
                   .cwd = s.dir});
  EXPECT_EQ(r.signal, sig) << "exited " << r.status << ": " << r.err;
  EXPECT_FALSE(r.core_dumped);
  EXPECT_TRUE(fs::is_empty(s.dir)) << "a core was left";
}

INSTANTIATE_TEST_SUITE_P(, LauncherDiesLikeTheProgram,
                         testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGPIPE,
                                         SIGTERM, SIGUSR1),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A terminal's hangup goes to the session leader alone, from the kernel: the
// launcher, run as the leader, passes it on, and ends by it as the program
// does.
TEST_F(Launcher, PassesATerminalsHangupOn) {
  int terminal = -1;
  const pid_t leader = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(leader, 0) << std::strerror(errno);
  if (leader == 0) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(launcher.c_str(), launcher.c_str(), "sleep", "3600", nullptr);
    _exit(127);
  }
  pid_t program = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (program == 0 && std::chrono::steady_clock::now() < deadline) {
    for (const pid_t c : children(leader)) {
      if (slurp("/proc/" + std::to_string(c) + "/comm") == "sleep\n") program = c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(terminal);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 2000 && (ended = waitpid(leader, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(leader, SIGKILL);
    waitpid(leader, &status, 0);
  }
  ASSERT_NE(program, 0) << "the program did not start";
  const bool gone = kill(program, 0) == -1 && errno == ESRCH;
  if (!gone) kill(program, SIGKILL);
  EXPECT_NE(ended, 0) << "the launcher outlived its terminal";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  EXPECT_TRUE(gone) << "the program outlived its terminal";
}

// ---- Beside the user's own tools ---------------------------------------------

struct environment_case {
  const char* name;
  std::vector<std::string> env;
  std::string seen;  // OMP_TOOL|OMP_TOOL_LIBRARIES as the program sees them, TOOL the tool
};

using LauncherToolVariables = LauncherCases<environment_case>;

// The tool goes first on OMP_TOOL_LIBRARIES, the user's tools after it; the
// user's OMP_TOOL is kept.
TEST_P(LauncherToolVariables, KeepTheUsers) {
  const environment_case& k = GetParam();
  const run_result r =
      launch({"/bin/sh", "-c", "echo \"$OMP_TOOL|$OMP_TOOL_LIBRARIES\""}, {.env = k.env});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string seen = k.seen;
  seen.replace(seen.find("TOOL"), 4, fs::canonical(LOADSUM_OMPT_MODULE).string());
  EXPECT_EQ(r.out, seen + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherToolVariables,
    testing::Values(environment_case{"None", {}, "|TOOL"},
                    environment_case{"TheirTools",
                                     {"OMP_TOOL_LIBRARIES=/opt/a/libarcher.so:/opt/b/libmine.so"},
                                     "|TOOL:/opt/a/libarcher.so:/opt/b/libmine.so"},
                    environment_case{"Enabled", {"OMP_TOOL=enabled"}, "enabled|TOOL"},
                    environment_case{"Disabled", {"OMP_TOOL=disabled"}, "disabled|TOOL"}),
    case_name{});

// Under OMP_TOOL=disabled, in any case, the runtime starts no tool: the
// launcher says so once, makes no report and keeps the program's status.
class LauncherToolDisabled : public Launcher, public testing::WithParamInterface<const char*> {};

TEST_P(LauncherToolDisabled, IsSaidAndMakesNoReport) {
  const run_result r = launch({"--report", (s.dir / "r.json").string(), probe, "none"},
                              {.env = {std::string("OMP_TOOL=") + GetParam()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "loadsum-ompt: OMP_TOOL=disabled: the OpenMP runtime starts no tool, so no report is "
            "made\n");
  EXPECT_TRUE(fs::is_empty(s.dir));
}

INSTANTIATE_TEST_SUITE_P(, LauncherToolDisabled, testing::Values("disabled", "DISABLED"));

// ---- Writes that end ---------------------------------------------------------

struct stuck_case {
  const char* name;
  bool launcher;      // else the tool alone
  const char* fault;  // io_faults' LOADSUM_FAULT
  bool to_file;       // the report to DIR/r.json, else to standard error
  int status;
  std::string message;  // a part of standard error, DIR for the folder; "" for none
};

using LauncherWriteTakesNothing = LauncherCases<stuck_case>;

// A write that returns 0 would be tried forever: it ends the file, with the
// cause named, and the run.
TEST_P(LauncherWriteTakesNothing, EndsTheWrite) {
  const stuck_case& k = GetParam();
  const fs::path file = s.dir / "r.json";
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + IO_FAULTS_LIBRARY,
                                  std::string("LOADSUM_FAULT=") + k.fault};
  std::vector<std::string> args = {probe, "none"};
  if (k.launcher) {
    if (k.to_file) args.insert(args.begin(), {"--report", file.string()});
    args.insert(args.begin(), launcher);
  } else {
    env.push_back(std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE);
    env.push_back("LD_LIBRARY_PATH=" +
                  (fs::path(launcher).parent_path() / "ompt-libgomp").string());
    if (k.to_file) env.push_back("LOADSUM_OMPT_REPORT=" + file.string());
  }
  const run_result r =
      run_program({.argv = args, .env = env, .deadline = std::chrono::seconds(60)});
  EXPECT_FALSE(r.timed_out) << "the write went on";
  EXPECT_EQ(r.status, k.status) << r.err;
  EXPECT_NE(r.err.find(in_dir(k.message, s.dir)), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(s.dir)) << "a file or a part of one stayed";
}

INSTANTIATE_TEST_SUITE_P(
    , LauncherWriteTakesNothing,
    testing::Values(
        stuck_case{"ReportFile", true, "no-progress:file", true, 3,
                   "loadsum-ompt: cannot write the report to DIR/r.json: a write made no "
                   "progress\n"},
        stuck_case{"StandardError", true, "no-progress:2", false, 3, ""},
        stuck_case{"ToolAloneReportFile", false, "no-progress:file", true, 0,
                   "loadsum_ompt: cannot write the report to DIR/r.json: a write made no "
                   "progress\n"},
        stuck_case{"ToolAloneStandardError", false, "no-progress:2", false, 0, ""}),
    case_name{});

// A reader of standard error that takes nothing does not keep the launcher
// from TERM: with the pipe full and the program waiting for its report to be
// written, TERM reaches the program and ends both.
TEST_F(Launcher, TermEndsAWriteNobodyReads) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const auto terminate_when_full = [&](pid_t l) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int queued = 0;
    while (std::chrono::steady_clock::now() < deadline &&
           (ioctl(p[0], FIONREAD, &queued) != 0 || queued < 65536)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(l, SIGTERM);
  };
  const run_result r = launch({probe, "regions", "20000"}, {.err = {stream::given, p[1]},
                                                            .on_start = terminate_when_full,
                                                            .deadline = std::chrono::seconds(90)});
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(r.timed_out) << "TERM did not end the launcher";
  EXPECT_EQ(r.signal, SIGTERM) << "exited " << r.status;
}

// ---- Nothing left --------------------------------------------------------------

struct kill_case {
  const char* name;
  bool launcher;  // SIGKILL for the launcher, else for the program
};

using LauncherKilled = LauncherCases<kill_case>;

// SIGKILL at the hand-over, when the launcher is writing the files: no file,
// whole or partial, stays; the program outlives a killed launcher and ends.
TEST_P(LauncherKilled, LeavesNoFile) {
  const kill_case& k = GetParam();
  pid_t program = 0;
  const auto kill_at_the_first_bytes = [&](pid_t l) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!writing_in(l, s.dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::vector<pid_t> c = children(l);
    if (c.size() == 1) program = c[0];
    kill(k.launcher ? l : program, SIGKILL);
  };
  const run_result r = launch({"--report", (s.dir / "r.json").string(), "--trace",
                               (s.dir / "t.json").string(), probe, "regions", "100000"},
                              {.on_start = kill_at_the_first_bytes});
  ASSERT_NE(program, 0) << "the program did not start";
  EXPECT_EQ(r.signal, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (kill(program, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ended = kill(program, 0) == -1 && errno == ESRCH;
  if (!ended) kill(program, SIGKILL);
  EXPECT_TRUE(ended) << "the program did not end";
  EXPECT_TRUE(fs::is_empty(s.dir)) << s.names(s.dir).front();
}

INSTANTIATE_TEST_SUITE_P(, LauncherKilled,
                         testing::Values(kill_case{"TheLauncher", true},
                                         kill_case{"TheProgram", false}),
                         case_name{});

}  // namespace

// ---- The OTF2 archive ---------------------------------------------------------

// An archive otf2-print (otf2-tools) reads without a word on standard error,
// where it is installed; else one that holds at least the anchor, the
// definitions and a folder of event files. tests/ompt_otf2_check.py checks
// what is in them.
bool is_archive(const fs::path& folder) {
  if (!fs::is_regular_file(folder / "traces.otf2") || !fs::is_regular_file(folder / "traces.def") ||
      !fs::is_directory(folder / "traces") || fs::is_empty(folder / "traces")) {
    return false;
  }
  if (!fs::exists("/usr/bin/otf2-print")) return true;
  const run_result r =
      run_program({.argv = {"/usr/bin/otf2-print", (folder / "traces.otf2").string()}});
  EXPECT_EQ(r.err, "") << folder;
  return r.status == 0 && r.err.empty() && r.out.find("THREAD_FORK") != std::string::npos;
}

// Text with every DIR replaced by the case's folder.
std::string in_dir(const fs::path& dir, std::string text) {
  for (std::size_t at; (at = text.find("DIR")) != std::string::npos;)
    text.replace(at, 3, dir.string());
  return text;
}

// --otf2 DIR takes a new name only: whatever is there, and a name another
// file of the run has, is refused before the run and kept as it was.
TEST(LauncherOtf2, RefusesBeforeTheRun) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::vector<std::string> args;  // DIR for the case's folder
    std::string message;            // after "loadsum-ompt: ", DIR for the folder
  } cases[] = {
      {"a folder that exists",
       [](const fs::path& d) { fs::create_directory(d / "a"); },
       {"--otf2", "DIR/a"},
       "OTF2 archive DIR/a: a folder that exists; the archive goes to a new name"},
      {"a file that exists",
       [](const fs::path& d) { write_file(d / "a", "mine"); },
       {"--otf2", "DIR/a"},
       "OTF2 archive DIR/a: a file that exists; the archive goes to a new name"},
      {"a link to a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "a");
       },
       {"--otf2", "DIR/a"},
       "OTF2 archive DIR/a: a symbolic link; the archive goes to a new name"},
      {"a link to nothing",
       [](const fs::path& d) { fs::create_symlink(d / "nothing", d / "a"); },
       {"--otf2", "DIR/a"},
       "OTF2 archive DIR/a: a symbolic link; the archive goes to a new name"},
      {"a folder that does not exist",
       [](const fs::path&) {},
       {"--otf2", "DIR/no/a"},
       "OTF2 archive DIR/no/a: the folder DIR/no does not exist"},
      {"the report's name",
       [](const fs::path&) {},
       {"--report", "DIR/a", "--otf2", "DIR/a"},
       "the OTF2 archive and a file of the run have one name, DIR/a"},
      {"the trace's name",
       [](const fs::path&) {},
       {"--trace", "DIR/t", "--otf2", "DIR/./t"},
       "the OTF2 archive and a file of the run have one name, DIR/t"},
      {"no name", [](const fs::path&) {}, {"--otf2", ""}, "--otf2 needs a folder name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    k.setup(s.dir);
    std::vector<std::string> args;
    for (const std::string& a : k.args) args.push_back(in_dir(s.dir, a));
    args.insert(args.end(), {"/bin/echo", "ran"});
    const auto before = s.names(s.dir);
    const run_result r = launch(args);
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_EQ(r.err, "loadsum-ompt: " + in_dir(s.dir, k.message) + "\n");
    EXPECT_EQ(s.names(s.dir), before);
    if (fs::is_regular_file(s.dir / "a")) {
      EXPECT_EQ(slurp(s.dir / "a"), "mine");
    } else if (fs::is_directory(s.dir / "a")) {
      EXPECT_TRUE(fs::is_empty(s.dir / "a"));
    }
  }
}

// The archive is written whole, under the name given or by the environment,
// or not at all: no part of it and no temporary folder stays when a write
// fails or another file takes the name during the run. Asked for alone, it
// leaves no trace file anywhere.
TEST(LauncherOtf2, WholeOrNotAtAll) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // DIR for the case's folder
    std::vector<std::string> env;
    std::optional<rlim_t> launcher_file_size;
    int status;
    const char* message;  // a part of standard error, "" for none at all
  } cases[] = {
      {"by option", {"--otf2", "DIR/a", probe, "none"}, {}, {}, 0, ""},
      {"by the environment", {probe, "none"}, {"LOADSUM_OMPT_OTF2=DIR/a"}, {}, 0, ""},
      {"beside a trace",
       {"--trace", "DIR/t.json", "--otf2", "DIR/a", probe, "none"},
       {},
       {},
       0,
       ""},
      // The report fails too; the limit leaves the runtime its own files.
      {"the launcher's file size",
       {"--otf2", "DIR/a", probe, "regions", "300"},
       {},
       1500,
       3,
       "cannot write the OTF2 archive to DIR/a: "},
      {"the name taken during the run",
       {"--otf2", "DIR/a", "/bin/sh", "-c", "mkdir DIR/a && exec \"$0\" none", probe},
       {},
       {},
       3,
       "cannot write the OTF2 archive to DIR/a: another file took its name during the run"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    std::vector<std::string> args, env;
    for (const std::string& a : k.args) args.push_back(in_dir(s.dir, a));
    for (const std::string& e : k.env) env.push_back(in_dir(s.dir, e));
    args.insert(args.begin(), {"--report", (s.dir / "r.json").string()});
    const run_result run = launch(args, {.env = env, .file_size = k.launcher_file_size});
    EXPECT_EQ(run.status, k.status) << run.err;
    if (*k.message == '\0') {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(in_dir(s.dir, k.message)), std::string::npos) << run.err;
    }
    if (k.status == 0) {
      EXPECT_TRUE(is_archive(s.dir / "a"));
      EXPECT_EQ(fs::exists(s.dir / "t.json"), k.name == std::string("beside a trace"));
      EXPECT_EQ(s.names(s.dir).size(), fs::exists(s.dir / "t.json") ? 3u : 2u) << "a trace?";
    } else if (fs::exists(s.dir / "a")) {
      EXPECT_TRUE(fs::is_directory(s.dir / "a") && fs::is_empty(s.dir / "a"))
          << "a part of the archive";
    }
    EXPECT_FALSE(any_twin(s.dir)) << "a temporary folder stayed behind";
  }
}

// A forked child's archive is DIR.<pid> beside the given one, named on
// standard error, and never replaces a file there.
TEST(LauncherOtf2, FurtherProcessesWriteTheirOwn) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the child's name taken" : "a free name");
    scratch s;
    const fs::path a = s.dir / "a";
    const run_result r = launch_in_namespace(
        {"--otf2", a.string(), "/usr/bin/unshare", "--pid", "--fork", probe, "fork"});
    if (r.status != 0 && r.err.find("unshare") != std::string::npos) {
      GTEST_SKIP() << "cannot make a process-id namespace: " << r.err;
    }
    const std::string id = r.out.substr(0, r.out.find('\n'));
    const fs::path child = s.dir / ("a." + id);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_archive(a));
    EXPECT_TRUE(is_archive(child));
    EXPECT_NE(r.err.find(child.string()), std::string::npos) << r.err;
    if (!taken) continue;
    // The same run again, the child's name now a file of someone else's.
    fs::remove_all(a);
    fs::remove_all(child);
    write_file(child, "mine");
    const run_result again = launch_in_namespace(
        {"--otf2", a.string(), "/usr/bin/unshare", "--pid", "--fork", probe, "fork"});
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.err.find("cannot write the OTF2 archive of process " + id + " to " +
                             child.string() + ": a file the run did not make has that name"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(slurp(child), "mine");
    EXPECT_TRUE(is_archive(a));
    EXPECT_FALSE(any_twin(s.dir));
  }
}
