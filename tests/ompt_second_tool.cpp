// A second OMPT tool of the tests' own, to run beside loadsum_ompt: it counts
// a few events, keeps a mark of its own in each region's parallel data, and
// at the end writes "NAME COUNT" lines to the file SECOND_TOOL_COUNTS names:
// parallel_begin, parallel_end, implicit_task_begin (of non-initial tasks),
// task_create, mutex_acquire, thread_begin, and parallel_data_lost, the
// regions whose mark was not there at their end.
#include <omp-tools.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> parallel_begin, parallel_end, implicit_task_begin, task_create,
    mutex_acquire, thread_begin, parallel_data_lost;

constexpr std::uint64_t mark = 0x5ec0d7001;

void on_parallel_begin(ompt_data_t*, const ompt_frame_t*, ompt_data_t* parallel_data, unsigned, int,
                       const void*) {
  ++parallel_begin;
  parallel_data->value = mark;
}

void on_parallel_end(ompt_data_t* parallel_data, ompt_data_t*, int, const void*) {
  ++parallel_end;
  if (parallel_data->value != mark) ++parallel_data_lost;
}

void on_implicit_task(ompt_scope_endpoint_t endpoint, ompt_data_t*, ompt_data_t*, unsigned,
                      unsigned, int flags) {
  if (endpoint == ompt_scope_begin && (flags & ompt_task_initial) == 0) ++implicit_task_begin;
}

void on_task_create(ompt_data_t*, const ompt_frame_t*, ompt_data_t*, int flags, int, const void*) {
  if (flags & ompt_task_explicit) ++task_create;
}

void on_mutex_acquired(ompt_mutex_t, ompt_wait_id_t, const void*) { ++mutex_acquire; }

void on_thread_begin(ompt_thread_t, ompt_data_t*) { ++thread_begin; }

int initialize(ompt_function_lookup_t lookup, int, ompt_data_t*) {
  const auto set = reinterpret_cast<ompt_set_callback_t>(lookup("ompt_set_callback"));
  set(ompt_callback_parallel_begin, reinterpret_cast<ompt_callback_t>(&on_parallel_begin));
  set(ompt_callback_parallel_end, reinterpret_cast<ompt_callback_t>(&on_parallel_end));
  set(ompt_callback_implicit_task, reinterpret_cast<ompt_callback_t>(&on_implicit_task));
  set(ompt_callback_task_create, reinterpret_cast<ompt_callback_t>(&on_task_create));
  set(ompt_callback_mutex_acquired, reinterpret_cast<ompt_callback_t>(&on_mutex_acquired));
  set(ompt_callback_thread_begin, reinterpret_cast<ompt_callback_t>(&on_thread_begin));
  return 1;
}

void finalize(ompt_data_t*) {
  const char* path = std::getenv("SECOND_TOOL_COUNTS");
  std::FILE* f = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (f == nullptr) return;
  std::fprintf(f,
               "parallel_begin %lu\nparallel_end %lu\nimplicit_task_begin %lu\ntask_create %lu\n"
               "mutex_acquire %lu\nthread_begin %lu\nparallel_data_lost %lu\n",
               parallel_begin.load(), parallel_end.load(), implicit_task_begin.load(),
               task_create.load(), mutex_acquire.load(), thread_begin.load(),
               parallel_data_lost.load());
  std::fclose(f);
}

}  // namespace

extern "C" ompt_start_tool_result_t* ompt_start_tool(unsigned, const char*) {
  static ompt_start_tool_result_t result{&initialize, &finalize, {0}};
  return &result;
}
