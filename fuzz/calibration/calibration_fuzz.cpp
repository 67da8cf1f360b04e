// Linearize and CalcValue on points, degrees and counts that the fuzzer
// chooses, each result checked against the tests' independent computation
// of the same arithmetic (tests/calibration/oracle.h), bit for bit.
//
// Input, read from the front (missing bytes read as zero):
//   int16 degree, int16 count   each folded into -3 .. 300, so that negative,
//                               zero, largest accepted (254, 255) and larger
//                               values all occur
//   uint8 mode                  bit 0: points are any 32-bit patterns (NaN,
//                               infinities, subnormals); otherwise int16 / 16,
//                               exact values that repeat often. Bit 1: the
//                               abscissae are passed as a null pointer
//   count pairs (x, y)
//   uint16 raw readings, up to 3, for CalcValue on the fitted coefficients
//   5 doubles (any 64-bit patterns), for CalcValue on arbitrary coefficients
//
// What must hold:
// - Linearize returns 1 or -1, reads x and y only, and never touches c above
//   max(degree, 1).
// - Arguments it cannot fit (a null pointer, count < 1, degree < 0, fewer than
//   max(degree, 1) + 1 distinct abscissae): -1 with every coefficient NaN.
// - Otherwise the coefficients are the oracle's, bit for bit, and the
//   result is 1 exactly when they are all finite.
// - CalcValue gives the oracle's value bit for bit (NaN for NaN), and the
//   value c0 at raw reading 0 when every coefficient is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fieldlink.h"
#include "oracle.h"

namespace {

namespace oracle = fieldlink::calibration::oracle;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T next() {
    unsigned char bytes[sizeof(T)] = {};
    for (auto& b : bytes) {
      if (at_ < size_) b = data_[at_++];
    }
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  bool more() const { return at_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

int fold(int16_t raw) { return static_cast<int>((raw % 304 + 304) % 304) - 3; }

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// -0 and +0 are one abscissa; a NaN is distinct from everything.
size_t distinct(const std::vector<float>& x) {
  std::vector<float> seen;
  for (float v : x) {
    bool fresh = true;
    for (float s : seen) fresh = fresh && !(s == v);
    if (fresh) seen.push_back(v);
  }
  return seen.size();
}

void check_calc_value(unsigned short raw, const double (&c)[5]) {
  const double got = CalcValue(raw, c[0], c[1], c[2], c[3], c[4]);
  require(same_bits(got, oracle::evaluate(raw, c)), "CalcValue differs from the oracle");
  bool finite = true;
  for (double v : c) finite = finite && std::isfinite(v);
  // Equal in value: 0 * c1 + -0 is +0.
  if (raw == 0 && finite) require(got == c[0], "CalcValue(0) is not c0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const int degree = fold(in.next<int16_t>());
  const int count = fold(in.next<int16_t>());
  const auto mode = in.next<uint8_t>();
  const bool any_bits = (mode & 1) != 0;
  const bool null_x = (mode & 2) != 0;

  const size_t points = count > 0 ? static_cast<size_t>(count) : 0;
  std::vector<float> x(points);
  std::vector<float> y(points);
  for (size_t i = 0; i < points; ++i) {
    for (float* v : {&x[i], &y[i]}) {
      *v = any_bits ? [&] {
        const auto bits = in.next<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
      }()
                    : static_cast<float>(in.next<int16_t>()) / 16.0f;
    }
  }
  const std::vector<float> x_before = x;
  const std::vector<float> y_before = y;

  // c[0 .. top] is the fit's; the entries after it are guards.
  const size_t top = degree > 1 ? static_cast<size_t>(degree) : 1;
  constexpr size_t kGuards = 4;
  constexpr double kGuard = -1234.5;
  std::vector<double> c(top + 1 + kGuards, kGuard);
  // Exactly sized arrays: a read past the count is an AddressSanitizer
  // report. An empty array is still a valid pointer.
  float none = 0.0f;
  const float* xs = null_x ? nullptr : points ? x.data() : &none;
  const int result = Linearize(xs, points ? y.data() : &none, c.data(), degree, count);

  require(result == 1 || result == -1, "Linearize returned neither 1 nor -1");
  require(points == 0 || (std::memcmp(x.data(), x_before.data(), points * sizeof(float)) == 0 &&
                          std::memcmp(y.data(), y_before.data(), points * sizeof(float)) == 0),
          "Linearize changed its points");
  for (size_t j = top + 1; j < c.size(); ++j)
    require(c[j] == kGuard, "Linearize wrote above max(degree, 1)");

  const bool fittable = !null_x && count >= 1 && degree >= 0 && distinct(x) >= top + 1;
  if (!fittable) {
    require(result == -1, "an unfittable set was fitted");
    for (size_t j = 0; j <= top; ++j) require(std::isnan(c[j]), "refused fit left a number");
  } else {
    const std::vector<double> expected = oracle::fit(x, y, degree);
    bool finite = true;
    for (size_t j = 0; j <= top; ++j) {
      require(same_bits(c[j], expected[j]), "coefficients differ from the oracle");
      finite = finite && std::isfinite(c[j]);
    }
    require(result == (finite ? 1 : -1), "result does not say whether the fit is finite");
  }

  // The fitted coefficients as CalcValue takes them (zero above the degree),
  // at the raw readings of the input and at both ends.
  if (result == 1 && top <= 4) {
    double five[5] = {};
    for (size_t j = 0; j <= top; ++j) five[j] = c[j];
    check_calc_value(0, five);
    check_calc_value(65535, five);
    for (int k = 0; k < 3 && in.more(); ++k) check_calc_value(in.next<uint16_t>(), five);
  }
  if (in.more()) {
    double any[5];
    for (double& v : any) {
      const auto bits = in.next<uint64_t>();
      std::memcpy(&v, &bits, sizeof v);
    }
    check_calc_value(0, any);
    check_calc_value(in.next<uint16_t>(), any);
  }
  return 0;
}
