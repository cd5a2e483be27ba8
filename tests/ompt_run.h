// Running a program under the OMPT tool for the tests of tools/ompt: through
// the build's loadsum-ompt launcher, or with the tool alone as the launcher sets
// it up, with the report and trace taken back from files of the test's own;
// and scratch folders for the cases that look at where those files go.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"

namespace ompt_test {

namespace fs = std::filesystem;

// How the program is started: through the launcher; with the tool alone, as the
// launcher would set it up but without its checks; or as the arguments say.
enum class launch { launcher, tool_alone, as_given };

struct tool_run {
  std::vector<std::string> args =
      {};  // the program and its arguments, after the launcher's options
  std::optional<std::string> threads = {};  // OMP_NUM_THREADS, unset when not given
  bool report = true;                       // the report to a file of the test's own
  bool trace = false;                       // the trace too
  launch how = launch::launcher;
  run_options process = {};  // everything else; its argv is made here
};

struct tool_result : run_result {
  std::optional<std::string> report;  // the report file, when one was written
  std::optional<std::string> trace;   // the trace file, when one was asked for and written
};

// LD_LIBRARY_PATH as the launcher sets it for a program built against libgomp,
// which then runs on the LLVM runtime; a program it starts keeps it.
std::string gomp_library_path();

// The environment that has the LLVM runtime load the tool, as the launcher
// makes it for a program built against either runtime.
std::vector<std::string> tool_environment();

tool_result run_tool(tool_run o);

// A folder for one case, removed with everything in it at the end; a tmpfs may
// be mounted on it.
struct scratch {
  fs::path dir;
  bool mounted = false;
  scratch() {
    std::string pattern = (fs::temp_directory_path() / "loadsum-ompt-out-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~scratch() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Mounts a small tmpfs here with the given options; false when not allowed.
  bool mount_tmpfs(const char* options) {
    mounted = mount("loadsum-ompt-test", dir.c_str(), "tmpfs", 0, options) == 0;
    return mounted;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

void write_file(const fs::path& p, const std::string& text);

int usable_cpus();

}  // namespace ompt_test
