// The launcher's suite, shared by its test files: each case has a folder of
// its own, and a table of cases is a test a case, named by the case.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"

// A folder of the case's own, removed with all it holds, mounts first.
struct scratch {
  std::filesystem::path dir = make_temp_dir("loadsum-launcher");
  std::vector<std::filesystem::path> mounts;
  ~scratch() {
    for (const std::filesystem::path& m : mounts) umount2(m.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::vector<std::string> names(const std::filesystem::path& folder) const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      v.push_back(e.path().filename().string());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Each case of the launcher's suite has a folder of its own.
class Launcher : public testing::Test {
 protected:
  scratch s;
};

// A table of cases of the suite, each a test of its own.
template <class Case>
class LauncherCases : public Launcher, public testing::WithParamInterface<Case> {};

// Names a case in a failure's message. In the unnamed namespace, where the
// test files keep their tables' cases, so that GoogleTest's lookup finds it.
namespace {
template <class Case>
requires requires(Case c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
}  // namespace

// Gives each case of a table its name as the test's.
struct case_name {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// Gives a signal's case the signal's short name.
inline std::string signal_name(const testing::TestParamInfo<int>& info) {
  return sigabbrev_np(info.param);
}
