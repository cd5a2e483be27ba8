// Runs built programs under the OMPT tool through the build's loadsum-ompt
// wrapper, on the LLVM OpenMP runtime, and checks the tool's report: the
// structure of loadsum's region as the runtime itself reports it, and the
// tool's counts for a probe program that uses one construct of each kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// ---- A JSON reader, enough for the report ----------------------------------

struct json {
  enum class type { null, boolean, number, string, array, object } kind = type::null;
  double number = 0;
  std::string text;
  std::vector<json> items;        // array elements, or object values
  std::vector<std::string> keys;  // object keys, beside their values

  const json* find(const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

class json_reader {
 public:
  explicit json_reader(const std::string& s) : s_(s) {}

  json document() {
    json v = value();
    skip_space();
    if (pos_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("bad JSON at offset " + std::to_string(pos_) + ": " + what);
  }
  void skip_space() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  std::string string_body() {
    expect('"');
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail("unfinished escape");
        const char e = s_[pos_];
        if (e == 'u') {
          if (pos_ + 4 >= s_.size()) fail("short \\u escape");
          out += static_cast<char>(std::stoi(s_.substr(pos_ + 1, 4), nullptr, 16));
          pos_ += 4;
        } else {
          const char* from = "\"\\/bfnrt";
          const char* to = "\"\\/\b\f\n\r\t";
          const char* at = std::strchr(from, e);
          if (at == nullptr) fail("unknown escape");
          out += to[at - from];
        }
      } else {
        out += s_[pos_];
      }
      ++pos_;
    }
    expect('"');
    return out;
  }
  json value() {
    skip_space();
    if (pos_ >= s_.size()) fail("unexpected end");
    json v;
    const char c = s_[pos_];
    if (c == '{') {
      v.kind = json::type::object;
      ++pos_;
      if (take('}')) return v;
      do {
        skip_space();
        v.keys.push_back(string_body());
        expect(':');
        v.items.push_back(value());
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      v.kind = json::type::array;
      ++pos_;
      if (take(']')) return v;
      do {
        v.items.push_back(value());
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      v.kind = json::type::string;
      v.text = string_body();
    } else if (s_.compare(pos_, 4, "true") == 0 || s_.compare(pos_, 5, "false") == 0) {
      v.kind = json::type::boolean;
      v.number = c == 't';
      pos_ += c == 't' ? 4 : 5;
    } else if (s_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
    } else {
      std::size_t used = 0;
      try {
        v.number = std::stod(s_.substr(pos_, 40), &used);
      } catch (const std::exception&) {
        fail("not a value");
      }
      v.kind = json::type::number;
      pos_ += used;
    }
    return v;
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

// ---- Running a program under the tool --------------------------------------

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct run_result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out, err;
  std::optional<std::string> report;  // the report file, when one was written
};

// Runs the wrapper with the given arguments; the report goes to a file of its
// own unless to_file is false. OMP_NUM_THREADS is set only when given, and
// nothing of an outer tool or report is passed on.
run_result run_wrapper(std::vector<std::string> args, std::optional<std::string> threads,
                       bool to_file = true) {
  std::string pattern = (fs::temp_directory_path() / "loadsum-ompt-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  const fs::path dir = pattern;
  const fs::path out_file = dir / "out", err_file = dir / "err", report_file = dir / "report";
  if (to_file) args.insert(args.begin(), {"--report", report_file.string()});
  args.insert(args.begin(), LOADSUM_OMPT_WRAPPER);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("OMP_NUM_THREADS=") && !v.starts_with("OMP_TOOL") &&
        !v.starts_with("LOADSUM_OMPT_REPORT=") && !v.starts_with("LD_PRELOAD=")) {
      env_strings.emplace_back(v);
    }
  }
  if (threads) env_strings.push_back("OMP_NUM_THREADS=" + *threads);
  std::vector<char*> envp, argv;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the program did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run_result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  if (fs::exists(report_file)) r.report = slurp(report_file);
  fs::remove_all(dir);
  return r;
}

// ---- The report's contents --------------------------------------------------

// Every counter of the report, as "name" or "group.name".
const std::vector<std::string>& counters() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v = {"parallel_begin",
                                  "parallel_end",
                                  "implicit_task_begin",
                                  "implicit_task_end",
                                  "initial_task_begin",
                                  "initial_task_end",
                                  "work",
                                  "task_create",
                                  "mutex_acquire"};
    for (const char* k :
         {"barrier", "barrier_implicit", "barrier_explicit", "barrier_implementation", "taskwait",
          "taskgroup", "reduction", "barrier_implicit_workshare", "barrier_implicit_parallel",
          "barrier_teams"}) {
      v.push_back(std::string("sync_region.") + k);
    }
    for (const char* k :
         {"lock", "test_lock", "nest_lock", "test_nest_lock", "critical", "atomic", "ordered"}) {
      v.push_back(std::string("mutex_acquire_by_kind.") + k);
    }
    for (const char* k : {"initial", "worker", "other", "unknown"}) {
      v.push_back(std::string("thread_begin.") + k);
    }
    return v;
  }();
  return all;
}

std::optional<double> counter_value(const json& report, const std::string& path) {
  const json* v = &report;
  std::size_t from = 0;
  while (v != nullptr) {
    const std::size_t dot = path.find('.', from);
    v = v->find(path.substr(from, dot == std::string::npos ? dot : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (v == nullptr || v->kind != json::type::number) return std::nullopt;
  return v->number;
}

// Expected counts: a key names one counter, or several joined by '|' whose sum
// is meant (where the runtime's entry points name one event differently).
// Every counter not named is expected to be zero.
using expected_counts = std::map<std::string, double>;

void check_counts(const json& report, const expected_counts& expected) {
  std::map<std::string, double> value;
  for (const std::string& c : counters()) {
    const std::optional<double> v = counter_value(report, c);
    EXPECT_TRUE(v.has_value()) << "the report has no counter " << c;
    value[c] = v.value_or(-1);
  }
  std::map<std::string, bool> named;
  for (const auto& [key, count] : expected) {
    double sum = 0;
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = key.find('|', from);
      const std::string c = key.substr(from, bar == std::string::npos ? bar : bar - from);
      EXPECT_TRUE(value.count(c)) << "no such counter " << c;
      sum += value[c];
      named[c] = true;
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    EXPECT_EQ(sum, count) << key;
  }
  for (const std::string& c : counters()) {
    if (!named[c]) {
      EXPECT_EQ(value[c], 0) << c;
    }
  }
}

// The team sizes of the regions, and one timing entry per team index.
void check_teams_and_threads(const json& report, int team, int regions) {
  for (const char* list : {"requested_team", "team"}) {
    const json* v = report.find(list);
    ASSERT_NE(v, nullptr) << list;
    ASSERT_EQ(v->items.size(), static_cast<std::size_t>(regions)) << list;
    for (const json& t : v->items) EXPECT_EQ(t.number, team) << list;
  }
  const json* threads = report.find("threads");
  ASSERT_NE(threads, nullptr);
  ASSERT_EQ(threads->items.size(), static_cast<std::size_t>(team));
  for (int t = 0; t < team; ++t) {
    const json& e = threads->items[t];
    const json* index = e.find("index");
    const json* busy = e.find("busy_s");
    const json* wait = e.find("wait_s");
    ASSERT_TRUE(index && busy && wait) << "entry " << t;
    EXPECT_EQ(index->number, t);
    EXPECT_GE(busy->number, 0) << "index " << t;
    EXPECT_GE(wait->number, 0) << "index " << t;
  }
}

json read_report(const run_result& r) {
  if (!r.report) throw std::runtime_error("no report was written; stderr: " + r.err);
  json report = json_reader(*r.report).document();
  const json* tool = report.find("tool");
  const json* runtime = report.find("runtime");
  if (!tool || tool->text != "loadsum_ompt" || !runtime || runtime->text.empty()) {
    throw std::runtime_error("not a report of loadsum_ompt:\n" + *r.report);
  }
  return report;
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  return CPU_COUNT(&set);
}

// ---- loadsum's region -------------------------------------------------------

// What the runtime reports for one run of loadsum on a team of T: one parallel
// region of T implicit tasks, each closed by the region's barrier, inside the
// initial task; T - 1 worker threads started; nothing else. A team of one is a
// serialized region, for which the runtime reports no barrier.
expected_counts loadsum_events(int T) {
  return {{"parallel_begin", 1},
          {"parallel_end", 1},
          {"implicit_task_begin", T},
          {"implicit_task_end", T},
          {"initial_task_begin", 1},
          {"initial_task_end", 1},
          {"sync_region.barrier_implicit_parallel", T > 1 ? T : 0},
          {"thread_begin.initial", 1},
          {"thread_begin.worker", T - 1}};
}

class LoadsumUnderTool : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(LoadsumUnderTool, RegionHasTheExpectedStructure) {
  const std::optional<std::string>& threads = GetParam();
  const int T = threads ? std::stoi(*threads) : usable_cpus();
  const run_result r = run_wrapper({LOADSUM_BINARY}, threads);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_EQ(r.err, "");
  const json report = read_report(r);
  SCOPED_TRACE(*r.report);
  check_counts(report, loadsum_events(T));
  check_teams_and_threads(report, T, 1);
}

INSTANTIATE_TEST_SUITE_P(Ompt, LoadsumUnderTool,
                         ::testing::Values("1", "2", "3", "7", "147", "161", std::nullopt),
                         [](const auto& info) {
                           return info.param ? "team_" + *info.param : std::string("default");
                         });

// ---- What the tool counts ---------------------------------------------------

// One construct of each kind in the probe's region, on a team of three: each
// must move its own counters by the amount it happens, and no other.
struct probe_case {
  const char* mode;
  int regions;
  expected_counts construct;  // beyond the region's own events
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.mode; }

constexpr int probe_team = 3;

const probe_case probe_cases[] = {
    {"none", 1, {}},
    // GCC's entry point for a barrier is reported as the implementation's own.
    {"barrier", 1, {{"sync_region.barrier_explicit|sync_region.barrier_implementation", 3}}},
    {"critical", 1, {{"mutex_acquire", 3}, {"mutex_acquire_by_kind.critical", 3}}},
    {"lock", 1, {{"mutex_acquire", 3}, {"mutex_acquire_by_kind.lock", 3}}},
    // Each thread takes the nested lock twice, the second time as its owner.
    {"nest_lock", 1, {{"mutex_acquire", 6}, {"mutex_acquire_by_kind.nest_lock", 6}}},
    {"tasks", 1, {{"task_create", 5}, {"sync_region.taskwait", 1}}},
    // The barrier that ends the single construct is not the region's.
    {"single",
     1,
     {{"work", 3},
      {"sync_region.barrier_implicit_workshare|sync_region.barrier_explicit|"
       "sync_region.barrier_implementation",
       3}}},
    {"loop", 1, {{"work", 3}}},
    {"two_regions", 2, {}},
};

class ProbeUnderTool : public ::testing::TestWithParam<probe_case> {};

TEST_P(ProbeUnderTool, CountsEachConstruct) {
  const probe_case& c = GetParam();
  const run_result r = run_wrapper({OMPT_PROBE_BINARY, c.mode}, std::to_string(probe_team));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const json report = read_report(r);
  SCOPED_TRACE(*r.report);
  const int T = probe_team, n = c.regions;
  expected_counts expected = {{"parallel_begin", n},
                              {"parallel_end", n},
                              {"implicit_task_begin", n * T},
                              {"implicit_task_end", n * T},
                              {"initial_task_begin", 1},
                              {"initial_task_end", 1},
                              {"sync_region.barrier_implicit_parallel", n * T},
                              {"thread_begin.initial", 1},
                              {"thread_begin.worker", T - 1}};
  expected.insert(c.construct.begin(), c.construct.end());
  check_counts(report, expected);
  check_teams_and_threads(report, T, n);
}

INSTANTIATE_TEST_SUITE_P(Ompt, ProbeUnderTool, ::testing::ValuesIn(probe_cases),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- The wrapper ------------------------------------------------------------

// Without --report the report goes to standard error and standard output is
// the program's alone.
TEST(OmptWrapper, ReportsOnStandardErrorByDefault) {
  const run_result r = run_wrapper({LOADSUM_BINARY}, "2", false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 200002912\n");
  EXPECT_FALSE(r.report.has_value());
  run_result as_file = r;
  as_file.report = r.err;
  const json report = read_report(as_file);
  check_counts(report, loadsum_events(2));
}

// Mistakes on the command line end the wrapper with a message and no run.
TEST(OmptWrapper, RefusesBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "usage: loadsum-ompt"},
      {{"--report"}, 2, "loadsum-ompt: --report needs a file name\n"},
      {{"--frobnicate", LOADSUM_BINARY}, 2, "loadsum-ompt: unknown option --frobnicate"},
      {{"/nonexistent/program"},
       127,
       "loadsum-ompt: /nonexistent/program: no such executable file\n"},
  };
  for (const auto& k : cases) {
    const run_result r = run_wrapper(k.args, "2", false);
    SCOPED_TRACE(k.message);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << r.err;
  }
}

}  // namespace
