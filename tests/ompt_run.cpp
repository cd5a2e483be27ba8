// Running a program under the OMPT tool (see ompt_run.h).
#include "ompt_run.h"

#include <sched.h>

#include <fstream>
#include <stdexcept>

namespace ompt_test {

std::string gomp_library_path() {
  return "LD_LIBRARY_PATH=" +
         (fs::path(LOADSUM_OMPT_LAUNCHER).parent_path() / "ompt-libgomp").string();
}

std::vector<std::string> tool_environment() {
  return {std::string("OMP_TOOL_LIBRARIES=") + LOADSUM_OMPT_MODULE, gomp_library_path()};
}

tool_result run_tool(tool_run o) {
  const fs::path dir = make_temp_dir("loadsum-ompt");
  const fs::path report_file = dir / "report", trace_file = dir / "trace";
  run_options& p = o.process;
  p.argv = std::move(o.args);
  if (o.how == launch::launcher) {
    // Each insertion goes to the front, so the last one made comes first: with both files asked
    // for, argv ends as launcher, --trace, its file, --report, its file, program.
    if (o.report) p.argv.insert(p.argv.begin(), {"--report", report_file.string()});
    if (o.trace) p.argv.insert(p.argv.begin(), {"--trace", trace_file.string()});
    p.argv.insert(p.argv.begin(), LOADSUM_OMPT_LAUNCHER);
  } else {
    // Without the launcher there are no options to pass, so the tool gets the paths from the
    // environment; as_given takes this branch too.
    if (o.report) p.env.push_back("LOADSUM_OMPT_REPORT=" + report_file.string());
    if (o.trace) p.env.push_back("LOADSUM_OMPT_TRACE=" + trace_file.string());
  }
  if (o.how == launch::tool_alone) {
    for (std::string& e : tool_environment()) p.env.push_back(std::move(e));
  }
  if (o.threads) p.env.push_back("OMP_NUM_THREADS=" + *o.threads);
  tool_result r;
  // Fills only the base part; report and trace stay empty unless their files turn up below.
  static_cast<run_result&>(r) = run_program(p);
  if (fs::exists(report_file)) r.report = slurp(report_file);
  if (fs::exists(trace_file)) r.trace = slurp(trace_file);
  fs::remove_all(dir);
  return r;
}
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Counts the CPUs this process may run on, not those installed: pinned to 2 of 8, it returns 2.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  return CPU_COUNT(&set);
}

}  // namespace ompt_test
