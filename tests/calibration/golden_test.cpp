// The library against golden bit patterns produced by the native build (see
// make_golden.cpp). The same test runs in the 32-bit Windows build, through
// fieldlink.dll under Wine, so both builds are held to the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "bits.h"
#include "fieldlink.h"
#include "oracle.h"
#include "point_sets.h"

namespace fieldlink::calibration::testing {
namespace {

struct GoldenFit {
  int n;
  int m;
  int result;
};

struct GoldenEvaluation {
  unsigned raw;
  std::uint64_t c[5];
  std::uint64_t value;
};

#include "golden_vectors.inc"

TEST(Golden, LinearizeReproducesTheNativeBits) {
  std::size_t point = 0;
  std::size_t coefficient = 0;
  for (const GoldenFit& fit : kGoldenFits) {
    const std::size_t n = static_cast<std::size_t>(fit.n);
    const std::size_t written = static_cast<std::size_t>(fit.m > 1 ? fit.m : 1) + 1;
    ASSERT_LE(point + 2 * n, std::size(kFitPoints));
    ASSERT_LE(coefficient + written, std::size(kFitCoefficients));
    std::vector<float> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = float_from_bits(kFitPoints[point + i]);
      y[i] = float_from_bits(kFitPoints[point + n + i]);
    }
    point += 2 * n;

    std::vector<double> c(written + 1, -1.0);
    const int result = Linearize(x.data(), y.data(), c.data(), fit.m, fit.n);
    const std::string label =
        "fit of " + std::to_string(fit.n) + " points, degree " + std::to_string(fit.m);
    EXPECT_EQ(result, fit.result) << label;
    EXPECT_EQ(c[written], -1.0) << label << ": entry beyond max(m, 1) written";
    // Where the fit was computed (refused fits are all NaN), this build's
    // oracle must agree as well.
    const bool computed = distinct_abscissae(x) >= written;
    const std::vector<double> witness =
        computed ? oracle::fit(x, y, fit.m)
                 : std::vector<double>(written, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t j = 0; j < written; ++j) {
      const double want = double_from_bits(kFitCoefficients[coefficient + j]);
      EXPECT_TRUE(same_bits(c[j], want))
          << label << ", c[" << j << "]: " << describe(c[j]) << ", golden " << describe(want);
      EXPECT_TRUE(same_bits(witness[j], want))
          << label << ", c[" << j << "]: oracle " << describe(witness[j]);
    }
    coefficient += written;
  }
  EXPECT_EQ(point, std::size(kFitPoints));
  EXPECT_EQ(coefficient, std::size(kFitCoefficients));
}

TEST(Golden, CalcValueReproducesTheNativeBits) {
  for (const GoldenEvaluation& e : kGoldenEvaluations) {
    double c[5];
    for (int j = 0; j < 5; ++j) c[j] = double_from_bits(e.c[j]);
    const double v = CalcValue(static_cast<unsigned short>(e.raw), c[0], c[1], c[2], c[3], c[4]);
    EXPECT_EQ(bits_of(v), e.value) << "raw " << e.raw << ": " << describe(v);
    EXPECT_EQ(bits_of(oracle::evaluate(e.raw, c)), e.value) << "oracle, raw " << e.raw;
  }
}

}  // namespace
}  // namespace fieldlink::calibration::testing
