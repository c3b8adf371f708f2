#include "dsp/ddc.h"
#include "dsp/simd_dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

// ---------------------------------------------------------------------------
// Half-band tables: h[0], h[2], ... up to the last even tap before the centre
// (outermost first); the centre tap is 0.5 and the other odd taps are 0.

namespace {

const float kHb11[] = {0.00604310306f, -0.0493725166f, 0.293329448f};
const float kHb15[] = {-0.0014422033f, 0.0130175129f, -0.0616532788f, 0.300077915f};
const float kHb19[] = {0.000423665275f, -0.00407173345f, 0.0198956542f, -0.0707400367f, 0.304492503f};
const float kHb23[] = {-0.00014987652f, 0.00147486338f, -0.00744169438f, 0.0261635222f, -0.0775936991f,
                       0.307546824f};
const float kHb27[] = {6.37304256e-05f, -0.000619851926f, 0.00315125054f, -0.0111731514f, 0.0317188874f,
                       -0.0829178616f,  0.309777051f};
const float kHb31[] = {-3.0957337e-05f, 0.000292719924f, -0.00147703814f, 0.00525390869f,
                       -0.0148563785f,  0.0364066511f,   -0.0869986266f,  0.311409682f};
const float kHb35[] = {1.70177173e-05f, -0.000154250432f, 0.00076219684f, -0.00269161467f, 0.00759274978f,
                       -0.0183257274f,  0.0403510034f,    -0.0901982263f, 0.312646896f};
const float kHb39[] = {-1.01750829e-05f, 8.80364169e-05f, -0.000423708349f, 0.00147725572f, -0.00414684368f,
                       0.00995791238f,   -0.0214335267f,  0.0435989648f,    -0.0926959515f, 0.313587993f};
const float kHb43[] = {6.76667378e-06f, -5.52752208e-05f, 0.000256540749f, -0.00087481254f,
                       0.0024249875f,   -0.0057775192f,   0.0122998338f,   -0.0242440514f,
                       0.046354305f,    -0.0947299004f,   0.314339191f};
const float kHb47[] = {-4.52983159e-06f, 3.53337055e-05f, -0.000159347765f, 0.000534078805f,
                       -0.00146679499f,  0.00347920903f,  -0.00737943547f,  0.014393786f,
                       -0.0265866034f,   0.0485386737f,   -0.0962911546f,   0.314906746f};
const float kHb51[] = {3.33592538e-06f, -2.45841547e-05f, 0.000106777778f, -0.000348907226f, 0.000942391285f,
                       -0.00221183011f, 0.00465750322f,   -0.00901309773f, 0.016383674f,     -0.0286972802f,
                       0.0504329242f,   -0.0976118967f,   0.31538105f};

// Stage choice: the first row whose bandwidth ratio the current rate can
// afford (rate >= bandwidth / x). Taps 4 is the CIC stage.
struct StageRow {
    int taps;
    double margin;  // x = 0.5 - margin
};
const StageRow kRows[] = {{4, 0.4985},  {11, 0.475}, {15, 0.451}, {19, 0.428}, {23, 0.409}, {27, 0.392},
                          {31, 0.378}, {35, 0.366}, {39, 0.356}, {43, 0.347}, {47, 0.340}, {51, 0.333}};

// c + a b: one rounding in the kernel for AVX2/FMA machines, two in the
// baseline one, in a loop's body and in its tail alike. (Left to contract
// the expression itself, GCC 14 fuses it in the vector body only, so that
// the output changed with the block sizes.)
template <bool Fused>
__attribute__((always_inline)) inline float mulAdd(float a, float b, float c) {
    if constexpr (Fused)
        return __builtin_fmaf(a, b, c);
    else
        return c + a * b;
}

// y[i] = 0.5 b[i+m] + sum_k c[k] (a[i+k] + a[i+2m+1-k]), m = half-1, on
// interleaved complex floats. The real coefficients scale re and im alike,
// so the float lanes vectorise without shuffles; blocks of 8 outputs keep the
// sums in registers.
template <bool Fused>
__attribute__((always_inline)) inline void halfBandBody(int count, int half, const float* __restrict coef,
                                                       const float* __restrict a, const float* __restrict b,
                                                       float* __restrict out) {
    const int m = half - 1;
    const int span = 2 * m + 1;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        float acc[16];
        const float* bc = b + 2 * (i + m);
        for (int f = 0; f < 16; f++) acc[f] = 0.5f * bc[f];
        for (int k = 0; k < half; k++) {
            const float c = coef[k];
            const float* lo = a + 2 * (i + k);
            const float* hi = a + 2 * (i + span - k);
            for (int f = 0; f < 16; f++) acc[f] = mulAdd<Fused>(c, lo[f] + hi[f], acc[f]);
        }
        for (int f = 0; f < 16; f++) out[2 * i + f] = acc[f];
    }
    for (; i < count; i++) {
        float re = 0.5f * b[2 * (i + m)], im = 0.5f * b[2 * (i + m) + 1];
        for (int k = 0; k < half; k++) {
            re = mulAdd<Fused>(coef[k], a[2 * (i + k)] + a[2 * (i + span - k)], re);
            im = mulAdd<Fused>(coef[k], a[2 * (i + k) + 1] + a[2 * (i + span - k) + 1], im);
        }
        out[2 * i] = re;
        out[2 * i + 1] = im;
    }
}

TAVEX_TARGET_V3 void halfBandV3(int count, int half, const float* coef, const float* a, const float* b, float* out) {
    halfBandBody<true>(count, half, coef, a, b, out);
}

void halfBandBase(int count, int half, const float* coef, const float* a, const float* b, float* out) {
    halfBandBody<false>(count, half, coef, a, b, out);
}

void halfBandKernel(int count, int half, const float* coef, const float* a, const float* b, float* out) {
    static const auto kernel = cpuHasV3() ? halfBandV3 : halfBandBase;
    kernel(count, half, coef, a, b, out);
}

// One mixer step of a lane, the same arithmetic whether it runs alone or
// beside the others: the phasor turned by the lane step multiplies the
// sample; 1.95 - |p|^2 holds the phasor's squared magnitude at 0.95, so the
// output gain is about 0.975.
__attribute__((always_inline)) inline void mixStep(float& pr, float& pi, float c, float s, float* v) {
    const float qr = pr * c - pi * s, qi = pr * s + pi * c;
    const float g = 1.95f - (pr * pr + pi * pi);
    const float vr = v[0], vi = v[1];
    v[0] = vr * qr - vi * qi;
    v[1] = vr * qi + vi * qr;
    pr = qr * g;
    pi = qi * g;
}

// `blocks` runs of eight samples, sample j of each on lane j.
__attribute__((always_inline)) inline void mixBody(float* __restrict re, float* __restrict im, float c, float s,
                                                   float* __restrict x, int blocks) {
    float pr[8], pi[8];
    for (int j = 0; j < 8; j++) pr[j] = re[j], pi[j] = im[j];
    for (int b = 0; b < blocks; b++, x += 16)
        for (int j = 0; j < 8; j++) mixStep(pr[j], pi[j], c, s, x + 2 * j);
    for (int j = 0; j < 8; j++) re[j] = pr[j], im[j] = pi[j];
}

#if defined(__x86_64__)
// AVX2 without FMA: the single-sample steps round the same way.
__attribute__((target("avx2"))) void mixAvx2(float* re, float* im, float c, float s, float* x, int blocks) {
    mixBody(re, im, c, s, x, blocks);
}
#endif

void mixBase(float* re, float* im, float c, float s, float* x, int blocks) { mixBody(re, im, c, s, x, blocks); }

void mixKernel(float* re, float* im, float c, float s, float* x, int blocks) {
#if defined(__x86_64__)
    static const auto kernel = cpuHasAvx2Fma() ? mixAvx2 : mixBase;
#else
    static const auto kernel = mixBase;
#endif
    kernel(re, im, c, s, x, blocks);
}

TYPECPX* zeroed(size_t n) { return static_cast<TYPECPX*>(alignedZeroAlloc(n * sizeof(TYPECPX))); }

// The input rate of a cascade not (fully) built: equal to no rate.
constexpr float kUnbuilt = std::numeric_limits<float>::quiet_NaN();

} // namespace

// ---------------------------------------------------------------------------
// CIC stage

CDownConvert::CCicN3DecimateBy2::CCicN3DecimateBy2() { reset(); }

void CDownConvert::CCicN3DecimateBy2::reset() {
    for (auto& h : hist_) h = TYPECPX{0.0f, 0.0f};
    parity_ = 0;
}

int CDownConvert::CCicN3DecimateBy2::DecBy2(int n, TYPECPX* in, TYPECPX* out) {
    if (n < 1 || !in || !out) return 0;
    constexpr int kChunk = 1024;
    TYPECPX x[3 + kChunk];
    int produced = 0;
    while (n > 0) {
        const int c = std::min(n, kChunk);
        memcpy(x, hist_, sizeof(hist_));
        memcpy(x + 3, in, size_t(c) * sizeof(TYPECPX));
        // Output when the newest sample x[3 + j] sits on an odd index: y from
        // x[j] .. x[j+3], (x0 + x3 + 3 (x1 + x2)) / 8.
        for (int j = parity_ ? 0 : 1; j < c; j += 2) {
            const TYPECPX* p = x + j;
            out[produced].re = ((p[0].re + p[3].re) + 3.0f * (p[1].re + p[2].re)) * 0.125f;
            out[produced].im = ((p[0].im + p[3].im) + 3.0f * (p[1].im + p[2].im)) * 0.125f;
            produced++;
        }
        memcpy(hist_, x + c, sizeof(hist_));
        parity_ ^= c & 1;
        in += c;
        n -= c;
    }
    return produced;
}

// ---------------------------------------------------------------------------
// Half-band stages

const float* CDownConvert::CHalfBandDecimateBy2::table(int taps) {
    switch (taps) {
    case 11: return kHb11;
    case 15: return kHb15;
    case 19: return kHb19;
    case 23: return kHb23;
    case 27: return kHb27;
    case 31: return kHb31;
    case 35: return kHb35;
    case 39: return kHb39;
    case 43: return kHb43;
    case 47: return kHb47;
    case 51: return kHb51;
    default: return nullptr;
    }
}

CDownConvert::CHalfBandDecimateBy2::CHalfBandDecimateBy2(int taps, const float* coeffs) {
    // 4m + 3 taps, 11 .. 51; anything else falls back to the 51-tap table.
    if (taps < 11 || taps > 51 || (taps - 3) % 4 != 0 || !coeffs) {
        fprintf(stderr, "CHalfBandDecimateBy2: taps %d out of range, using 51\n", taps);
        taps = 51;
        coeffs = kHb51;
    }
    taps_ = taps;
    half_ = (taps + 1) / 4;
    for (int k = 0; k < half_; k++) coef_[k] = coeffs[k];
    const size_t hist = size_t(taps - 1);
    x_ = zeroed(hist + kChunk);
    even_ = zeroed(kChunk / 2 + hist);
    odd_ = zeroed(kChunk / 2 + hist);
    if (!x_ || !even_ || !odd_) {
        free(x_);
        free(even_);
        free(odd_);
        throw std::bad_alloc();
    }
}

CDownConvert::CHalfBandDecimateBy2::~CHalfBandDecimateBy2() {
    free(x_);
    free(even_);
    free(odd_);
}

void CDownConvert::CHalfBandDecimateBy2::reset() {
    memset(x_, 0, size_t(taps_ - 1) * sizeof(TYPECPX));
    parity_ = 0;
}

int CDownConvert::CHalfBandDecimateBy2::run(int n, const TYPECPX* in, TYPECPX* out) {
    const int hist = taps_ - 1;
    memcpy(x_ + hist, in, size_t(n) * sizeof(TYPECPX));
    // Outputs where the newest tap x_[hist + j] sits on an even index; that
    // output's oldest tap is x_[j].
    const int j0 = parity_;
    const int count = j0 < n ? (n - j0 + 1) / 2 : 0;
    if (count > 0) {
        const int m = half_ - 1;
        const int need = count + 2 * m + 1;  // even_[i + 2m + 1] for the last output
        for (int i = 0; i < need; i++) even_[i] = x_[j0 + 2 * i];
        for (int i = m; i < count + m; i++) odd_[i] = x_[j0 + 2 * i + 1];
        halfBandKernel(count, half_, coef_, reinterpret_cast<const float*>(even_),
                       reinterpret_cast<const float*>(odd_), reinterpret_cast<float*>(out));
    }
    memmove(x_, x_ + n, size_t(hist) * sizeof(TYPECPX));
    parity_ ^= n & 1;
    return count;
}

int CDownConvert::CHalfBandDecimateBy2::DecBy2(int n, TYPECPX* in, TYPECPX* out) {
    if (n < 1 || !in || !out) return 0;
    // Each pass copies its inputs before writing, and the outputs written so
    // far never reach past the inputs taken: in place is safe.
    int produced = 0;
    while (n > 0) {
        const int c = std::min(n, int(kChunk));
        produced += run(c, in, out + produced);
        in += c;
        n -= c;
    }
    return produced;
}

CDownConvert::CHalfBand11TapDecimateBy2::CHalfBand11TapDecimateBy2() : CHalfBandDecimateBy2(11, kHb11) {}

// ---------------------------------------------------------------------------
// Down-converter

CDownConvert::CDownConvert() {
    static_assert(kLanes == 8, "the mixer kernel runs eight lanes");
    lane_re_[kLanes - 1] = 1.0f;  // the phasor before the first sample
    updateNco();
}

CDownConvert::~CDownConvert() = default;

void CDownConvert::updateNco() {
    const double inc = in_rate_ > 0.0f ? 2.0 * M_PI * double(nco_hz_) / double(in_rate_) : 0.0;
    nco_inc_ = float(inc);
    // The turn per sample is that of the single-precision rotor a stepwise
    // recursion would use.
    const double step = std::atan2(double(sinf(nco_inc_)), double(cosf(nco_inc_)));
    step_cos_ = float(std::cos(kLanes * step));
    step_sin_ = float(std::sin(kLanes * step));
    // Each lane starts where its next sample's phase, seen from the phasor
    // reached so far, lies less one lane step: the phase runs on.
    const int last = (lane_ + kLanes - 1) % kLanes;
    const double cr = lane_re_[last], ci = lane_im_[last];
    for (int m = 0; m < kLanes; m++) {
        const double a = double(m + 1 - kLanes) * step;
        const double c = std::cos(a), s = std::sin(a);
        const int j = (lane_ + m) % kLanes;
        lane_re_[j] = float(cr * c - ci * s);
        lane_im_[j] = float(cr * s + ci * c);
    }
}

void CDownConvert::SetFrequency(float f_hz) {
    nco_hz_ = f_hz;
    updateNco();
}

void CDownConvert::DeleteFilters() {
    for (auto& s : stages_) s.reset();
    for (int& t : stage_taps_) t = 0;
    max_in_size_ = -1;
}

int CDownConvert::stageCount() const {
    int n = 0;
    while (n < kMaxStages && stages_[n]) n++;
    return n;
}

int CDownConvert::stageTaps(int i) const { return i >= 0 && i < kMaxStages ? stage_taps_[i] : 0; }

int CDownConvert::SetDataRate(float in_rate_hz, float bandwidth_hz) {
    if (mode_ == Mode::Narrow && in_rate_hz == in_rate_ && bandwidth_hz == bandwidth_) return int(out_rate_);
    // Unset until the cascade stands: a build that ran out of memory is redone.
    in_rate_ = kUnbuilt;
    bandwidth_ = bandwidth_hz;
    mode_ = Mode::Narrow;
    DeleteFilters();

    const double bw = double(bandwidth_hz);
    const double widest = 0.5 - 0.333;
    float r = in_rate_hz;
    int i = 0;
    while (double(r) > bw / widest) {
        if (r <= 16384.0f || i >= kMaxStages || double(r) <= bw) break;
        const StageRow* row = &kRows[std::size(kRows) - 1];
        for (const StageRow& candidate : kRows) {
            if (double(r) >= bw / (0.5 - candidate.margin)) {
                row = &candidate;
                break;
            }
        }
        if (row->taps == 4) {
            stages_[i] = std::make_unique<CCicN3DecimateBy2>();
        } else {
            if (row->taps == 11)
                stages_[i] = std::make_unique<CHalfBand11TapDecimateBy2>();
            else
                stages_[i] = std::make_unique<CHalfBandDecimateBy2>(row->taps, CHalfBandDecimateBy2::table(row->taps));
            if (i == 0 && row->taps >= 15) max_in_size_ = 131072;
        }
        stage_taps_[i] = row->taps;
        i++;
        r *= 0.5f;
    }
    in_rate_ = in_rate_hz;
    out_rate_ = r;
    updateNco();
    return int(r);
}

float CDownConvert::SetWfmDataRate(float in_rate_hz, float bandwidth_hz) {
    if (mode_ == Mode::Wide && in_rate_hz == in_rate_ && bandwidth_hz == bandwidth_) return out_rate_;
    in_rate_ = kUnbuilt;
    bandwidth_ = bandwidth_hz;
    mode_ = Mode::Wide;
    DeleteFilters();
    max_in_size_ = 131072;
    float r = in_rate_hz;
    if (r > 100000.0f) {
        for (int i = 0; i < kMaxStages && r > 2.0f * bandwidth_hz && r > 100000.0f; i++) {
            stages_[i] = std::make_unique<CHalfBandDecimateBy2>(51, kHb51);
            stage_taps_[i] = 51;
            r *= 0.5f;
        }
    }
    in_rate_ = in_rate_hz;
    out_rate_ = r;
    updateNco();
    return r;
}

void CDownConvert::mix(TYPECPX* x, int n) {
    const float c = step_cos_, s = step_sin_;
    float* v = reinterpret_cast<float*>(x);
    int k = 0;
    for (; k < n && lane_ != 0; k++) {
        mixStep(lane_re_[lane_], lane_im_[lane_], c, s, v + 2 * k);
        lane_ = lane_ + 1 == kLanes ? 0 : lane_ + 1;
    }
    const int blocks = (n - k) / kLanes;
    if (blocks > 0) mixKernel(lane_re_, lane_im_, c, s, v + 2 * k, blocks);
    for (k += blocks * kLanes; k < n; k++) {
        mixStep(lane_re_[lane_], lane_im_[lane_], c, s, v + 2 * k);
        lane_ = lane_ + 1 == kLanes ? 0 : lane_ + 1;
    }
}

int CDownConvert::ProcessData(int n, TYPECPX* in, TYPECPX* out) {
    if (n <= 0 || !in || !out) return 0;
    const int stages = stageCount();
    // One chunk at a time through the whole cascade while it is in cache.
    // Stage s writes its outputs at written[s] in `in`: never past what
    // the earlier stages have consumed, so nothing unread is overwritten.
    constexpr int kChunk = 4096;
    int written[kMaxStages] = {};
    int total = 0;
    for (int pos = 0; pos < n; pos += kChunk) {
        int count = std::min(kChunk, n - pos);
        TYPECPX* src = in + pos;
        mix(src, count);
        for (int s = 0; s < stages && count > 0; s++) {
            TYPECPX* dst = in + written[s];
            count = stages_[s]->DecBy2(count, src, dst);
            written[s] += count;
            src = dst;
        }
        if (stages == 0) {
            total = pos + count;
        } else {
            total = written[stages - 1];
        }
    }
    if (out != in) memcpy(out, in, size_t(total) * sizeof(TYPECPX));
    return total;
}

void CDownConvert::reset() {
    for (auto& s : stages_)
        if (s) s->reset();
}

int CDownConvert::delay() {
    int d = 0;
    for (auto& s : stages_)
        if (s) d += s->delay();
    return d;
}
