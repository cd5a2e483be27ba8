// The launcher loadsum-ompt and the output files it shares with the tool,
// under hostile conditions: each case is run on the real launcher, tool and
// LLVM runtime, and held to the outcome docs/ompt-tool.md promises for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

const std::string launcher = LOADSUM_OMPT_WRAPPER;
const std::string probe = OMPT_LAUNCHER_PROBE;

// A folder of the case's own, removed with all it holds, mounts first.
struct scratch {
  fs::path dir = make_temp_dir("loadsum-launcher");
  std::vector<fs::path> mounts;
  ~scratch() {
    for (const fs::path& m : mounts) umount2(m.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(folder)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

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

// ---- Paths: fixed once, at the start ----------------------------------------

// What the program does to its working folder, TMPDIR or descriptors later
// changes nothing: the files go where the paths led when the launcher started.
TEST(LauncherHostile, PathsAreFixedAtTheStart) {
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"relative report, the program changes folder", {}},
      // The libgomp link is made in TMPDIR for a runtime folder without one.
      {"relative TMPDIR too",
       {"TMPDIR=tmp", "LD_LIBRARY_PATH=" + fs::path(LOADSUM_LIBOMP).parent_path().string()}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    fs::create_directory(s.dir / "sub");
    fs::create_directory(s.dir / "tmp");
    const run_result r =
        launch({"--report", "r.json", "/bin/sh", "-c", "cd sub && exec \"$0\" none", probe},
               {.env = k.env, .cwd = s.dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::exists(s.dir / "r.json"));
    EXPECT_TRUE(whole_json(slurp(s.dir / "r.json")));
    EXPECT_TRUE(fs::is_empty(s.dir / "sub"));
    EXPECT_TRUE(fs::is_empty(s.dir / "tmp")) << "the launcher's link folder stayed";
  }
}

// Refused before the program runs, with status 2: each case's paths and the
// reason the launcher gives.
TEST(LauncherHostile, RefusesBeforeTheRun) {
  scratch s;
  fs::create_directory(s.dir / "sub");
  fs::create_directory(s.dir / "sub2");
  const bool bound =
      mount((s.dir / "sub").c_str(), (s.dir / "sub2").c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (bound) s.mounts.push_back(s.dir / "sub2");
  // A folder whose name holds ':' with a runtime in it.
  const fs::path colon = s.dir / "a:b";
  fs::create_directory(colon);
  fs::create_symlink(LOADSUM_LIBOMP, colon / "libomp.so.5");
  const std::string longest(255 - 8, 'n'), too_long(255 - 7, 'n');
  const struct {
    const char* name;
    bool needs_mount;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"one file through a bind mount",
       true,
       {"--report", (s.dir / "sub" / "r.json").string(), "--trace",
        (s.dir / "sub2" / "r.json").string()},
       "loadsum-ompt: the report and the trace are the same file, " +
           (s.dir / "sub2" / "r.json").string() + "\n"},
      {"a name with no room for its temporary twin",
       false,
       {"--report", (s.dir / too_long).string()},
       "loadsum-ompt: report " + (s.dir / too_long).string() +
           ": a name longer than 247 bytes, too long for the temporary file beside it\n"},
      {"a name of 255 bytes",
       false,
       {"--trace", (s.dir / std::string(255, 'n')).string()},
       "loadsum-ompt: trace " + (s.dir / std::string(255, 'n')).string() +
           ": a name longer than 247 bytes, too long for the temporary file beside it\n"},
      {"a runtime folder LD_LIBRARY_PATH cannot hold",
       false,
       {"--runtime", colon.string()},
       "loadsum-ompt: --runtime " + colon.string() +
           ": a folder whose path holds ':' cannot go on LD_LIBRARY_PATH\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_mount && !bound) {
      std::cout << "skipped: " << k.name << ": cannot bind-mount (" << std::strerror(errno)
                << ")\n";
      continue;
    }
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"/bin/echo", "ran"});
    const run_result r = launch(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_EQ(r.err, k.message);
  }
  // The longest name that leaves room is taken.
  const run_result r = launch({"--report", (s.dir / longest).string(), probe, "none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(whole_json(slurp(s.dir / longest)));
}

// ---- The files of further processes -----------------------------------------

// A forked child's files are NAME.<pid>.EXT beside the given ones, held to
// the same rules: never an existing file, nor one another path of the run
// names. In a process-id namespace the child's id is the same in every run.
TEST(LauncherHostile, FurtherProcessesNamesAreChecked) {
  const std::vector<std::string> in_namespace = {"/usr/bin/unshare", "--pid", "--fork", probe,
                                                 "fork"};
  scratch first;
  std::vector<std::string> learning = {"--report", (first.dir / "r.json").string()};
  learning.insert(learning.end(), in_namespace.begin(), in_namespace.end());
  const run_result learn = launch(learning);
  if (learn.status != 0) GTEST_SKIP() << "cannot make a process-id namespace: " << learn.err;
  const std::string id = learn.out.substr(0, learn.out.find('\n'));
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const fs::path&)> setup;  // the launcher's options
    int status;
    std::string message;  // a line of standard error, with DIR for the folder
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"an existing file with the child's name",
       [&](const fs::path& d) {
         write_file(d / ("r." + id + ".json"), "mine");
         return std::vector<std::string>{"--report", (d / "r.json").string()};
       },
       3,
       "cannot write the report of process " + id + " to DIR/r." + id +
           ".json: a file the run did not make has that name",
       [&](const fs::path& d) { EXPECT_EQ(slurp(d / ("r." + id + ".json")), "mine"); }},
      {"a link with the child's name",
       [&](const fs::path& d) {
         write_file(d / "victim", "mine");
         fs::create_symlink(d / "victim", d / ("t." + id + ".json"));
         return std::vector<std::string>{"--report", (d / "r.json").string(), "--trace",
                                         (d / "t.json").string()};
       },
       3,
       "cannot write the trace of process " + id + " to DIR/t." + id +
           ".json: a file the run did not make has that name",
       [&](const fs::path& d) {
         EXPECT_EQ(slurp(d / "victim"), "mine");
         EXPECT_TRUE(fs::is_symlink(d / ("t." + id + ".json")));
       }},
      {"the child's name is the main trace",
       [&](const fs::path& d) {
         return std::vector<std::string>{"--report", (d / "a.json").string(), "--trace",
                                         (d / ("a." + id + ".json")).string()};
       },
       3,
       "cannot write the report of process " + id + " to DIR/a." + id +
           ".json: a file another path of the run names",
       [&](const fs::path& d) {
         const auto trace = nlohmann::json::parse(slurp(d / ("a." + id + ".json")));
         EXPECT_TRUE(trace.contains("traceEvents")) << "the main trace was replaced";
       }},
      {"a dot in the folder's name",
       [&](const fs::path& d) {
         fs::create_directory(d / "out.d");
         return std::vector<std::string>{"--report", (d / "out.d" / "report").string()};
       },
       0, "further processes wrote their own reports and traces: DIR/out.d/report." + id,
       [&](const fs::path& d) {
         EXPECT_TRUE(whole_json(slurp(d / "out.d" / ("report." + id))));
         EXPECT_TRUE(whole_json(slurp(d / "out.d" / "report")));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    std::vector<std::string> args = k.setup(s.dir);
    args.insert(args.end(), in_namespace.begin(), in_namespace.end());
    const run_result r = launch(args);
    EXPECT_EQ(r.status, k.status) << r.err;
    std::string line = k.message;
    line.replace(line.find("DIR"), 3, s.dir.string());
    EXPECT_NE(r.err.find("loadsum-ompt: " + line + "\n"), std::string::npos) << r.err;
    k.check(s.dir);
    EXPECT_FALSE(any_twin(s.dir));
  }
}

// ---- The replaced file's mode and owner --------------------------------------

// A replaced file keeps its mode and owner, as a shell's > keeps them; a new
// file gets the umask's mode.
TEST(LauncherHostile, KeepsModeAndOwner) {
  const struct {
    const char* name;
    mode_t mode;   // of the file there before, 0 for none
    bool other;    // owned by another user, reached through a link
    mode_t umask;  // the run's
    mode_t expected;
  } cases[] = {
      {"a private report", 0600, false, 022, 0600},
      {"a group's report", 0664, false, 077, 0664},
      {"another user's report through a link", 0640, true, 022, 0640},
      {"a new report", 0, false, 027, 0640},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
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
          std::cout << "skipped: " << k.name << ": cannot give a file to nobody here ("
                    << std::strerror(errno) << ")\n";
          continue;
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
}

// ---- Limits: the program is never ended by the tool -------------------------

// Under the program's limits the tool hands its files over and the launcher
// writes them whole; under the launcher's own, the run fails with status 3
// and leaves no partial or temporary file. The program is never killed.
TEST(LauncherHostile, LimitsNeverEndTheProgram) {
  const struct {
    const char* name;
    std::vector<std::string> limit;  // prlimit's options for the program, after the launcher
    std::optional<rlim_t> launcher_file_size;
    int status;
    const char* message;  // a part of standard error, "" for none at all
  } cases[] = {
      {"the program's file size", {"--fsize=1500"}, {}, 0, ""},
      {"the program's address space", {"--as=500000000"}, {}, 0, ""},
      {"the program's descriptors", {"--nofile=20"}, {}, 0, ""},
      {"the launcher's file size", {}, 1500, 3, "cannot write the trace to "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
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
  // Address-space limits around what a large trace needs: the program runs
  // to its end, and a file the tool had no memory to make is said to be
  // missing, never left cut.
  for (const char* limit :
       {"--as=300000000", "--as=330000000", "--as=360000000", "--as=400000000"}) {
    SCOPED_TRACE(limit);
    scratch s;
    const run_result r =
        launch({"--report", (s.dir / "r.json").string(), "--trace", (s.dir / "t.json").string(),
                "/usr/bin/prlimit", limit, OMPT_PROBE_BINARY, "many_regions"},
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
}

// A report on standard error is whole or the run fails with status 3: when
// standard error is a pipe nobody reads, when it is full, and under an
// address-space limit on the program with the report large.
TEST(LauncherHostile, ReportOnStandardErrorIsWholeOrFails) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const struct {
    const char* name;
    stream err;
    std::vector<std::string> limit;
    int status;
  } cases[] = {
      {"a pipe without a reader", {stream::given, p[1]}, {}, 3},
      {"a full device", {stream::given, full}, {}, 3},
      {"the program's address space", {}, {"/usr/bin/prlimit", "--as=440000000"}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.limit;
    args.insert(args.end(), {probe, "regions", "20000"});
    const run_result r = launch(args, {.err = k.err});
    EXPECT_EQ(r.status, k.status) << r.err;
    if (k.err.kind == stream::captured) {
      EXPECT_TRUE(whole_json(r.err)) << r.err.substr(0, 300);
    }
  }
  close(p[1]);
  close(full);
  // The tool alone, without the launcher, under address-space limits around
  // the report's size: the report whole, or a line saying it is not written.
  for (const char* limit :
       {"--as=300000000", "--as=340000000", "--as=380000000", "--as=420000000"}) {
    SCOPED_TRACE(std::string("the tool alone, ") + limit);
    const run_result r =
        run_program({.argv = {"/usr/bin/prlimit", limit, probe, "regions", "20000"},
                     .env = {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE,
                             "LD_LIBRARY_PATH=" +
                                 (fs::path(launcher).parent_path() / "ompt-libgomp").string()}});
    EXPECT_EQ(r.status, 0);
    const std::string failed = "loadsum_ompt: cannot write the report to standard error: " +
                               std::string(std::strerror(ENOMEM)) + "\n";
    const std::string report = r.err.substr(
        r.err.rfind("loadsum_ompt: cannot reserve", 0) == 0 ? r.err.find('\n') + 1 : 0);
    EXPECT_TRUE(report == failed || whole_json(report)) << r.err.substr(0, 300);
  }
}

// ---- Signals -----------------------------------------------------------------

// Every signal sent to the launcher reaches the program, and the launcher
// ends when it does, as sh reports such an end: 128 + the signal. Nothing of
// the launcher's stays in TMPDIR.
TEST(LauncherHostile, PassesEverySignalOn) {
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    scratch s;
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
    EXPECT_EQ(r.status, 128 + sig) << "ended by signal " << r.signal;
    const bool gone = kill(program, 0) == -1 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the program outlived the launcher";
    if (!gone) kill(program, SIGKILL);
    EXPECT_TRUE(fs::is_empty(s.dir));
  }
}

// A process the program leaves behind is waited for: its report is written
// once it ends, and a signal sent to the launcher after the program ended
// reaches it.
TEST(LauncherHostile, WaitsForWhatTheProgramLeavesBehind) {
  const struct {
    const char* name;
    const char* regions;
    bool signal;
    int status;
    std::string message;  // "" for none
  } cases[] = {
      {"it ends by itself", "300", false, 0, ""},
      {"a signal ends it", "100000000", true, 3,
       "loadsum-ompt: the tool started but wrote no report: the program was ended by signal 15 (" +
           std::string(strsignal(SIGTERM)) + ") before its OpenMP runtime shut down\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch s;
    const auto terminate_once_alone = [&](pid_t l) {
      if (!k.signal) return;
      // The launcher's child is the background probe alone once sh is gone
      // and the probe has started the tool.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      for (bool alone = false; !alone && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<pid_t> c = children(l);
        alone = c.size() == 1 &&
                slurp("/proc/" + std::to_string(c[0]) + "/comm") == "ompt_launcher_p\n";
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
}

// A program interrupted while it hands its files over leaves no file, whole
// or partial, and no temporary one.
TEST(LauncherHostile, InterruptDuringTheHandOverLeavesNoFile) {
  scratch s;
  const auto interrupt_at_the_first_bytes = [&](pid_t l) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!any_twin(s.dir) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(l, SIGINT);
  };
  const run_result r = launch({"--report", (s.dir / "r.json").string(), "--trace",
                               (s.dir / "t.json").string(), probe, "regions", "100000"},
                              {.on_start = interrupt_at_the_first_bytes});
  EXPECT_FALSE(any_twin(s.dir));
  if (r.status == 130) {
    EXPECT_TRUE(fs::is_empty(s.dir)) << r.err;
  } else {
    // The signal came after the last byte: then both are whole.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(whole_json(slurp(s.dir / "t.json")));
  }
}

// ---- Causes of a missing report ----------------------------------------------

// Each way a run can end without a report is named as what happened.
TEST(LauncherHostile, NamesWhyThereIsNoReport) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{probe, "_exit"},
       3,
       "the tool started but wrote no report: the program ended by _exit before its OpenMP "
       "runtime shut down"},
      {{probe, "signal"},
       128 + SIGTERM,
       "the tool started but wrote no report: the program was ended by signal 15 (" +
           std::string(strsignal(SIGTERM)) + ") before its OpenMP runtime shut down"},
      {{probe, "exec", probe, "none"},
       3,
       "the tool started but wrote no report: the program ran another OpenMP program through "
       "exec before its OpenMP runtime shut down"},
      {{probe, "exec", "/bin/true"},
       3,
       "the tool started but wrote no report: the program ran a program that does not start the "
       "LLVM OpenMP runtime's tool interface through exec before its OpenMP runtime shut down"},
      {{"/usr/bin/prlimit", "--as=120000000", probe, "none"},
       3,
       "the program succeeded, but the tool recorded less than the run did; exit status 3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    scratch s;
    std::vector<std::string> args = {"--report", (s.dir / "r.json").string()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const run_result r = launch(args);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_NE(r.err.find("loadsum-ompt: " + k.message), std::string::npos) << r.err;
    EXPECT_FALSE(any_twin(s.dir));
  }
  // Out of descriptors after the start: the report is written, no cause told.
  {
    scratch s;
    const run_result r = launch({"--report", (s.dir / "r.json").string(), probe, "descriptors"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(whole_json(slurp(s.dir / "r.json")));
  }
  // Out of descriptors before the first region: a runtime that started with
  // the program (linked as libomp) has started the tool too, and the report is
  // written; one that starts at the first region (under libgomp's name) stops
  // the program before the tool starts, and that is the cause told.
  scratch s;
  const run_result r = launch({"--report", (s.dir / "r.json").string(), probe, "crowded"});
  if (fs::exists(s.dir / "r.json")) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(whole_json(slurp(s.dir / "r.json")));
  } else {
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
    EXPECT_NE(r.err.find("loadsum-ompt: no report was made: " + probe + " was ended by signal 6 (" +
                         strsignal(SIGABRT) +
                         ") without starting the LLVM OpenMP runtime's tool interface"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(any_twin(s.dir));
}

// ---- What the program inherits -----------------------------------------------

// The program gets the launcher's standard input, descriptors, signal mask
// and dispositions as they were, and nothing of the launcher's own.
TEST(LauncherHostile, ProgramKeepsWhatItWasGiven) {
  // Descriptors 3 to 9 open, standard input a pipe or closed: what the
  // program reads and which descriptors it holds, alone and under the
  // launcher.
  const std::string open_3_to_9 = "exec 3</dev/null 4<&3 5<&3 6<&3 7<&3 8<&3 9<&3; ";
  const struct {
    const char* name;
    std::string script;  // $0 the launcher, or nothing
    stream in;
  } cases[] = {
      {"a pipe", open_3_to_9 + "echo hello | $0 /bin/sh -c 'read x; echo \"[$x]\"'", {}},
      {"descriptors", open_3_to_9 + "exec $0 /bin/ls /proc/self/fd", {}},
      {"no standard input", "exec $0 /bin/ls /proc/self/fd", {stream::closed}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const run_result alone = run_program({.argv = {"/bin/sh", "-c", k.script, ""}, .in = k.in});
    const run_result under =
        run_program({.argv = {"/bin/sh", "-c", k.script, launcher}, .in = k.in});
    EXPECT_EQ(under.out, alone.out);
    EXPECT_NE(alone.out, "");
  }
  // Signal mask and dispositions, as cat sees them alone and under the launcher.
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

}  // namespace
