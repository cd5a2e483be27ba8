// loadsum_ompt: an OMPT tool for the LLVM OpenMP runtime. Loaded through
// OMP_TOOL_LIBRARIES, it counts for the whole run the parallel regions and
// their team sizes, implicit and initial tasks, synchronisation regions by
// kind, work-sharing constructs, explicit tasks, mutex acquisitions and thread
// starts, and records every thread of every outermost region:
//   begin:   its implicit task begins;
//   arrive:  it arrives at the barrier that closes the region (its task ends,
//            when the runtime reports no barrier, as for a serialized region);
//   release: that barrier ends as the runtime reports it to this thread (the
//            thread's end when the runtime reports none, see on_thread_end);
// with its thread id, its own CPU clock at each of these, its context
// switches between begin and release, and its wall time in explicit tasks
// between arrive and release. docs/ompt-report.md describes the
// report, which finalize writes to the file named by LOADSUM_OMPT_REPORT (or
// to standard error when that is unset), and the Trace Event Format timeline
// written to LOADSUM_OMPT_TRACE; under the launcher loadsum-ompt it hands both
// over and the launcher writes them (output_file.h). The tool never writes to
// standard output.
//
// The tool's jobs, one file each: storage and clocks (records), event
// callbacks (events), the report and trace (report, trace, json), output files
// (output_file, with the rules it shares with the launcher in safe_file and the
// channel to the launcher in handover), the reset after fork (fork), runtime
// identification (runtime), the next tool beside this one (multiplex), and
// start-up, here.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "events.h"
#include "fork.h"
#include "handover.h"
#include "multiplex.h"
#include "output_file.h"
#include "records.h"
#include "runtime.h"

namespace loadsum_ompt {
namespace {

std::atomic<bool> initialized{false}, finalized{false};

void finalize(ompt_data_t* /*tool_data*/) {
  if (finalized.exchange(true)) return;
  // The report and trace are of one moment, even while threads still run.
  freeze_records();
  write_files();
}

int initialize(ompt_function_lookup_t lookup, int /*initial_device_num*/,
               ompt_data_t* /*tool_data*/) {
  fix_given_paths();
  if (!reserve_records()) {
    const std::string line =
        std::string("loadsum_ompt: cannot reserve memory for the records: ") + std::strerror(errno);
    handover::say(line.c_str(), true);
  }
  pthread_atfork(nullptr, nullptr, &start_afresh);
  initialized = true;
  // With no other tool beside it the tool registers with the runtime itself,
  // not through the multiplexer.
  const ompt_function_lookup_t runtime = multiplex::runtime_lookup();
  if (!multiplex::has_next_tool() && runtime != nullptr) lookup = runtime;
  const auto set_callback = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  if (set_callback == nullptr) {
    handover::say("loadsum_ompt: the runtime offers no ompt_set_callback; tool inactive", true);
    return 0;
  }
  // Named by the runtime's own entry point, not the multiplexer's.
  const ompt_interface_fn_t entry = runtime != nullptr
                                        ? runtime("ompt_set_callback")
                                        : reinterpret_cast<ompt_interface_fn_t>(set_callback);
  name_runtime(reinterpret_cast<const void*>(entry));
  register_callbacks(set_callback);
  return 1;
}

// exit() inside a parallel region: the LLVM runtime's exit handler finds the
// region active and returns without shutting down, so finalize never runs.
// exit still runs this library's destructors (unlike _exit or a signal), so
// the report is written here, of the run as far as it got.
__attribute__((destructor)) void at_exit() {
  if (initialized && !finalized) finalize(nullptr);
}

}  // namespace
}  // namespace loadsum_ompt

// This tool's start, which the multiplexer's ompt_start_tool calls once it
// has started the next tool (multiplex.cpp).
extern "C" ompt_start_tool_result_t* ompt_multiplex_own_start_tool(unsigned /*omp_version*/,
                                                                   const char* runtime) {
  using namespace loadsum_ompt;
  multiplex::forget_next_tools();
  static ompt_start_tool_result_t result{&initialize, &finalize, {0}};
  tool_start_ns = now_ns();
  stderr_closed = fcntl(STDERR_FILENO, F_GETFD) == -1;
  note_runtime_version(runtime);
  return &result;
}
