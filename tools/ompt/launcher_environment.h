// Where the launcher finds the tool, the program and the runtime, and the
// environment the program runs in.
#pragma once

#include <string>
#include <vector>

namespace launcher {

bool is_file(const std::string& path);
// The absolute path with every link resolved; "" when there is none.
std::string real_path(const std::string& path);

// The tool and the folder of the tool's link libgomp.so.1, found relative to
// the launcher's own folder.
struct tool_location {
  std::string tool, gomp_dir;
};
tool_location locate_tool();

// As exec finds a program: 0 and its path, or ENOENT when there is none of
// that name, EACCES when there is one that cannot be run.
int find_program(const std::string& name, std::string& path);

// Whether OMP_TOOL tells the runtime to start no tool.
bool tool_disabled();

// The link libgomp.so.1 made for the run, in a folder of its own.
struct gomp_link {
  std::string dir, link;
  void remove() const;
};

// LD_LIBRARY_PATH for the program: runtime_dir and the given path after the
// folder where a libgomp program finds the runtime, making link when needed;
// "" or the message that stops the run.
std::string program_library_path(const std::string& runtime_dir, const std::string& gomp_dir,
                                 gomp_link& link, std::string& path);

// The program's environment: the launcher's, with the tool first on
// OMP_TOOL_LIBRARIES before the user's own, the loader's path and the
// channel's name set for the tool; OMP_TOOL is the user's. The report's and
// trace's paths are left out: the tool learns what to send on the channel, and
// a nested launcher or tool finds none of this run's.
std::vector<std::string> program_environment(const std::string& tool,
                                             const std::string& library_path,
                                             const std::string& channel_name);

}  // namespace launcher
