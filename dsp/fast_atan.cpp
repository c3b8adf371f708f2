#include "dsp/fast_atan.h"

#include <cmath>

#include "dsp/simd_dispatch.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;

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
        const float rr = ok ? r : 0.0f;
        const float u = 255.0f * rr;
        const int i = int(u);
        const float t = T[i] + (u - float(i)) * (T[i + 1] - T[i]);
        const float e = rr < 0.003921569f ? rr : t;
        const bool yp = yk >= 0, xp = xk >= 0;
        const float a = flat ? (xp ? (yp ? e : -e) : (yp ? kPi - e : e - kPi))
                             : (yp ? (xp ? kHalfPi - e : kHalfPi + e) : (xp ? e - kHalfPi : -kHalfPi - e));
        out[k] = ok ? a : 0.0f;
    }
}

#if defined(__x86_64__)
// AVX2 without FMA: a fused interpolation would round differently.
__attribute__((target("avx2"))) void atanAvx2(const float* y, const float* x, float* out, int n, const float* T) {
    atanBody(y, x, out, n, T);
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
