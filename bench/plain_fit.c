/* The peer of the Linearize benchmark: the same three-term recurrence of
 * orthogonal polynomials in single precision, written as plain C would have
 * it: one calloc'd block for the rows, the loops of the recurrence, no
 * checks beyond the arguments. Returns 1, or -1 for arguments it cannot fit.
 */
#include "plain_fit.h"

#include <stdlib.h>

int plain_fit(const float* x, const float* y, double* c, int m, int n) {
  const int top = m > 1 ? m : 1;
  if (n < 1 || m < 0 || top >= n) return -1;
  float* block = calloc((size_t)(3 * n + 3 * (top + 1)), sizeof(float));
  if (block == NULL) return -1;
  float *p0 = block, *p1 = p0 + n, *p2 = p1 + n;
  float *k0 = p2 + n, *k1 = k0 + top + 1, *k2 = k1 + top + 1;
  const float count = (float)n;
  float a0 = 0, a1 = 0, b0 = 0, b1 = 0, s = 0;
  for (int j = 2; j <= top; ++j) c[j] = 0.0;
  for (int i = 0; i < n; ++i) {
    p0[i] = 1.0f;
    s = s + y[i];
    a0 = a0 + x[i];
  }
  a0 = a0 / count;
  s = s / count;
  k0[0] = 1.0f;
  c[0] = (double)s;
  s = 0;
  for (int i = 0; i < n; ++i) {
    const float p = x[i] - a0;
    p1[i] = p;
    s = p * y[i] + s;
    b0 = p * p + b0;
    a1 = (x[i] * p) * p + a1;
  }
  a1 = a1 / b0;
  s = s / b0;
  b0 = b0 / count;
  k1[0] = -1.0f * a0;
  k1[1] = 1.0f;
  a0 = a1;
  c[0] = (double)(k1[0] * s) + c[0];
  c[1] = (double)(k1[1] * s);
  for (int k = 2; k <= m; ++k) {
    float t = 0;
    s = 0;
    a1 = 0;
    b1 = 0;
    for (int i = 0; i < n; ++i) {
      float p = (x[i] - a0) * p1[i];
      p = p - b0 * p0[i];
      p2[i] = p;
      s = p * y[i] + s;
      t = p * p + t;
      a1 = (x[i] * p) * p + a1;
      b1 = p1[i] * p1[i] + b1;
    }
    float* tmp = p0;
    p0 = p1;
    p1 = p2;
    p2 = tmp;
    s = s / t;
    for (int j = k; j >= 1; --j) k2[j] = k1[j - 1];
    for (int j = 0; j < k; ++j) k2[j] = k2[j] - k1[j] * a0;
    for (int j = 0; j + 2 <= k; ++j) {
      k0[j] = k0[j] * b0;
      k2[j] = k2[j] - k0[j];
    }
    tmp = k0;
    k0 = k1;
    k1 = k2;
    k2 = tmp;
    for (int j = 0; j <= k; ++j) k2[j] = 0.0f;
    for (int j = 0; j <= k; ++j) c[j] = (double)(s * k1[j]) + c[j];
    b0 = t / b1;
    a0 = a1 / t;
  }
  free(block);
  return 1;
}
