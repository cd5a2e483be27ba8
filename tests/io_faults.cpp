// Preloaded into a program, makes its standard output fail in the way
// LOADSUM_FAULT names:
//   close-eio      close(1) closes the descriptor and then fails with EIO, as a
//                  file system may report a lost write only at close.
//   short-write:K  the first write to descriptor 1 takes only its first K
//                  bytes; every later one fails with ENOSPC.
//   no-progress:FD every write to descriptor FD returns 0, as if it took
//                  nothing and failed with nothing; no-progress:file the same
//                  for every regular file but standard output and error.
// After the short write, the program is held at every point where it could
// still change the file behind descriptor 1 (a truncate, a space allocation, a
// positioned write) and at its exit: the library writes one byte to the
// descriptor named by LOADSUM_FAULT_NOTIFY and waits for one byte on
// LOADSUM_FAULT_RESUME, so that a test can write to the file in that window.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F real(const char* name) {
  F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (f == nullptr) {
    std::fprintf(stderr, "io_faults: %s was not found\n", name);
    std::abort();
  }
  return f;
}

bool fault_is(const char* name) {
  const char* f = std::getenv("LOADSUM_FAULT");
  return f != nullptr && std::strncmp(f, name, std::strlen(name)) == 0;
}

int env_fd(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? -1 : std::atoi(v);
}

bool cut_short = false;  // the short write has happened

// Lets the test act, then goes on.
void hold() {
  if (!cut_short) return;
  const int notify = env_fd("LOADSUM_FAULT_NOTIFY");
  const int resume = env_fd("LOADSUM_FAULT_RESUME");
  if (notify < 0 || resume < 0) return;
  char b = 'h';
  if (write(notify, &b, 1) != 1 || read(resume, &b, 1) != 1) {
    std::fputs("io_faults: the test did not answer\n", stderr);
    std::abort();
  }
}

__attribute__((destructor)) void at_exit() { hold(); }

// Whether this write to fd makes no progress, as the fault no-progress says.
bool no_progress(int fd) {
  if (!fault_is("no-progress:")) return false;
  const char* which = std::getenv("LOADSUM_FAULT") + std::strlen("no-progress:");
  struct stat st;
  if (std::strcmp(which, "file") == 0) return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return fd == std::atoi(which);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (size > 0 && no_progress(fd)) return 0;
  if (fd != 1 || !fault_is("short-write:")) return real_write(fd, data, size);
  if (cut_short) {
    errno = ENOSPC;
    return -1;
  }
  const size_t keep =
      std::strtoul(std::getenv("LOADSUM_FAULT") + std::strlen("short-write:"), nullptr, 10);
  const ssize_t n = real_write(fd, data, keep < size ? keep : size);
  cut_short = n >= 0;
  return n;
}

int close(int fd) {
  static const auto real_close = real<int (*)(int)>("close");
  const int r = real_close(fd);
  if (fd == 1 && r == 0 && fault_is("close-eio")) {
    errno = EIO;
    return -1;
  }
  return r;
}

int ftruncate(int fd, off_t length) {
  static const auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  if (fd == 1) hold();
  return real_ftruncate(fd, length);
}

// The 64-bit offset forms, which a program built with large-file support
// calls; where off_t is 32 bits (i386, armhf, armel) they take another type.
int ftruncate64(int fd, off64_t length) {
  static const auto real_ftruncate64 = real<int (*)(int, off64_t)>("ftruncate64");
  if (fd == 1) hold();
  return real_ftruncate64(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto real_fallocate = real<int (*)(int, int, off_t, off_t)>("fallocate");
  if (fd == 1) hold();
  return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  static const auto real_fallocate64 = real<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  if (fd == 1) hold();
  return real_fallocate64(fd, mode, offset, length);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto real_pwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (fd == 1) hold();
  return real_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto real_pwrite64 =
      real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (fd == 1) hold();
  return real_pwrite64(fd, data, size, offset);
}

}  // extern "C"
