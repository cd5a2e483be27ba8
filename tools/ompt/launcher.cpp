// loadsum-ompt: runs a program under the OMPT tool loadsum_ompt and writes
// the reports and traces the tool hands over, in each process of the run, on
// the channel of channel.h. Every path is fixed before the program starts;
// the program gets the launcher's standard descriptors, signal mask and
// dispositions as the launcher got them; every signal sent to the launcher
// is passed on, and the launcher ends once the program, every process it left
// behind and every process that started the tool have. docs/ompt-tool.md
// describes it. Its jobs, a file each: launcher_options (options, messages,
// exit status), launcher_environment (the tool, the program, the runtime and
// the environment), launcher_supervise (the program and its signals) and
// launcher_files (the channel, and the files it brings).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_environment.h"
#include "launcher_files.h"
#include "launcher_options.h"
#include "launcher_supervise.h"

using namespace launcher;

int main(int argc, char** argv) {
  // Standard descriptors the launcher was given closed stay closed for the
  // program; /dev/null holds their numbers here so that nothing of the
  // launcher's takes them, the signals' descriptor first.
  bool closed[3];
  for (int fd = 0; fd < 3; ++fd) {
    closed[fd] = fcntl(fd, F_GETFD) == -1;
    if (closed[fd] && open("/dev/null", O_RDWR | O_CLOEXEC) != fd) {
      say("cannot hold the closed descriptor " + std::to_string(fd) +
          " with /dev/null: " + std::strerror(errno));
      return status::own_error;
    }
  }
  // Every signal waits, blocked, for supervise; the program gets the mask the
  // launcher was given.
  const sigset_t given_mask = block_signals();

  const tool_location where = locate_tool();
  options o;
  if (const auto status = parse_options(argc, argv, where.gomp_dir, o)) return *status;
  std::string program;
  if (const int e = find_program(argv[o.program], program); e != 0) {
    say(std::string(argv[o.program]) + ": " +
        (e == ENOENT ? "no such executable file" : std::strerror(e)));
    return e == ENOENT ? status::not_found : status::cannot_run;
  }
  if (!is_file(where.tool)) {
    say(where.tool + " is missing; build the target loadsum_ompt");
    return status::own_error;
  }

  run r;
  r.stderr_open = !closed[STDERR_FILENO];
  r.tool_disabled = tool_disabled();
  if (r.tool_disabled)
    say("OMP_TOOL=disabled: the OpenMP runtime starts no tool, so no report is made");
  if (const std::string why = fix_targets(r, o.report, o.trace, o.otf2); !why.empty()) {
    say(why);
    return status::own_error;
  }
  gomp_link link;
  std::string library_path;
  if (const std::string why =
          program_library_path(o.runtime_dir, where.gomp_dir, link, library_path);
      !why.empty()) {
    say(why);
    return status::own_error;
  }
  tell_outer_launcher();
  std::string channel_name;
  const int listener = listen_channel(channel_name);
  if (listener < 0) {
    say("cannot open the channel from the tool: " + std::string(std::strerror(errno)));
    link.remove();
    return status::own_error;
  }

  std::vector<std::string> env = program_environment(where.tool, library_path, channel_name);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args(argv + o.program, argv + argc);
  args.push_back(nullptr);
  pid_t child = 0;
  if (const int e = start_program(program, args.data(), envp.data(), given_mask, child); e != 0) {
    say(program + ": " + std::strerror(e));
    link.remove();
    return e == ENOENT ? status::not_found : status::cannot_run;
  }
  const int status = supervise(r, listener, child);
  close(listener);
  link.remove();
  write_archives(r);
  const int exit_status = verdict(r, program, status);
  if (WIFSIGNALED(status)) die_like(WTERMSIG(status));
  return exit_status;
}
