// Where the report and trace go, and how they are written (see output_file.h).
#include "output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"

namespace loadsum_ompt {

bool stderr_closed;

// Whether this process writes the paths it was given; every other process
// writes them with its process id added (see own_path), so that no process
// replaces another's files. Under the wrapper, the first process to start the
// tool takes the given paths, by creating a file beside the status file that
// only one process can create; without it, each process that starts the tool
// does. A child forked from a process with the tool never does.
bool writes_given_paths = true;

// The wrapper's status file, when it gave one: a line when the tool starts,
// "start PID ROLE", ROLE being "main" in the process that writes the paths it
// was given and "further" in any other, and one for each file it writes or
// fails to write, "report|trace written|failed PID ROLE WHERE", WHERE being the
// path or "-" for standard error. The role tells apart two programs of one
// process id, one having run the other through exec. Each line is one write,
// so that the lines of processes writing at once do not mix.
void tell_wrapper(const std::string& line) {
  const char* path = std::getenv("LOADSUM_OMPT_STATUS");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

namespace {

void tell_outcome(const char* what, bool ok, const char* where) {
  std::string line = std::string(what) + (ok ? " written " : " failed ") +
                     std::to_string(getpid()) + (writes_given_paths ? " main " : " further ") +
                     where + "\n";
  // A newline in a path would end the line early.
  std::replace(line.begin(), line.end() - 1, '\n', '?');
  tell_wrapper(line);
}

}  // namespace

void claim_given_paths() {
  const char* status = std::getenv("LOADSUM_OMPT_STATUS");
  // A forked child has given them up already, should a runtime start the
  // tool again in it.
  if (!writes_given_paths || status == nullptr || *status == '\0') return;
  const std::string s = status;
  const std::size_t cut = s.rfind('/');
  const std::string claim =
      (cut == std::string::npos ? std::string() : s.substr(0, cut + 1)) + "claim";
  const int fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // A folder the claim cannot be made in at all is one no other process can
  // claim in either.
  writes_given_paths = fd >= 0 || errno != EEXIST;
}

namespace {

// path with this process's id put before the file name's extension:
// report.json becomes report.12345.json, report and .report get .12345 added.
std::string own_path(const char* path) {
  std::string p = path;
  const std::size_t slash = p.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = p.rfind('.');
  char id[24];
  std::snprintf(id, sizeof id, ".%d", static_cast<int>(getpid()));
  p.insert(dot == std::string::npos || dot <= name ? p.size() : dot, id);
  return p;
}

// The file that path names: path itself, or for a symbolic link the file the
// link leads to in the end, so that the link stays a link. Sets why and
// returns "" when that is anything but a regular file or a new name; a link
// that leads to no file is refused rather than followed, since creating its
// target would put a file wherever the link happens to point.
std::string output_file(const char* path, const char*& why) {
  why = nullptr;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return path;
    why = std::strerror(errno);
    return "";
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link && stat(path, &st) != 0) {
    why = "a symbolic link that leads to no file";
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return "";
  }
  // Replacing the file that holds the program's output (--report /dev/stdout
  // with the output in a file) would lose that output.
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat out;
    if (fstat(fd, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
      why = fd == STDOUT_FILENO ? "the program's standard output" : "the program's standard error";
      return "";
    }
  }
  if (!link) return path;
  char* real = realpath(path, nullptr);
  if (real == nullptr) {
    why = "a symbolic link that leads to no file";
    return "";
  }
  std::string file = real;
  std::free(real);
  return file;
}

// One spelling of where file is, the same for every spelling of it: its
// folder with every link and dot resolved, then its name.
std::string canonical(const std::string& file) {
  const std::size_t cut = file.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : file.substr(0, cut);
  char* real = realpath(folder.c_str(), nullptr);
  std::string c = real != nullptr ? real : folder;
  std::free(real);
  return c + "/" + (cut == std::string::npos ? file : file.substr(cut + 1));
}

// Writes the output of write to a temporary file beside the file that path
// names (see output_file), then renames it onto that file. Says why on
// standard error when it fails; the earlier file, if any, is left as it was.
// clash, when not null, is why the file may not be written at all.
bool write_atomically(const char* what, const char* path, void (*write_out)(std::FILE*),
                      const char* clash = nullptr) {
  const auto fail = [&](const char* why) {
    std::fprintf(stderr, "loadsum_ompt: cannot write the %s to %s: %s\n", what, path, why);
    tell_outcome(what, false, path);
    return false;
  };
  if (clash != nullptr) return fail(clash);
  const char* refused = nullptr;
  const std::string target = output_file(path, refused);
  if (refused != nullptr) return fail(refused);
  const std::size_t cut = target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1;
  std::string tmp = target.substr(0, cut) + "." + target.substr(cut) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    const int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  errno = 0;
  write_out(f);
  int e = 0;
  if (std::fflush(f) != 0 || std::ferror(f) != 0) e = errno != 0 ? errno : EIO;
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (std::fclose(f) != 0 && e == 0) e = errno;
  // Whatever took the target's name while the file was written is not
  // replaced unless it is a regular file too.
  struct stat st;
  const bool replaceable = lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  if (e == 0 && replaceable && rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0 || !replaceable) {
    unlink(tmp.c_str());
    return fail(e != 0 ? std::strerror(e) : "not a regular file");
  }
  tell_outcome(what, true, path);
  return true;
}

// The report as one block of text, so that it reaches standard error in one
// write and the reports of processes ending at once do not interleave; errno
// when it cannot be made.
int write_report_at_once(int fd) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* m = open_memstream(&text, &size);
  if (m == nullptr) return errno;
  write_report(m);
  int e = std::fclose(m) != 0 ? errno : 0;
  for (std::size_t done = 0; e == 0 && done < size;) {
    const ssize_t n = write(fd, text + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      e = errno;
    }
  }
  std::free(text);
  return e;
}

}  // namespace

void write_files() {
  const char* given_trace = std::getenv("LOADSUM_OMPT_TRACE");
  const char* given_report = std::getenv("LOADSUM_OMPT_REPORT");
  const bool to_stderr = given_report == nullptr || *given_report == '\0';
  const bool with_trace = given_trace != nullptr && *given_trace != '\0';
  const std::string own_trace = with_trace && !writes_given_paths ? own_path(given_trace) : "";
  const std::string own_report = !to_stderr && !writes_given_paths ? own_path(given_report) : "";
  const char* trace = own_trace.empty() ? given_trace : own_trace.c_str();
  const char* path = own_report.empty() ? given_report : own_report.c_str();
  if (with_trace) {
    // The report, written second, would replace the trace.
    const char* ignored;
    const std::string t = to_stderr ? "" : output_file(trace, ignored);
    const std::string r = to_stderr ? "" : output_file(path, ignored);
    const bool same = !t.empty() && !r.empty() && canonical(t) == canonical(r);
    write_atomically("trace", trace, write_trace, same ? "the same file as the report" : nullptr);
  }
  if (to_stderr) {
    // A descriptor 2 opened after the tool started is some file of the
    // program's, not the standard error the run was given.
    int e = stderr_closed ? EBADF : 0;
    if (e == 0) {
      std::fflush(stderr);
      e = write_report_at_once(STDERR_FILENO);
    }
    if (e != 0 && !stderr_closed) {
      std::fprintf(stderr, "loadsum_ompt: cannot write the report to standard error: %s\n",
                   std::strerror(e));
    }
    tell_outcome("report", e == 0, "-");
    return;
  }
  write_atomically("report", path, write_report);
}

}  // namespace loadsum_ompt
