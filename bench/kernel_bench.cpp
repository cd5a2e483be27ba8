#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sum_region.h"
#include "tables.h"

namespace {

double seconds(void (*kernel)(std::int32_t, std::int32_t), std::int32_t s, std::int32_t e) {
  const auto start = std::chrono::steady_clock::now();
  kernel(s, e);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The work of n indices from j on (ending at nmax where j is near it) with the
// production kernel and with the sweep-only variant, run alternately in every
// iteration so both see the same machine. Reports the time per index of each
// and their ratio; n = group is the group the production kernel works in one
// pass, n = 1 a lone index. The iteration time is the production kernel's.
void BM_IndexWork(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(1));
  const std::int32_t s = std::min(static_cast<std::int32_t>(state.range(0)) - 1, nmax - n);
  fill_tables();
  double production = 0, sweep_only = 0;
  for (auto _ : state) {
    sweep_only += seconds(sweep_block, s, s + n);
    const double p = seconds(work_block, s, s + n);
    production += p;
    state.SetIterationTime(p);
  }
  const double per = static_cast<double>(state.iterations()) * n;
  state.counters["production_ns"] = production / per * 1e9;
  state.counters["sweep_only_ns"] = sweep_only / per * 1e9;
  state.counters["ratio"] = production / sweep_only;
}
BENCHMARK(BM_IndexWork)
    ->ArgNames({"j", "n"})
    ->ArgsProduct({{1, nmax / 2, nmax}, {1, group}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The whole parallel region at a team of state.range(0) threads, 0 for the
// runtime's default.
void BM_SumRegion(benchmark::State& state) {
  const int team = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fill_tables();
    state.ResumeTiming();
    if (team > 0) {
#pragma omp parallel num_threads(team)
      sum_region(nullptr);
    } else {
#pragma omp parallel
      sum_region(nullptr);
    }
  }
  state.counters["team"] = team > 0 ? team : omp_get_max_threads();
}
BENCHMARK(BM_SumRegion)
    ->ArgName("team")
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
