/*
 * Takes what the tool in each process sends over a local socket and turns it into reports, traces
 * and OTF2 archives. The targets are fixed before the program starts; after that, connections are
 * accepted and their packets read until each one ends. Every connection has an entry in the run,
 * which collects bytes or streams them to a file, and names already used are shared through the
 * run's taken list so that no two outputs collide. Archives come last, made from bytes kept in
 * memory. For a process without a report, the state left at its close serves to explain why.
 */
#include "launcher_files.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <tuple>

#include "channel.h"
#include "launcher_options.h"
#include "otf2_archive.h"
#include "variables.h"

namespace launcher {
namespace {

// readlink puts no terminator after the path, so its length comes from the result. "" means that
// the link could not be read.
std::string executable(pid_t peer) {
  char link[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + std::to_string(peer) + "/exe").c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "";
}

// Where process p's report or trace goes, decided at its first bytes.
void place(run& r, process& p, file_state& f, bool is_report) {
  // Set before anything can fail, so a refused file is not tried again at the next packet.
  f.begun = true;
  const char* what = is_report ? "report" : "trace";
  // No file to open: the report is collected for standard error, or the trace is wanted for the
  // archive alone. The file is not refused, so its bytes are still taken.
  if (is_report ? !r.to_file : !r.with_trace) return;
  const safe_file::target& given = is_report ? r.report : r.trace;
  std::string why;
  if (p.main) {
    f.where = given;
  } else {
    // The name is made from the pid the process told, then checked against every name the run
    // holds, the given ones included.
    why = safe_file::further(given, p.pid, f.where);
    for (const safe_file::target& t : r.taken) {
      if (why.empty() && safe_file::same(t, f.where)) why = "a file another path of the run names";
    }
  }
  if (why.empty()) {
    const int e = safe_file::begin(f.where, f.w);
    if (e != 0) why = e == EEXIST ? "another file took its name during the run" : std::strerror(e);
  }
  if (!why.empty()) {
    // From here on add_bytes drops what comes, and end_file counts the file as failed.
    f.refused = true;
    say(std::string("cannot write the ") + what +
        (p.main ? "" : " of process " + std::to_string(p.pid)) + " to " +
        (p.main ? given.given : safe_file::path_of(f.where)) + ": " + why);
    return;
  }
  if (!p.main) r.taken.push_back(f.where);
}

// Bytes after the end of a file, or after the tool gave it up as lost, are ignored because done is
// set.
void add_bytes(run& r, process& p, bool is_report, const char* data, std::size_t n) {
  file_state& f = is_report ? p.report : p.trace;
  if (f.done) return;
  if (!f.begun) place(r, p, f, is_report);
  if (f.refused) return;
  if (r.with_otf2) f.bytes.append(data, n);  // the archive is made from them
  // Held back until end_file, which writes the whole report at once.
  if (is_report && !r.to_file) {
    f.text.append(data, n);
  } else if (is_report || r.with_trace) {
    safe_file::put(f.w, data, n);
  }
}

void end_file(run& r, process& p, bool is_report) {
  file_state& f = is_report ? p.report : p.trace;
  if (f.done) return;
  // A file that ends without a single byte is placed only here, so an empty one is still made.
  if (!f.begun) place(r, p, f, is_report);
  // done alone means that no more is taken; arrived means that the file came whole. A lost file
  // gets only the first, and write_archives asks for the second.
  f.done = f.arrived = true;
  const char* what = is_report ? "report" : "trace";
  bool ok = !f.refused;
  if (ok && !is_report && !r.with_trace) {
    // Asked for the OTF2 archive alone: kept in text.
  } else if (ok && is_report && !r.to_file) {
    // If standard error was given closed, /dev/null holds its number and a write would seem to
    // succeed. EBADF makes the report count as failed instead.
    const int e = r.stderr_open ? write_all(STDERR_FILENO, f.text) : EBADF;
    ok = e == 0;
    if (!ok && r.stderr_open)
      say(std::string("cannot write the report to standard error: ") + safe_file::cause(e));
    if (ok && !p.main)
      r.further += (r.further.empty() ? "" : ", ") + std::string("standard error (process ") +
                   std::to_string(p.pid) + ")";
    f.text = std::string();
  } else if (ok && (is_report || r.with_trace)) {
    const int e = safe_file::finish(f.where, f.w);
    ok = e == 0;
    if (!ok) {
      say(std::string("cannot write the ") + what +
          (p.main ? "" : " of process " + std::to_string(p.pid)) + " to " +
          (p.main ? f.where.given : safe_file::path_of(f.where)) + ": " +
          (e == EEXIST ? "another file took its name during the run" : safe_file::cause(e)));
    } else if (!p.main) {
      r.further += (r.further.empty() ? "" : ", ") + safe_file::path_of(f.where);
    }
  }
  f.failed = !ok;
  if (!ok) (is_report ? r.failed_report : r.failed_trace) = true;
  const char done = channel::done;
  // Sent after a failure too. A peer that has gone raises no SIGPIPE, and a full socket does not
  // hold up the launcher.
  send(p.fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A connection that ended: what was not whole is dropped.
void close_process(process& p) {
  p.closed = true;
  close(p.fd);
  p.fd = -1;
  // A process whose executable can still be read is alive: its descriptors
  // closed through exec when the executable changed, else the program closed
  // the tool's (or put another file on its number). One that exits has let
  // its memory go first, but so may a program it ran through exec that ended
  // at once: that one has left a name of its own, which stays until its
  // parent has its status.
  const std::string proc = "/proc/" + std::to_string(p.peer);
  const std::string exe = executable(p.peer);
  if (!exe.empty()) {
    // With /bin/a noted at the start, /bin/b now means exec, while /bin/a again means
    // closed_alive. A program that runs itself anew also looks like the latter; cause tells it
    // apart by the later entry of the same peer.
    p.exec_seen = p.exe.empty() || exe != p.exe;
    p.closed_alive = !p.exec_seen;
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (exe.empty() && std::getline(comm, name)) p.exec_seen = name != p.name;
  for (file_state* f : {&p.report, &p.trace}) {
    if (!f->done && f->begun && !f->refused && f->w.fd >= 0) safe_file::abandon(f->w);
    f->text = std::string();
    // Bytes that arrived whole outlive the connection, for write_archives.
    if (!f->arrived) f->bytes = std::string();
  }
}

}  // namespace

// Returns "" or the message that stops the run. Targets of options not given stay unset, so the
// comparisons below are made only between those that were.
std::string fix_targets(run& r, const std::string& report, const std::string& trace,
                        const std::string& otf2) {
  r.to_file = !report.empty();
  r.with_trace = !trace.empty();
  r.with_otf2 = !otf2.empty();
  for (const auto& [given, t, what] :
       {std::tuple{&report, &r.report, "report"}, std::tuple{&trace, &r.trace, "trace"},
        std::tuple{&otf2, &r.otf2, "OTF2 archive"}}) {
    if (given->empty()) continue;
    const std::string why =
        t == &r.otf2 ? otf2_archive::fix(*given, *t) : safe_file::fix(*given, *t);
    if (!why.empty()) return std::string(what) + " " + *given + ": " + why;
    // Held open: the files go into this folder wherever the program moves it.
    const int e = safe_file::hold_folder(*t);
    if (e != 0) return std::string(what) + " " + *given + ": " + std::strerror(e);
    // Names made later for further processes are checked against this list, so none can take a
    // given path.
    r.taken.push_back(*t);
  }
  if (r.to_file && r.with_trace && safe_file::same(r.report, r.trace)) {
    return "the report and the trace are the same file, " + safe_file::path_of(r.trace);
  }
  for (const auto& [given, t] :
       {std::pair{r.to_file, &r.report}, std::pair{r.with_trace, &r.trace}}) {
    if (given && r.with_otf2 && safe_file::same(*t, r.otf2)) {
      return "the OTF2 archive and a file of the run have one name, " + safe_file::path_of(r.otf2);
    }
  }
  return "";
}

// To be called once no more packets are read: it uses up the bytes kept for each process.
void write_archives(run& r) {
  if (!r.with_otf2) return;
  for (process& p : r.processes) {
    // Passes over nested launchers, connections that never announced a start, and entries replaced
    // by a later one of the same process.
    if (!p.started) continue;
    safe_file::target t = r.otf2;
    std::string why;
    if (!p.report.arrived || !p.trace.arrived) {
      why = "the tool handed over no whole report and trace";
    } else if (!p.main) {
      why = safe_file::further(r.otf2, p.pid, t);
      for (const safe_file::target& taken : r.taken) {
        if (why.empty() && safe_file::same(taken, t)) why = "a file another path of the run names";
      }
    }
    if (why.empty()) why = otf2_archive::write(t, p.report.bytes, p.trace.bytes);
    p.report.bytes = p.trace.bytes = std::string();
    if (!why.empty()) {
      r.failed_otf2 = true;
      say("cannot write the OTF2 archive" +
          (p.main ? std::string() : " of process " + std::to_string(p.pid)) + " to " +
          (p.main ? r.otf2.given : safe_file::path_of(t)) + ": " + why);
    } else if (!p.main) {
      // The next process's archive must not get this name.
      r.taken.push_back(t);
      r.further += (r.further.empty() ? "" : ", ") + safe_file::path_of(t);
    }
  }
}

// Reads until the socket would block. The socket keeps packet boundaries, so each recv yields one
// packet: a type byte, then its payload.
void receive(run& r, process& p) {
  static char packet[channel::payload_max + 1];
  for (;;) {
    const ssize_t n = recv(p.fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_process(p);
      return;
    }
    const char* data = packet + 1;
    const std::size_t size = static_cast<std::size_t>(n) - 1;
    switch (packet[0]) {
      case channel::start:
      case channel::again: {
        if (p.started) break;
        p.started = true;
        // The payload is the pid, a newline and the name: "4711\nsolver" gives pid 4711 and name
        // "solver". Without a newline the name is empty.
        const std::string text(data, size);
        p.pid = std::strtol(text.c_str(), nullptr, 10);
        p.name =
            text.substr(text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
        p.exe = executable(p.peer);
        if (packet[0] == channel::again) {
          // The same process as its earlier entry, which now stands for nothing.
          for (process& q : r.processes) {
            // Only an entry whose report is not done is replaced. The new one inherits main, so
            // the given paths stay with the same process, and main_taken is left as it is.
            if (&q == &p || q.peer != p.peer || !q.started || q.report.done) continue;
            q.started = false;
            p.main = q.main;
          }
          break;
        }
        // The first process to start the tool writes the given paths.
        p.main = !r.main_taken;
        r.main_taken = true;
        break;
      }
      case channel::nested:
        p.nested = true;
        p.pid = std::strtol(std::string(data, size).c_str(), nullptr, 10);
        break;
      case channel::short_of:
        r.short_of = true;
        [[fallthrough]];
      case channel::note:
        if (r.stderr_open) write_all(STDERR_FILENO, std::string(data, size) + "\n");
        break;
      case channel::lost: {
        // What came of that file is dropped.
        const bool report = std::string(data, size) == "report";
        file_state& f = report ? p.report : p.trace;
        if (f.w.fd >= 0) safe_file::abandon(f.w);
        f.text = f.bytes = std::string();
        // arrived stays false, so no archive is made from half a file.
        f.done = f.failed = true;
        (report ? p.report_lost : r.failed_trace) = true;
        break;
      }
      case channel::report:
      case channel::trace:
        // Before a start packet neither the pid nor main is known, so there is no place for the
        // bytes and they are dropped.
        if (p.started) add_bytes(r, p, packet[0] == channel::report, data, size);
        break;
      case channel::report_end:
      case channel::trace_end:
        if (p.started) end_file(r, p, packet[0] == channel::report_end);
        break;
      default:
        break;
    }
  }
}

int listen_channel(std::string& name) {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != sizeof random) return -1;
  char id[17];
  // Each call writes two digits and a terminator that the next one overwrites; the last lands in
  // id[16].
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02x", random[i]);
  name = "loadsum-ompt." + std::to_string(getpid()) + "." + id;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which makes the address abstract: no file appears and
  // none needs removing. Every byte counted in size belongs to such a name, so size must be exact:
  // for pid 4711 the name has 13 + 4 + 1 + 16 = 34 characters.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The listener does not block, so accept4 fails once no connection waits, and that ends the loop.
void accept_all(run& r, int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred who{};
    socklen_t size = sizeof who;
    // Only this user's processes, and root's, speak for the run.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 ||
        (who.uid != geteuid() && who.uid != 0)) {
      close(fd);
      continue;
    }
    // What the process is to send, before it sends anything.
    const char wants[] = {channel::wants, channel::want_trace};
    // The archive needs the trace as well, so the second byte goes out even when no trace file was
    // asked for.
    send(fd, wants, r.with_trace || r.with_otf2 ? 2 : 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    process p;
    p.fd = fd;
    p.peer = who.pid;
    r.processes.push_back(p);
  }
}

// Does nothing unless the environment names a channel, as it does under another launcher. It must
// read the launcher's own environment, since the program's gets this run's channel instead.
void tell_outer_launcher() {
  const char* name = std::getenv(variables::channel);
  sockaddr_un a{};
  if (name == nullptr || *name == '\0' || std::strlen(name) + 1 > sizeof a.sun_path) return;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name, std::strlen(name));
  const socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) {
    close(fd);
    return;
  }
  const std::string packet = static_cast<char>(channel::nested) + std::to_string(getpid());
  send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  // Kept open until this launcher ends: the outer one waits for it, and reads
  // the packet before the end.
}

// The first reason that fits wins, from what the tool itself said to what the wait status shows.
std::string cause(const run& r, const process& p) {
  if (p.report_lost) return "had too little memory for the tool to make its report";
  bool later = false;
  // Entries are added in the order of their connections, so a higher address means a later one.
  // The same peer starting the tool again points to exec.
  for (const process& q : r.processes) later = later || (&q > &p && q.peer == p.peer && q.started);
  if (later && (p.exec_seen || p.closed_alive)) {
    return "ran another OpenMP program through exec before its OpenMP runtime shut down";
  }
  if (p.exec_seen) {
    return "ran a program that does not start the LLVM OpenMP runtime's tool interface through "
           "exec before its OpenMP runtime shut down";
  }
  if (p.closed_alive) {
    return "closed the tool's descriptor to the launcher, or put another file on its number, "
           "and left none for the tool to connect again";
  }
  // The program, or a process it left behind, is the launcher's child: how
  // it ended is known.
  for (const auto& [pid, how] : r.ended) {
    // ended is matched by the pid the kernel gave for the connection, not the one the process
    // sent.
    if (pid != p.peer) continue;
    if (WIFSIGNALED(how)) {
      return "was ended by signal " + std::to_string(WTERMSIG(how)) + " (" +
             strsignal(WTERMSIG(how)) + ") before its OpenMP runtime shut down";
    }
    return "ended by _exit before its OpenMP runtime shut down";
  }
  // No wait status is known for this process, so signal and _exit cannot be told apart.
  return "ended by a signal or _exit before its OpenMP runtime shut down";
}

}  // namespace launcher
