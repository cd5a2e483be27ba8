// Where the OMPT tool's report and trace go: full filesystems, paths that
// cannot take a file, links, one file for both, unwritable folders, names with
// quotes and spaces, and how the launcher finds the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ompt_report_check.h"
#include "ompt_run.h"

namespace {

using namespace ompt_test;

// Fills the filesystem of folder with one file, to the last byte it takes.
void fill(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

const std::string earlier = "{\"an earlier report\":true}\n";

// A device like /dev/full to write to: as root, a twin of it made in folder,
// so that a tool that wrongly replaced it would replace the twin, not the
// system's; otherwise /dev/full itself, which only root could replace.
fs::path full_device(const fs::path& folder) {
  const fs::path twin = folder / "full";
  if (geteuid() == 0 && mknod(twin.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return twin;
  return "/dev/full";
}

// On a full filesystem nothing is written: the earlier file is kept byte for
// byte, no temporary file stays behind, the message names the cause, and the
// launcher, after the program has run to its end, exits with status 3.
TEST(OmptOutput, FullFilesystemKeepsTheEarlierFile) {
  for (const char* option : {"--report", "--trace"}) {
    SCOPED_TRACE(option);
    scratch s;
    if (!s.mount_tmpfs("size=256k,mode=0755")) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "): needs root or CAP_SYS_ADMIN";
    }
    const fs::path target = s.dir / "earlier.json";
    write_file(target, earlier);
    fill(s.dir / "filler");
    const tool_result r = run_tool(
        {.args = {option, target.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
    EXPECT_EQ(r.out, " 200002912\n");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(std::string("cannot write the ") + (option + 2) + " to " +
                         target.string() + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exit status 3"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(target), earlier);
    EXPECT_EQ(s.names(), (std::vector<std::string>{"earlier.json", "filler"}));
  }
}

// Symbolic links in folder to what can take no report, each with its target
// and the reason both the launcher and the tool give for refusing it.
struct refused_link {
  fs::path link;
  fs::path target;
  const char* refusal;
};
using links = std::vector<refused_link>;
links make_links(const fs::path& folder, const fs::path& device, const fs::path& fifo,
                 const fs::path& subfolder) {
  const links made = {
      {folder / "to-device", device, "not a regular file"},
      {folder / "to-null", "/dev/null", "not a regular file"},
      {folder / "to-fifo", fifo, "not a regular file"},
      {folder / "to-folder", subfolder, "not a regular file"},
      {folder / "to-nothing", "no-such-file", "a symbolic link that leads to no file"},
      {folder / "to-loop", "to-loop", "a symbolic link that leads to no file"},
      // Its own standard output is a regular file in these tests: replacing
      // it would lose the program's output.
      {folder / "to-stdout", "/dev/stdout", "the program's standard output"},
  };
  for (const auto& [link, target, refusal] : made) fs::create_symlink(target, link);
  return made;
}

// Each link is still the link it was.
void check_links(const links& made) {
  for (const auto& [link, target, refusal] : made) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    if (fs::is_symlink(link)) {
      EXPECT_EQ(fs::read_symlink(link), target) << link;
    }
  }
}

// Paths that cannot take a file are refused before the program runs.
TEST(OmptOutput, RefusesPathsBeforeTheRun) {
  scratch s;
  const fs::path fifo = s.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = s.dir / "folder";
  fs::create_directory(folder);
  const fs::path device = full_device(s.dir);
  const links made = make_links(s.dir, device, fifo, folder);
  struct refused_path {
    fs::path path;
    std::string message;
  };
  std::vector<refused_path> cases = {
      {device, "not a regular file"},
      {fifo, "not a regular file"},
      {folder, "not a regular file"},
      {s.dir / "missing" / "report.json",
       "the folder " + (s.dir / "missing").string() + " does not exist"},
  };
  for (const auto& k : made) cases.push_back({k.link, k.refusal});
  for (const auto& k : cases) {
    for (const char* option : {"--report", "--trace"}) {
      SCOPED_TRACE(k.path.string() + " " + option);
      const tool_result r = run_tool(
          {.args = {option, k.path.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
      EXPECT_EQ(r.status, 125);
      EXPECT_EQ(r.out, "") << "the program ran";
      EXPECT_EQ(r.err, std::string("loadsum-ompt: ") + (option + 2) + " " + k.path.string() + ": " +
                           k.message + "\n");
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_TRUE(fs::is_empty(folder));
  check_links(made);
}

// The tool itself, used without the launcher, refuses the same paths at the end
// of the run rather than hang on a FIFO or replace a device.
TEST(OmptOutput, ToolAloneRefusesWhatIsNotARegularFile) {
  scratch s;
  const fs::path fifo = s.dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = full_device(s.dir);
  const fs::path folder = s.dir / "folder";
  fs::create_directory(folder);
  const links made = make_links(s.dir, device, fifo, folder);
  std::vector<std::pair<fs::path, const char*>> cases = {
      {fifo, "not a regular file"},
      {device, "not a regular file"},
      {s.dir, "not a regular file"},
  };
  for (const auto& k : made) cases.emplace_back(k.link, k.refusal);
  for (const auto& [p, message] : cases) {
    SCOPED_TRACE(p.string());
    const tool_result r = run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                                    .threads = "2",
                                    .report = false,
                                    .how = launch::tool_alone,
                                    .process = {.env = {"LOADSUM_OMPT_REPORT=" + p.string()}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "loadsum_ompt: cannot write the report to " + p.string() + ": " + message + "\n");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_TRUE(fs::is_empty(folder));
  check_links(made);
  EXPECT_EQ(s.names().size(), made.size() + (device.parent_path() == s.dir ? 3u : 2u));
}

// --report /dev/stdout with the output in a file is refused, and /dev/stdout
// stays the link it is. Run in a mount namespace of its own over a copy of
// /dev, so that a tool that wrongly replaced the link replaces the copy's.
TEST(OmptOutput, NeverReplacesDevStdout) {
  scratch dev;
  // Tried, not judged by the user id: root in a user namespace may not make
  // a device (EPERM).
  if (mknod((dev.dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ASSERT_TRUE(errno == EPERM || errno == EINVAL) << std::strerror(errno);
    GTEST_SKIP() << "cannot make a device for a /dev of its own here: " << std::strerror(errno);
  }
  for (const auto& [name, target] :
       std::vector<std::pair<const char*, const char*>>{{"stdin", "/proc/self/fd/0"},
                                                        {"stdout", "/proc/self/fd/1"},
                                                        {"stderr", "/proc/self/fd/2"},
                                                        {"fd", "/proc/self/fd"}}) {
    fs::create_symlink(target, dev.dir / name);
  }
  fs::create_directory(dev.dir / "shm");
  fs::permissions(dev.dir / "shm", fs::perms::all | fs::perms::sticky_bit);
  // Every mount is in a namespace of the run's own, made private first;
  // standard output and error are files in the copy.
  const char* const script =
      "mount --bind \"$1\" /dev || exit 77\n"
      "exec \"$2\" --report /dev/stdout \"$3\" </dev/null >/dev/out 2>/dev/err";
  const run_result r = run_program(
      {.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                "sh", dev.dir.string(), LOADSUM_OMPT_LAUNCHER, LOADSUM_BINARY},
       .env = {"OMP_NUM_THREADS=2"}});
  if (!fs::exists(dev.dir / "err")) {
    GTEST_SKIP() << "cannot make a private mount namespace with its own /dev here: needs "
                    "CAP_SYS_ADMIN, and / must be a mount point (it is not in a chroot): "
                 << r.err;
  }
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(slurp(dev.dir / "out"), "") << "the program ran";
  EXPECT_EQ(slurp(dev.dir / "err"),
            "loadsum-ompt: report /dev/stdout: the program's standard output\n");
  EXPECT_TRUE(fs::is_symlink(dev.dir / "stdout"));
  EXPECT_EQ(dev.names(), (std::vector<std::string>{"err", "fd", "null", "out", "shm", "stderr",
                                                   "stdin", "stdout"}));
}

// A set-user-ID copy of a program linked with libomp, run by nobody with the
// tool given through the runtime's variable and a report path that names a
// file of root's in a sticky folder, as a hostile user would: the tool writes
// no file with root's rights, leaves the file as it was, says why, and the
// program runs as it would. Its report and trace, both asked for, are
// refused alike.
TEST(OmptOutput, WritesNoFileUnderSecureExecution) {
  scratch s;
  fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path sticky = s.dir / "sticky", victim = sticky / "victim", trace = sticky / "trace";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  write_file(victim, earlier);
  const fs::path program = s.dir / "setuid-probe";
  fs::copy_file(OMPT_LIBOMP_PROBE_BINARY, program);
  // Tried, not judged by the user id: only root may give a program to root
  // and make it set-user-ID for nobody.
  if (chown(program.c_str(), 0, 0) != 0 || chmod(program.c_str(), 04755) != 0 ||
      chown(victim.c_str(), 0, 0) != 0) {
    ASSERT_TRUE(errno == EPERM || errno == EINVAL) << std::strerror(errno);
    GTEST_SKIP() << "cannot make a set-user-ID program of root's here: " << std::strerror(errno);
  }
  const run_result r = run_program(
      {.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                program.string(), "two_regions"},
       .env = {"OMP_TOOL_LIBRARIES=" + std::string(LOADSUM_OMPT_MODULE), "OMP_NUM_THREADS=2",
               "LOADSUM_OMPT_REPORT=" + victim.string(), "LOADSUM_OMPT_TRACE=" + trace.string()},
       .cwd = s.dir});
  // Root in a user namespace where nobody is not mapped cannot become nobody.
  if (r.err.rfind("setpriv: ", 0) == 0) GTEST_SKIP() << "cannot run as nobody here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string why =
      ": the program runs with rights its user lacks (secure execution), and the tool writes no "
      "file under them\n";
  EXPECT_EQ(r.err, "loadsum_ompt: cannot write the trace to " + trace.string() + why +
                       "loadsum_ompt: cannot write the report to " + victim.string() + why);
  EXPECT_EQ(slurp(victim), earlier);
  EXPECT_EQ(s.names(), (std::vector<std::string>{"setuid-probe", "sticky"}));
  std::vector<std::string> in_sticky;
  for (const auto& e : fs::directory_iterator(sticky)) in_sticky.push_back(e.path().filename());
  EXPECT_EQ(in_sticky, std::vector<std::string>{"victim"});
}

// A symbolic link, or a chain of them, is followed to the regular file it
// leads to: that file gets the report or trace, and the links stay links.
TEST(OmptOutput, FollowsALinkToTheRegularFileItLeadsTo) {
  for (const bool direct : {false, true}) {
    for (const char* option : {"--report", "--trace"}) {
      SCOPED_TRACE(std::string(option) + (direct ? ", the tool alone" : ", the launcher"));
      scratch s;
      fs::create_directory(s.dir / "real");
      const fs::path target = s.dir / "real" / "target.json";
      write_file(target, earlier);
      fs::create_symlink("real/target.json", s.dir / "first");
      fs::create_symlink(s.dir / "first", s.dir / "second");
      const fs::path link = s.dir / "second";
      const std::string variable =
          std::string(option) == "--report" ? "LOADSUM_OMPT_REPORT=" : "LOADSUM_OMPT_TRACE=";
      const tool_result r = direct ? run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                                               .threads = "2",
                                               .report = false,
                                               .how = launch::tool_alone,
                                               .process = {.env = {variable + link.string()}}})
                                   : run_tool({.args = {option, link.string(), LOADSUM_BINARY},
                                               .threads = "2",
                                               .report = false});
      EXPECT_EQ(r.status, 0) << r.err;
      // Without --report the report goes to standard error.
      if (std::string(option) == "--report") {
        EXPECT_EQ(r.err, "");
      }
      EXPECT_TRUE(fs::is_symlink(s.dir / "first"));
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(fs::read_symlink(link), s.dir / "first");
      EXPECT_EQ(fs::read_symlink(s.dir / "first"), "real/target.json");
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      const std::string text = slurp(target);
      EXPECT_NE(text, earlier);
      EXPECT_EQ(
          text.rfind(std::string(option) == "--report" ? "{\"version\":3" : "{\"displayTimeUnit\"",
                     0),
          0u)
          << text;
      EXPECT_EQ(s.names(), (std::vector<std::string>{"first", "real", "second"}));
      std::vector<std::string> beside;
      for (const auto& e : fs::directory_iterator(s.dir / "real"))
        beside.push_back(e.path().filename());
      EXPECT_EQ(beside, std::vector<std::string>{"target.json"});
    }
  }
}

// The report and the trace in one file would leave only the report: the
// launcher refuses it before the run, however the two paths spell the file.
TEST(OmptOutput, RefusesOneFileForTheReportAndTheTrace) {
  scratch s;
  fs::create_directory(s.dir / "sub");
  write_file(s.dir / "old.json", earlier);
  fs::create_symlink("old.json", s.dir / "link.json");
  fs::create_symlink(s.dir / "sub", s.dir / "sublink");
  const struct {
    fs::path report, trace, file;
  } cases[] = {
      {s.dir / "new.json", s.dir / "new.json", s.dir / "new.json"},
      {s.dir / "new.json", s.dir / "sub" / ".." / "new.json", s.dir / "new.json"},
      {s.dir / "sub" / "new.json", s.dir / "sublink" / "new.json", s.dir / "sub" / "new.json"},
      {s.dir / "link.json", s.dir / "old.json", s.dir / "old.json"},
      {s.dir / "old.json", s.dir / "." / "link.json", s.dir / "old.json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.report.string() + " and " + k.trace.string());
    const tool_result r = run_tool(
        {.args = {"--report", k.report.string(), "--trace", k.trace.string(), LOADSUM_BINARY},
         .threads = "2",
         .report = false});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_EQ(r.err, "loadsum-ompt: the report and the trace are the same file, " +
                         fs::canonical(k.file.parent_path()).string() + "/" +
                         k.file.filename().string() + "\n");
  }
  EXPECT_EQ(slurp(s.dir / "old.json"), earlier);
  EXPECT_EQ(s.names(), (std::vector<std::string>{"link.json", "old.json", "sub", "sublink"}));
  EXPECT_TRUE(fs::is_empty(s.dir / "sub"));
}

// A folder the program could not write into is refused before the run. As
// root, permission bits do not stop a write: the folder is a read-only mount.
TEST(OmptOutput, RefusesAnUnwritableFolder) {
  scratch s;
  if (geteuid() == 0) {
    if (!s.mount_tmpfs("size=64k,mode=0755") ||
        mount(nullptr, s.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "running as root and cannot mount a read-only tmpfs (" << std::strerror(errno)
                   << "): permission bits would not stop root";
    }
  } else {
    fs::permissions(s.dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const fs::path target = s.dir / "report.json";
  const tool_result r = run_tool(
      {.args = {"--report", target.string(), LOADSUM_BINARY}, .threads = "2", .report = false});
  if (geteuid() != 0) fs::permissions(s.dir, fs::perms::owner_all);
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "loadsum-ompt: report " + target.string() + ": the folder " + s.dir.string() +
                       " cannot be written\n");
}

// The tool alone, given one file for both through a link, writes the report
// there and says that it cannot write the trace.
TEST(OmptOutput, ToolAloneWritesTheReportWhenBothAreOneFile) {
  scratch s;
  write_file(s.dir / "old.json", earlier);
  fs::create_symlink("old.json", s.dir / "link.json");
  const tool_result r =
      run_tool({.args = {OMPT_PROBE_BINARY, "none"},
                .threads = "2",
                .report = false,
                .how = launch::tool_alone,
                .process = {.env = {"LOADSUM_OMPT_REPORT=" + (s.dir / "old.json").string(),
                                    "LOADSUM_OMPT_TRACE=" + (s.dir / "link.json").string()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "loadsum_ompt: cannot write the trace to " + (s.dir / "link.json").string() +
                       ": the same file as the report\n");
  EXPECT_NO_THROW(read_report(slurp(s.dir / "old.json")));
  EXPECT_TRUE(fs::is_symlink(s.dir / "link.json"));
  EXPECT_EQ(s.names(), (std::vector<std::string>{"link.json", "old.json"}));
}

// A path with a quote and spaces is a path like any other.
TEST(OmptOutput, WritesToAPathWithAQuoteAndSpaces) {
  scratch s;
  const fs::path folder = s.dir / "it's a \"folder\"";
  fs::create_directory(folder);
  const fs::path report = folder / "the report's name.json", trace = folder / "a trace.json";
  write_file(report, earlier);
  const tool_result r =
      run_tool({.args = {"--report", report.string(), "--trace", trace.string(), LOADSUM_BINARY},
                .threads = "2",
                .report = false});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json j = read_report(slurp(report));
  check_regions(j, 1, 2);
  check_trace(j, slurp(trace));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a trace.json", "the report's name.json"}));
}

// The program is found as exec finds it: on PATH, not among the shell's
// builtins, and never in the current folder unless PATH says so. A program
// that never starts the LLVM runtime gets one line and its own status.
TEST(OmptOutput, FindsTheProgramAsExecDoes) {
  // The program under a name no PATH holds (an installed loadsum would be
  // found as "loadsum"), in a folder of its own.
  scratch here;
  const std::string only_here = "loadsum-only-here";
  fs::create_symlink(LOADSUM_BINARY, here.dir / only_here);
  const std::string folder = here.dir.string();
  const std::string no_report = "never started the LLVM OpenMP runtime's tool interface";
  const struct {
    std::vector<std::string> args;
    const char* cwd;
    int status;
    std::string out, err;  // err: a part of the message, or "" for none
  } cases[] = {
      // Builtins of the shell, run as the programs of that name on PATH.
      {{"true"}, nullptr, 0, "", no_report},
      {{"test"}, nullptr, 1, "", no_report},
      // A name without a slash is not looked for in the current folder.
      {{only_here},
       folder.c_str(),
       127,
       "",
       "loadsum-ompt: " + only_here + ": no such executable file"},
      {{"./" + only_here}, folder.c_str(), 0, " 200002912\n", ""},
      // The child of a script runs on libomp with the tool, a g++ build's too.
      {{"sh", "-c", LOADSUM_BINARY}, nullptr, 0, " 200002912\n", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    scratch s;
    const fs::path report = s.dir / "report.json";
    std::vector<std::string> args = {"--report", report.string()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    run_options in_folder;
    if (k.cwd != nullptr) in_folder.cwd = k.cwd;
    const tool_result r =
        run_tool({.args = args, .threads = "2", .report = false, .process = in_folder});
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.out, k.out);
    if (k.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::exists(report));
    } else {
      EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(report));
    }
  }
}

}  // namespace
