#include "dsp/modem_support.h"

#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace modemparts {

CpxBlock* newBlock(size_t n) {
    if (n > size_t(INT32_MAX)) return nullptr;
    auto* b = static_cast<CpxBlock*>(calloc(1, sizeof(CpxBlock)));
    if (!b) return nullptr;
    b->type = CF32;
    b->from_stream = 1;
    b->channels = 1;
    b->scale = 1.0f;
    b->capacity = int32_t(n);
    b->length = uint32_t(n);
    if (n) {
        b->data = alignedAlloc(n * sizeof(TYPECPX));
        if (!b->data) {
            free(b);
            return nullptr;
        }
    }
    return b;
}

// SSE2 (the x86-64 baseline) two samples at a time, in the same
// single-precision steps as the scalar tail.
float peakPower(const cf* x, size_t n) {
    const float* f = reinterpret_cast<const float*>(x);
    float peak = 0.0f;
    size_t i = 0;
#if defined(__SSE2__)
    // Four running maxima, so that no step waits for the one before.
    __m128 best[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (; i + 8 <= n; i += 8)
        for (int u = 0; u < 4; u++) {
            const __m128 v = _mm_loadu_ps(f + 2 * i + 4 * u);
            const __m128 sq = _mm_mul_ps(v, v);
            // (re0^2 + im0^2, ., re1^2 + im1^2, .): the odd lanes hold sums too.
            best[u] = _mm_max_ps(_mm_add_ps(sq, _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1))), best[u]);
        }
    __m128 m = _mm_max_ps(_mm_max_ps(best[0], best[1]), _mm_max_ps(best[2], best[3]));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    peak = _mm_cvtss_f32(m);
#endif
    for (; i < n; i++) {
        const float p = f[2 * i] * f[2 * i] + f[2 * i + 1] * f[2 * i + 1];
        if (p > peak) peak = p;
    }
    return peak;
}

void scale(cf* x, size_t n, float g) {
    float* f = reinterpret_cast<float*>(x);
    const size_t values = 2 * n;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(g);
    for (; i + 4 <= values; i += 4) _mm_storeu_ps(f + i, _mm_mul_ps(_mm_loadu_ps(f + i), k));
#endif
    for (; i < values; i++) f[i] *= g;
}

} // namespace modemparts
