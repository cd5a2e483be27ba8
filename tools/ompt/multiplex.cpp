// Beside other tools: the runtime starts only the first tool of
// OMP_TOOL_LIBRARIES that accepts, this one, so this one starts the next
// (Archer, a user's own) through LLVM's ompt-multiplex.h, which passes every
// callback on to both and gives each its own thread, parallel and task data.
// With no next tool this one registers with the runtime directly, at no cost.
//
// The header takes the next tools from a variable it reads once, in its
// ompt_start_tool, and says on standard output when one cannot be loaded:
// the list given it is of the tools after this one that load.
#include "multiplex.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "handover.h"
#include "variables.h"

// Declared before the header defines it: the one symbol the runtime looks for.
extern "C" __attribute__((visibility("default"))) ompt_start_tool_result_t* ompt_start_tool(
    unsigned int omp_version, const char* runtime_version);

#define CLIENT_TOOL_LIBRARIES_VAR loadsum_ompt::multiplex::next_tools_variable()
#include <ompt-multiplex.h>

namespace loadsum_ompt::multiplex {
namespace {

bool same_file(const std::string& a, const struct stat& b) {
  struct stat st;
  return stat(a.c_str(), &st) == 0 && st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

}  // namespace

const char* next_tools_variable() {
  static bool made = false;
  if (made) return variables::next_tools;
  made = true;
  const char* all = getenv(variables::omp_tool_libraries);
  Dl_info self{};
  struct stat mine {};
  if (all == nullptr || dladdr(reinterpret_cast<void*>(&next_tools_variable), &self) == 0 ||
      self.dli_fname == nullptr || stat(self.dli_fname, &mine) != 0) {
    return variables::next_tools;
  }
  // The entries after this tool's own, each that loads.
  std::string next, list = all;
  bool after = false;
  for (std::size_t from = 0; from <= list.size();) {
    std::size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    const std::string entry = list.substr(from, colon - from);
    from = colon + 1;
    if (entry.empty()) continue;
    if (same_file(entry, mine)) {
      after = true;
      continue;
    }
    if (!after) continue;
    if (dlopen(entry.c_str(), RTLD_LAZY) == nullptr) {
      const char* why = dlerror();
      const std::string line = "loadsum_ompt: cannot start the next tool of " +
                               std::string(variables::omp_tool_libraries) + ", " + entry + ": " +
                               (why != nullptr ? why : "not loaded");
      handover::say(line.c_str());
      continue;
    }
    next += (next.empty() ? "" : ":") + entry;
  }
  if (!next.empty()) setenv(variables::next_tools, next.c_str(), 1);
  return variables::next_tools;
}

bool has_next_tool() { return ompt_multiplex_client_fns != nullptr; }

ompt_function_lookup_t runtime_lookup() { return ompt_multiplex_lookup_function; }

void forget_next_tools() { unsetenv(variables::next_tools); }

}  // namespace loadsum_ompt::multiplex
