#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sum_region.h"
#include "tables.h"

namespace {

// One write(2); repeated only when a signal interrupted it before it wrote anything.
ssize_t write_retrying(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Why the line must not be started on a regular file, or 0 when it may be.
// A descriptor open only for reading (`1<file`) takes no byte, whatever the
// limits: that is said first, so that a file-size limit the line would also
// cross is not named as the cause. Whatever does not fit is found out here,
// before a byte is written: past the file-size limit the write would stop in
// the middle of the line, and on a full filesystem the same. Space for the
// line is reserved without changing the file's size or contents
// (FALLOC_FL_KEEP_SIZE), so the write that follows cannot run out of it; a
// filesystem that cannot reserve is written to without.
// With O_APPEND the line goes wherever the end is when it is written, which
// another writer may move on; the reservation then covers less of it, and a
// write that still stops short is reported with what it left.
int refusal(const struct stat& out, std::size_t size) {
  if (!S_ISREG(out.st_mode)) return 0;
  const int flags = fcntl(1, F_GETFL);
  if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY) return EBADF;
  const off_t start = flags != -1 && (flags & O_APPEND) != 0 ? out.st_size : lseek(1, 0, SEEK_CUR);
  if (start < 0) return 0;
  const off_t end = start + static_cast<off_t>(size);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(end) > limit.rlim_cur) {
    return EFBIG;
  }
  int r;
  do {
    r = fallocate(1, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) return errno;
  return 0;
}

// Writes as much of the line as standard output takes and returns how many of
// its bytes went out; *error is the cause when not all did, or 0 when none is
// known. A short write does not say why it stopped, so the rest is written
// again until it is done or a write names the cause.
std::size_t write_line(const char* line, std::size_t size, int* error) {
  *error = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write_retrying(1, line + done, size - done);
    if (n < 0) {
      *error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// One line on standard error; left is the number of bytes of the result line
// that stayed on standard output.
void complain(const char* cause, std::size_t left, std::size_t size) {
  if (left == 0) {
    std::fprintf(stderr, "loadsum: cannot write the result to standard output: %s\n", cause);
  } else {
    std::fprintf(stderr,
                 "loadsum: cannot write the result to standard output: %s; %zu of its %zu bytes "
                 "stayed in standard output\n",
                 cause, left, size);
  }
}

// Writes the result line and makes sure it reached standard output: a run
// whose only result is lost or cut must not end with status 0. Whatever can be
// foreseen stops the line before its first byte (see refusal); a write that
// stops short all the same leaves its bytes where they are, since a file that
// others may write to cannot be cut back without the risk of cutting their
// bytes too, and the message says how many stayed. Nine significant digits
// name every single-precision value exactly enough to read it back, and print
// the integers this program produces digit for digit.
bool report(float value) {
  // Past a file-size limit a write would kill the process with SIGXFSZ, in the
  // middle of the line or of the message about it; ignored, the write fails
  // with EFBIG instead. Nothing after this point needs the signal back.
  signal(SIGXFSZ, SIG_IGN);

  char line[32];  // the longest, " -3.40282347e+38\n", has 17 characters
  const std::size_t size = static_cast<std::size_t>(
      std::snprintf(line, sizeof line, " %.9g\n", static_cast<double>(value)));

  // With standard output closed fstat fails, and the write says EBADF.
  struct stat out {};
  if (fstat(1, &out) == 0) {
    if (const int cause = refusal(out, size); cause != 0) {
      complain(std::strerror(cause), 0, size);
      return false;
    }
  }

  int error = 0;
  const std::size_t written = write_line(line, size, &error);
  if (written != size) {
    complain(error != 0 ? std::strerror(error) : "the write stopped short", written, size);
    return false;
  }
  if (close(1) != 0) {
    std::fprintf(stderr,
                 "loadsum: the result was written, but closing standard output failed: %s; the "
                 "data may not have reached its destination\n",
                 std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Fills the tables, lets the thread team work through them, reports c(nmax).
// Returns the process exit status.
int main_program() {
  fill_tables();
  // A team of the runtime's default size; this thread takes part as thread 0,
  // and the end of the region joins the team before c is read.
#pragma omp parallel
  sum_region(nullptr);
  return report(c[nmax - 1]) ? 0 : 1;
}

int main(int /*argc*/, char** /*argv*/) { return main_program(); }
