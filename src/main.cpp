#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sum_region.h"

float a[nmax];
float c[nmax];

namespace {

// One write(2); repeated only when a signal interrupted it before it wrote anything.
ssize_t write_retrying(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes the line to standard output in one write and returns how many of its
// bytes went out; *error is the cause when not all did, or 0 when none is
// known. A short write does not say why it stopped, so one more write of the
// rest either finishes the line or names the cause. Past a file-size limit the
// kernel would kill the process with SIGXFSZ in the middle of the line; while
// the signal is ignored the write fails with EFBIG instead and the partial line
// can be taken back.
std::size_t write_line(const char* line, std::size_t size, int* error) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  *error = 0;
  std::size_t done = 0;
  for (int attempt = 0; attempt < 2 && done < size; ++attempt) {
    const ssize_t n = write_retrying(1, line + done, size - done);
    if (n < 0) {
      *error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  sigaction(SIGXFSZ, &previous, nullptr);
  return done;
}

// Cuts standard output back to the size it had before the line, so that part
// of a line never stays behind to be read as a result. Only bytes known to be
// this program's are cut: the file is a regular one, the line went to its end
// (O_APPEND, or the offset was at the end), and it grew by exactly what was
// written, so nobody else added to it meanwhile. Returns whether it did.
bool take_back(const struct stat& before, off_t start, bool append, std::size_t written) {
  if (!S_ISREG(before.st_mode) || (!append && start != before.st_size)) return false;
  struct stat after {};
  if (fstat(1, &after) != 0 || after.st_size != before.st_size + static_cast<off_t>(written)) {
    return false;
  }
  int r;
  do {
    r = ftruncate(1, before.st_size);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  // The offset goes back too, for whoever writes through the same open file next.
  lseek(1, start, SEEK_SET);
  return true;
}

// One line on standard error; left is the number of bytes of the result line
// that stayed on standard output.
void complain(const char* cause, std::size_t left, std::size_t size) {
  if (left == 0) {
    std::fprintf(stderr, "loadsum: cannot write the result to standard output: %s\n", cause);
  } else {
    std::fprintf(stderr,
                 "loadsum: cannot write the result to standard output: %s; %zu of its %zu bytes "
                 "were left behind and could not be taken back\n",
                 cause, left, size);
  }
}

// Writes the result line, all of it or none of it, and makes sure it reached
// standard output: a run whose only result is lost or cut must not end with
// status 0, nor leave a piece of the line that reads as a number. Nine
// significant digits name every single-precision value exactly enough to read
// it back, and print the integers this program produces digit for digit.
bool report(float value) {
  char line[32];  // the longest, " -3.40282347e+38\n", has 17 characters
  const std::size_t size = static_cast<std::size_t>(
      std::snprintf(line, sizeof line, " %.9g\n", static_cast<double>(value)));

  // What it takes to undo a partial write, learnt before it. With standard
  // output closed all of these fail, and the write says EBADF.
  struct stat before {};
  fstat(1, &before);
  const off_t start = lseek(1, 0, SEEK_CUR);
  const int flags = fcntl(1, F_GETFL);
  const bool append = flags != -1 && (flags & O_APPEND) != 0;

  int error = 0;
  const std::size_t written = write_line(line, size, &error);
  if (written == size) {
    if (close(1) == 0) return true;
    complain(std::strerror(errno), 0, size);
    return false;
  }
  const bool undone = written == 0 || take_back(before, start, append, written);
  complain(error != 0 ? std::strerror(error) : "the write stopped short", undone ? 0 : written,
           size);
  return false;
}

}  // namespace

// Fills the tables, lets the thread team work through them, reports c(nmax).
// Returns the process exit status.
int main_program() {
  for (std::int32_t i = 1; i <= nmax; ++i) {
    a[i - 1] = static_cast<float>(i);
    c[i - 1] = 1.0f;
  }
  // A team of the runtime's default size; this thread takes part as thread 0,
  // and the end of the region joins the team before c is read.
#pragma omp parallel
  sum_region(nullptr);
  return report(c[nmax - 1]) ? 0 : 1;
}

int main(int /*argc*/, char** /*argv*/) { return main_program(); }
