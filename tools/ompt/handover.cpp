#include "handover.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "channel.h"

namespace loadsum_ompt::handover {
namespace {

int fd = -1;
std::uint64_t fd_cookie = 0;  // the socket's cookie, to know it is still the tool's
std::FILE* stream = nullptr;
char kind = channel::report;
// One packet: its kind byte, then the stream's buffer.
char packet[1 + channel::payload_max];

// The socket's cookie, unique to it while the system runs; 0 when the
// descriptor is none. Asked of the kernel, not through fstat, which a
// preloaded library may take over and, at shutdown, have torn down
// (libfaketime does, before the runtime calls finalize).
// qemu-user refuses SO_COOKIE (EINVAL): there the socket's inode stands in.
std::uint64_t cookie_of(int d) {
  std::uint64_t c = 0;
  socklen_t size = sizeof c;
  if (getsockopt(d, SOL_SOCKET, SO_COOKIE, &c, &size) == 0) return c;
  struct stat st;
  return errno == EINVAL && fstat(d, &st) == 0 ? st.st_ino : 0;
}

// Sends one packet, whole; false when it cannot.
bool send_packet(char k, const char* data, std::size_t n) {
  if (fd < 0 || cookie_of(fd) != fd_cookie) return false;
  packet[0] = k;
  if (data != packet + 1) std::memmove(packet + 1, data, n);
  for (;;) {
    // MSG_NOSIGNAL: a launcher gone is an error here, not a SIGPIPE.
    const ssize_t sent = send(fd, packet, n + 1, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(n + 1)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

ssize_t write_packets(void*, const char* data, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const std::size_t part = n - done < channel::payload_max ? n - done : channel::payload_max;
    if (!send_packet(kind, data + done, part)) {
      errno = EPIPE;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += part;
  }
  return static_cast<ssize_t>(n);
}

bool connect_channel() {
  const char* name = std::getenv(channel::variable);
  if (name == nullptr || *name == '\0') return false;
  sockaddr_un a{};
  const std::size_t length = std::strlen(name);
  if (length + 1 > sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name, length);
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // The LLVM runtime, which starts the tool, has just had a descriptor of
    // its own: it stops the program first when none is left.
    const std::string line =
        std::string("loadsum_ompt: cannot reach loadsum-ompt, this process makes no report: ") +
        std::strerror(errno);
    say(line.c_str());
    return false;
  }
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || (fd_cookie = cookie_of(fd)) == 0) {
    close(fd);
    fd = -1;
    return false;
  }
  // The program's name as the system knows it, which exec changes.
  char name_now[17] = {};
  prctl(PR_GET_NAME, name_now);
  char id[48];
  const int n = std::snprintf(id, sizeof id, "%ld\n%s", static_cast<long>(getpid()), name_now);
  return send_packet(channel::start, id, static_cast<std::size_t>(n));
}

}  // namespace

bool open() {
  if (!connect_channel()) return false;
  // The stream is made now, while the program has memory to spare; its
  // buffer is the packet's, so that a full buffer goes out as one packet.
  stream =
      fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, &write_packets, nullptr, nullptr});
  if (stream == nullptr || std::setvbuf(stream, packet + 1, _IOFBF, channel::payload_max) != 0) {
    say("loadsum_ompt: too little memory to make the report and trace", true);
  }
  return true;
}

bool active() { return fd >= 0; }

void reopen_in_child() {
  if (fd < 0) return;
  close(fd);
  fd = -1;
  if (stream != nullptr) {
    // The parent's bytes in the buffer are the parent's to send.
    std::fclose(stream);
    stream = nullptr;
  }
  open();
}

void say(const char* line, bool short_of) {
  if (active()) {
    send_packet(short_of ? channel::short_of : channel::note, line, std::strlen(line));
    return;
  }
  without_write_signals(
      [](void* text) {
        const char* s = static_cast<const char*>(text);
        char lined[1024];
        const int n = std::snprintf(lined, sizeof lined, "%s\n", s);
        [[maybe_unused]] const ssize_t w =
            write(STDERR_FILENO, lined, n < static_cast<int>(sizeof lined) ? n : sizeof lined - 1);
      },
      const_cast<char*>(line));
}

std::FILE* begin(bool report) {
  if (stream == nullptr) return nullptr;
  kind = report ? channel::report : channel::trace;
  std::clearerr(stream);
  return stream;
}

bool end(bool report) {
  if (stream == nullptr) return false;
  // A byte that did not go over leaves a hole: the launcher is not told the
  // file is whole, and drops it.
  const bool whole = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  std::clearerr(stream);
  if (!whole || !send_packet(report ? channel::report_end : channel::trace_end, packet + 1, 0)) {
    return false;
  }
  // The program goes on once its file is in place, as if it had written the
  // file itself: what it runs next may read it.
  for (char reply; recv(fd, &reply, 1, 0) < 0 && errno == EINTR;) {
  }
  return true;
}

void lost(bool report) {
  // What is left in the buffer is that file's, not the next one's.
  if (stream != nullptr) {
    __fpurge(stream);
    std::clearerr(stream);
  }
  const char* what = report ? "report" : "trace";
  send_packet(channel::lost, what, std::strlen(what));
}

void without_write_signals(void (*write)(void*), void* data) {
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigset_t pending_before;
  sigpending(&pending_before);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  write(data);
  // Taken back: the signals the writes raised for this thread, not one that
  // was already waiting.
  for (const int sig : {SIGPIPE, SIGXFSZ}) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigset_t now;
    sigpending(&now);
    if (sigismember(&now, sig) && !sigismember(&pending_before, sig) &&
        !sigismember(&before, sig)) {
      const timespec zero{0, 0};
      sigtimedwait(&one, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace loadsum_ompt::handover
