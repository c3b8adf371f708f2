// Table-driven arctangent of the FM discriminators: 257 entries with linear
// interpolation instead of a library call per sample.
#pragma once

// atan2(y, x) in (-pi, pi]; 0 for (0, 0) and for any pair whose ratio is no
// number (a NaN, or both infinite), so a sample value can never index
// outside the table.
float fast_atan2f(float y, float x);

// out[k] = fast_atan2f(y[k], x[k]) for k < n, to the same bits. Without
// branches: on noise the quadrant changes at random, and vector lanes take
// several samples at once.
void fast_atan2f_n(const float* y, const float* x, float* out, int n);
