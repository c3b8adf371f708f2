// Mode S framer, power values: the samples' powers scaled to 16 bits by a
// gain that follows the noise, and the noise figures of the open window.
#include "decoders/modes_framer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Four int32 values 0..65535 to uint16 (the signed pack would clip at 32767).
inline __m128i packU16(__m128i a, __m128i b) {
    const __m128i half = _mm_set1_epi32(32768);
    const __m128i p = _mm_packs_epi32(_mm_sub_epi32(a, half), _mm_sub_epi32(b, half));
    return _mm_xor_si128(p, _mm_set1_epi16(int16_t(0x8000)));
}

// Four float powers to int32 0..65535: strong aircraft saturate rather than wrap.
inline __m128i scaled(__m128 v, __m128 gain) {
    return _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(v, gain), _mm_set1_ps(65535.0f)));
}

// Four uint32 square sums (int32 lanes; 2^31 is the only value above INT32_MAX) to float.
inline __m128 unsignedToFloat(__m128i x) {
    const __m128 f = _mm_cvtepi32_ps(x);
    const __m128 wrap = _mm_and_ps(_mm_castsi128_ps(_mm_cmplt_epi32(x, _mm_setzero_si128())), _mm_set1_ps(4294967296.0f));
    return _mm_add_ps(f, wrap);
}
#endif

inline uint16_t scaledScalar(float v, float gain) {
    v *= gain;
    return uint16_t(int32_t(v < 65535.0f ? v : 65535.0f));
}

void powerCF32(const TYPECPX* in, uint16_t* out, uint32_t n, float gain) {
    uint32_t k = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    for (; k + 8 <= n; k += 8) {
        __m128i half[2];
        for (int h = 0; h < 2; h++) {
            __m128 a = _mm_loadu_ps(&in[k + 4 * h].re);
            __m128 b = _mm_loadu_ps(&in[k + 4 * h + 2].re);
            a = _mm_mul_ps(a, a);
            b = _mm_mul_ps(b, b);
            const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            half[h] = scaled(_mm_add_ps(re, im), g);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), packU16(half[0], half[1]));
    }
#endif
    for (; k < n; k++) out[k] = scaledScalar(in[k].re * in[k].re + in[k].im * in[k].im, gain);
}

void powerCS8(const CS8b* in, uint16_t* out, uint32_t n, float gain) {
    uint32_t k = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    for (; k + 8 <= n; k += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k)); // 8 x (I, Q)
        const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);              // sign-extended
        const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
        const __m128i a = scaled(_mm_cvtepi32_ps(_mm_madd_epi16(lo, lo)), g);
        const __m128i b = scaled(_mm_cvtepi32_ps(_mm_madd_epi16(hi, hi)), g);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), packU16(a, b));
    }
#endif
    for (; k < n; k++) out[k] = scaledScalar(float(int32_t(in[k].i) * in[k].i + int32_t(in[k].q) * in[k].q), gain);
}

void powerCS16(const CS16* in, uint16_t* out, uint32_t n, float gain) {
    uint32_t k = 0;
#if defined(__SSE2__)
    const __m128 g = _mm_set1_ps(gain);
    for (; k + 8 <= n; k += 8) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k)); // 4 x (I, Q)
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k + 4));
        const __m128i a = scaled(unsignedToFloat(_mm_madd_epi16(x0, x0)), g);
        const __m128i b = scaled(unsignedToFloat(_mm_madd_epi16(x1, x1)), g);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), packU16(a, b));
    }
#endif
    for (; k < n; k++) {
        const float i = in[k].i, q = in[k].q;
        out[k] = scaledScalar(i * i + q * q, gain);
    }
}

inline float squareAt(const void* samples, IQSampleType type, uint32_t k) {
    switch (type) {
    case CF32: {
        const TYPECPX& s = static_cast<const TYPECPX*>(samples)[k];
        return s.re * s.re + s.im * s.im;
    }
    case CS16T: {
        const CS16& s = static_cast<const CS16*>(samples)[k];
        return float(s.i) * float(s.i) + float(s.q) * float(s.q);
    }
    default: {
        const CS8b& s = static_cast<const CS8b*>(samples)[k];
        return float(int32_t(s.i) * s.i + int32_t(s.q) * s.q);
    }
    }
}

// The noise is sampled once every 32 samples. Samples above 4x the median
// (replies) are left out; for Gaussian noise what remains has 0.814 of the
// mean power. Integer samples near a count keep their quantisation noise.
constexpr uint32_t kNoiseStride = 32;
constexpr double kNoiseTrimmed = 0.814;
constexpr double kNoiseFloor = 1e-12;     // a silent input: no division by zero
constexpr float kHeadroom = 65535.0f / kModesNoisePower; // peak / noise before saturation

// Mean noise power from sampled powers (reordered on the way).
double noiseOf(float* v, uint32_t n) {
    if (n == 0) return 0.0;
    float* mid = v + n / 2;
    std::nth_element(v, mid, v + n);
    const float cut = 4 * *mid;
    double sum = 0;
    uint32_t used = 0;
    for (uint32_t k = 0; k < n; k++)
        if (v[k] <= cut) {
            sum += v[k];
            used++;
        }
    return sum / used / kNoiseTrimmed;
}

} // namespace

void modesPower(const void* samples, IQSampleType type, uint16_t* out, uint32_t n, float gain) {
    if (type == CF32)
        powerCF32(static_cast<const TYPECPX*>(samples), out, n, gain);
    else if (type == CS8T)
        powerCS8(static_cast<const CS8b*>(samples), out, n, gain);
    else if (type == CS16T)
        powerCS16(static_cast<const CS16*>(samples), out, n, gain);
}

// Adds samples of the open window (stream indices stream_ ...) to its noise
// figures and returns the gain for them: from the windows before, or from
// this one so far while none has closed.
float ADSBFramer::takeNoise(const void* samples, IQSampleType type, uint32_t count) {
    for (uint32_t k = uint32_t((kNoiseStride - stream_ % kNoiseStride) % kNoiseStride); k < count; k += kNoiseStride) {
        const float v = squareAt(samples, type, k);
        if (!std::isfinite(v)) continue; // NaN would break the ordering, Inf the gain
        winPeak_ = std::max(winPeak_, v);
        if (winSamples_ < kWindowSamples) noiseSamples_[winSamples_++] = v;
    }
    double noise = noise_;
    float peak = peak_;
    if (!closedWindow_) {
        // Until a window has closed the estimate rests on few samples: every
        // sample counts for the peak, so the first replies do not saturate.
        for (uint32_t k = 0; k < count; k++) {
            const float v = squareAt(samples, type, k);
            if (std::isfinite(v)) startPeak_ = std::max(startPeak_, v);
        }
        float v[kWindowSamples];
        std::copy(noiseSamples_, noiseSamples_ + winSamples_, v);
        noise = noiseOf(v, winSamples_);
        peak = startPeak_;
    }
    // A reply far above the noise is brought just under saturation instead;
    // weaker ones next to it lose that much resolution.
    noise = std::max({noise, double(peak) / kHeadroom, kNoiseFloor});
    return float(double(kModesNoisePower) / noise);
}

void ADSBFramer::closeWindow() {
    const double e = noiseOf(noiseSamples_, winSamples_);
    // Smoothed over about four windows (16 ms); a jump of the level beyond
    // 4x (a gain change) is taken at once.
    if (!closedWindow_ || e > 4 * noise_ || 4 * e < noise_)
        noise_ = e;
    else
        noise_ += 0.25 * (e - noise_);
    peak_ = winPeak_;
    closedWindow_ = true;
    winSamples_ = 0;
    winPeak_ = 0;
}
