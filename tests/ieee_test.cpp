// The floating-point rules of the build hold in a unit compiled as the kernel
// is (the build rules and the kernel's own flags): each case is an operation
// that a compiler allowed to bend the arithmetic rewrites into a different
// result. A build whose rules stopped holding fails here even where the
// kernel's own code happens to come out the same.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace {

// Values the compiler cannot see, so that nothing is folded at compile time
// that IEEE arithmetic would decide at run time.
volatile float quiet_nan = NAN;
volatile float two_to_70 = 0x1p70f;  // 1 is far below half its spacing in float, double and x87
volatile float minus_zero = -0.0f;
volatile float ten = 10.0f;
volatile float x = 0x1.4b852p+1f;  // 2.59000015: x / 10 and x * (1 / 10) round apart

// Each returns whether IEEE single-precision arithmetic was kept.
__attribute__((noinline)) bool nan_is_seen() { return std::isnan(quiet_nan); }

__attribute__((noinline)) bool addition_not_reassociated() {
  const float big = two_to_70;
  return (big + 1.0f) - big == 0.0f;  // big + 1 rounds back to big, however wide
}

__attribute__((noinline)) bool zero_sign_kept() {
  return !std::signbit(minus_zero + 0.0f);  // -0 + +0 is +0
}

__attribute__((noinline)) bool division_not_by_reciprocal() {
  const float v = x;
  const float divisor = ten;
  return v / 10.0f == v / divisor;
}

struct ieee_case {
  const char* name;
  bool (*holds)();
  const char* bent_by;
};

const ieee_case cases[] = {
    {"nan_is_seen", nan_is_seen, "-ffinite-math-only"},
    {"addition_not_reassociated", addition_not_reassociated, "-fassociative-math"},
    {"zero_sign_kept", zero_sign_kept, "-fno-signed-zeros"},
    {"division_not_by_reciprocal", division_not_by_reciprocal, "-freciprocal-math"},
};

void PrintTo(const ieee_case& k, std::ostream* os) { *os << k.name; }

class Ieee : public ::testing::TestWithParam<ieee_case> {};

TEST_P(Ieee, ArithmeticIsNotBent) {
  EXPECT_TRUE(GetParam().holds()) << "the build compiles as if with " << GetParam().bent_by;
}

INSTANTIATE_TEST_SUITE_P(BuildRules, Ieee, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
