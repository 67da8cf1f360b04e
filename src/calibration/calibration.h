// The calibration polynomial: a least-squares fit in single precision over
// caller-supplied points, and the evaluation of the fitted polynomial on a raw
// 16-bit reading in double precision. Pure computation on caller-owned values;
// nothing here touches a device or any state that outlives a call, and
// nothing throws.
#pragma once

namespace fieldlink::calibration {

// Fits a polynomial of degree m (0 is fitted as 1) through the n points
// (x[i], y[i]) by least squares and writes its max(m, 1) + 1 coefficients to
// c, constant first; entries of c above max(m, 1) are never touched.
//
// Returns 1 when the fit completes with finite coefficients. Returns -1, with
// c[0 .. max(m, 1)] set to NaN (when c is not null), when an argument is
// unusable (a null pointer, n < 1, m < 0), when the points have fewer than
// max(m, 1) + 1 distinct abscissae, or when the work storage cannot be
// obtained. Returns -1 with the coefficients as computed when the fit runs to
// its end but one of them is not finite (single precision overflows at high
// degrees).
//
// The arithmetic is reproducible bit for bit: every operation on point values
// and basis coefficients is one IEEE binary32 operation, and every
// contribution to an output coefficient is a single-precision product widened
// to double and added in double. The translation unit must be built without
// floating-point contraction and, on 32-bit x86, with SSE2 arithmetic.
int linearize(const float* x, const float* y, double* c, int m, int n) noexcept;

// c0 + c1*r + c2*r^2 + c3*r^3 + c4*r^4 in double precision, with r the low 16
// bits of raw16. Each power term is built on its own by repeated
// multiplication, starting with the coefficient times r, and the terms are
// added from the lowest power up.
double calc_value(unsigned raw16, double c0, double c1, double c2, double c3, double c4) noexcept;

}  // namespace fieldlink::calibration
