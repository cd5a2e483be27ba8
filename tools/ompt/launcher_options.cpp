/*
 * Turns the command line and environment into options, writes the launcher's messages, and works
 * out the exit status once the run is over. parse_options comes before the program starts and
 * gives either a status to exit with at once or the index where the program's own arguments begin.
 * verdict needs a finished run, since it reads the flags that receiving and writing the files left
 * in it. Both speak through say and write_all, which share stderr_given_up: once a signal has cut
 * short a wait on standard error, later messages are dropped, while the exit status is still
 * worked out as usual.
 */
#include "launcher_options.h"

#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "launcher_environment.h"
#include "launcher_files.h"
#include "launcher_supervise.h"
#include "otf2_archive.h"
#include "safe_file.h"
#include "variables.h"

namespace launcher {
namespace {

// The text ends in an indent because both places that print it append gomp_dir, so nothing may
// follow that last line here. The statuses are spelled out as numbers and have to be kept in step
// with namespace status.
const char usage_text[] =
    "usage: loadsum-ompt [--report FILE] [--trace FILE] [--otf2 DIR] [--runtime DIR] PROGRAM\n"
    "                    [ARGS...]\n"
    "\n"
    "Runs PROGRAM with ARGS under the OMPT tool loadsum_ompt, which makes one JSON\n"
    "report when the OpenMP runtime shuts down: loadsum-ompt writes it to FILE, else\n"
    "to the file named by LOADSUM_OMPT_REPORT, else to standard error. --trace FILE\n"
    "(or LOADSUM_OMPT_TRACE) also writes the run's timeline in the Trace Event\n"
    "Format. --otf2 DIR (or LOADSUM_OMPT_OTF2) writes, after the run, an OTF2\n"
    "archive of the same timeline into the new folder DIR (open DIR/traces.otf2).\n"
    "Report and trace are replaced only once they are complete, by a file with\n"
    "the mode and owner of the one replaced. A symbolic link is followed to the\n"
    "file it leads to, which is replaced and the link kept. Every path is fixed\n"
    "when loadsum-ompt starts. Refused before the run: a path that leads to anything\n"
    "but a regular file or a new name in a folder that exists and can be written (a\n"
    "link to nothing, a device, FIFO, socket, folder), the file that holds the\n"
    "program's output, a name too long for the temporary file beside it, and one\n"
    "file for both. PROGRAM is found as exec finds it: a name without a slash on\n"
    "PATH.\n"
    "\n"
    "Each process of the run that starts the tool gets a report (and trace) of its\n"
    "own: the first writes FILE, every other one (a child the program forks, each\n"
    "further OpenMP program a script starts) FILE with its process id put before the\n"
    "extension of the file's name (report.json becomes report.12345.json), or its\n"
    "own whole report on standard error; loadsum-ompt names those further files in\n"
    "one line. A further file is never one that exists, nor one another path of the\n"
    "run names.\n"
    "\n"
    "The program's output is its own, and so is the exit status when the program\n"
    "fails. Every signal sent to loadsum-ompt is passed on to the program, and\n"
    "loadsum-ompt ends when it and every process it left behind have, with the\n"
    "program's status; when a signal ended the program, loadsum-ompt ends by that\n"
    "signal too (without a core dump of its own). Its own statuses:\n"
    "  3    the program exited 0, but a file of any process, or a report on standard\n"
    "       error, could not be written, or the tool recorded less than the run did\n"
    "  125  a bad option or output path, or the launcher itself failed\n"
    "  126  PROGRAM was found but cannot be run\n"
    "  127  PROGRAM was not found\n"
    "A program that calls exit inside a parallel region gets the report of its\n"
    "run so far; one ended by _exit or a signal, or one that runs another through\n"
    "exec before its runtime shuts down, gets none, and loadsum-ompt says which and\n"
    "exits 3 if it claimed success.\n"
    "A program that never starts the LLVM OpenMP runtime makes no report;\n"
    "loadsum-ompt says so in one line and keeps the program's status. Under\n"
    "OMP_TOOL=disabled the runtime starts no tool: loadsum-ompt says so and makes no\n"
    "report. The user's OMP_TOOL_LIBRARIES stays, after the tool.\n"
    "\n"
    "The LLVM OpenMP runtime is the libomp.so.5 the loader finds: the first on\n"
    "LD_LIBRARY_PATH, which is kept, else the system's. --runtime DIR puts DIR, the\n"
    "folder holding the libomp.so.5 to run on, first on LD_LIBRARY_PATH. A program\n"
    "linked against GCC's libgomp, which has no tool interface, runs on that same\n"
    "runtime under libgomp's name, and so does every such program PROGRAM starts.\n"
    "First on LD_LIBRARY_PATH goes the folder of the first libomp.so.5 there when\n"
    "it also holds a libgomp.so.1 that is the same file, else a link libgomp.so.1\n"
    "to that libomp.so.5 made for the run, else (no libomp.so.5 on LD_LIBRARY_PATH)\n"
    "the folder of the tool's link to its runtime:\n"
    "  ";

}  // namespace

namespace {

// Standard error took no more and a signal ended the wait: nothing more is
// written there.
bool stderr_given_up = false;

}  // namespace

void say(const std::string& text) {
  // The result of the write is dropped: a message that cannot be delivered changes no exit status.
  if (!stderr_given_up) write_all(STDERR_FILENO, "loadsum-ompt: " + text + "\n");
}

// A reader that takes nothing must not keep the launcher from a signal: each
// write waits for room, as much as a pipe takes at once, with the signals.
int write_all(int fd, const std::string& text) {
  // Only standard error is given up; a write to another descriptor is still tried.
  if (fd == STDERR_FILENO && stderr_given_up) return EPIPE;
  for (std::size_t done = 0; done < text.size();) {
    // Before block_signals has run signal_fd() is -1, which poll skips, so the wait is then for
    // room alone.
    pollfd wait[] = {{fd, POLLOUT, 0}, {signal_fd(), POLLIN, 0}};
    if (poll(wait, 2, -1) < 0 && errno != EINTR) return errno;
    // Signals read here are gone from the descriptor, so take_signals must deal with them fully,
    // passing them on or reaping children. After a harmless one, such as SIGCHLD or SIGWINCH, it
    // returns true and the write goes on.
    if (wait[1].revents != 0 && !take_signals()) {
      if (fd == STDERR_FILENO) stderr_given_up = true;
      // Part of the text may already be out; the caller learns only that the rest is not.
      return EINTR;
    }
    // Only a signal woke the wait, or poll was interrupted and left revents at 0: there may be no
    // room yet, and writing now could block where no signal is seen.
    if (wait[0].revents == 0) continue;
    // A pipe that polls writable takes PIPE_BUF bytes without blocking, a larger write might not
    // return. With PIPE_BUF at 4096, a text of 10000 bytes goes out as 4096, 4096 and 1808, with a
    // wait before each.
    const int e = safe_file::write_all(fd, text.data() + done,
                                       std::min<std::size_t>(text.size() - done, PIPE_BUF));
    if (e != 0) return e;
    done += std::min<std::size_t>(text.size() - done, PIPE_BUF);
  }
  return 0;
}

// The environment is read first and the options overwrite it, so an option wins over its variable
// and the last of a repeated option wins. On an early return o may be partly filled.
std::optional<int> parse_options(int argc, char** argv, const std::string& gomp_dir, options& o) {
  const char* env_report = std::getenv(variables::report);
  const char* env_trace = std::getenv(variables::trace);
  o.report = env_report != nullptr ? env_report : "";
  o.trace = env_trace != nullptr ? env_trace : "";
  const char* env_otf2 = std::getenv(variables::otf2);
  o.otf2 = env_otf2 != nullptr ? env_otf2 : "";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--report" || a == "--trace" || a == "--otf2") {
      // The bound is tested before argv[i + 1] is read. Any text that is not empty is taken as the
      // name, even one that looks like an option: --report --trace writes the report to a file
      // called --trace.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        say(a + (a == "--otf2" ? " needs a folder name" : " needs a file name"));
        return status::own_error;
      }
      (a == "--report" ? o.report : a == "--trace" ? o.trace : o.otf2) = argv[++i];
    } else if (a == "--runtime") {
      if (i + 1 >= argc || !is_file(std::string(argv[i + 1]) + "/libomp.so.5")) {
        say("--runtime needs a folder that holds libomp.so.5");
        return status::own_error;
      }
      // Absolute, so that the link made for a libgomp program leads to it.
      o.runtime_dir = real_path(argv[++i]);
      // LD_LIBRARY_PATH separates its folders by colons, so such a path would be read as two
      // folders.
      if (o.runtime_dir.find(':') != std::string::npos) {
        say("--runtime " + std::string(argv[i]) +
            ": a folder whose path holds ':' cannot go on LD_LIBRARY_PATH");
        return status::own_error;
      }
    } else if (a == "-h" || a == "--help") {
      // Help is answered when the loop reaches it, so a mistake earlier on the line is reported
      // instead.
      const std::string text = usage_text + gomp_dir +
                               "\nThe report names the runtime that ran: its file and release.\n";
      return write_all(STDOUT_FILENO, text) == 0 ? 0 : status::own_error;
    } else if (a == "--") {
      // Steps over the separator, so that a program whose name begins with a dash can be given.
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone dash has size 1 and is not an option: it is taken as the program's name.
      say("unknown option " + a + " (see loadsum-ompt --help)");
      return status::own_error;
    } else {
      break;
    }
  }
  if (i >= argc) {
    write_all(STDERR_FILENO, usage_text + gomp_dir + "\n");
    return status::own_error;
  }
  // Tested after the loop because the folder may come from the environment as well, and so that
  // --help still works in a build without the archive.
  if (!o.otf2.empty() && *otf2_archive::missing != '\0') {
    say(std::string("--otf2 needs a loadsum-ompt built with libotf2 and nlohmann-json; install ") +
        otf2_archive::missing + " and build it again");
    return status::own_error;
  }
  // For loadsum-ompt --report r.json ./a x this is 3, and everything from there on belongs to the
  // program.
  o.program = i;
  return std::nullopt;
}

int verdict(const run& r, const std::string& program, int how) {
  // A program ended by signal 11 gives 139, one that exited with 2 gives 2.
  const int program_status = WIFSIGNALED(how) ? 128 + WTERMSIG(how) : WEXITSTATUS(how);

  // any tells whether some process started the tool, lost whether one of those has no finished
  // report. Each loss is told in the loop, so the final return needs no message for it.
  bool any = false, lost = false;
  for (const process& p : r.processes) {
    if (!p.started) continue;
    any = true;
    if (p.report.done) continue;
    lost = true;
    if (p.main) {
      say("the tool started but wrote no report: the program " + cause(r, p));
    } else {
      say("the tool started in the further process " + std::to_string(p.pid) +
          " but wrote no report there: it " + cause(r, p));
    }
  }
  // The early returns from here on keep the program's status, even 0: a run in which no process
  // started the tool does not count as failed.
  if (!any && r.tool_disabled) return program_status;
  // any no longer changes, so this loop acts only when no process here started the tool, and it
  // names just the first nested launcher.
  for (const process& p : r.processes) {
    if (any || !p.nested) continue;
    say("no report was made here: the program ran loadsum-ompt (process " + std::to_string(p.pid) +
        "), which reported on the processes it ran");
    return program_status;
  }
  // Has to come before the general case below, which would leave out the signal.
  if (!any && WIFSIGNALED(how)) {
    // The LLVM runtime stops a program it cannot start in, short of
    // descriptors or memory, before it starts the tool.
    say("no report was made: " + program + " was ended by signal " + std::to_string(WTERMSIG(how)) +
        " (" + strsignal(WTERMSIG(how)) +
        ") without starting the LLVM OpenMP runtime's tool interface (it uses no OpenMP, or the "
        "runtime stopped it before the tool started, as it does with no descriptor left)");
    return program_status;
  }
  if (!any) {
    say("no report was made: " + program +
        " never started the LLVM OpenMP runtime's tool interface (it uses no OpenMP, uses it only "
        "in another process, or its runtime is not LLVM's), or its tool could not reach the "
        "launcher (from a network namespace of its own: the tool says so)");
    return program_status;
  }
  if (!r.further.empty()) say("further processes wrote their own reports and traces: " + r.further);
  // Collects the kinds that failed, parted by spaces: a failed report and archive read as "report
  // OTF2 archive".
  std::string failed = r.failed_report ? "report" : "";
  if (r.failed_trace) failed += failed.empty() ? "trace" : " trace";
  if (r.failed_otf2) failed += failed.empty() ? "OTF2 archive" : " OTF2 archive";
  if (!failed.empty()) {
    // Status 3 replaces only a 0. A program that failed with 7 keeps 7, so that its own failure is
    // not hidden.
    if (program_status == 0) {
      say("the program succeeded, but the tool could not write its " + failed + "; exit status 3");
      return status::files_failed;
    }
    say("the tool could not write its " + failed + "; the program's exit status " +
        std::to_string(program_status) + " stands");
  }
  if (r.short_of && program_status == 0 && failed.empty()) {
    say("the program succeeded, but the tool recorded less than the run did; exit status 3");
    return status::files_failed;
  }
  // Here a lost report alone can still turn 0 into 3, as when a forked child started the tool and
  // ended by _exit while the main program succeeded.
  return (lost || r.short_of) && program_status == 0 ? status::files_failed : program_status;
}

}  // namespace launcher
