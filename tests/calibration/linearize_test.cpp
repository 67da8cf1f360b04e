// Linearize through the public export: exact small fits, the single-precision
// signature of the arithmetic, the refused fits, the untouched entries of c
// and bit-for-bit agreement with the independent oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "bits.h"
#include "fieldlink.h"
#include "oracle.h"
#include "point_sets.h"

namespace fieldlink::calibration::testing {
namespace {

constexpr double kSentinel = -12345.678;  // what c holds where nothing may be written
constexpr int kTail = 4;                  // sentinel entries after c[max(m, 1)]

int top_of(int m) { return m > 1 ? m : 1; }

// Calls Linearize with c = max(m, 1) + 1 entries preset to `preset` followed
// by kTail sentinels, and checks that the sentinels survive.
struct Fit {
  int result;
  std::vector<double> c;  // c[0 .. max(m, 1)]
};

Fit run(const std::vector<float>& x, const std::vector<float>& y, int m,
        double preset = kSentinel) {
  const std::size_t coefficients = static_cast<std::size_t>(top_of(m)) + 1;
  std::vector<double> c(coefficients + kTail, preset);
  for (std::size_t j = coefficients; j < c.size(); ++j) c[j] = kSentinel;
  const int result = Linearize(x.data(), y.data(), c.data(), m, static_cast<int>(x.size()));
  for (std::size_t j = coefficients; j < c.size(); ++j) {
    EXPECT_EQ(bits_of(c[j]), bits_of(kSentinel)) << "c[" << j << "] beyond max(m, 1) written";
  }
  c.resize(coefficients);
  return {result, c};
}

// The library's fit of one point set against the oracle's, bit for bit: the
// same coefficients (also when a high-degree fit overflowed) and the result
// that they imply.
void expect_matches_oracle(const PointSet& set, const std::string& label) {
  const Fit got = run(set.x, set.y, set.m);
  const std::size_t top = static_cast<std::size_t>(top_of(set.m));
  if (distinct_abscissae(set.x) < top + 1) {
    EXPECT_EQ(got.result, -1) << label;
    for (double v : got.c) EXPECT_TRUE(std::isnan(v)) << label;
    return;
  }
  const std::vector<double> want = oracle::fit(set.x, set.y, set.m);
  bool finite = true;
  for (double v : want) finite = finite && std::isfinite(v);
  EXPECT_EQ(got.result, finite ? 1 : -1) << label;
  for (std::size_t j = 0; j <= top; ++j) {
    EXPECT_TRUE(same_bits(got.c[j], want[j]))
        << label << " c[" << j << "]: library " << describe(got.c[j]) << ", oracle "
        << describe(want[j]);
  }
}

TEST(Linearize, ExactSmallFits) {
  struct Case {
    const char* name;
    std::vector<float> x, y;
    int m;
    std::vector<double> c;
  };
  const Case cases[] = {
      {"two points", {1, 3}, {5, 9}, 1, {3, 2}},
      {"four points on a line", {0, 1, 2, 3}, {1, 3, 5, 7}, 1, {1, 2}},
      {"parabola x^2 + 1", {0, 1, 2, 3, 4}, {1, 2, 5, 10, 17}, 2, {1, 0, 1}},
  };
  for (const Case& k : cases) {
    const Fit fit = run(k.x, k.y, k.m);
    EXPECT_EQ(fit.result, 1) << k.name;
    EXPECT_EQ(fit.c, k.c) << k.name;
  }
}

// The parabola through (1, 2), (2, 3), (4, 7) is 5/3 + x^2/3. These values
// are what binary32 arithmetic gives; a fit carried out in double precision,
// or with fused multiply-add, or with x87 intermediates, gives others.
TEST(Linearize, SinglePrecisionSignature) {
  const Fit fit = run({1, 2, 4}, {2, 3, 7}, 2);
  EXPECT_EQ(fit.result, 1);
  EXPECT_EQ(bits_of(fit.c[0]), bits_of(1.666663408279419));
  EXPECT_EQ(bits_of(fit.c[1]), bits_of(3.337860107421875e-06));
  EXPECT_EQ(bits_of(fit.c[2]), bits_of(0.33333271741867065));
}

TEST(Linearize, CubicComesBackWithinSinglePrecision) {
  std::vector<float> x, y;
  for (int i = 0; i <= 5; ++i) {
    x.push_back(static_cast<float>(i));
    y.push_back(static_cast<float>(i * i * i + 1));
  }
  const Fit fit = run(x, y, 3);
  EXPECT_EQ(fit.result, 1);
  // Values up to 126, so a few units of 2^-24 * 126 in each coefficient.
  EXPECT_NEAR(fit.c[0], 1.0, 1e-4);
  EXPECT_NEAR(fit.c[1], 0.0, 1e-4);
  EXPECT_NEAR(fit.c[2], 0.0, 1e-4);
  EXPECT_NEAR(fit.c[3], 1.0, 1e-5);
}

// Degree 0 is fitted as degree 1: the same c_0 and c_1, and nothing above.
TEST(Linearize, DegreeZeroIsDegreeOne) {
  SplitMix64 rng(0xD0);
  for (Shape shape : {Shape::raw_readings, Shape::unit_interval, Shape::repeated}) {
    const PointSet set = make_point_set(rng, shape, 9, 0);
    const Fit zero = run(set.x, set.y, 0);  // run() checks c[2..] for sentinels
    const Fit one = run(set.x, set.y, 1);
    EXPECT_EQ(zero.result, one.result);
    EXPECT_EQ(bits_of(zero.c[0]), bits_of(one.c[0]));
    EXPECT_EQ(bits_of(zero.c[1]), bits_of(one.c[1]));
  }
}

// What c holds on entry plays no part: c_0 and c_1 are assigned, and
// c_2 .. c_m are cleared before anything is added to them.
TEST(Linearize, EntryValuesOfCPlayNoPart) {
  SplitMix64 rng(0xC1EA);
  for (int m : {1, 2, 4, 7}) {
    const PointSet set = make_point_set(rng, Shape::descending, 12, m);
    const Fit cleared = run(set.x, set.y, m, 0.0);
    for (double garbage : {kSentinel, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
      const Fit dirty = run(set.x, set.y, m, garbage);
      EXPECT_EQ(dirty.result, cleared.result) << "m = " << m;
      for (int j = 0; j <= m; ++j) {
        EXPECT_EQ(bits_of(dirty.c[j]), bits_of(cleared.c[j])) << "m = " << m << ", c[" << j << "]";
      }
    }
  }
}

// Fits that cannot be computed are refused, and c says so too: every entry
// that a fit would write is NaN, and nothing beyond.
TEST(Linearize, RefusesFitsThatCannotBeComputed) {
  struct Case {
    const char* name;
    std::vector<float> x, y;
    int m;
    int n;  // passed as the count; at most x.size()
  };
  const Case cases[] = {
      {"no points", {1, 2}, {3, 4}, 1, 0},
      {"negative count", {1, 2, 3}, {1, 2, 3}, 1, -3},
      {"negative degree", {1, 2, 3}, {1, 2, 3}, -1, 3},
      {"one point", {2}, {7}, 1, 1},
      {"one point, degree 0", {2}, {7}, 0, 1},
      {"all abscissae equal", {4, 4, 4, 4, 4}, {1, 2, 3, 4, 5}, 1, 5},
      {"-0 and +0 are one abscissa", {-0.0f, 0.0f, 0.0f}, {1, 2, 3}, 1, 3},
      {"degree equal to the count", {1, 2, 3}, {1, 4, 9}, 3, 3},
      {"degree above the count", {1, 2, 3}, {1, 4, 9}, 200, 3},
      {"three distinct abscissae for degree 3", {1, 2, 2, 3, 3, 1}, {1, 2, 3, 4, 5, 6}, 3, 6},
  };
  for (const Case& k : cases) {
    const std::size_t written = static_cast<std::size_t>(top_of(k.m)) + 1;
    std::vector<double> c(written + kTail, kSentinel);
    EXPECT_EQ(Linearize(k.x.data(), k.y.data(), c.data(), k.m, k.n), -1) << k.name;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j < written) {
        EXPECT_TRUE(std::isnan(c[j])) << k.name << ", c[" << j << "]";
      } else {
        EXPECT_EQ(c[j], kSentinel) << k.name << ", c[" << j << "]";
      }
    }
  }
}

TEST(Linearize, RefusesNullPointers) {
  const float x[] = {1, 2, 3};
  const float y[] = {2, 4, 6};
  double c[2 + kTail];
  std::fill(std::begin(c), std::end(c), kSentinel);
  EXPECT_EQ(Linearize(nullptr, y, c, 1, 3), -1);
  EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
  EXPECT_EQ(c[2], kSentinel);
  std::fill(std::begin(c), std::end(c), kSentinel);
  EXPECT_EQ(Linearize(x, nullptr, c, 1, 3), -1);
  EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
  EXPECT_EQ(c[2], kSentinel);
  EXPECT_EQ(Linearize(x, y, nullptr, 1, 3), -1);
}

// 16-bit readings make p_k grow like 32768^k, past the single-precision range
// before degree 9: the fit runs to its end, is reported as failed, and leaves
// its coefficients as computed.
TEST(Linearize, ReportsOverflowAtHighDegree) {
  SplitMix64 rng(0x0F);
  const PointSet set = make_point_set(rng, Shape::raw_readings, 20, 12);
  const Fit fit = run(set.x, set.y, set.m);
  EXPECT_EQ(fit.result, -1);
  bool any_infinite_or_nan = false;
  for (double v : fit.c) any_infinite_or_nan = any_infinite_or_nan || !std::isfinite(v);
  EXPECT_TRUE(any_infinite_or_nan);
  expect_matches_oracle(set, "20 readings, degree 12");
}

// Points that are not finite, or whose sums leave the single-precision
// range, run the fit to its end like any others: the coefficients come out
// as the steps compute them (NaN or infinite), and the fit is reported as
// failed rather than as a fit.
TEST(Linearize, ReportsNonFiniteInputsAsFailed) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> x, y;
    int m;
  };
  const Case cases[] = {
      {"NaN ordinate", {0, 1, 2, 3}, {1, kNaN, 3, 4}, 1},
      {"infinite ordinate", {0, 1, 2, 3, 4}, {1, 2, kInf, 4, 5}, 2},
      {"ordinates of both infinities", {0, 1, 2, 3}, {-kInf, 2, 3, kInf}, 1},
      {"NaN abscissa", {0, 1, kNaN, 3}, {1, 2, 3, 4}, 1},
      {"infinite abscissa", {0, 1, 2, kInf}, {1, 2, 3, 4}, 2},
      {"ordinates whose sum overflows", {0, 1, 2}, {3e38f, 3e38f, 3e38f}, 1},
      {"abscissae whose squares overflow", {1e20f, 2e20f, 3e20f, 4e20f}, {1, 2, 3, 4}, 2},
      {"subnormal abscissae whose squares vanish", {1e-40f, 2e-40f, 3e-40f}, {1, 2, 3}, 1},
  };
  for (const Case& k : cases) {
    const Fit got = run(k.x, k.y, k.m);
    EXPECT_EQ(got.result, -1) << k.name;
    bool any_not_finite = false;
    for (double v : got.c) any_not_finite = any_not_finite || !std::isfinite(v);
    EXPECT_TRUE(any_not_finite) << k.name;
    const std::vector<double> want = oracle::fit(k.x, k.y, k.m);
    for (std::size_t j = 0; j < got.c.size(); ++j) {
      EXPECT_TRUE(same_bits(got.c[j], want[j]))
          << k.name << " c[" << j << "]: library " << describe(got.c[j]) << ", oracle "
          << describe(want[j]);
    }
  }
}

// Beyond 255 points and degree 254 the counters are wider, not wrapped.
TEST(Linearize, ServesLargeSizes) {
  SplitMix64 rng(0x1A26E);
  std::vector<float> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back(static_cast<float>(i) * 0.004f - 2.0f);
    y.push_back(3.0f - 0.5f * x.back());
  }
  const Fit line = run(x, y, 1);
  EXPECT_EQ(line.result, 1);
  EXPECT_NEAR(line.c[0], 3.0, 1e-5);
  EXPECT_NEAR(line.c[1], -0.5, 1e-5);

  expect_matches_oracle(make_point_set(rng, Shape::unit_interval, 255, 254), "255 points, m = 254");
  expect_matches_oracle(make_point_set(rng, Shape::raw_readings, 300, 4), "300 points, m = 4");
  expect_matches_oracle(make_point_set(rng, Shape::unit_interval, 400, 300), "400 points, m = 300");
}

// The independent witness: the library against the plain step-by-step
// computation over many random point sets, bit for bit.
TEST(Linearize, MatchesOracleBitForBit) {
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 0x5EEDull}) {
    const std::vector<PointSet> sets = random_point_sets(seed, 150);
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const PointSet& set = sets[k];
      expect_matches_oracle(set, "seed " + std::to_string(seed) + " set " + std::to_string(k) +
                                     " (n = " + std::to_string(set.x.size()) +
                                     ", m = " + std::to_string(set.m) + ")");
      if (::testing::Test::HasFailure()) return;  // one broken set tells enough
    }
  }
}

}  // namespace
}  // namespace fieldlink::calibration::testing
