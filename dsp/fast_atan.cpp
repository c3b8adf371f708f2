/*
 * Computes four-quadrant arctangents by dividing the smaller magnitude by the larger, looking that
 * ratio up in an interpolated table of atan over [0, 1], and unfolding the result by the signs and
 * by which magnitude was smaller. fast_atan2f does this with branches for one pair; fast_atan2f_n
 * hands whole arrays to a kernel picked once per process. The scalar function, atanBody and
 * atanAvx2 repeat the same arithmetic in the same order, so a change to one has to be made in the
 * others or their results part.
 */
#include "dsp/fast_atan.h"

#include <cmath>

#include "dsp/simd_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;

// Entry i is atan(i / 255). Entry 256 repeats entry 255 because interpolation reads T[i + 1]: a
// ratio of 1 gives u = 255 and i = 255, and the read of T[256] then stays inside the array, with
// weight 0.
struct AtanTable {
    float t[257];
    AtanTable() {
        for (int i = 0; i < 256; i++) t[i] = float(std::atan(double(i) / 255.0));
        t[256] = t[255] = float(M_PI / 4);
    }
};

const AtanTable& table() {
    static const AtanTable t;
    return t;
}

// The scalar function's arithmetic, each branch turned into a select.
__attribute__((always_inline)) inline void atanBody(const float* __restrict y, const float* __restrict x,
                                                    float* __restrict out, int n, const float* __restrict T) {
    for (int k = 0; k < n; k++) {
        const float yk = y[k], xk = x[k];
        const float ay = std::fabs(yk), ax = std::fabs(xk);
        const bool flat = ay < ax;
        const float r = (flat ? ay : ax) / (flat ? ax : ay);
        const bool ok = r >= 0.0f && r <= 1.0f;
        // A refused ratio (0/0, inf/inf, NaN) becomes 0 before the int conversion, which is
        // undefined for NaN; the lookup still runs, at index 0, and the last select discards it.
        const float rr = ok ? r : 0.0f;
        const float u = 255.0f * rr;
        const int i = int(u);
        const float t = T[i] + (u - float(i)) * (T[i + 1] - T[i]);
        // Below about 1/255, the first table step, the ratio serves as its own arctangent; the
        // error, near r^3/3, stays around 2e-8.
        const float e = rr < 0.003921569f ? rr : t;
        const bool yp = yk >= 0, xp = xk >= 0;
        // y = 1, x = -2: flat, r = 0.5, e is about 0.4636, so pi - e = 2.678. y = -3, x = 1: not
        // flat, e is about 0.3217, so e - pi/2 = -1.249.
        const float a = flat ? (xp ? (yp ? e : -e) : (yp ? kPi - e : e - kPi))
                             : (yp ? (xp ? kHalfPi - e : kHalfPi + e) : (xp ? e - kHalfPi : -kHalfPi - e));
        out[k] = ok ? a : 0.0f;
    }
}

#if defined(__x86_64__)
// Eight at a time, each step the scalar one's in the same order (AVX2
// without FMA: a fused interpolation would round differently); the tail
// goes through the scalar body.
__attribute__((target("avx2"))) void atanAvx2(const float* y, const float* x, float* out, int n, const float* T) {
    // Only the sign bit is set: andnot with it clears the sign (fabs), xor with it flips the sign.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 k255 = _mm256_set1_ps(255.0f), small = _mm256_set1_ps(0.003921569f);
    const __m256 pi = _mm256_set1_ps(kPi), halfPi = _mm256_set1_ps(kHalfPi), minusHalfPi = _mm256_set1_ps(-kHalfPi);
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 yk = _mm256_loadu_ps(y + k), xk = _mm256_loadu_ps(x + k);
        const __m256 ay = _mm256_andnot_ps(sign, yk), ax = _mm256_andnot_ps(sign, xk);
        const __m256 flat = _mm256_cmp_ps(ay, ax, _CMP_LT_OQ);
        // blendv takes its second operand where the mask is set, so the smaller magnitude ends up
        // on top.
        const __m256 r = _mm256_div_ps(_mm256_blendv_ps(ax, ay, flat), _mm256_blendv_ps(ay, ax, flat));
        const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(r, zero, _CMP_GE_OQ), _mm256_cmp_ps(r, one, _CMP_LE_OQ));
        const __m256 rr = _mm256_and_ps(r, ok);
        const __m256 u = _mm256_mul_ps(k255, rr);
        const __m256i i = _mm256_cvttps_epi32(u);
        const __m256 t0 = _mm256_i32gather_ps(T, i, 4);
        const __m256 t1 = _mm256_i32gather_ps(T + 1, i, 4);
        const __m256 t = _mm256_add_ps(t0, _mm256_mul_ps(_mm256_sub_ps(u, _mm256_cvtepi32_ps(i)), _mm256_sub_ps(t1, t0)));
        const __m256 e = _mm256_blendv_ps(t, rr, _mm256_cmp_ps(rr, small, _CMP_LT_OQ));
        const __m256 ne = _mm256_xor_ps(e, sign);
        const __m256 yp = _mm256_cmp_ps(yk, zero, _CMP_GE_OQ), xp = _mm256_cmp_ps(xk, zero, _CMP_GE_OQ);
        // ay < ax: x >= 0 ? (y >= 0 ? e : -e) : (y >= 0 ? pi - e : e - pi)
        const __m256 right = _mm256_blendv_ps(ne, e, yp);
        const __m256 left = _mm256_blendv_ps(_mm256_sub_ps(e, pi), _mm256_sub_ps(pi, e), yp);
        const __m256 a = _mm256_blendv_ps(left, right, xp);
        // else: y >= 0 ? (x >= 0 ? pi/2 - e : pi/2 + e) : (x >= 0 ? e - pi/2 : -pi/2 - e)
        const __m256 up = _mm256_blendv_ps(_mm256_add_ps(halfPi, e), _mm256_sub_ps(halfPi, e), xp);
        const __m256 down = _mm256_blendv_ps(_mm256_sub_ps(minusHalfPi, e), _mm256_sub_ps(e, halfPi), xp);
        const __m256 b = _mm256_blendv_ps(down, up, yp);
        _mm256_storeu_ps(out + k, _mm256_and_ps(_mm256_blendv_ps(b, a, flat), ok));
    }
    // n = 19 leaves k = 16 and three pairs for this call; n below 8 comes here whole.
    atanBody(y + k, x + k, out + k, n - k, T);
}
#endif

void atanBase(const float* y, const float* x, float* out, int n, const float* T) { atanBody(y, x, out, n, T); }

} // namespace

float fast_atan2f(float y, float x) {
    const float ay = std::fabs(y), ax = std::fabs(x);
    if (ay == 0 && ax == 0) return 0;
    const float r = (ay < ax ? ay : ax) / (ay < ax ? ax : ay);
    // NaN fails both tests; the ratio of two finite or one infinite value
    // lies in [0, 1].
    if (!(r >= 0.0f && r <= 1.0f)) return 0;
    float e;
    if (r < 0.003921569f) {
        e = r;
    } else {
        const float* T = table().t;
        const float u = 255.0f * r;
        const int i = int(u);
        e = T[i] + (u - float(i)) * (T[i + 1] - T[i]);
    }
    if (ay < ax) {
        if (x >= 0) return y >= 0 ? e : -e;
        return y >= 0 ? kPi - e : e - kPi;
    }
    if (y >= 0) return x >= 0 ? kHalfPi - e : kHalfPi + e;
    return x >= 0 ? e - kHalfPi : -kHalfPi - e;
}

void fast_atan2f_n(const float* y, const float* x, float* out, int n) {
#if defined(__x86_64__)
    static const auto kernel = cpuHasAvx2Fma() ? atanAvx2 : atanBase;
#else
    static const auto kernel = atanBase;
#endif
    kernel(y, x, out, n, table().t);
}
