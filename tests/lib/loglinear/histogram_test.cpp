#include "lib/loglinear/histogram.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace loglinear {

void PrintTo(const Bin& b, std::ostream* os) {
  *os << "{count " << b.count << ", val " << int{b.val} << ", exp " << int{b.exp} << "}";
}

namespace {

using Strings = std::vector<std::string>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

struct FloatCase {
  const char* name;
  double in;
  int val;
  int exp;
};

class BinOfFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(BinOfFloat, LandsInExpectedBin) {
  const FloatCase& c = GetParam();
  Histogram h;
  h.RecordValue(c.in);
  ASSERT_EQ(
      h.Bins(),
      (std::vector<Bin>{{1, static_cast<std::int8_t>(c.val), static_cast<std::int8_t>(c.exp)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinOfFloat,
    ::testing::Values(
        FloatCase{"zero", 0.0, 0, 0}, FloatCase{"negative_zero", -0.0, 0, 0},
        FloatCase{"nan", kNaN, -1, 0}, FloatCase{"plus_infinity", kInf, -1, 0},
        FloatCase{"minus_infinity", -kInf, -1, 0}, FloatCase{"largest_double", DBL_MAX, -1, 0},
        FloatCase{"tiny", 1e-200, 0, 0}, FloatCase{"tiny_negative", -1e-200, 0, 0},
        FloatCase{"subnormal", 5e-324, 0, 0}, FloatCase{"huge", 1e200, -1, 0},
        FloatCase{"huge_negative", -1e200, -1, 0}, FloatCase{"point_one", 0.1, 10, -1},
        FloatCase{"one", 1.0, 10, 0}, FloatCase{"nine_ninety_nine", 9.99, 99, 0},
        FloatCase{"one_point_two", 1.2, 12, 0}, FloatCase{"digit_pair_needs_nudge", 0.29, 29, -1},
        FloatCase{"digit_pair_needs_nudge_too", 0.7, 70, -1},
        FloatCase{"cut_not_rounded", 12345.0, 12, 4}, FloatCase{"negative_half", -0.5, -50, -1},
        FloatCase{"largest_below_ten_carries", 9.999999999999998, 10, 1},
        FloatCase{"smallest_exponent", 1e-128, 10, -128},
        FloatCase{"below_smallest_exponent", 9e-129, 0, 0},
        FloatCase{"largest_exponent", 9.9e127, 99, 127},
        FloatCase{"largest_exponent_negative", -9.9e127, -99, 127},
        FloatCase{"just_below_1e128", std::nextafter(1e128, 0.0), -1, 0},
        FloatCase{"above_largest_exponent", 1e128, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  std::int64_t i;
  int scale;
  int val;
  int exp;
};

class BinOfIntScaleTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(BinOfIntScaleTest, LandsInExpectedBin) {
  const IntCase& c = GetParam();
  Histogram h;
  h.RecordIntScale(c.i, c.scale);
  ASSERT_EQ(
      h.Bins(),
      (std::vector<Bin>{{1, static_cast<std::int8_t>(c.val), static_cast<std::int8_t>(c.exp)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinOfIntScaleTest,
    ::testing::Values(
        IntCase{"zero", 0, 0, 0, 0}, IntCase{"zero_any_scale", 0, -300, 0, 0},
        IntCase{"zero_large_scale", 0, 300, 0, 0}, IntCase{"five", 5, 0, 50, 0},
        IntCase{"hundred", 100, 0, 10, 2}, IntCase{"duration_cut", 12345, -9, 12, -5},
        IntCase{"negative", -7, 3, -70, 3},
        IntCase{"most_negative", std::numeric_limits<std::int64_t>::min(), 0, -92, 18},
        IntCase{"largest", std::numeric_limits<std::int64_t>::max(), 0, 92, 18},
        IntCase{"below_range", 1, -200, 0, 0}, IntCase{"just_below_range", 5, -129, 0, 0},
        IntCase{"lowest_in_range", 5, -128, 50, -128}, IntCase{"above_range", 1, 200, -1, 0},
        IntCase{"carried_above_range", 99, 127, -1, 0},
        IntCase{"highest_in_range", 12, 126, 12, 127}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Histogram, DurationIsRecordedInSeconds) {
  Histogram h;
  for (int i = 0; i < 3; ++i)
    h.RecordDuration(12'000);  // 12 µs
  EXPECT_EQ(h.DecStrings(), (Strings{"H[1.2e-05]=3"}));
}

TEST(Histogram, DecStrings) {
  Histogram empty;
  EXPECT_TRUE(empty.DecStrings().empty());

  Histogram h;
  h.RecordValue(0.012);
  h.RecordValue(0.012);
  h.RecordValue(0.0125);
  h.RecordValue(0.25);
  h.RecordValue(0.0);
  h.RecordValue(-0.0);
  h.RecordValue(kNaN);
  h.RecordValue(-kInf);
  h.RecordValue(5.0);
  h.RecordValue(-5.0);
  h.RecordValue(-1234.5);
  h.RecordValue(2e100);
  EXPECT_EQ(h.DecStrings(),
            (Strings{"H[0.0e+00]=2", "H[1.2e-02]=3", "H[2.5e-01]=1", "H[NaN]=2", "H[-5.0e+00]=1",
                     "H[5.0e+00]=1", "H[-1.2e+03]=1", "H[2.0e+100]=1"}));
}

TEST(Histogram, RepeatedValueSharesOneBin) {
  Histogram h;
  for (int i = 0; i < 3; ++i)
    h.RecordValue(2.0);
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{3, 20, 0}}));
}

TEST(Histogram, CountsSaturate) {
  Histogram h;
  h.RecordValues(1.0, std::numeric_limits<std::int64_t>::max());
  h.RecordValues(1.0, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(h.Bins().at(0).count, kMaxCount - 1);
  h.RecordValues(1.0, 2);
  EXPECT_EQ(h.Bins().at(0).count, kMaxCount);
  h.RecordValue(1.0);
  EXPECT_EQ(h.Bins().at(0).count, kMaxCount);
}

TEST(Histogram, NegativeCountRemovesDownToZeroAndCreatesNothing) {
  Histogram h;
  h.RecordValues(3.0, 5);
  h.RecordValues(3.0, -2);
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{3, 30, 0}}));
  h.RecordValues(3.0, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{0, 30, 0}}));
  h.RecordValues(4.0, -1);
  h.RecordIntScales(7, 0, -1);
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{0, 30, 0}}));
}

// Bins come out sorted by magnitude whatever order they were created in, the direct index finds
// every bin again after the slots moved and grew, and no count is attached to the wrong bin.
TEST(Histogram, OrderAndIndexSurviveManyInsertions) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> digits(10, 99);
  std::uniform_int_distribution<int> exps(-130, 129);
  std::uniform_int_distribution<int> special(0, 40);

  // Reference: ordering key (magnitude, negative first) -> expected bin.
  std::map<std::tuple<std::uint32_t, int>, Bin> want;
  auto key = [](const Bin& b) {
    std::uint32_t mag =
        b.val == 0 ? 0 : static_cast<std::uint32_t>((b.exp + 256) * 256 + std::abs(b.val));
    return std::make_tuple(mag, b.val < 0 ? 0 : 1);
  };
  Histogram h;
  for (int n = 0; n < 20000; ++n) {
    double v;
    switch (special(rng)) {
      case 0:
        v = 0.0;
        break;
      case 1:
        v = kNaN;
        break;
      default:
        v = digits(rng) / 10.0 * std::pow(10.0, exps(rng)) * ((rng() & 1) ? -1 : 1);
    }
    Bin b = BinOf(v);
    std::int64_t count = 1 + static_cast<std::int64_t>(rng() % 3);
    h.RecordValues(v, count);
    Bin& w = want[key(b)];
    w.val = b.val;
    w.exp = b.exp;
    w.count += static_cast<std::uint64_t>(count);
  }
  std::vector<Bin> expected;
  for (const auto& [k, b] : want)
    expected.push_back(b);
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(h.Bins(), expected);
  EXPECT_EQ(h.Used(), expected.size());
  EXPECT_EQ(h.Allocated(), (expected.size() + 99) / 100 * 100);
}

TEST(Histogram, SlotsGrowByHundred) {
  Histogram h;
  EXPECT_EQ(h.Allocated(), 100u);
  for (int d = 10; d < 100; ++d)
    h.RecordValue(d / 10.0);
  EXPECT_EQ(h.Allocated(), 100u);
  for (int d = 10; d < 21; ++d)
    h.RecordValue(d);  // bins 10..20 of exponent 1
  EXPECT_EQ(h.Used(), 101u);
  EXPECT_EQ(h.Allocated(), 200u);
  h.FullReset();
  EXPECT_EQ(h.Used(), 0u);
  EXPECT_EQ(h.Allocated(), 100u);
  EXPECT_TRUE(h.DecStrings().empty());
  h.RecordValue(20.0);  // the index was dropped with the bins
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{1, 20, 1}}));
}

TEST(Histogram, CopyIsIndependent) {
  Histogram h;
  h.RecordValue(1.0);
  h.RecordValue(-2.0);
  Histogram c = h.Copy();
  h.RecordValue(1.0);
  c.RecordValue(3.0);
  c.RecordValue(-2.0);
  EXPECT_EQ(h.DecStrings(), (Strings{"H[1.0e+00]=2", "H[-2.0e+00]=1"}));
  EXPECT_EQ(c.DecStrings(), (Strings{"H[1.0e+00]=1", "H[-2.0e+00]=2", "H[3.0e+00]=1"}));
}

TEST(Histogram, CopyAndResetEmptiesTheOriginal) {
  Histogram h;
  for (int i = 0; i < 150; ++i)
    h.RecordValue(i * 1.5);
  std::vector<Bin> before = h.Bins();
  Histogram c = h.CopyAndReset();
  EXPECT_EQ(c.Bins(), before);
  EXPECT_EQ(h.Used(), 0u);
  EXPECT_EQ(h.Allocated(), 100u);
  EXPECT_TRUE(h.DecStrings().empty());
  h.RecordValue(1.5);
  EXPECT_EQ(h.DecStrings(), (Strings{"H[1.5e+00]=1"}));
  EXPECT_EQ(c.Bins(), before);
}

TEST(Histogram, MovedFromHistogramIsEmptyAndUsable) {
  Histogram h;
  h.RecordValue(7.0);
  Histogram moved = std::move(h);
  EXPECT_EQ(moved.DecStrings(), (Strings{"H[7.0e+00]=1"}));
  EXPECT_TRUE(h.DecStrings().empty());  // NOLINT(bugprone-use-after-move)
  h.RecordValue(8.0);
  EXPECT_EQ(h.DecStrings(), (Strings{"H[8.0e+00]=1"}));
}

}  // namespace
}  // namespace loglinear
