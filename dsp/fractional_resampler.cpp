#include "dsp/fractional_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCentre = CFractResampler::kTaps / 2 * CFractResampler::kPhases;  // 240000
constexpr int kSpan = CFractResampler::kTaps * CFractResampler::kPhases;        // 480000

float* floats(size_t n) { return static_cast<float*>(alignedZeroAlloc(n * sizeof(float))); }

// Weighted sums of 48 consecutive inputs; 16 running sums per part keep the
// loop vectorised (the order of additions differs from a plain loop only by
// rounding).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void dot48(const float* __restrict w,
                                                                          const float* __restrict re,
                                                                          const float* __restrict im,
                                                                          float* out_re, float* out_im) {
    float ar[16] = {}, ai[16] = {};
    for (int b = 0; b < CFractResampler::kTaps; b += 16)
        for (int f = 0; f < 16; f++) {
            ar[f] += w[b + f] * re[b + f];
            ai[f] += w[b + f] * im[b + f];
        }
    float sr = 0, si = 0;
    for (int f = 0; f < 16; f++) {
        sr += ar[f];
        si += ai[f];
    }
    *out_re = sr;
    *out_im = si;
}

__attribute__((target_clones("arch=x86-64-v3", "default"))) float dot48(const float* __restrict w,
                                                                           const float* __restrict re) {
    float ar[16] = {};
    for (int b = 0; b < CFractResampler::kTaps; b += 16)
        for (int f = 0; f < 16; f++) ar[f] += w[b + f] * re[b + f];
    float s = 0;
    for (int f = 0; f < 16; f++) s += ar[f];
    return s;
}

} // namespace

CFractResampler::CFractResampler() = default;

CFractResampler::~CFractResampler() {
    free(table_);
    free(hist_re_);
    free(hist_im_);
}

void CFractResampler::buildTable() {
    // Kernel value at table index i (distance (i - 240000)/10000 inputs from
    // the read position), laid out by row so that one output reads 48
    // consecutive weights: row r, tap k is index r + 10000 k.
    table_ = floats(size_t(kPhases + 1) * kTaps);
    if (!table_) return;
    for (int r = 0; r <= kPhases; r++) {
        for (int k = 0; k < kTaps; k++) {
            const int i = r + k * kPhases;
            float v = 1.0f;
            if (i != kCentre) {
                const double x = (i - 240000.5) * M_PI / kPhases;
                const float w = 0.35875f - 0.48829f * cosf(float(2 * M_PI * i / kSpan)) +
                                0.14128f * cosf(float(4 * M_PI * i / kSpan)) -
                                0.01168f * cosf(float(6 * M_PI * i / kSpan));
                v = float(sin(x) * w / x);
            }
            table_[size_t(r) * kTaps + size_t(k)] = v;
        }
    }
}

void CFractResampler::Init(unsigned maxInput) {
    if (maxInput == max_input_) return;
    if (!table_) buildTable();
    free(hist_re_);
    free(hist_im_);
    hist_re_ = floats(size_t(maxInput) + kTaps);
    hist_im_ = floats(size_t(maxInput) + kTaps);
    if (!table_ || !hist_re_ || !hist_im_) {
        fprintf(stderr, "CFractResampler::Init() out of memory\n");
        free(hist_re_);
        free(hist_im_);
        hist_re_ = hist_im_ = nullptr;
        max_input_ = 0;
        return;
    }
    max_input_ = maxInput;
    position_ = 0.0;
}

void CFractResampler::reset() {
    position_ = 0.0;
    if (hist_re_) memset(hist_re_, 0, (size_t(max_input_) + kTaps) * sizeof(float));
    if (hist_im_) memset(hist_im_, 0, (size_t(max_input_) + kTaps) * sizeof(float));
}

template <bool kComplex>
int CFractResampler::run(unsigned n, double step, const float* in, float* out) {
    int produced = 0;
    while (n > 0) {
        const unsigned m = std::min(n, max_input_);
        for (unsigned k = 0; k < m; k++) {
            if (kComplex) {
                hist_re_[kTaps + k] = in[2 * k];
                hist_im_[kTaps + k] = in[2 * k + 1];
            } else {
                hist_re_[kTaps + k] = in[k];
            }
        }
        double p = position_;
        while (p < double(m)) {
            // Inputs f+1 .. f+48 weighted at their distance from p.
            const int f = int(p);
            const int row = int((f + 1 - p) * kPhases);
            const float* w = table_ + size_t(row) * kTaps;
            if (kComplex) {
                dot48(w, hist_re_ + f + 1, hist_im_ + f + 1, &out[2 * produced], &out[2 * produced + 1]);
            } else {
                out[produced] = dot48(w, hist_re_ + f + 1);
            }
            produced++;
            p += step;
        }
        position_ = p - m;
        memmove(hist_re_, hist_re_ + m, kTaps * sizeof(float));
        if (kComplex) memmove(hist_im_, hist_im_ + m, kTaps * sizeof(float));
        in += kComplex ? 2 * size_t(m) : size_t(m);
        n -= m;
    }
    return produced;
}

int CFractResampler::Resample(unsigned n, float step, const TYPECPX* in, TYPECPX* out) {
    static const char* kName = "int CFractResampler::Resample(uint32_t, float, TYPECPX*, TYPECPX*)";
    if (!out) {
        fprintf(stderr, "%s pOutBuf == nullptr \n", kName);
        return 0;
    }
    if (!(step > 0.0f) || !std::isfinite(step)) {
        fprintf(stderr, "%s step %f out of range\n", kName, double(step));
        return 0;
    }
    if (n == 0) return 0;
    if (max_input_ == 0 || !in) {
        fprintf(stderr, "%s input too big InLength=%d > %d \n", kName, int(n), int(max_input_));
        return 0;
    }
    return run<true>(n, double(step), reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out));
}

int CFractResampler::Resample(int n, float step, const float* in, float* out) {
    static const char* kName = "int CFractResampler::Resample(int, float, float*, float*)";
    if (!out) {
        fprintf(stderr, "%s pOutBuf == nullptr \n", kName);
        return 0;
    }
    if (!(step > 0.0f) || !std::isfinite(step) || n < 0) {
        fprintf(stderr, "%s n %d step %f out of range\n", kName, n, double(step));
        return 0;
    }
    if (n == 0) return 0;
    if (max_input_ == 0 || !in) {
        fprintf(stderr, "%s input too big InLength=%d > %d \n", kName, n, int(max_input_));
        return 0;
    }
    return run<false>(unsigned(n), double(step), in, out);
}
