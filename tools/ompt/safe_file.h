// The files a run under the OMPT tool writes: its report and trace, given by
// the user, and those of every further process of the run. One set of rules
// for the launcher loadsum-ompt, which checks the given paths before the run
// and writes every file of a run it launched, and for the tool loaded without
// the launcher, which writes its own. docs/ompt-tool.md describes the rules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace safe_file {

// A file a run may write, fixed once: the folder it goes in, absolute with
// every link resolved, and its name there. A file that exists at the start is
// known by device and inode, and so is the folder, so that two spellings of
// one file are one target wherever the file system is mounted.
struct target {
  std::string given;   // as the user spelled it, for messages
  std::string folder;  // absolute, links resolved
  std::string name;    // the last part, never empty, without a slash
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  // The folder held open (see hold_folder), so that the file goes into it
  // wherever it is moved; -1 to open it by its path when the file is written.
  int folder_fd = -1;
  bool exists = false;  // a regular file was there when the target was fixed
  dev_t dev = 0;
  ino_t ino = 0;
};

// Fixes path as a target; "" when it may take a file, else why not: anything
// but a regular file or a new name in a folder that exists and can be written,
// a link that leads to no file, the file that holds standard output or error,
// a name too long to have its temporary twin beside it.
std::string fix(const std::string& path, target& t);

// The target of a further process, process id pid: the given target's name
// with ".pid" put before its extension (report.json becomes
// report.12345.json; report and .report get .12345 added), in the same folder.
// "" or why it may not be written: a name too long, or any existing file.
std::string further(const target& given, long pid, target& t);

// Opens t's folder and keeps it open, closed on exec; errno, or 0.
int hold_folder(target& t);

// Whether a and b name one file.
bool same(const target& a, const target& b);

// The absolute path of t, for messages.
std::string path_of(const target& t);

// A file being written: a temporary twin beside the target, made with the
// mode and owner of the file it replaces (a new file gets the umask's mode).
struct writing {
  int fd = -1;
  int folder = -1;          // the folder it is made in
  bool own_folder = false;  // opened for this file, closed with it
  std::string temporary;    // its name in that folder
  int error = 0;            // the first errno of its writes
};

// Makes the temporary twin; errno, or 0.
int begin(const target& t, writing& w);

// Makes a new twin of name, "." NAME "." and six random letters, by make
// (which creates what the name is given and returns errno, EEXIST for a name
// taken, or 0); errno, or 0 with made its name.
int make_twin(const std::string& name, const std::function<int(const std::string&)>& make,
              std::string& made);
// Appends n bytes; a failure is kept in w.error and later writes do nothing.
void put(writing& w, const char* data, std::size_t n);
// Ends the file and puts it in place of the target, unless a write failed or
// the target's name now leads to anything but the file the target knew (or,
// for a new name, to nothing): errno, or 0. The temporary twin never stays.
int finish(const target& t, writing& w);
// Removes the temporary twin without putting it in place.
void abandon(writing& w);

// The error of a write(2) that returned 0 for bytes asked: it would never end.
inline constexpr int no_progress = -1;
// Writes every byte of data to fd, again after a short write or EINTR; 0, the
// errno of the write that failed, or no_progress.
int write_all(int fd, const char* data, std::size_t n);
// What an error of these writes means, for a message.
std::string cause(int e);

// The name of a further process's file for a name: ".pid" before the last
// dot that is not the first character, else at the end.
std::string with_pid(const std::string& name, long pid);

}  // namespace safe_file
