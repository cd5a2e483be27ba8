#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cstdint>

#include "sum_region.h"
#include "tables.h"

namespace {

// c(j) without the region: the single-precision running sum 1 + 1 + 2 + ... + j,
// rounded after every addition (the volatile store rounds it where float
// arithmetic runs wider). The sum for j extends the one for j - 1, so one pass
// gives the whole table.
const float* reference() {
  static float ref[nmax];
  volatile float sum = 1.0f;
  for (std::int32_t j = 1; j <= nmax; ++j) {
    sum = sum + static_cast<float>(j);
    ref[j - 1] = sum;
  }
  return ref;
}

// Every entry of c against the reference and the known values, and a unchanged.
void expect_exact_tables() {
  const float* ref = reference();
  for (std::int32_t j = 1; j <= nmax; ++j) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(c[j - 1]), std::bit_cast<std::uint32_t>(ref[j - 1]))
        << "c(" << j << ") = " << c[j - 1] << ", expected " << ref[j - 1];
  }
  for (std::int32_t i = 1; i <= nmax; ++i) {
    ASSERT_EQ(a[i - 1], static_cast<float>(i)) << "a(" << i << ") was changed";
  }

  // Known values: exact up to j = 5794, then rounded.
  const struct {
    std::int32_t j;
    float value;
  } anchors[] = {{1, 2.0f},
                 {2, 4.0f},
                 {3, 7.0f},
                 {100, 5051.0f},
                 {4096, 8390657.0f},
                 {5795, 16793912.0f},
                 {10000, 50002904.0f},
                 {20000, 200002912.0f}};
  for (const auto& k : anchors) {
    EXPECT_EQ(c[k.j - 1], k.value) << "c(" << k.j << ")";
  }
  for (std::int64_t j = 1; j <= 5794; ++j) {
    ASSERT_EQ(static_cast<std::int64_t>(c[j - 1]), 1 + j * (j + 1) / 2) << "c(" << j << ")";
  }
}

// Fills the tables, runs body on every thread of a team of the given size and
// checks every entry afterwards.
void expect_exact_after_team(std::int32_t team, void (*body)()) {
  fill_tables();
  std::int32_t team_seen = 0;
#pragma omp parallel num_threads(team)
  {
#pragma omp master
    team_seen = omp_get_num_threads();
    body();
  }
  ASSERT_EQ(team_seen, team) << "the runtime gave a different team size";
  expect_exact_tables();
}

class RegionTeam : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(RegionTeam, LeavesTheExactRunningSumsInEveryEntry) {
  expect_exact_after_team(GetParam(), [] { sum_region(nullptr); });
}

INSTANTIATE_TEST_SUITE_P(Teams, RegionTeam, ::testing::Values(1, 2, 3, 7, 147),
                         [](const auto& info) { return std::to_string(info.param); });

// The accumulation alone over each thread's block, as the region divides the
// work: the same chains without the sweeps, so every entry of c is checked at
// a fraction of the region's cost where the sweeps are too slow to run often
// (under emulation).
class AccumulationTeam : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(AccumulationTeam, LeavesTheExactRunningSumsInEveryEntry) {
  expect_exact_after_team(GetParam(), [] {
    const block b = block_of(omp_get_num_threads(), omp_get_thread_num());
    accumulate_block(b.s, b.e);
  });
}

INSTANTIATE_TEST_SUITE_P(Teams, AccumulationTeam, ::testing::Values(1, 2, 3, 7, 147),
                         [](const auto& info) { return std::to_string(info.param); });

#if defined(LOADSUM_CHAIN_PATHS)
// Both chains of i386 over every index in turn, whichever the blocks choose on
// this processor: the x87 one, which rounds by its stores, and the SSE one.
TEST(ChainPath, EachLeavesTheExactRunningSumsInEveryEntry) {
  const struct {
    const char* name;
    void (*chain)(std::int32_t);
  } paths[] = {{"x87", chain_x87}, {"sse", chain_sse}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    fill_tables();
    for (std::int32_t j = 1; j <= nmax; ++j) {
      path.chain(j);
    }
    expect_exact_tables();
  }
}
#endif

// A block changes exactly its own entries of c, whatever its length and
// wherever it lies: short and longer blocks, from j = 1 and up to j = nmax. The
// sweep-only variant changes none; the accumulation-only variant leaves the
// same values as the whole work.
TEST(WorkBlock, ChangesOnlyItsOwnEntries) {
  const float* ref = reference();
  const block blocks[] = {{5792, 5795}, {0, 9}, {5790, 5813}, {nmax - 17, nmax}};
  for (const block& b : blocks) {
    SCOPED_TRACE(testing::Message() << "block " << b.s << ".." << b.e);
    const auto expect_only_block_worked = [ref, b](const char* after) {
      for (std::int32_t j = 1; j <= nmax; ++j) {
        const float expected = (j > b.s && j <= b.e) ? ref[j - 1] : 1.0f;
        ASSERT_EQ(c[j - 1], expected) << "c(" << j << ") after " << after;
      }
    };
    fill_tables();
    work_block(b.s, b.e);
    expect_only_block_worked("work_block");
    sweep_block(b.s, b.e);
    expect_only_block_worked("sweep_block");
    fill_tables();
    accumulate_block(b.s, b.e);
    expect_only_block_worked("accumulate_block");
  }
}

}  // namespace
