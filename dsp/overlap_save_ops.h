// Spectrum products of the overlap-save blocks, on interleaved complex floats
// (re, im, re, im, ...). The AVX2/FMA form is picked once at run time.
#pragma once

#include <cstddef>

namespace overlap_save_ops {

// dst[i] = x[i] * h[i] for n complex values; dst may equal x.
void multiply(float* dst, const float* x, const float* h, size_t n);
// dst[i] += x[i] * h[i] for n complex values.
void multiplyAdd(float* dst, const float* x, const float* h, size_t n);

// dst[i] = x[i] * a[i] for n complex x and n real a.
void multiplyReal(float* dst, const float* x, const float* a, size_t n);
// dst[i] += x[i] * a[i] for n complex x and n real a.
void multiplyRealAdd(float* dst, const float* x, const float* a, size_t n);

}  // namespace overlap_save_ops
