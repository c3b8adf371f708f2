// Dot product of complex samples with real taps, the inner loop of the
// direct-form FIR blocks. The AVX2/FMA form is picked once at run time.
#pragma once

#include <cstddef>

#include "base/cpxblock.h"

namespace fir_dot {

// sum over k < n of x[k] * t[k], where x holds n interleaved complex samples
// and t the n real taps each written twice (t0, t0, t1, t1, ...).
TYPECPX dot(const float* x, const float* t, size_t n);

}  // namespace fir_dot
