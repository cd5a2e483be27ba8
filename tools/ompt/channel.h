// The channel from the OMPT tool, in each process of a run, to the launcher
// loadsum-ompt: a Unix sequenced-packet socket in the abstract namespace,
// named in the environment (variables::channel), that the tool connects to
// when it starts and keeps (a forked child connects at its end). No file or
// folder stands for it, so no working folder, TMPDIR or descriptor limit the
// program sets later can lose it; the launcher learns the sender's process
// from the socket itself. What to send the launcher says on the channel, not
// the environment. Each packet is one kind byte and its payload.
#pragma once

#include <cstddef>

namespace channel {

// A packet's payload at most.
inline constexpr std::size_t payload_max = 1 << 16;

enum kind : char {
  start = 'S',       // the tool started: its process id as the process sees it, a newline,
                     // and the program's name as the system gives it (PR_GET_NAME)
  note = 'M',        // a line for standard error
  short_of = 'L',    // a line for standard error: the tool recorded less than the run did
  report = 'R',      // the next bytes of the report
  report_end = 'r',  // the report is whole
  trace = 'T',       // the next bytes of the trace
  trace_end = 't',   // the trace is whole
  lost = 'X',        // the report or trace (payload "report" or "trace") cannot be made
  again = 'A',       // as start, on a new connection of a process whose first one the
                     // program closed or reused: the same process, not a new one
  nested = 'N',      // from a launcher run under another: its process id; it reports the
                     // processes it runs itself
  // From the launcher:
  wants = 'W',  // its first packet on each connection: a report, and the trace when the
                // payload holds want_trace
  done = 'D',   // after either end: the file is written, or failed
};

inline constexpr char want_trace = 't';

}  // namespace channel
