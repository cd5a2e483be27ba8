// The launcher's side of the channel (channel.h): each process of the run
// that starts the tool connects, and the reports and traces it sends are
// written here, by the output library's rules (safe_file.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "safe_file.h"

namespace launcher {

// One file of one process: where it goes and how far it got.
struct file_state {
  bool begun = false, refused = false, done = false, failed = false;
  bool arrived = false;  // every byte came, whatever became of the file
  safe_file::target where;
  safe_file::writing w;
  std::string text;   // a report for standard error, written whole at its end
  std::string bytes;  // every byte, when the run keeps them for the OTF2 archive
};

// One process that started the tool, by its connection.
struct process {
  int fd = -1;
  pid_t peer = 0;    // its process id as the launcher sees it
  long pid = 0;      // as it sees it, which names its further files
  std::string name;  // its program's name when the tool started
  std::string exe;   // its executable then, "" when it cannot be read
  bool started = false, main = false, closed = false, exec_seen = false;
  bool closed_alive = false;  // its connection closed while it ran on, not through exec
  bool nested = false;        // a launcher run under this one, which reports its own run
  bool report_lost = false;   // the tool could not make it for want of memory
  file_state report, trace;
};

struct run {
  safe_file::target report, trace, otf2;
  bool to_file = false, with_trace = false, with_otf2 = false;
  std::vector<safe_file::target> taken;  // every file the run writes or has written
  std::vector<process> processes;
  std::vector<std::pair<pid_t, int>> ended;  // the launcher's children that ended, and how
  bool main_taken = false, stderr_open = true;
  bool tool_disabled = false;  // OMP_TOOL=disabled: the runtime starts no tool
  std::string further;         // the further processes' files, for one line
  bool failed_report = false, failed_trace = false, failed_otf2 = false, short_of = false;
};

// Fixes the given report and trace paths and the OTF2 archive's folder as r's
// targets and holds their folders; "" or the message that refuses them.
std::string fix_targets(run& r, const std::string& report, const std::string& trace,
                        const std::string& otf2);

// Opens the channel under a new abstract name; its descriptor, or -1.
int listen_channel(std::string& name);
// Takes every connection waiting on listener.
void accept_all(run& r, int listener);
// Reads every packet p has sent.
void receive(run& r, process& p);

// After the run: each process's OTF2 archive, made from its report and trace.
void write_archives(run& r);

// Run under another launcher (its channel in the environment): tells it so,
// so that it says where the reports went.
void tell_outer_launcher();

// Why a process that started the tool made no report.
std::string cause(const run& r, const process& p);

}  // namespace launcher
