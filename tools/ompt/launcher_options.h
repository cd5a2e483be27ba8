// What the user asks of the launcher, and what it tells: its options, its
// messages and its exit status.
#pragma once

#include <optional>
#include <string>

namespace launcher {

struct run;

// The launcher's own exit statuses, apart from the program's, as env(1) and
// timeout(1) have them.
namespace status {
inline constexpr int files_failed = 3;  // the program succeeded, its files did not
inline constexpr int own_error = 125;   // the launcher's own failure, or a mistake of the user's
inline constexpr int cannot_run = 126;  // the program was found but could not be run
inline constexpr int not_found = 127;   // no program of that name
}  // namespace status

// One message on standard error.
void say(const std::string& text);
// Every byte of text to fd; 0, errno, safe_file::no_progress, or EINTR when a
// signal that ends a process came while fd took no more (see take_signals).
int write_all(int fd, const std::string& text);

struct options {
  std::string report, trace;  // the files given, by option or environment
  std::string otf2;           // the archive's folder, by option or environment
  std::string runtime_dir;    // --runtime, absolute
  int program = 0;            // argv's index of the program
};

// Reads argv into o; the status to exit with at once (--help, a mistake), or
// none to run the program. gomp_dir completes the usage text.
std::optional<int> parse_options(int argc, char** argv, const std::string& gomp_dir, options& o);

// The launcher's exit status for a run whose program ended with wait status
// status, and what it says of the run's reports: 128 + the signal for a
// program a signal ended, which the launcher then dies by (see die_like).
int verdict(const run& r, const std::string& program, int status);

}  // namespace launcher
