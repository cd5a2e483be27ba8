// loadsum-ompt: runs a program under the OMPT tool loadsum_ompt and writes
// the reports and traces the tool hands over, in each process of the run, on
// the channel of channel.h. Every path is fixed before the program starts;
// the program gets the launcher's standard descriptors, signal mask and
// dispositions as the launcher got them; every signal sent to the launcher
// is passed on, and the launcher ends once the program, every process it left
// behind and every process that started the tool have. docs/ompt-tool.md
// describes it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "channel.h"
#include "safe_file.h"

extern char** environ;

namespace {

// Where the tool and the folder of the link libgomp.so.1 lie, relative to the
// launcher's own folder: in the build folder, and once installed.
const struct {
  const char* tool;
  const char* gomp_dir;
} layouts[] = {
    {LOADSUM_OMPT_BUILT_TOOL, "ompt-libgomp"},
    {LOADSUM_OMPT_INSTALLED_TOOL, LOADSUM_OMPT_INSTALLED_GOMP},
};

const char usage_text[] =
    "usage: loadsum-ompt [--report FILE] [--trace FILE] [--runtime DIR] PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM with ARGS under the OMPT tool loadsum_ompt, which makes one JSON\n"
    "report when the OpenMP runtime shuts down: loadsum-ompt writes it to FILE, else\n"
    "to the file named by LOADSUM_OMPT_REPORT, else to standard error. --trace FILE\n"
    "(or LOADSUM_OMPT_TRACE) also writes the run's timeline in the Trace Event\n"
    "Format. Both files are replaced only once they are complete, by a file with\n"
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
    "fails. When it exits 0 but a file of any process, or a report on standard\n"
    "error, could not be written, or the tool recorded less than the run did,\n"
    "loadsum-ompt says so and exits 3. Every signal sent to loadsum-ompt is passed\n"
    "on to the program, and loadsum-ompt ends when it and every process it left\n"
    "behind have, with the program's status (128 + the signal when a signal ended\n"
    "it). A program that calls exit inside a parallel region gets the report of its\n"
    "run so far; one ended by _exit or a signal, or one that runs another through\n"
    "exec before its runtime shuts down, gets none, and loadsum-ompt says which and\n"
    "exits 3 if it claimed success.\n"
    "A program that never starts the LLVM OpenMP runtime makes no report;\n"
    "loadsum-ompt says so in one line and keeps the program's status.\n"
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

// One message on standard error, in one write.
void say(const std::string& text) {
  const std::string line = "loadsum-ompt: " + text + "\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
}

// Every byte of text to fd; errno, or 0.
int write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string r = real != nullptr ? real : "";
  std::free(real);
  return r;
}

std::string folder_of(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

// As exec finds a program: a name with a slash is a path; any other is looked
// up in each folder of PATH in turn (an empty entry is the current folder).
std::string find_program(const std::string& name) {
  const auto runnable = [](const std::string& p) {
    return is_file(p) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  const char* path = std::getenv("PATH");
  const std::string rest = path != nullptr ? path : "";
  for (std::size_t from = 0;;) {
    const std::size_t colon = rest.find(':', from);
    std::string dir =
        rest.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (dir.empty()) dir.push_back('.');
    if (runnable(dir + "/" + name)) return dir + "/" + name;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

// One file of one process: where it goes and how far it got.
struct file_state {
  bool begun = false, refused = false, done = false, failed = false;
  safe_file::target where;
  safe_file::writing w;
  std::string text;  // a report for standard error, written whole at its end
};

// One process that started the tool, by its connection.
struct process {
  int fd = -1;
  pid_t peer = 0;    // its process id as the launcher sees it
  long pid = 0;      // as it sees it, which names its further files
  std::string name;  // its program's name when the tool started
  bool started = false, main = false, closed = false, exec_seen = false;
  bool report_lost = false;  // the tool could not make it for want of memory
  file_state report, trace;
};

struct run {
  safe_file::target report, trace;
  bool to_file = false, with_trace = false;
  std::vector<safe_file::target> taken;  // every file the run writes or has written
  std::vector<process> processes;
  std::vector<std::pair<pid_t, int>> ended;  // the launcher's children that ended, and how
  bool main_taken = false, stderr_open = true;
  std::string further;  // the further processes' files, for one line
  bool failed_report = false, failed_trace = false, short_of = false;
};

// Where process p's report or trace goes, decided at its first bytes.
void place(run& r, process& p, file_state& f, bool is_report) {
  f.begun = true;
  const char* what = is_report ? "report" : "trace";
  if (is_report && !r.to_file) return;
  const safe_file::target& given = is_report ? r.report : r.trace;
  std::string why;
  if (p.main) {
    f.where = given;
  } else {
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
    f.refused = true;
    say(std::string("cannot write the ") + what +
        (p.main ? "" : " of process " + std::to_string(p.pid)) + " to " +
        (p.main ? given.given : safe_file::path_of(f.where)) + ": " + why);
    return;
  }
  if (!p.main) r.taken.push_back(f.where);
}

void add_bytes(run& r, process& p, bool is_report, const char* data, std::size_t n) {
  file_state& f = is_report ? p.report : p.trace;
  if (f.done) return;
  if (!f.begun) place(r, p, f, is_report);
  if (f.refused) return;
  if (is_report && !r.to_file) {
    f.text.append(data, n);
  } else {
    safe_file::put(f.w, data, n);
  }
}

void end_file(run& r, process& p, bool is_report) {
  file_state& f = is_report ? p.report : p.trace;
  if (f.done) return;
  if (!f.begun) place(r, p, f, is_report);
  f.done = true;
  const char* what = is_report ? "report" : "trace";
  bool ok = !f.refused;
  if (ok && is_report && !r.to_file) {
    const int e = r.stderr_open ? write_all(STDERR_FILENO, f.text) : EBADF;
    ok = e == 0;
    if (!ok && r.stderr_open)
      say(std::string("cannot write the report to standard error: ") + std::strerror(e));
    if (ok && !p.main)
      r.further += (r.further.empty() ? "" : ", ") + std::string("standard error (process ") +
                   std::to_string(p.pid) + ")";
    f.text = std::string();
  } else if (ok) {
    const int e = safe_file::finish(f.where, f.w);
    ok = e == 0;
    if (!ok) {
      say(std::string("cannot write the ") + what +
          (p.main ? "" : " of process " + std::to_string(p.pid)) + " to " +
          (p.main ? f.where.given : safe_file::path_of(f.where)) + ": " +
          (e == EEXIST ? "another file took its name during the run" : std::strerror(e)));
    } else if (!p.main) {
      r.further += (r.further.empty() ? "" : ", ") + safe_file::path_of(f.where);
    }
  }
  f.failed = !ok;
  if (!ok) (is_report ? r.failed_report : r.failed_trace) = true;
  const char done = channel::done;
  send(p.fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A connection that ended: what was not whole is dropped.
void close_process(run& r, process& p) {
  p.closed = true;
  close(p.fd);
  p.fd = -1;
  // A process whose executable can still be read is alive: its descriptors
  // closed through exec. One that exits has let its memory go first, but so
  // may a program it ran through exec that ended at once: that one has left
  // a name of its own, which stays until its parent has its status.
  const std::string proc = "/proc/" + std::to_string(p.peer);
  char link[PATH_MAX];
  p.exec_seen = readlink((proc + "/exe").c_str(), link, sizeof link) > 0;
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (!p.exec_seen && std::getline(comm, name)) p.exec_seen = name != p.name;
  for (file_state* f : {&p.report, &p.trace}) {
    if (!f->done && f->begun && !f->refused && f->w.fd >= 0) safe_file::abandon(f->w);
    f->text = std::string();
  }
  (void)r;
}

void receive(run& r, process& p) {
  static char packet[channel::payload_max + 1];
  for (;;) {
    const ssize_t n = recv(p.fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_process(r, p);
      return;
    }
    const char* data = packet + 1;
    const std::size_t size = static_cast<std::size_t>(n) - 1;
    switch (packet[0]) {
      case channel::start:
        if (p.started) break;
        p.started = true;
        {
          const std::string text(data, size);
          p.pid = std::strtol(text.c_str(), nullptr, 10);
          p.name =
              text.substr(text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
        }
        // The first process to start the tool writes the given paths.
        p.main = !r.main_taken;
        r.main_taken = true;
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
        f.text = std::string();
        f.done = f.failed = true;
        (report ? p.report_lost : r.failed_trace) = true;
        break;
      }
      case channel::report:
      case channel::trace:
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
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02x", random[i]);
  name = "loadsum-ompt." + std::to_string(getpid()) + "." + id;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
    process p;
    p.fd = fd;
    p.peer = who.pid;
    r.processes.push_back(p);
  }
}

// The launcher's children still there: processes the program left behind.
std::vector<pid_t> children_left() {
  const std::string self = std::to_string(getpid());
  std::ifstream in("/proc/" + self + "/task/" + self + "/children");
  std::vector<pid_t> v;
  for (pid_t c; in >> c;) v.push_back(c);
  return v;
}

bool left_behind() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Why a process that started the tool made no report.
std::string cause(const run& r, const process& p) {
  if (p.report_lost) return "had too little memory for the tool to make its report";
  bool later = false;
  for (const process& q : r.processes) later = later || (&q > &p && q.peer == p.peer && q.started);
  if (p.exec_seen && later) {
    return "ran another OpenMP program through exec before its OpenMP runtime shut down";
  }
  if (p.exec_seen) {
    return "ran a program that does not start the LLVM OpenMP runtime's tool interface through "
           "exec before its OpenMP runtime shut down";
  }
  // The program, or a process it left behind, is the launcher's child: how
  // it ended is known.
  for (const auto& [pid, how] : r.ended) {
    if (pid != p.peer) continue;
    if (WIFSIGNALED(how)) {
      return "was ended by signal " + std::to_string(WTERMSIG(how)) + " (" +
             strsignal(WTERMSIG(how)) + ") before its OpenMP runtime shut down";
    }
    return "ended by _exit before its OpenMP runtime shut down";
  }
  return "ended by a signal or _exit before its OpenMP runtime shut down";
}

}  // namespace

int main(int argc, char** argv) {
  // Every signal waits, blocked, for the loop below; the program gets the
  // mask the launcher was given.
  sigset_t all, given_mask;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &given_mask);
  // Standard descriptors the launcher was given closed stay closed for the
  // program; /dev/null holds their numbers here so that nothing of the
  // launcher's takes them.
  bool closed[3];
  for (int fd = 0; fd < 3; ++fd) {
    closed[fd] = fcntl(fd, F_GETFD) == -1;
    if (closed[fd]) {
      const int held = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (held != fd) return 2;
    }
  }

  std::string exe_dir;
  {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) exe_dir = folder_of(std::string(self, static_cast<std::size_t>(n)));
  }
  std::string tool = exe_dir + "/" + layouts[0].tool,
              gomp_dir = exe_dir + "/" + layouts[0].gomp_dir;
  for (const auto& l : layouts) {
    if (is_file(exe_dir + "/" + l.tool)) {
      tool = real_path(exe_dir + "/" + l.tool);
      gomp_dir = real_path(exe_dir + "/" + l.gomp_dir);
      break;
    }
  }

  const char* env_report = std::getenv("LOADSUM_OMPT_REPORT");
  const char* env_trace = std::getenv("LOADSUM_OMPT_TRACE");
  std::string report = env_report != nullptr ? env_report : "";
  std::string trace = env_trace != nullptr ? env_trace : "";
  std::string runtime_dir;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--report" || a == "--trace") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        say(a + " needs a file name");
        return 2;
      }
      (a == "--report" ? report : trace) = argv[++i];
    } else if (a == "--runtime") {
      if (i + 1 >= argc || !is_file(std::string(argv[i + 1]) + "/libomp.so.5")) {
        say("--runtime needs a folder that holds libomp.so.5");
        return 2;
      }
      // Absolute, so that the link made for a libgomp program leads to it.
      runtime_dir = real_path(argv[++i]);
      if (runtime_dir.find(':') != std::string::npos) {
        say("--runtime " + std::string(argv[i]) +
            ": a folder whose path holds ':' cannot go on LD_LIBRARY_PATH");
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      const std::string text = usage_text + gomp_dir +
                               "\nThe report names the runtime that ran: its file and release.\n";
      return write_all(STDOUT_FILENO, text) == 0 ? 0 : 1;
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      say("unknown option " + a + " (see loadsum-ompt --help)");
      return 2;
    } else {
      break;
    }
  }
  if (i >= argc) {
    write_all(STDERR_FILENO, usage_text + gomp_dir + "\n");
    return 2;
  }
  const std::string program = find_program(argv[i]);
  if (program.empty()) {
    say(std::string(argv[i]) + ": no such executable file");
    return 127;
  }
  if (!is_file(tool)) {
    say(tool + " is missing; build the target loadsum_ompt");
    return 2;
  }

  run r;
  r.stderr_open = !closed[STDERR_FILENO];
  r.to_file = !report.empty();
  r.with_trace = !trace.empty();
  for (const auto& [given, t, what] :
       {std::tuple{&report, &r.report, "report"}, std::tuple{&trace, &r.trace, "trace"}}) {
    if (given->empty()) continue;
    const std::string why = safe_file::fix(*given, *t);
    if (!why.empty()) {
      say(std::string(what) + " " + *given + ": " + why);
      return 2;
    }
    // Held open: the files go into this folder wherever the program moves it.
    const int e = safe_file::hold_folder(*t);
    if (e != 0) {
      say(std::string(what) + " " + *given + ": " + std::strerror(e));
      return 2;
    }
    r.taken.push_back(*t);
  }
  if (r.to_file && r.with_trace && safe_file::same(r.report, r.trace)) {
    say("the report and the trace are the same file, " + safe_file::path_of(r.trace));
    return 2;
  }

  // A libgomp program, and any the program starts, runs on the runtime a
  // libomp program would get here: the first libomp.so.5 on LD_LIBRARY_PATH
  // (an empty entry is the current folder), else the tool's. A program that
  // does not load libgomp.so.1 never looks at the folder, so it is put first
  // for every one.
  const char* given_path = std::getenv("LD_LIBRARY_PATH");
  std::string library_path = runtime_dir;
  if (given_path != nullptr && *given_path != '\0') {
    library_path += (library_path.empty() ? "" : ":") + std::string(given_path);
  }
  std::string link_dir, link;
  std::string first = gomp_dir;
  for (std::size_t from = 0; !library_path.empty();) {
    const std::size_t colon = library_path.find(':', from);
    std::string entry =
        library_path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (entry.empty()) entry.push_back('.');
    if (is_file(entry + "/libomp.so.5")) {
      if (same_file(entry + "/libgomp.so.1", entry + "/libomp.so.5")) {
        first = entry;
      } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        if (base[0] != '/') base = real_path(base);
        std::string pattern = base + "/loadsum-ompt.XXXXXX";
        if (base.empty() || mkdtemp(pattern.data()) == nullptr) {
          say("cannot make a temporary folder for the link libgomp.so.1");
          return 2;
        }
        link_dir = pattern;
        link = link_dir + "/libgomp.so.1";
        if (symlink(real_path(entry + "/libomp.so.5").c_str(), link.c_str()) != 0) {
          rmdir(link_dir.c_str());
          say("cannot make the link libgomp.so.1: " + std::string(std::strerror(errno)));
          return 2;
        }
        first = link_dir;
      }
      break;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  library_path = first + (library_path.empty() ? "" : ":" + library_path);

  std::string channel_name;
  const int listener = listen_channel(channel_name);
  if (listener < 0) {
    say("cannot open the channel from the tool: " + std::string(std::strerror(errno)));
    if (!link.empty()) unlink(link.c_str()), rmdir(link_dir.c_str());
    return 2;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    for (const char* drop :
         {"LD_LIBRARY_PATH=", "OMP_TOOL=", "OMP_TOOL_LIBRARIES=", "LOADSUM_OMPT_REPORT=",
          "LOADSUM_OMPT_TRACE=", "LOADSUM_OMPT_CHANNEL="}) {
      if (entry.rfind(drop, 0) == 0) goto next;
    }
    env.push_back(entry);
  next:;
  }
  env.push_back("LD_LIBRARY_PATH=" + library_path);
  env.push_back("OMP_TOOL=enabled");
  env.push_back("OMP_TOOL_LIBRARIES=" + tool);
  env.push_back(std::string(channel::variable) + "=" + channel_name);
  if (r.to_file) env.push_back("LOADSUM_OMPT_REPORT=" + safe_file::path_of(r.report));
  if (r.with_trace) env.push_back("LOADSUM_OMPT_TRACE=" + safe_file::path_of(r.trace));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int signals = signalfd(-1, &all, SFD_CLOEXEC | SFD_NONBLOCK);
  std::vector<char*> args(argv + i, argv + argc);
  args.push_back(nullptr);
  // The child only puts back the mask it was given and runs the program: its
  // dispositions are the launcher's, which changed none (posix_spawn would
  // leave glibc's internal signals ignored in the program).
  // Processes the program leaves behind come to the launcher, which waits for
  // them too: their reports are the run's.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  volatile int exec_error = 0;
  const pid_t child = vfork();
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &given_mask, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    exec_error = errno;
    _exit(127);
  }
  if (child < 0 || exec_error != 0) {
    const int e = child < 0 ? errno : exec_error;
    if (child > 0) waitpid(child, nullptr, 0);
    say(program + ": " + std::strerror(e));
    if (!link.empty()) unlink(link.c_str()), rmdir(link_dir.c_str());
    return e == ENOENT ? 127 : 126;
  }

  int status = 0;
  bool child_done = false;
  const pid_t group = getpgrp();
  for (;;) {
    std::vector<pollfd> watch = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<process*> by_slot;
    for (process& p : r.processes) {
      if (p.closed) continue;
      watch.push_back({p.fd, POLLIN, 0});
      by_slot.push_back(&p);
    }
    if (child_done && by_slot.empty() && !left_behind()) {
      // The last connections, made just before the end, are read too.
      accept_all(r, listener);
      bool open = false;
      for (process& p : r.processes) open = open || !p.closed;
      if (!open) break;
      continue;
    }
    if (poll(watch.data(), watch.size(), -1) < 0 && errno != EINTR) break;
    if (watch[1].revents != 0) accept_all(r, listener);
    for (std::size_t k = 0; k < by_slot.size(); ++k) {
      if (watch[k + 2].revents != 0) receive(r, *by_slot[k]);
    }
    if (watch[0].revents == 0) continue;
    signalfd_siginfo s;
    while (read(signals, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) {
      const int sig = static_cast<int>(s.ssi_signo);
      if (sig == SIGCHLD) {
        // The program, or a process it left behind, which came to the
        // launcher as the subreaper.
        int st = 0;
        for (pid_t ended; (ended = waitpid(-1, &st, WNOHANG)) > 0;) {
          r.ended.push_back({ended, st});
          if (ended == child) {
            status = st;
            child_done = true;
          }
        }
        continue;
      }
      // Its own writes' SIGPIPE and SIGXFSZ are the launcher's alone; a signal
      // the terminal sent the program's process group reached the program too.
      if (static_cast<pid_t>(s.ssi_pid) == getpid() && s.ssi_code == SI_USER) continue;
      const bool to_group = s.ssi_code == SI_KERNEL && !child_done && getpgid(child) == group;
      if (!to_group) {
        if (!child_done) {
          kill(child, sig);
        } else {
          for (const pid_t left : children_left()) kill(left, sig);
          for (const process& p : r.processes) {
            if (!p.closed) kill(p.peer, sig);
          }
        }
      }
      if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) kill(getpid(), SIGSTOP);
    }
  }
  close(listener);
  if (!link.empty()) {
    unlink(link.c_str());
    rmdir(link_dir.c_str());
  }
  const int program_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);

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
  if (!any && WIFSIGNALED(status)) {
    // The LLVM runtime stops a program it cannot start in, short of
    // descriptors or memory, before it starts the tool.
    say("no report was made: " + program + " was ended by signal " +
        std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
        ") without starting the LLVM OpenMP runtime's tool interface (it uses no OpenMP, or the "
        "runtime stopped it before the tool started, as it does with no descriptor left)");
    return program_status;
  }
  if (!any) {
    say("no report was made: " + program +
        " never started the LLVM OpenMP runtime's tool interface (it uses no OpenMP, uses it only "
        "in another process, or its runtime is not LLVM's)");
    return program_status;
  }
  if (!r.further.empty()) say("further processes wrote their own reports and traces: " + r.further);
  std::string failed = r.failed_report ? "report" : "";
  if (r.failed_trace) failed += failed.empty() ? "trace" : " trace";
  if (!failed.empty()) {
    if (program_status == 0) {
      say("the program succeeded, but the tool could not write its " + failed + "; exit status 3");
      return 3;
    }
    say("the tool could not write its " + failed + "; the program's exit status " +
        std::to_string(program_status) + " stands");
  }
  if (r.short_of && program_status == 0 && failed.empty()) {
    say("the program succeeded, but the tool recorded less than the run did; exit status 3");
    return 3;
  }
  return (lost || r.short_of) && program_status == 0 ? 3 : program_status;
}
