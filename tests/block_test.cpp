#include <gtest/gtest.h>

#include <cstdint>

#include "sum_region.h"

namespace {

struct block_case {
  std::int32_t team;
  std::int32_t thread;
  std::int32_t s;  // the block is j = s + 1 ... e
  std::int32_t e;
};

// Worked by hand from the rule: q = nmax / T rounded up, s = q t, e = min(s + q, nmax).
constexpr block_case cases[] = {
    {1, 0, 0, 20000},
    {2, 0, 0, 10000},
    {2, 1, 10000, 20000},
    {3, 0, 0, 6667},
    {3, 1, 6667, 13334},
    {3, 2, 13334, 20000},
    {6, 5, 16670, 20000},
    {7, 0, 0, 2858},
    {7, 6, 17148, 20000},
    {147, 0, 0, 137},
    {147, 145, 19865, 20000},
    {147, 146, 20002, 20000},
    {161, 159, 19875, 20000},
    {161, 160, 20000, 20000},
    {20001, 0, 0, 1},
    {20001, 19999, 19999, 20000},
    {20001, 20000, 20000, 20000},
    {30000, 29999, 29999, 20000},
};

TEST(BlockOf, MatchesWorkedExamples) {
  for (const block_case& k : cases) {
    const block b = block_of(k.team, k.thread);
    EXPECT_EQ(b.s, k.s) << "team " << k.team << ", thread " << k.thread;
    EXPECT_EQ(b.e, k.e) << "team " << k.team << ", thread " << k.thread;
  }
}

// For every team size: the blocks follow one another without gap or overlap and
// cover 1 ... nmax exactly; every non-empty block but the last holds q indices;
// once a thread is idle, so is every later one.
TEST(BlockOf, BlocksTileTheRangeForEveryTeamSize) {
  for (std::int32_t T = 1; T <= nmax + 2; ++T) {
    const std::int32_t q = (nmax + T - 1) / T;
    std::int32_t next = 0;  // first index not yet covered, 0-based
    bool idle_seen = false;
    for (std::int32_t t = 0; t < T; ++t) {
      const block b = block_of(T, t);
      if (b.s >= b.e) {
        idle_seen = true;
        continue;
      }
      ASSERT_FALSE(idle_seen) << "team " << T << ": thread " << t << " works after an idle one";
      ASSERT_EQ(b.s, next) << "team " << T << ", thread " << t;
      ASSERT_TRUE(b.e - b.s == q || b.e == nmax) << "team " << T << ", thread " << t;
      next = b.e;
    }
    ASSERT_EQ(next, nmax) << "team " << T;
  }
}

}  // namespace
