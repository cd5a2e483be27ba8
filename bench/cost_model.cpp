// Measures the two costs of the load model side by side in one process: S, the
// time of one index's sweep (sweep-only variant), and alpha, the time of one
// addition of a chain (accumulation-only variant). The two run alternately,
// one sample each per run, so both see the same machine; pin the process to
// one idle CPU (taskset -c CPU). Prints one JSON object on stdout:
//   {"sweep_s": S, "add_s": alpha, "sweep_q1": .., "sweep_q3": .., "add_q1": ..,
//    "add_q3": .., "runs": N}
// (medians and quartiles over the runs, in seconds). With --late-early it also
// times the whole work of the first indices and of the last ones (production
// kernel), alternately with the rest, and adds their ratio and what S and alpha
// predict for it.
//   loadsum_cost_model [--runs N] [--late-early]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "seconds.h"
#include "sum_region.h"
#include "tables.h"

namespace {

// Sweeps per sample: about a millisecond of work.
constexpr std::int32_t sweep_indices = 8;
// The accumulation sample: the chains of the last indices, about a million
// additions.
constexpr std::int32_t add_indices = 64;
// The indices of each end in the late/early comparison: j = 1 ... 8 against
// j = 19993 ... 20000.
constexpr std::int32_t end_indices = 8;

// The sum of j over j = s + 1 ... e.
double additions(std::int32_t s, std::int32_t e) {
  return (static_cast<double>(e) * (e + 1) - static_cast<double>(s) * (s + 1)) / 2;
}

struct summary {
  double median, q1, q3;
};

// Median and quartiles, the quartiles by the same rule as Python's
// statistics.quantiles (exclusive method), so the scripts and this agree.
summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = static_cast<std::int64_t>(v.size());
  const auto median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  if (n < 2) {
    return {median, median, median};
  }
  const auto quartile = [&v, n](std::int64_t i) {
    const std::int64_t m = n + 1;
    const std::int64_t j = std::clamp<std::int64_t>(i * m / 4, 1, n - 1);
    const std::int64_t delta = i * m - j * 4;
    return (v[j - 1] * static_cast<double>(4 - delta) + v[j] * static_cast<double>(delta)) / 4;
  };
  return {median, quartile(1), quartile(3)};
}

int usage() {
  std::fprintf(stderr, "usage: loadsum_cost_model [--runs N] [--late-early]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 101;
  bool late_early = false;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--runs") == 0 && k + 1 < argc) {
      char* end = nullptr;
      runs = std::strtol(argv[++k], &end, 10);
      if (*end != '\0' || runs < 1 || runs > 100000) {
        std::fprintf(stderr, "loadsum_cost_model: --runs must be a whole number, 1 to 100000\n");
        return 2;
      }
    } else if (std::strcmp(argv[k], "--late-early") == 0) {
      late_early = true;
    } else if (std::strcmp(argv[k], "--help") == 0) {
      std::printf("usage: loadsum_cost_model [--runs N] [--late-early]\n");
      return 0;
    } else {
      return usage();
    }
  }

  fill_tables();
  const std::int32_t add_s = nmax - add_indices;
  const std::int32_t late_s = nmax - end_indices;
  std::vector<double> sweep, add, early, late, ratio;
  // One run more than asked: the first warms caches and clocks and is dropped.
  for (long r = 0; r <= runs; ++r) {
    double t_sweep, t_add, t_early = 0, t_late = 0;
    if (r % 2 == 0) {
      t_sweep = seconds(sweep_block, 0, sweep_indices);
      t_add = seconds(accumulate_block, add_s, nmax);
      if (late_early) {
        t_early = seconds(work_block, 0, end_indices);
        t_late = seconds(work_block, late_s, nmax);
      }
    } else {
      if (late_early) {
        t_late = seconds(work_block, late_s, nmax);
        t_early = seconds(work_block, 0, end_indices);
      }
      t_add = seconds(accumulate_block, add_s, nmax);
      t_sweep = seconds(sweep_block, 0, sweep_indices);
    }
    if (r == 0) {
      continue;
    }
    sweep.push_back(t_sweep / sweep_indices);
    add.push_back(t_add / additions(add_s, nmax));
    if (late_early) {
      early.push_back(t_early / end_indices);
      late.push_back(t_late / end_indices);
      ratio.push_back(t_late / t_early);
    }
  }

  const summary s = summarise(sweep);
  const summary a = summarise(add);
  std::printf(
      "{\"sweep_s\": %.6g, \"add_s\": %.6g, \"sweep_q1\": %.6g, \"sweep_q3\": %.6g, "
      "\"add_q1\": %.6g, \"add_q3\": %.6g, \"runs\": %ld",
      s.median, a.median, s.q1, s.q3, a.q1, a.q3, runs);
  if (late_early) {
    const summary e = summarise(early);
    const summary l = summarise(late);
    const summary q = summarise(ratio);
    const double predicted = (end_indices * s.median + additions(late_s, nmax) * a.median) /
                             (end_indices * s.median + additions(0, end_indices) * a.median);
    std::printf(
        ", \"indices\": %d, \"early_s\": %.6g, \"late_s\": %.6g, \"late_over_early\": %.6g, "
        "\"late_over_early_q1\": %.6g, \"late_over_early_q3\": %.6g, "
        "\"predicted_late_over_early\": %.6g",
        end_indices, e.median, l.median, q.median, q.q1, q.q3, predicted);
  }
  std::printf("}\n");
  return 0;
}
