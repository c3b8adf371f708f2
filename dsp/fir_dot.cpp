/*
 * Sums the products of two float arrays of n pairs, keeping even and odd positions apart as the
 * real and imaginary part of the result. dot picks a kernel once, on its first call, and goes
 * through that pointer afterwards. The two kernels add in different groupings and one fuses
 * multiply and add, so their last bits may differ.
 */
#include "dsp/fir_dot.h"

#include "dsp/simd_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fir_dot {
namespace {

TYPECPX dotPlain(const float* x, const float* t, size_t n) {
    // Four independent sums keep the adds from waiting on each other.
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    const size_t m = 2 * n;
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        a0 += x[i] * t[i];
        a1 += x[i + 1] * t[i + 1];
        a2 += x[i + 2] * t[i + 2];
        a3 += x[i + 3] * t[i + 3];
    }
    for (; i < m; i += 2) {
        a0 += x[i] * t[i];
        a1 += x[i + 1] * t[i + 1];
    }
    return TYPECPX{a0 + a2, a1 + a3};
}

#if defined(__x86_64__)
// Holds instructions older processors lack; reached only through pick(), after the cpuHasV3()
// test.
TAVEX_TARGET_V3 TYPECPX dotAvx2(const float* x, const float* t, size_t n) {
    const size_t m = 2 * n;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    size_t i = 0;
    // n = 21 is 42 floats: one pass of 32, one of 8, and one pair in the scalar tail.
    for (; i + 32 <= m; i += 32) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(t + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(t + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(t + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(t + i + 24), s3);
    }
    for (; i + 8 <= m; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(t + i), s0);
    __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    // Lanes alternate re, im: fold the halves, then the pairs.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    // Adds the upper pair to the lower, leaving re in lane 0 and im in lane 1.
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    float re = _mm_cvtss_f32(h);
    float im = _mm_cvtss_f32(_mm_shuffle_ps(h, h, 1));
    for (; i < m; i += 2) {
        re += x[i] * t[i];
        im += x[i + 1] * t[i + 1];
    }
    return TYPECPX{re, im};
}
#endif

using DotFn = TYPECPX (*)(const float*, const float*, size_t);

DotFn pick() {
#if defined(__x86_64__)
    if (cpuHasV3()) return dotAvx2;
#endif
    return dotPlain;
}

}  // namespace

TYPECPX dot(const float* x, const float* t, size_t n) {
    static const DotFn fn = pick();
    return fn(x, t, n);
}

}  // namespace fir_dot
