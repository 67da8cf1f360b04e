#include "oracle.h"

#include <cstddef>

namespace fieldlink::calibration::oracle {

std::vector<double> fit(const std::vector<float>& x, const std::vector<float>& y, int m) {
  const std::size_t n = x.size();
  const std::size_t top = m > 1 ? static_cast<std::size_t>(m) : 1;
  const volatile float count = static_cast<float>(n);

  // Step 1.
  volatile float A[2] = {0.0f, 0.0f};
  volatile float B[2] = {0.0f, 0.0f};
  std::vector<float> P0(n, 0.0f), P1(n, 0.0f), P2(n, 0.0f);
  std::vector<float> K0(top + 1, 0.0f), K1(top + 1, 0.0f), K2(top + 1, 0.0f);
  std::vector<double> c(top + 1, 0.0);
  volatile float s;
  volatile float t;
  volatile float u;   // a rounded product
  volatile double w;  // a rounded product, widened

  // Step 2.
  s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    P0[i] = 1.0f;
    s = s + y[i];
    A[0] = A[0] + x[i];
  }
  // Step 3.
  A[0] = A[0] / count;
  s = s / count;
  // Step 4.
  K0[0] = 1.0f;
  c[0] = static_cast<double>(s);
  // Step 5.
  s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    P1[i] = x[i] - A[0];
    u = P1[i] * y[i];
    s = u + s;
    u = P1[i] * P1[i];
    B[0] = u + B[0];
    u = x[i] * P1[i];
    u = u * P1[i];
    A[1] = u + A[1];
  }
  // Step 6.
  A[1] = A[1] / B[0];
  s = s / B[0];
  B[0] = B[0] / count;
  // Step 7.
  K1[0] = -1.0f * A[0];
  K1[1] = 1.0f;
  A[0] = A[1];
  // Step 8.
  u = K1[0] * s;
  w = u;
  c[0] = w + c[0];
  u = K1[1] * s;
  c[1] = u;
  // Step 9.
  for (int k = 2; k <= m; ++k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    // 9.1
    t = 0.0f;
    s = 0.0f;
    A[1] = 0.0f;
    B[1] = 0.0f;
    // 9.2
    for (std::size_t i = 0; i < n; ++i) {
      volatile float d = x[i] - A[0];
      P2[i] = d * P1[i];
      u = B[0] * P0[i];
      P2[i] = P2[i] - u;
      u = P2[i] * y[i];
      s = u + s;
      u = P2[i] * P2[i];
      t = u + t;
      if (k < m) {
        u = x[i] * P2[i];
        u = u * P2[i];
        A[1] = u + A[1];
        u = P1[i] * P1[i];
        B[1] = u + B[1];
      }
      P0[i] = P1[i];
      P1[i] = P2[i];
    }
    // 9.3
    s = s / t;
    // 9.4
    for (std::size_t j = kk; j >= 1; --j) K2[j] = K1[j - 1];
    // 9.5
    for (std::size_t j = 0; j <= kk - 1; ++j) {
      u = K1[j] * A[0];
      K2[j] = K2[j] - u;
    }
    // 9.6
    for (std::size_t j = 0; j + 2 <= kk; ++j) {
      K0[j] = K0[j] * B[0];
      K2[j] = K2[j] - K0[j];
    }
    // 9.7
    for (std::size_t j = 0; j <= kk; ++j) {
      K0[j] = K1[j];
      K1[j] = K2[j];
      K2[j] = 0.0f;
    }
    // 9.8
    for (std::size_t j = 0; j <= kk; ++j) {
      u = s * K1[j];
      w = u;
      c[j] = w + c[j];
    }
    // 9.9
    if (k < m) {
      B[0] = t / B[1];
      A[0] = A[1] / t;
    }
  }
  return c;
}

double evaluate(unsigned raw16, const double (&c)[5]) {
  const volatile double x = static_cast<double>(raw16 & 0xFFFFu);
  volatile double v = x * c[1];
  v = v + c[0];
  volatile double term = x * c[2];
  term = term * x;
  v = v + term;
  term = x * c[3];
  term = term * x;
  term = term * x;
  v = v + term;
  term = x * c[4];
  term = term * x;
  term = term * x;
  term = term * x;
  v = v + term;
  return v;
}

}  // namespace fieldlink::calibration::oracle
