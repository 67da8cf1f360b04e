// CalcValue through the public export: the order of its operations and the
// width of its argument.
#include <gtest/gtest.h>

#include <limits>

#include "bits.h"
#include "fieldlink.h"
#include "oracle.h"

namespace fieldlink::calibration::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CalcValue, ZeroReadingGivesTheConstantTerm) {
  EXPECT_EQ(CalcValue(0, 3.25, 1e300, -7.0, 1e-300, 42.0), 3.25);
}

// Every term multiplies its coefficient by the reading, even where the power
// vanishes: at r = 0 an infinite or NaN coefficient still spoils the value.
TEST(CalcValue, ZeroReadingWithNonFiniteCoefficientIsNaN) {
  for (int which = 1; which <= 4; ++which) {
    for (double bad : {kInf, -kInf, kNaN}) {
      double c[5] = {1.0, 2.0, 3.0, 4.0, 5.0};
      c[which] = bad;
      EXPECT_TRUE(std::isnan(CalcValue(0, c[0], c[1], c[2], c[3], c[4])))
          << "c" << which << " = " << bad;
    }
  }
}

// At r = 1 the value is (((c1 + c0) + c2) + c3) + c4. These coefficients
// tell that order from Horner's scheme (which gives 2) and from summing the
// highest power first (also 2).
TEST(CalcValue, SumsFromTheLowestPowerUp) {
  const double big = 0x1p53;
  EXPECT_EQ(CalcValue(1, 1.0, big, 1.0, -big, 0.0), 0.0);
  EXPECT_EQ(CalcValue(1, 1.0, 2.0, 4.0, 8.0, 16.0), 31.0);
}

TEST(CalcValue, ExactValues) {
  EXPECT_EQ(CalcValue(10, 3.0, 2.0, 0.0, 0.0, 0.0), 23.0);
  EXPECT_EQ(CalcValue(2, 1.0, 1.0, 1.0, 1.0, 1.0), 31.0);
  // 65535^4 = 18445618199572250625 needs 64 bits; the powers up to the cube
  // are exact and only the last product rounds, to 18445618199572250624.
  EXPECT_EQ(bits_of(CalcValue(65535, 0.0, 0.0, 0.0, 0.0, 1.0)), bits_of(0x1.fff8000bfff80p+63));
  EXPECT_EQ(CalcValue(65535, 0.0, 0.0, 0.0, 1.0, 0.0), 281462092005375.0);
}

// Each term is its own chain of products, (((x*c4)*x)*x)*x, which rounds
// differently from c4 * x^4 or from Horner's scheme for many readings.
TEST(CalcValue, BuildsEachTermFromTheCoefficientUp) {
  int told_apart = 0;  // cases where the other orders give other bits
  for (unsigned r : {3u, 7u, 1000u, 12345u, 65535u}) {
    for (double coefficient : {1.0 / 3.0, 0.1, 1e-17, 123456.789}) {
      const double c[5] = {0.5, coefficient, -coefficient, coefficient, coefficient};
      const double x = r;
      const double got = CalcValue(static_cast<unsigned short>(r), c[0], c[1], c[2], c[3], c[4]);
      EXPECT_EQ(bits_of(got), bits_of(oracle::evaluate(r, c)))
          << "r = " << r << ", c = " << coefficient;
      const double powers_first =
          c[0] + c[1] * x + c[2] * (x * x) + c[3] * (x * x * x) + c[4] * (x * x * x * x);
      const double horner = c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
      told_apart += bits_of(got) != bits_of(powers_first) || bits_of(got) != bits_of(horner);
    }
  }
  EXPECT_GT(told_apart, 0) << "the cases no longer tell the orders apart";
}

// The reading travels in a full 32-bit argument slot, of which only the low
// 16 bits count. Called through a pointer whose type passes all 32 bits, as
// a host that declares the argument as a plain integer does.
TEST(CalcValue, TakesTheReadingModulo65536) {
  using WideCalcValue =
      double(FIELDLINK_CALL*)(unsigned int, double, double, double, double, double);
  // Through void (*)(): the conversion between unrelated function types is
  // deliberate here.
  const WideCalcValue wide =
      reinterpret_cast<WideCalcValue>(reinterpret_cast<void (*)()>(&CalcValue));
  EXPECT_EQ(wide(10u + 65536u, 3.0, 2.0, 0.0, 0.0, 0.0), 23.0);
  EXPECT_EQ(wide(0xABCD0000u, 3.0, 2.0, 1.0, 1.0, 1.0), 3.0);
  EXPECT_EQ(wide(0xFFFFFFFFu, 0.0, 1.0, 0.0, 0.0, 0.0), 65535.0);
}

}  // namespace
}  // namespace fieldlink::calibration::testing
