/* The Linearize benchmark's peer in plain C (plain_fit.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int plain_fit(const float* x, const float* y, double* c, int m, int n);

#ifdef __cplusplus
}
#endif
