// Running the program and watching it: every signal sent to the launcher is
// passed on, and the launcher ends once the program, every process it left
// behind and every process that started the tool have.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "launcher_files.h"

namespace launcher {

// Blocks every signal, for supervise and take_signals to read; the mask the
// launcher was given.
sigset_t block_signals();
// The descriptor that becomes readable when a signal waits.
int signal_fd();
// Passes on the signals that wait, or before the program starts takes them as
// the launcher's own; false when one came whose default action would end a
// process, after which a write that waits gives up.
bool take_signals();

// Starts program with args and envp, given_mask put back for it; errno of its
// exec, or 0, and child its process.
int start_program(const std::string& program, char* const* args, char* const* envp,
                  const sigset_t& given_mask, pid_t& child);

// Passes signals on and reads the channel until the run is over; the
// program's wait status.
int supervise(run& r, int listener, pid_t child);

// Ends the launcher by signal sig, as the program ended, without a core of
// its own; returns only when sig does not end a process.
void die_like(int sig);

}  // namespace launcher
