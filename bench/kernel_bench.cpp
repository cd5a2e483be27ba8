#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "seconds.h"
#include "sum_region.h"
#include "tables.h"
#include "variants.h"

namespace {

// The work of n indices from j on (ending at nmax where j is near it) with the
// production kernel, its sweep-only and accumulation-only variants and the
// grouped kernel that overlaps additions with the sweeps, run in turn in every
// iteration so all see the same machine. Reports the time per index of each;
// production is about sweep-only plus accumulation-only, and grows with j,
// while the grouped kernel's hardly does. The iteration time is the production
// kernel's.
void BM_IndexWork(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(1));
  const std::int32_t s = std::min(static_cast<std::int32_t>(state.range(0)) - 1, nmax - n);
  fill_tables();
  const struct {
    const char* name;
    void (*kernel)(std::int32_t, std::int32_t);
  } variants[] = {{"sweep_only_ns", sweep_block},
                  {"accumulate_only_ns", accumulate_block},
                  {"overlapped_ns", overlapped_block}};
  double production = 0, other[3] = {0, 0, 0};
  for (auto _ : state) {
    for (int v = 0; v < 3; ++v) {
      other[v] += seconds(variants[v].kernel, s, s + n);
    }
    const double p = seconds(work_block, s, s + n);
    production += p;
    state.SetIterationTime(p);
  }
  const double per = static_cast<double>(state.iterations()) * n;
  state.counters["production_ns"] = production / per * 1e9;
  for (int v = 0; v < 3; ++v) {
    state.counters[variants[v].name] = other[v] / per * 1e9;
  }
}
BENCHMARK(BM_IndexWork)
    ->ArgNames({"j", "n"})
    ->ArgsProduct({{1, nmax / 2, nmax}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The sweep against its floor, the same calls of logf alone, over the first
// eight indices, alternately: what the square roots and the loop add to the
// calls. The iteration time is the sweep's.
void BM_SweepFloor(benchmark::State& state) {
  constexpr std::int32_t n = 8;
  fill_tables();
  double sweep = 0, floor = 0;
  for (auto _ : state) {
    floor += seconds(logf_block, 0, n);
    const double t = seconds(sweep_block, 0, n);
    sweep += t;
    state.SetIterationTime(t);
  }
  const double per = static_cast<double>(state.iterations()) * n;
  state.counters["sweep_only_ns"] = sweep / per * 1e9;
  state.counters["logf_only_ns"] = floor / per * 1e9;
  state.counters["ratio"] = sweep / floor;
}
BENCHMARK(BM_SweepFloor)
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
