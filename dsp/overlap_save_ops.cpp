/*
 * Multiplies arrays of complex floats by complex or real factors, either storing the product or
 * adding it to the destination. Each public function forwards to a kernel chosen on its first call
 * and kept from then on. The AVX2 kernels take four complex values per step and hand the last zero
 * to three to the matching plain kernel, so n need not be a multiple of four. Their loads and
 * stores are unaligned, so the arrays need no special alignment.
 */
#include "dsp/overlap_save_ops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "dsp/simd_dispatch.h"

namespace overlap_save_ops {

// ---------------------------------------------------------------------------
// Plain forms (any processor)

static void multiplyPlain(float* dst, const float* x, const float* h, size_t n) {
    for (size_t i = 0; i < 2 * n; i += 2) {
        // All four inputs are read before either store, so dst may be the same array as x: the
        // imaginary part still needs the a that writing dst[i] replaces.
        const float a = x[i], b = x[i + 1], c = h[i], d = h[i + 1];
        dst[i] = a * c - b * d;
        dst[i + 1] = a * d + b * c;
    }
}

static void multiplyAddPlain(float* dst, const float* x, const float* h, size_t n) {
    for (size_t i = 0; i < 2 * n; i += 2) {
        const float a = x[i], b = x[i + 1], c = h[i], d = h[i + 1];
        dst[i] += a * c - b * d;
        dst[i + 1] += a * d + b * c;
    }
}

static void multiplyRealPlain(float* dst, const float* x, const float* a, size_t n) {
    for (size_t i = 0; i < n; i++) {
        dst[2 * i] = x[2 * i] * a[i];
        dst[2 * i + 1] = x[2 * i + 1] * a[i];
    }
}

static void multiplyRealAddPlain(float* dst, const float* x, const float* a, size_t n) {
    for (size_t i = 0; i < n; i++) {
        dst[2 * i] += x[2 * i] * a[i];
        dst[2 * i + 1] += x[2 * i + 1] * a[i];
    }
}

// ---------------------------------------------------------------------------
// AVX2/FMA forms: four complex values per step.
#if defined(__x86_64__)
//   x = (a0 b0 a1 b1 ..), h = (c0 d0 ..)
//   x*c -+ swap(x)*d  ->  (a c - b d, b c + a d)

__attribute__((target("avx2,fma"))) static inline __m256 product(__m256 x, __m256 h) {
    // With x = 1+2i and h = 3+4i, x * hr is (3, 6) and xs * hi is (8, 4); fmaddsub subtracts in
    // even lanes and adds in odd ones, leaving (-5, 10).
    const __m256 hr = _mm256_moveldup_ps(h);
    const __m256 hi = _mm256_movehdup_ps(h);
    const __m256 xs = _mm256_permute_ps(x, 0xB1);
    return _mm256_fmaddsub_ps(x, hr, _mm256_mul_ps(xs, hi));
}

__attribute__((target("avx2,fma"))) static void multiplyAvx2(float* dst, const float* x, const float* h,
                                                               size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_ps(dst + 2 * i, product(_mm256_loadu_ps(x + 2 * i), _mm256_loadu_ps(h + 2 * i)));
    // For n = 10 the loop stops at i = 8 and the plain form does the last 2. Offsets double
    // because i counts complex values and the pointers count floats.
    multiplyPlain(dst + 2 * i, x + 2 * i, h + 2 * i, n - i);
}

__attribute__((target("avx2,fma"))) static void multiplyAddAvx2(float* dst, const float* x, const float* h,
                                                                  size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256 p = product(_mm256_loadu_ps(x + 2 * i), _mm256_loadu_ps(h + 2 * i));
        _mm256_storeu_ps(dst + 2 * i, _mm256_add_ps(_mm256_loadu_ps(dst + 2 * i), p));
    }
    multiplyAddPlain(dst + 2 * i, x + 2 * i, h + 2 * i, n - i);
}

// (a0 a1 a2 a3) -> (a0 a0 a1 a1 a2 a2 a3 a3)
__attribute__((target("avx2,fma"))) static inline __m256 spread(const float* a) {
    // The cast leaves the upper 128 bits undefined, which does not matter because the indices pick
    // only lanes 0 to 3.
    const __m256i idx = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), idx);
}

__attribute__((target("avx2,fma"))) static void multiplyRealAvx2(float* dst, const float* x, const float* a,
                                                                   size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_ps(dst + 2 * i, _mm256_mul_ps(_mm256_loadu_ps(x + 2 * i), spread(a + i)));
    // The real factors advance by i, not 2 * i: one per complex value.
    multiplyRealPlain(dst + 2 * i, x + 2 * i, a + i, n - i);
}

__attribute__((target("avx2,fma"))) static void multiplyRealAddAvx2(float* dst, const float* x, const float* a,
                                                                      size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_ps(dst + 2 * i,
                         _mm256_fmadd_ps(_mm256_loadu_ps(x + 2 * i), spread(a + i), _mm256_loadu_ps(dst + 2 * i)));
    multiplyRealAddPlain(dst + 2 * i, x + 2 * i, a + i, n - i);
}
#define PICK(avx2, plain) (cpuHasAvx2Fma() ? avx2 : plain)
#else
// Drops the first argument, so the AVX2 names need not exist on other processors.
#define PICK(avx2, plain) plain
#endif

// ---------------------------------------------------------------------------
// Dispatch (no ifunc: sanitizers cannot run its resolver)

void multiply(float* dst, const float* x, const float* h, size_t n) {
    // A function-local static is initialised once even when threads race for the first call.
    static const auto kernel = PICK(multiplyAvx2, multiplyPlain);
    kernel(dst, x, h, n);
}

void multiplyAdd(float* dst, const float* x, const float* h, size_t n) {
    static const auto kernel = PICK(multiplyAddAvx2, multiplyAddPlain);
    kernel(dst, x, h, n);
}

void multiplyReal(float* dst, const float* x, const float* a, size_t n) {
    static const auto kernel = PICK(multiplyRealAvx2, multiplyRealPlain);
    kernel(dst, x, a, n);
}

void multiplyRealAdd(float* dst, const float* x, const float* a, size_t n) {
    static const auto kernel = PICK(multiplyRealAddAvx2, multiplyRealAddPlain);
    kernel(dst, x, a, n);
}

#undef PICK

}  // namespace overlap_save_ops
