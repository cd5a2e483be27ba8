#include "safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace safe_file {
namespace {

// Room in a name for its temporary twin, "." NAME ".XXXXXX".
constexpr std::size_t twin_extra = 8;

std::string name_too_long() {
  return "a name longer than " + std::to_string(NAME_MAX - twin_extra) +
         " bytes, too long for the temporary file beside it";
}

// The folder part of path as spelled, and its last part.
void split(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = cut == 0 ? "/" : path.substr(0, cut);
    name = path.substr(cut + 1);
  }
}

// What the checks here read of a file, the fields of st they use: dev, ino,
// mode, uid and gid. Through statx's system call, as a preloaded library may
// wrap stat and its kin and tear the wrappers down before a process's last
// files are written (libfaketime's fstat then crashes at exit).
int stat_at(int folder, const char* path, int flags, struct stat& st) {
  struct statx x;
  if (syscall(SYS_statx, folder, path, flags | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO, &x) != 0) {
    return errno == ENOSYS ? fstatat(folder, path, &st, flags) : -1;
  }
  st = {};
  st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st.st_ino = x.stx_ino;
  st.st_mode = x.stx_mode;
  st.st_uid = x.stx_uid;
  st.st_gid = x.stx_gid;
  return 0;
}

int stat_of(const std::string& path, struct stat& st) {
  return stat_at(AT_FDCWD, path.c_str(), 0, st);
}

int lstat_of(const std::string& path, struct stat& st) {
  return stat_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st);
}

int fstat_of(int fd, struct stat& st) { return stat_at(fd, "", AT_EMPTY_PATH, st); }

// Whether the target's folder path still leads to the folder fixed.
bool folder_in_place(const target& t) {
  struct stat st;
  return stat_of(t.folder, st) == 0 && st.st_dev == t.folder_dev && st.st_ino == t.folder_ino;
}

// Opens the target's folder, checking that it is still the one fixed.
int open_folder(const target& t) {
  const int fd = open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat_of(fd, st) != 0 || st.st_dev != t.folder_dev || st.st_ino != t.folder_ino) {
    close(fd);
    return -ENOENT;
  }
  return fd;
}

}  // namespace

std::string path_of(const target& t) { return (t.folder == "/" ? "" : t.folder) + "/" + t.name; }

std::string with_pid(const std::string& name, long pid) {
  const std::size_t dot = name.rfind('.');
  std::string id(1, '.');
  id += std::to_string(pid);
  if (dot == std::string::npos || dot == 0) return name + id;
  return name.substr(0, dot) + id + name.substr(dot);
}

std::string fix(const std::string& path, target& t) {
  t = target{};
  t.given = path;
  std::string spelled = path;
  struct stat st;
  if (lstat_of(path, st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The link is kept and the file it leads to in the end replaced; a link
      // to nothing is refused, as creating its target would put a file
      // wherever the link happens to point.
      char* real = stat_of(path, st) == 0 ? realpath(path.c_str(), nullptr) : nullptr;
      if (real == nullptr) return "a symbolic link that leads to no file";
      spelled = real;
      std::free(real);
    }
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // Replacing the file that holds the program's output would lose it.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat out;
      if (fstat_of(fd, out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
        return fd == STDOUT_FILENO ? "the program's standard output"
                                   : "the program's standard error";
      }
    }
    t.exists = true;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }
  std::string folder;
  split(spelled, folder, t.name);
  if (t.name.empty() || t.name == "." || t.name == "..") return "not a regular file";
  if (stat_of(folder, st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the folder " + folder + " does not exist";
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "the folder " + folder + " cannot be written";
  t.folder_dev = st.st_dev;
  t.folder_ino = st.st_ino;
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::strerror(errno);
  t.folder = real;
  std::free(real);
  if (t.name.size() + twin_extra > NAME_MAX) return name_too_long();
  if (path_of(t).size() + twin_extra >= PATH_MAX) return std::strerror(ENAMETOOLONG);
  return "";
}

std::string further(const target& given, long pid, target& t) {
  t = given;
  t.name = with_pid(given.name, pid);
  t.given = path_of(t);
  t.exists = false;
  t.dev = 0;
  t.ino = 0;
  if (t.name.size() + twin_extra > NAME_MAX) return name_too_long();
  struct stat st;
  // A name that leads anywhere already, link or file, is not the run's.
  if (lstat_of(t.given, st) == 0) return "a file the run did not make has that name";
  if (errno != ENOENT) return std::strerror(errno);
  return "";
}

bool same(const target& a, const target& b) {
  if (a.folder_dev == b.folder_dev && a.folder_ino == b.folder_ino && a.name == b.name) return true;
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

int hold_folder(target& t) {
  const int fd = open_folder(t);
  if (fd < 0) return -fd;
  t.folder_fd = fd;
  return 0;
}

int begin(const target& t, writing& w) {
  w = writing{};
  w.own_folder = t.folder_fd < 0;
  w.folder = w.own_folder ? open_folder(t) : folder_in_place(t) ? t.folder_fd : -ENOENT;
  if (w.folder < 0) {
    const int e = -w.folder;
    w.folder = -1;
    return e;
  }
  struct stat old {};
  if (t.exists) {
    if (stat_at(w.folder, t.name.c_str(), AT_SYMLINK_NOFOLLOW, old) != 0 || old.st_dev != t.dev ||
        old.st_ino != t.ino) {
      abandon(w);
      return EEXIST;
    }
  }
  // An anonymous file where the file system makes one, so that nothing of it
  // stays if the process is killed before it is put in place; else a named
  // twin. Its name in /proc/self/fd is how it is linked in place.
  const int mode = t.exists ? 0600 : 0666;
  int e = access("/proc/self/fd", X_OK) == 0 ? 0 : ENOENT;
  if (e == 0) w.fd = openat(w.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (e != 0 || w.fd < 0)
    e = make_twin(
        t.name,
        [&](const std::string& name) {
          w.fd = openat(w.folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
          return w.fd < 0 ? errno : 0;
        },
        w.temporary);
  if (e == 0 && t.exists) {
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(w.fd, old.st_uid, old.st_gid) != 0) {
      e = errno;
    }
    if (e == 0 && fchmod(w.fd, old.st_mode & 07777) != 0) e = errno;
  }
  if (e != 0) abandon(w);
  return e;
}

int make_twin(const std::string& name, const std::function<int(const std::string&)>& make,
              std::string& made) {
  int e = EEXIST;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) return errno;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string twin = "." + name + ".";
    for (const unsigned char c : random) twin += letters[c % (sizeof letters - 1)];
    e = make(twin);
    if (e == 0) made = twin;
  }
  return e;
}

int write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    if (done > 0) {
      data += done;
      n -= static_cast<std::size_t>(done);
    } else if (done == 0) {
      return no_progress;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string cause(int e) {
  return e == no_progress ? "a write made no progress" : std::strerror(e);
}

void put(writing& w, const char* data, std::size_t n) {
  if (w.error == 0) w.error = write_all(w.fd, data, n);
}

void abandon(writing& w) {
  if (w.fd >= 0) close(w.fd);
  if (!w.temporary.empty()) unlinkat(w.folder, w.temporary.c_str(), 0);
  if (w.own_folder && w.folder >= 0) close(w.folder);
  w = writing{};
}

int finish(const target& t, writing& w) {
  int e = w.error;
  if (e == 0 && fsync(w.fd) != 0) e = errno;
  // The file goes where the path led at the start, or nowhere.
  if (e == 0 && !folder_in_place(t)) e = ENOENT;
  if (e == 0 && w.temporary.empty()) {
    // The anonymous file gets a name: a new one at once, since linkat takes
    // no name that exists; else a twin's, named only until it is renamed
    // onto the target below.
    const std::string self = "/proc/self/fd/" + std::to_string(w.fd);
    const auto link_as = [&](const std::string& name) {
      return linkat(AT_FDCWD, self.c_str(), w.folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
    };
    if (!t.exists) {
      e = link_as(t.name);
      const bool closed = e == 0 && close(w.fd) == 0;
      if (e == 0 && !closed) {
        e = errno;
        unlinkat(w.folder, t.name.c_str(), 0);
      }
      if (e == 0) w.fd = -1;
      abandon(w);
      return e;
    }
    e = make_twin(t.name, link_as, w.temporary);
  }
  if (close(w.fd) != 0 && e == 0) e = errno;
  w.fd = -1;
  if (e == 0 && t.exists) {
    // Only the file that was there at the start is replaced.
    struct stat st;
    if (stat_at(w.folder, t.name.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0 || st.st_dev != t.dev ||
        st.st_ino != t.ino) {
      e = EEXIST;
    } else if (renameat(w.folder, w.temporary.c_str(), w.folder, t.name.c_str()) != 0) {
      e = errno;
    }
  } else if (e == 0) {
    // A new name stays new: whatever took it during the run is kept. A
    // hard link does the same where the file system cannot rename so.
    if (renameat2(w.folder, w.temporary.c_str(), w.folder, t.name.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno;
      if (e == EINVAL && linkat(w.folder, w.temporary.c_str(), w.folder, t.name.c_str(), 0) == 0) {
        e = 0;
        unlinkat(w.folder, w.temporary.c_str(), 0);
      }
    }
  }
  if (e == 0) w.temporary.clear();
  abandon(w);
  return e;
}

}  // namespace safe_file
