// Least-squares polynomial fit by orthogonal polynomials (Forsythe, 1957).
//
// Over the given abscissae the family p_0, p_1, ... is built one degree at a
// time by the three-term recurrence
//
//   p_0(x) = 1,   p_1(x) = x - alpha_0,
//   p_k(x) = (x - alpha_(k-1)) * p_(k-1)(x) - beta_(k-1) * p_(k-2)(x),
//
//   alpha_k = sum x_i p_k(x_i)^2 / sum p_k(x_i)^2,
//   beta_k  = sum p_k(x_i)^2 / sum p_(k-1)(x_i)^2   (beta_1 = sum p_1(x_i)^2 / n),
//
// which makes the p_k orthogonal over the points. The data then expand as
// sum b_k p_k with b_k = sum y_i p_k(x_i) / sum p_k(x_i)^2, and no normal
// equations need solving. Each p_k is carried both as its values at the points
// (to form the sums) and as its power-basis coefficients (to turn b_k p_k into
// ordinary powers of x at once, adding into the output).
//
// Reproducibility: every operation on point values and basis coefficients is a
// single binary32 operation, written out so that each expression groups
// exactly as the recurrence does (points from i = 0 up, (x*p)*p as two
// products, u*v + s as a rounded product added to s). Each contribution to an
// output coefficient is a single-precision product, widened exactly to double
// and added in double. This relies on the build flags: no contraction into
// fused multiply-add, no excess precision (SSE2 on 32-bit x86), no fast-math.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "calibration/calibration.h"

namespace fieldlink::calibration {
namespace {

using std::size_t;

// Marks c[0 .. top] as unusable, for a caller that ignores the result.
void fill_nan(double* c, size_t top) {
  if (c == nullptr) return;
  for (size_t j = 0; j <= top; ++j) c[j] = std::numeric_limits<double>::quiet_NaN();
}

// The work storage of one fit, in a single block: three rows of n point values
// and three rows of top + 1 power-basis coefficients, the coefficient rows
// zero (the point rows are written before they are read). A fit of up to 255
// points (every fit that 8-bit counts can ask for) keeps its block here, on
// the stack; a larger one obtains it from the heap in one allocation, freed
// when the object goes. Small fits are dominated by their fixed costs, and an
// allocation was the largest of them.
class WorkStorage {
 public:
  static constexpr size_t kLocalFloats = 3 * 255 + 3 * 255;

  // Null rows when the block cannot be obtained (its size does not fit the
  // address space, or the allocation fails).
  WorkStorage(size_t n, size_t top) {
    const std::uint64_t coeffs = static_cast<std::uint64_t>(top) + 1;
    const std::uint64_t total = 3 * static_cast<std::uint64_t>(n) + 3 * coeffs;
    float* block = local_;
    if (total > kLocalFloats) {
      if (total >
          static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float)) {
        return;
      }
      try {
        heap_ = std::unique_ptr<float[]>(new float[static_cast<size_t>(total)]);
      } catch (...) {  // std::bad_alloc, or anything else: no storage
        return;
      }
      block = heap_.get();
    }
    float* next = block;
    for (float*& row : values) {
      row = next;
      next += n;
    }
    for (float*& row : coefficients) {
      row = next;
      next += static_cast<size_t>(coeffs);
    }
    std::fill(coefficients[0], next, 0.0f);
  }

  bool ok() const { return coefficients[0] != nullptr; }

  float* values[3] = {};        // P0, P1, P2: p_(k-2), p_(k-1), p_k at the points
  float* coefficients[3] = {};  // K0, K1, K2: the same three in powers of x

 private:
  std::unique_ptr<float[]> heap_;
  float local_[kLocalFloats];  // not cleared: only what is used is written
};

// Whether x[0 .. n-1] holds at least `wanted` distinct values. -0 and +0 are
// one abscissa; a NaN equals nothing and counts as distinct (its fit comes
// out NaN and is refused later). `seen` has room for n values. For a few
// wanted the distinct values met so far are kept in `seen` and each new
// point is compared with them, stopping as soon as enough are found (at most
// n * wanted comparisons, the order of the fit itself); for many, the
// abscissae are sorted in `seen` and counted, n log n comparisons.
bool has_distinct(const float* x, size_t n, size_t wanted, float* seen) {
  constexpr size_t kFewWanted = 16;
  size_t found = 0;
  if (wanted <= kFewWanted) {
    for (size_t i = 0; i < n; ++i) {
      bool fresh = true;
      for (size_t j = 0; j < found; ++j) {
        if (seen[j] == x[i]) {
          fresh = false;
          break;
        }
      }
      if (fresh) {
        seen[found++] = x[i];
        if (found == wanted) return true;
      }
    }
    return false;
  }
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      ++found;
    } else {
      seen[kept++] = x[i];
    }
  }
  std::sort(seen, seen + kept);
  for (size_t i = 0; i < kept; ++i) {
    if (i == 0 || seen[i] != seen[i - 1]) ++found;
  }
  return found >= wanted;
}

// The fit proper, for degree m >= 0 with top = max(m, 1). The coefficient
// rows are zero on entry; c[2 .. top] is cleared here before anything is
// added to it.
void fit(const float* x, const float* y, double* c, size_t m, size_t n, size_t top,
         WorkStorage& work) {
  float* p0 = work.values[0];
  float* p1 = work.values[1];
  float* p2 = work.values[2];
  float* k0 = work.coefficients[0];
  float* k1 = work.coefficients[1];
  float* k2 = work.coefficients[2];

  // The recurrence's shifts and ratios: a0 = alpha of the newest member, a1
  // its numerator sum x p^2 being accumulated; b0 = beta of the newest member,
  // b1 the norm sum of the member before it being accumulated.
  float a0 = 0.0f;
  float a1 = 0.0f;
  float b0 = 0.0f;
  float b1 = 0.0f;
  const float count = static_cast<float>(n);

  for (size_t j = 2; j <= top; ++j) c[j] = 0.0;

  // p_0 = 1: alpha_0 is the mean abscissa, b_0 the mean ordinate.
  float s = 0.0f;
  // Each pass reads what it needs of a point before it writes a row: the
  // compiler cannot know that the rows are not the caller's arrays, and
  // would read those again after every write.
  for (size_t i = 0; i < n; ++i) {
    const float xi = x[i];
    const float yi = y[i];
    s = s + yi;
    a0 = a0 + xi;
    p0[i] = 1.0f;
  }
  a0 = a0 / count;
  s = s / count;
  k0[0] = 1.0f;
  c[0] = static_cast<double>(s);

  // p_1 = x - alpha_0, with its norm, its projection on y and alpha_1.
  s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float xi = x[i];
    const float yi = y[i];
    const float p = xi - a0;
    s = p * yi + s;
    b0 = p * p + b0;
    a1 = (xi * p) * p + a1;
    p1[i] = p;
  }
  a1 = a1 / b0;     // alpha_1
  s = s / b0;       // b_1
  b0 = b0 / count;  // beta_1, since the norm of p_0 is n
  k1[0] = -1.0f * a0;
  k1[1] = 1.0f;
  a0 = a1;
  c[0] = static_cast<double>(k1[0] * s) + c[0];
  c[1] = static_cast<double>(k1[1] * s);

  // p_2 ... p_m. The rows rotate by pointer: the oldest row becomes the one
  // being built.
  for (size_t k = 2; k <= m; ++k) {
    // alpha_k and beta_k are needed only if another member follows: the
    // last member's pass carries two chains of sums instead of four.
    const bool prepare = k < m;
    float t = 0.0f;
    s = 0.0f;
    a1 = 0.0f;
    b1 = 0.0f;
    if (prepare) {
      for (size_t i = 0; i < n; ++i) {
        const float xi = x[i];
        const float yi = y[i];
        const float q1 = p1[i];
        const float q0 = p0[i];
        float p = (xi - a0) * q1;
        p = p - b0 * q0;
        s = p * yi + s;
        t = p * p + t;
        a1 = (xi * p) * p + a1;
        b1 = q1 * q1 + b1;
        p2[i] = p;
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        float p = (x[i] - a0) * p1[i];
        p = p - b0 * p0[i];
        s = p * y[i] + s;
        t = p * p + t;
      }
    }
    float* const oldest_values = p0;
    p0 = p1;
    p1 = p2;
    p2 = oldest_values;
    s = s / t;  // b_k

    // p_k in powers of x: x * p_(k-1) (a shift up by one power), minus
    // alpha_(k-1) * p_(k-1), minus beta_(k-1) * p_(k-2). k2 is zero here.
    for (size_t j = k; j >= 1; --j) k2[j] = k1[j - 1];
    for (size_t j = 0; j < k; ++j) k2[j] = k2[j] - k1[j] * a0;
    for (size_t j = 0; j + 2 <= k; ++j) {
      k0[j] = k0[j] * b0;
      k2[j] = k2[j] - k0[j];
    }
    float* const oldest_coefficients = k0;
    k0 = k1;
    k1 = k2;
    k2 = oldest_coefficients;
    for (size_t j = 0; j <= k; ++j) k2[j] = 0.0f;

    // b_k p_k into the output, power by power.
    for (size_t j = 0; j <= k; ++j) c[j] = static_cast<double>(s * k1[j]) + c[j];

    if (prepare) {
      b0 = t / b1;  // beta_k
      a0 = a1 / t;  // alpha_k
    }
  }
}

}  // namespace

int linearize(const float* x, const float* y, double* c, int m, int n) noexcept {
  const size_t top = m > 1 ? static_cast<size_t>(m) : 1;
  // A fit of degree top needs top + 1 distinct abscissae, so at least as many
  // points; the rest of that test waits for the work storage.
  if (x == nullptr || y == nullptr || c == nullptr || n < 1 || m < 0 ||
      top >= static_cast<size_t>(n)) {
    fill_nan(c, top);
    return -1;
  }
  const size_t points = static_cast<size_t>(n);

  WorkStorage work(points, top);
  if (!work.ok()) {
    fill_nan(c, top);
    return -1;
  }
  // The row of p_2 is not read before the fit writes it: it holds the
  // distinct abscissae while they are counted.
  if (!has_distinct(x, points, top + 1, work.values[2])) {
    fill_nan(c, top);
    return -1;
  }

  fit(x, y, c, static_cast<size_t>(m), points, top, work);

  for (size_t j = 0; j <= top; ++j) {
    if (!std::isfinite(c[j])) return -1;
  }
  return 1;
}

}  // namespace fieldlink::calibration
