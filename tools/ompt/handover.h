// The tool's end of the channel to the launcher (channel.h). Under the
// launcher the tool writes no file and nothing on standard error itself: it
// hands its report, trace and messages over, and the launcher, whose limits,
// working folder and descriptors are not the program's, writes them.
#pragma once

#include <cstdio>

namespace loadsum_ompt::handover {

// Connects to the launcher's channel when the environment names one, once,
// when the tool starts: true when the run is the launcher's, reachable or not
// (unreachable, the tool says so and writes nothing). Whatever it needs later
// it gets here, while the program has room.
bool open();
bool active();
// In a forked child: the parent's connection is left to the parent, and the
// child connects only at its end, so that a child that runs no further (exec,
// _exit) is no process of the run.
void reopen_in_child();
// At the end: a connection to the launcher, made anew when the program has
// closed the tool's descriptor or put another file on its number; false when
// there is none (the cause said).
bool connect_for_the_end();

// What the launcher asks this process for, its first packet on a connection.
struct wanted {
  bool trace = false;
  bool gone = false;  // the launcher is gone (said)
};
wanted wants();

// A line for standard error ("loadsum_ompt: ..."), through the launcher when
// there is one. short_of marks a line saying the tool recorded less than the
// run did, which fails a run that claims success.
void say(const char* line, bool short_of = false);

// The stream whose bytes go to the launcher as the report's or the trace's,
// or nullptr when the tool could not make it.
std::FILE* begin(bool report);
// Ends what begin started: true when every byte went over and the launcher
// was told the file is whole.
bool end(bool report);

// Tells the launcher that the report or the trace cannot be made for want of
// memory, so that it names that as the cause.
void lost(bool report);

// Runs write with SIGPIPE and SIGXFSZ held off this thread, so that a write
// past a file-size limit or into a pipe nobody reads fails with an error
// instead of ending the program; a signal the write raised is taken back.
void without_write_signals(void (*write)(void*), void* data);

}  // namespace loadsum_ompt::handover
