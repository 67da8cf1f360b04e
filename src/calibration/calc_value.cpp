// Evaluation of the calibration polynomial on a raw reading.
#include "calibration/calibration.h"

namespace fieldlink::calibration {

double calc_value(unsigned raw16, double c0, double c1, double c2, double c3, double c4) noexcept {
  // Exact: every 16-bit value is a double.
  const double x = static_cast<double>(raw16 & 0xFFFFu);

  // Not Horner's scheme: each term is its own chain of products, begun with
  // the coefficient times x, and the terms are summed from the constant up.
  // A term whose power of x vanishes still multiplies its coefficient by x, so
  // an infinite or NaN coefficient yields NaN at x = 0. With contraction off,
  // every line below is rounded operation by operation.
  double v = x * c1;
  v = v + c0;
  v = v + (x * c2) * x;
  v = v + ((x * c3) * x) * x;
  v = v + (((x * c4) * x) * x) * x;
  return v;
}

}  // namespace fieldlink::calibration
