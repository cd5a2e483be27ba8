// Where the report and trace go, and how they are written (see output_file.h).
#include "output_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "handover.h"
#include "report.h"
#include "safe_file.h"
#include "variables.h"

namespace loadsum_ompt {

bool stderr_closed;

// Whether this process writes the paths it was given; a child forked from a
// process with the tool writes them with its process id added (see
// safe_file::further), so that it does not replace its parent's files. Under
// the launcher the launcher decides.
bool writes_given_paths = true;

namespace {

// The paths given, fixed when the tool starts, so that a later change of the
// working folder moves nothing, and why one may not be written ("" when it
// may). Never destroyed: the runtime may shut down, and finalize run, after
// this library's static objects are gone.
struct given_paths {
  safe_file::target report, trace;
  std::string report_refused, trace_refused;
};
given_paths& given = *new given_paths;
bool to_stderr = true, with_trace = false, under_launcher = false;

void fix_paths() {
  const char* report = std::getenv(variables::report);
  const char* trace = std::getenv(variables::trace);
  to_stderr = report == nullptr || *report == '\0';
  with_trace = trace != nullptr && *trace != '\0';
  // A set-user-ID or set-group-ID program, or one given capabilities: its
  // rights are not its user's, and any file the tool made or replaced with
  // them could be one its user may not write. Standard error is the user's.
  if (getauxval(AT_SECURE) != 0) {
    const char* why =
        "the program runs with rights its user lacks (secure execution), and the "
        "tool writes no file under them";
    given.report.given = to_stderr ? "" : report;
    given.trace.given = with_trace ? trace : "";
    given.report_refused = given.trace_refused = why;
    return;
  }
  if (!to_stderr) given.report_refused = safe_file::fix(report, given.report);
  if (with_trace) given.trace_refused = safe_file::fix(trace, given.trace);
  // The report, written second, would replace the trace.
  if (!to_stderr && with_trace && given.report_refused.empty() && given.trace_refused.empty() &&
      safe_file::same(given.report, given.trace)) {
    given.trace_refused = "the same file as the report";
  }
}

void say_cannot(const char* what, const std::string& where, const std::string& why) {
  const std::string line =
      std::string("loadsum_ompt: cannot write the ") + what + " to " + where + ": " + why;
  handover::say(line.c_str());
}

struct file_job {
  const char* what;
  void (*write_out)(std::FILE*);
  safe_file::target where;
  std::string shown;
  safe_file::writing w;
  int error;
};

ssize_t put_bytes(void* job, const char* data, std::size_t n) {
  safe_file::writing& w = static_cast<file_job*>(job)->w;
  safe_file::put(w, data, n);
  if (w.error == 0) return static_cast<ssize_t>(n);
  errno = w.error;
  return -1;
}

// Writes the output of write_out to a temporary twin of the target and puts
// it in place (see output_file.h); says why on standard error when it
// cannot, and the earlier file, if any, is left as it was.
void write_file(void* data) {
  file_job& job = *static_cast<file_job*>(data);
  job.error = safe_file::begin(job.where, job.w);
  if (job.error != 0) return;
  static char buffer[1 << 16];
  std::FILE* f =
      fopencookie(&job, "w", cookie_io_functions_t{nullptr, &put_bytes, nullptr, nullptr});
  if (f == nullptr) {
    job.error = ENOMEM;
    safe_file::abandon(job.w);
    return;
  }
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  job.write_out(f);
  const bool whole = std::fflush(f) == 0 && std::ferror(f) == 0;
  std::fclose(f);
  if (!whole && job.w.error == 0) job.w.error = EIO;
  job.error = safe_file::finish(job.where, job.w);
}

void write_to_file(const char* what, void (*write_out)(std::FILE*), const safe_file::target& path,
                   const std::string& refused) {
  file_job job{what, write_out, path, path.given, {}, 0};
  std::string why = refused;
  if (why.empty() && !writes_given_paths) {
    why = safe_file::further(path, getpid(), job.where);
    job.shown = safe_file::path_of(job.where);
  }
  if (why.empty()) {
    handover::without_write_signals(&write_file, &job);
    if (job.error != 0) {
      why = job.error == EEXIST ? "another file took its name during the run"
                                : safe_file::cause(job.error);
    }
  }
  if (!why.empty()) say_cannot(what, job.shown, why);
}

// The report as one block of text, so that it reaches standard error in one
// write and the reports of processes ending at once do not interleave. Its
// own growing buffer, not open_memstream's, whose stream takes a failed
// growth for success and would hand over a cut report.
struct block {
  char* data = nullptr;
  std::size_t size = 0, capacity = 0;
};

ssize_t grow(void* to, const char* data, std::size_t n) {
  block& b = *static_cast<block*>(to);
  if (b.size + n > b.capacity) {
    const std::size_t capacity = std::max(b.capacity * 2, b.size + n + (1 << 16));
    char* bigger = static_cast<char*>(std::realloc(b.data, capacity));
    if (bigger == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    b.data = bigger;
    b.capacity = capacity;
  }
  std::memcpy(b.data + b.size, data, n);
  b.size += n;
  return static_cast<ssize_t>(n);
}

void write_report_at_once(void* result) {
  int& e = *static_cast<int*>(result);
  block b;
  std::FILE* m = fopencookie(&b, "w", cookie_io_functions_t{nullptr, &grow, nullptr, nullptr});
  if (m == nullptr) {
    e = ENOMEM;
    return;
  }
  static char buffer[1 << 16];
  std::setvbuf(m, buffer, _IOFBF, sizeof buffer);
  write_report(m);
  e = std::fflush(m) != 0 || std::ferror(m) != 0 ? ENOMEM : 0;
  std::fclose(m);
  if (e == 0) e = safe_file::write_all(STDERR_FILENO, b.data, b.size);
  std::free(b.data);
}

// Hands the report and trace to the launcher, which writes them. Each is
// made on its own: one that runs out of memory part way is dropped by the
// launcher, which is told why, and the other is still made.
void hand_over() {
  if (!handover::connect_for_the_end()) return;
  const handover::wanted w = handover::wants();
  if (w.gone) return;
  for (const bool report : {false, true}) {
    if (!report && !w.trace) continue;
    try {
      std::FILE* f = handover::begin(report);
      if (f != nullptr) (report ? write_report : write_trace)(f);
      handover::end(report);
    } catch (const std::bad_alloc&) {
      handover::say(report ? "loadsum_ompt: too little memory to make the report"
                           : "loadsum_ompt: too little memory to make the trace",
                    true);
      handover::lost(report);
    }
  }
}

}  // namespace

// Under the launcher the channel says what to write, whatever the
// environment's paths say.
void fix_given_paths() {
  under_launcher = handover::open();
  if (!under_launcher) fix_paths();
}

void write_files() {
  // Nothing the tool does at the end may end the program: what it cannot
  // make for want of memory it says it did not make.
  try {
    if (under_launcher) {
      hand_over();
      return;
    }
    if (with_trace) write_to_file("trace", write_trace, given.trace, given.trace_refused);
    if (!to_stderr) {
      write_to_file("report", write_report, given.report, given.report_refused);
      return;
    }
    // A descriptor 2 opened after the tool started is some file of the
    // program's, not the standard error the run was given.
    int e = stderr_closed ? EBADF : 0;
    if (e == 0) handover::without_write_signals(&write_report_at_once, &e);
    if (e != 0 && !stderr_closed) {
      const std::string line =
          std::string("loadsum_ompt: cannot write the report to standard error: ") +
          safe_file::cause(e);
      handover::say(line.c_str());
    }
  } catch (const std::bad_alloc&) {
    handover::say("loadsum_ompt: too little memory to write the report", true);
  }
}

}  // namespace loadsum_ompt
