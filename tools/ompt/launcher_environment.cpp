#include "launcher_environment.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "variables.h"

extern char** environ;

namespace launcher {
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

bool same_file(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

std::string folder_of(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string r = real != nullptr ? real : "";
  std::free(real);
  return r;
}

tool_location locate_tool() {
  std::string exe_dir;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) exe_dir = folder_of(std::string(self, static_cast<std::size_t>(n)));
  tool_location where{exe_dir + "/" + layouts[0].tool, exe_dir + "/" + layouts[0].gomp_dir};
  for (const auto& l : layouts) {
    if (is_file(exe_dir + "/" + l.tool)) {
      where = {real_path(exe_dir + "/" + l.tool), real_path(exe_dir + "/" + l.gomp_dir)};
      break;
    }
  }
  return where;
}

// A name with a slash is a path; any other is looked up in each folder of PATH
// in turn (an empty entry is the current folder), and one that exists but
// cannot be run is passed over for a later one.
int find_program(const std::string& name, std::string& path) {
  const auto look = [&](const std::string& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return ENOENT;
    if (!S_ISREG(st.st_mode) || access(p.c_str(), X_OK) != 0) return EACCES;
    path = p;
    return 0;
  };
  if (name.find('/') != std::string::npos) return look(name);
  const char* given = std::getenv("PATH");
  const std::string rest = given != nullptr ? given : "";
  int e = ENOENT;
  for (std::size_t from = 0;;) {
    const std::size_t colon = rest.find(':', from);
    std::string dir =
        rest.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (dir.empty()) dir.push_back('.');
    const int found = look(dir + "/" + name);
    if (found == 0) return 0;
    if (found == EACCES) e = EACCES;
    if (colon == std::string::npos) return e;
    from = colon + 1;
  }
}

bool tool_disabled() {
  const char* given = std::getenv(variables::omp_tool);
  return given != nullptr && strcasecmp(given, "disabled") == 0;
}

void gomp_link::remove() const {
  if (link.empty()) return;
  unlink(link.c_str());
  rmdir(dir.c_str());
}

// A libgomp program, and any the program starts, runs on the runtime a libomp
// program would get here: the first libomp.so.5 on LD_LIBRARY_PATH (an empty
// entry is the current folder), else the tool's. A program that does not load
// libgomp.so.1 never looks at the folder, so it is put first for every one.
std::string program_library_path(const std::string& runtime_dir, const std::string& gomp_dir,
                                 gomp_link& link, std::string& path) {
  const char* given_path = std::getenv(variables::library_path);
  std::string library_path = runtime_dir;
  if (given_path != nullptr && *given_path != '\0') {
    if (!library_path.empty()) library_path += ':';
    library_path += given_path;
  }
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
          return "cannot make a temporary folder for the link libgomp.so.1";
        }
        const std::string made = pattern + "/libgomp.so.1";
        if (symlink(real_path(entry + "/libomp.so.5").c_str(), made.c_str()) != 0) {
          const int e = errno;
          rmdir(pattern.c_str());
          return "cannot make the link libgomp.so.1: " + std::string(std::strerror(e));
        }
        link = {pattern, made};
        first = pattern;
      }
      break;
    }
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  path = first + (library_path.empty() ? "" : ":" + library_path);
  return "";
}

std::vector<std::string> program_environment(const std::string& tool,
                                             const std::string& library_path,
                                             const std::string& channel_name) {
  const auto set = [](const char* name, const std::string& value) {
    return std::string(name) + "=" + value;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const char* name : {variables::library_path, variables::omp_tool_libraries,
                             variables::report, variables::trace, variables::channel}) {
      dropped = dropped || entry.rfind(set(name, ""), 0) == 0;
    }
    if (!dropped) env.push_back(entry);
  }
  env.push_back(set(variables::library_path, library_path));
  // The tool starts the user's tools after it, as the runtime would have.
  const char* theirs = std::getenv(variables::omp_tool_libraries);
  env.push_back(set(variables::omp_tool_libraries,
                    theirs != nullptr && *theirs != '\0' ? tool + ":" + theirs : tool));
  env.push_back(set(variables::channel, channel_name));
  return env;
}

}  // namespace launcher
