/*
 * Resamples real or complex streams by reading a carried history at fractional positions and
 * weighing 48 inputs with one row of a precomputed kernel table. Init() must succeed first, since
 * it builds the table and sizes the histories. Both Resample() overloads check their arguments and
 * hand over to run(), which splits the input into pieces, calls the dispatched kernel and carries
 * the last 48 inputs and the read position to the next piece. Real and complex calls share that
 * position and hist_re_, so one object serves one stream at a time.
 */
#include "dsp/fractional_resampler.h"
#include "dsp/simd_dispatch.h"
#include "dsp/windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCentre = CFractResampler::kTaps / 2 * CFractResampler::kPhases;  // 240000
constexpr int kSpan = CFractResampler::kTaps * CFractResampler::kPhases;        // 480000

// Init() does not clear new histories itself, so it relies on this memory arriving zeroed. The
// blocks are released with free().
float* floats(size_t n) { return static_cast<float*>(alignedZeroAlloc(n * sizeof(float))); }

typedef float v8f __attribute__((vector_size(32)));

// The helpers below are always inlined into the dispatched function, so
// the vector calling convention never crosses a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

__attribute__((always_inline)) inline v8f load8(const float* p) {
    // The copy allows any alignment, which is needed because the inputs start at re + f + 1 for an
    // arbitrary f.
    v8f v;
    memcpy(&v, p, sizeof(v));
    return v;
}

__attribute__((always_inline)) inline float sum8(const v8f& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// Outputs for read positions p, p + step, ... below m over a history of
// split real and imaginary parts (im null for real samples); returns the
// count and leaves p at the first position not taken. Each output weighs 48
// consecutive inputs with one table row, in two 8-lane sums per part (the
// order of additions differs from a plain loop only by rounding).
__attribute__((always_inline)) inline int interpolateBody(const float* __restrict table, const float* __restrict re,
                                                         const float* __restrict im, double* position, double step,
                                                         unsigned m, float* __restrict out) {
    constexpr int kTaps = CFractResampler::kTaps;
    double p = *position;
    int produced = 0;
    // The last f is m - 1, so the highest input read is m - 1 + 1 + 47 = m + 47, the final sample
    // of a history of 48 + m.
    while (p < double(m)) {
        const int f = int(p);
        // For p = 2.25, f is 2 and the row is 0.75 * 10000 = 7500, applied to inputs 3 to 50. A
        // whole p gives row 10000, which is why the table has kPhases + 1 rows. The fraction is
        // cut to a table step, with no blending between rows.
        const int row = int((f + 1 - p) * CFractResampler::kPhases);
        const float* w = table + size_t(row) * kTaps;
        const float* xr = re + f + 1;
        v8f ar0 = {}, ar1 = {}, ai0 = {}, ai1 = {};
        for (int b = 0; b < kTaps; b += 16) {
            const v8f w0 = load8(w + b), w1 = load8(w + b + 8);
            ar0 += w0 * load8(xr + b);
            ar1 += w1 * load8(xr + b + 8);
        }
        if (im) {
            const float* xi = im + f + 1;
            for (int b = 0; b < kTaps; b += 16) {
                const v8f w0 = load8(w + b), w1 = load8(w + b + 8);
                ai0 += w0 * load8(xi + b);
                ai1 += w1 * load8(xi + b + 8);
            }
            out[2 * produced] = sum8(ar0 + ar1);
            out[2 * produced + 1] = sum8(ai0 + ai1);
        } else {
            out[produced] = sum8(ar0 + ar1);
        }
        produced++;
        // The position is a double, so small steps add up with little rounding over a long piece.
        p += step;
    }
    *position = p;
    return produced;
}

TAVEX_TARGET_V3 int interpolateV3(const float* table, const float* re, const float* im, double* position, double step,
                                  unsigned m, float* out) {
    return interpolateBody(table, re, im, position, step, m, out);
}

int interpolateBase(const float* table, const float* re, const float* im, double* position, double step, unsigned m,
                    float* out) {
    return interpolateBody(table, re, im, position, step, m, out);
}
#pragma GCC diagnostic pop

int interpolate(const float* table, const float* re, const float* im, double* position, double step, unsigned m,
                float* out) {
    // The CPU is asked once, on the first call; later calls reuse the stored function pointer.
    static const auto kernel = cpuHasV3() ? interpolateV3 : interpolateBase;
    return kernel(table, re, im, position, step, m, out);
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
            // i runs from 0 to 10000 + 47 * 10000 = 480000, the full span. Row 10000 at tap k
            // repeats row 0 at tap k + 1, so the weights join up where p crosses a whole input.
            const int i = r + k * kPhases;
            // The centre takes the limit of sin(x) / x at 0 directly.
            float v = 1.0f;
            if (i != kCentre) {
                const double x = (i - 240000.5) * M_PI / kPhases;
                const float w = blackmanHarrisF(i, kSpan);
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
    // On failure the histories are dropped and the size becomes 0, which makes Resample() refuse
    // and lets a later Init() try again. A table that was built is kept.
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

// Keeps the table and buffer sizes; the null checks allow a call before Init().
void CFractResampler::reset() {
    position_ = 0.0;
    if (hist_re_) memset(hist_re_, 0, (size_t(max_input_) + kTaps) * sizeof(float));
    if (hist_im_) memset(hist_im_, 0, (size_t(max_input_) + kTaps) * sizeof(float));
}

template <bool kComplex>
int CFractResampler::run(unsigned n, double step, const float* in, float* out) {
    int produced = 0;
    // Needs max_input_ above 0: otherwise m would be 0 and n would never shrink. Both callers
    // check this.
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
        const int got = interpolate(table_, hist_re_, kComplex ? hist_im_ : nullptr, &p, step, m,
                                    out + (kComplex ? 2 * size_t(produced) : size_t(produced)));
        produced += got;
        // Rebases the position on the next piece. With step 2.5 and m = 4, outputs are read at 0
        // and 2.5, p ends at 5 and the next piece starts at 1. A step longer than a piece can
        // leave the position beyond the next m, and that piece then yields nothing.
        position_ = p - m;
        // Pieces shorter than 48 make source and destination overlap, so this has to be memmove.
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
    // A zero step would never move the read position to the end of the piece. The negated
    // comparison refuses NaN as well.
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
    // A negative n must stop here, as run() takes it unsigned and would see a huge length.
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
