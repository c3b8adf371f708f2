// AIS GMSK demodulator.
#include "decoders/ais_demod.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fast_atan.h"
#include "dsp/simd_dispatch.h"
#include "dsp/windows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------
// moving_averager_c

moving_averager_c::moving_averager_c(int N) : N_(N < 1 ? 1 : N), window_(size_t(N_), 0.0f) {}

float moving_averager_c::filter(float x) {
    // The value N calls ago leaves as x comes in.
    float& oldest = window_[size_t(pos_)];
    sum_ = sum_ + x - oldest;
    oldest = x;
    pos_ = pos_ + 1 == N_ ? 0 : pos_ + 1;
    return sum_ / float(N_);
}

void moving_averager_c::reset() {
    std::fill(window_.begin(), window_.end(), 0.0f);
    pos_ = 0;
    sum_ = 0.0f;
}

// ---------------------------------------------------------------------------
// Filters

namespace {

// Gaussian frequency pulse of one symbol (BT product bt) at sps samples per
// symbol over span symbols, normalised to a DC gain of 1.
std::vector<float> gaussianPulse(int sps, double bt, int span) {
    const int n = span * sps + 1;
    std::vector<float> taps(static_cast<size_t>(n));
    const double c = M_PI * bt * std::sqrt(2.0 / std::log(2.0));
    double sum = 0;
    for (int k = 0; k < n; k++) {
        const double t = double(k - n / 2) / sps; // in symbols
        const double v = 0.5 * (std::erf(c * (t + 0.5)) - std::erf(c * (t - 0.5)));
        taps[size_t(k)] = float(v);
        sum += v;
    }
    for (float& v : taps) v = float(v / sum);
    return taps;
}

// Windowed-sinc low-pass (Blackman), cutoff as a fraction of the sample rate.
std::vector<float> lowPass(int n, double cutoff) {
    std::vector<float> taps(static_cast<size_t>(n));
    double sum = 0;
    for (int k = 0; k < n; k++) {
        const double m = k - (n - 1) / 2.0;
        const double s = m == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * m) / (M_PI * m);
        const double w = blackman(k, n - 1);
        taps[size_t(k)] = float(s * w);
        sum += s * w;
    }
    for (float& v : taps) v = float(v / sum);
    return taps;
}

constexpr int kChannelTaps = 31;
constexpr double kChannelCutoffHz = 8000.0;
// Shaping: about one symbol long. A pulse matched to the Gaussian one (BT
// 0.4 over 3 symbols) smears the short symbols that follow the NRZI
// transitions more than it removes noise.
constexpr double kShapeBT = 3.0;
constexpr int kShapeSpanSymbols = 1;
constexpr int kOffsetSymbols = 32;      // window of the offset estimate
constexpr double kDeviationHz = 2400.0; // modulation index 0.5 at 9600 bit/s
constexpr int kDuplicateSymbols = 4;    // the same frame from two slicers ends this close
// Slicers per sample phase: on the signal as it is (small offsets cost less
// than a wrong estimate) and with the offset estimate removed.
constexpr int kVariants = 2;

// Output n is the sum over k of taps[k] x[n + k], added in that order from
// 0; consecutive outputs are independent, so vector lanes compute several
// at once with each lane's sum taken exactly as the scalar one.
__attribute__((always_inline)) inline void firBody(const float* __restrict t, int nt, const float* __restrict x,
                                                   float* __restrict out, int count) {
    int n = 0;
    for (; n + 16 <= count; n += 16) {
        float acc[16] = {};
        for (int k = 0; k < nt; k++) {
            const float c = t[k];
            const float* xk = x + n + k;
            for (int f = 0; f < 16; f++) acc[f] += c * xk[f];
        }
        for (int f = 0; f < 16; f++) out[n + f] = acc[f];
    }
    for (; n < count; n++) {
        float a = 0.0f;
        for (int k = 0; k < nt; k++) a += t[k] * x[n + k];
        out[n] = a;
    }
}

void firBase(const float* t, int nt, const float* x, float* out, int count) { firBody(t, nt, x, out, count); }

void firPairBase(const float* t, int nt, const float* xi, const float* xq, float* oi, float* oq, int count) {
    firBody(t, nt, xi, oi, count);
    firBody(t, nt, xq, oq, count);
}

// AVX2 without FMA: a fused multiply-add would round differently from the
// baseline build, and every machine should decode the same bits. Each lane
// starts from 0 and adds the products in tap order, as firBody does; a tap's
// broadcast serves 32 outputs, of one line or of I and Q together.
#if defined(__x86_64__)
// 32 outputs of one line in four registers.
struct Sums32 {
    __m256 a0, a1, a2, a3;
    __attribute__((target("avx2"), always_inline)) void clear() { a0 = a1 = a2 = a3 = _mm256_setzero_ps(); }
    __attribute__((target("avx2"), always_inline)) void add(__m256 c, const float* x) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(c, _mm256_loadu_ps(x)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(c, _mm256_loadu_ps(x + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(c, _mm256_loadu_ps(x + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(c, _mm256_loadu_ps(x + 24)));
    }
    __attribute__((target("avx2"), always_inline)) void store(float* out) const {
        _mm256_storeu_ps(out, a0);
        _mm256_storeu_ps(out + 8, a1);
        _mm256_storeu_ps(out + 16, a2);
        _mm256_storeu_ps(out + 24, a3);
    }
};

__attribute__((target("avx2"))) void firAvx2(const float* t, int nt, const float* x, float* out, int count) {
    int n = 0;
    for (; n + 32 <= count; n += 32) {
        Sums32 s;
        s.clear();
        for (int k = 0; k < nt; k++) s.add(_mm256_broadcast_ss(t + k), x + n + k);
        s.store(out + n);
    }
    firBody(t, nt, x + n, out + n, count - n);
}

__attribute__((target("avx2"))) void firPairAvx2(const float* t, int nt, const float* xi, const float* xq, float* oi,
                                                  float* oq, int count) {
    int n = 0;
    for (; n + 32 <= count; n += 32) {
        Sums32 i, q;
        i.clear();
        q.clear();
        for (int k = 0; k < nt; k++) {
            const __m256 c = _mm256_broadcast_ss(t + k);
            i.add(c, xi + n + k);
            q.add(c, xq + n + k);
        }
        i.store(oi + n);
        q.store(oq + n);
    }
    firBody(t, nt, xi + n, oi + n, count - n);
    firBody(t, nt, xq + n, oq + n, count - n);
}
#endif

void fir(const std::vector<float>& taps, const float* x, float* out, int count) {
#if defined(__x86_64__)
    static const auto kernel = cpuHasAvx2Fma() ? firAvx2 : firBase;
#else
    static const auto kernel = firBase;
#endif
    kernel(taps.data(), int(taps.size()), x, out, count);
}

// The same filter on two lines (I and Q).
void firPair(const std::vector<float>& taps, const float* xi, const float* xq, float* oi, float* oq, int count) {
#if defined(__x86_64__)
    static const auto kernel = cpuHasAvx2Fma() ? firPairAvx2 : firPairBase;
#else
    static const auto kernel = firPairBase;
#endif
    kernel(taps.data(), int(taps.size()), xi, xq, oi, oq, count);
}

// Phase-difference products of x[n] conj(x[n-1]) for n = 1..count, four
// at a time where SSE is there (every x86-64), each as the scalar one.
void discriminate(const float* fi, const float* fq, float* re, float* im, int count) {
    int n = 0;
#if defined(__x86_64__)
    for (; n + 4 <= count; n += 4) {
        const __m128 i0 = _mm_loadu_ps(fi + n), i1 = _mm_loadu_ps(fi + n + 1);
        const __m128 q0 = _mm_loadu_ps(fq + n), q1 = _mm_loadu_ps(fq + n + 1);
        _mm_storeu_ps(re + n, _mm_add_ps(_mm_mul_ps(i1, i0), _mm_mul_ps(q1, q0)));
        _mm_storeu_ps(im + n, _mm_sub_ps(_mm_mul_ps(q1, i0), _mm_mul_ps(i1, q0)));
    }
#endif
    for (; n < count; n++) {
        re[n] = fi[n + 1] * fi[n] + fq[n + 1] * fq[n];
        im[n] = fq[n + 1] * fi[n] - fi[n + 1] * fq[n];
    }
}

} // namespace

float AisGMSKDemod::phaseOf(float re, float im) { return fast_atan2f(im, re); }

// ---------------------------------------------------------------------------
// AisGMSKDemod

AisGMSKDemod::AisGMSKDemod(int sampleRate, int bitRate)
    : bitRate_(bitRate > 0 ? bitRate : 9600),
      sps_(sampleRate / bitRate_ > 1 ? sampleRate / bitRate_ : 1),
      sampleRate_(float(sampleRate)),
      dcWin_(kOffsetSymbols * sps_),
      dcScale_(1.0 / double(dcWin_)),
      delay_(dcWin_ / 2),
      yHeld_((AISFrame::kMaxBits * 6 / 5 + 128) * sps_) {
    const double rate = sampleRate > 0 ? sampleRate : 48000.0;
    chanTaps_ = lowPass(kChannelTaps, std::min(0.45, kChannelCutoffHz / rate));
    lineI_.assign(chanTaps_.size() - 1 + kPiece, 0.0f);
    lineQ_.assign(chanTaps_.size() - 1 + kPiece, 0.0f);
    outI_.assign(size_t(kPiece) + 1, 0.0f);
    outQ_.assign(size_t(kPiece) + 1, 0.0f);
    dre_.assign(size_t(kPiece), 0.0f);
    dim_.assign(size_t(kPiece), 0.0f);
    shapeTaps_ = gaussianPulse(sps_, kShapeBT, kShapeSpanSymbols);
    shapeLine_.assign(shapeTaps_.size() - 1 + kPiece, 0.0f);
    shaped_.assign(size_t(delay_ + kPiece), 0.0f);
    dcErrRing_.assign(size_t(dcWin_), 0.0);
    dcMagRing_.assign(size_t(dcWin_), 0.0);
    yRing_.assign(size_t(yHeld_ + kPiece), 0.0f);
    scale_ = float(rate / (2 * M_PI * kDeviationHz));
    deframers_.reset(new HDLCDeframer[size_t(kVariants * sps_)]);
}

AisGMSKDemod::~AisGMSKDemod() {
    for (AISMsg* m : out_) delete m;
}

float AisGMSKDemod::getEstimatedShift(bool reset) {
    const float e = float(estimate_);
    if (reset) {
        estimate_ = 0.0;
        std::fill(dcErrRing_.begin(), dcErrRing_.end(), 0.0);
        std::fill(dcMagRing_.begin(), dcMagRing_.end(), 0.0);
        dcErrSum_ = dcMagSum_ = 0;
    }
    return e;
}

AISMsg* AisGMSKDemod::nextFrame() {
    if (out_.empty()) return nullptr;
    AISMsg* m = out_.front();
    out_.pop_front();
    return m;
}

void AisGMSKDemod::collect(int phase) {
    HDLCDeframer& d = deframers_[size_t(phase)];
    std::vector<AISMsg*> group;
    while (AISMsg* m = d.nextFrame()) group.push_back(m);
    if (group.empty()) return;
    const int64_t window = int64_t(kDuplicateSymbols) * sps_;
    while (!recent_.empty() && sampleCount_ - recent_.front().at > window) recent_.pop_front();
    for (const Recent& r : recent_)
        if (r.sentence == group.front()->sentence) {
            for (AISMsg* m : group) delete m;
            return;
        }
    recent_.push_back(Recent{group.front()->sentence, sampleCount_});
    frames_++;
    // The offset is the mean frequency over the training sequence before the
    // opening flag: its 0101... pattern holds each level equally long, while
    // the data may hold one level longer than the other.
    const int64_t lineBits = d.lastFrameLineBits();
    const int64_t end = sampleCount_ - (lineBits + 16 + 4) * sps_; // opening flag, then 4 symbols of margin
    const int64_t begin = end - 16 * sps_;
    const int64_t size = int64_t(yRing_.size());
    float hz = 0.0f;
    if (begin > sampleCount_ - yHeld_ && begin >= 0) {
        double sum = 0;
        for (int64_t k = begin; k < end; k++) sum += yRing_[size_t(k % size)];
        hz = float(sum / double(end - begin) * sampleRate_ / 6.283185307179586);
    }
    for (AISMsg* m : group) {
        m->offset = hz;
        out_.push_back(m);
    }
}

void AisGMSKDemod::channelFilter(const TYPECPX* samples, int count) {
    const size_t keep = chanTaps_.size() - 1;
    float* li = lineI_.data();
    float* lq = lineQ_.data();
    int n = 0;
#if defined(__x86_64__)
    const float* x = &samples[0].re;
    for (; n + 4 <= count; n += 4) {
        const __m128 a = _mm_loadu_ps(x + 2 * n), b = _mm_loadu_ps(x + 2 * n + 4);
        _mm_storeu_ps(li + keep + n, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(lq + keep + n, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; n < count; n++) {
        li[keep + size_t(n)] = samples[n].re;
        lq[keep + size_t(n)] = samples[n].im;
    }
    firPair(chanTaps_, li, lq, outI_.data() + 1, outQ_.data() + 1, count);
    // The last inputs are the history of the next piece.
    memmove(li, li + count, keep * sizeof(float));
    memmove(lq, lq + count, keep * sizeof(float));
}

int AisGMSKDemod::process(const TYPECPX* samples, int count) {
    for (int done = 0; done < count; done += kPiece) {
        const int piece = std::min(kPiece, count - done);
        channelFilter(samples + done, piece);
        demodulate(piece);
    }
    if (count > 0) undecided_ += count;
    if (undecided_ < sps_) return 0;
    undecided_ = 0;
    return 1;
}

void AisGMSKDemod::demodulate(int count) {
    // Discriminator: phase of x[n] conj(x[n-1]), x[-1] the last piece's end.
    discriminate(outI_.data(), outQ_.data(), dre_.data(), dim_.data(), count);
    outI_[0] = outI_[size_t(count)];
    outQ_[0] = outQ_[size_t(count)];
    const size_t keep = shapeTaps_.size() - 1;
    fast_atan2f_n(dim_.data(), dre_.data(), shapeLine_.data() + keep, count);
    // Shaped samples go after the last delay_ of the previous piece: the
    // sample the slicers take (delay_ before the newest) is at the same index.
    float* line = shaped_.data();
    fir(shapeTaps_, shapeLine_.data(), line + delay_, count);
    memmove(shapeLine_.data(), shapeLine_.data() + count, keep * sizeof(float));

    // The samples as sliced, kept to measure a frame's offset: all known now,
    // so they go in before the loop (the ring holds a piece beyond yHeld_).
    const int ySize = int(yRing_.size());
    for (int n = 0; n < count;) {
        const int run = std::min(count - n, ySize - yPos_);
        memcpy(yRing_.data() + yPos_, line + n, size_t(run) * sizeof(float));
        n += run;
        yPos_ = yPos_ + run == ySize ? 0 : yPos_ + run;
    }

    const double level = double(float(1.0 / scale_) * 0.8f); // shaped magnitude of a symbol, about
    const double lim = 2.0 * level;
    // The carried state in locals: stored through them, members would be
    // written back and read again on every sample (a deframer's byte store
    // may alias anything).
    const float scale = scale_;
    const double dcScale = dcScale_;
    const int dcWin = dcWin_, sps = sps_;
    double estimate = estimate_;
    double errSum = dcErrSum_, magSum = dcMagSum_;
    int dcPos = dcPos_;
    double* errRing = dcErrRing_.data();
    double* magRing = dcMagRing_.data();
    // The deframers' own offset is replaced by the frame's measure.
    const float offsetHz = 0.0f;
    HDLCDeframer* const deframers = deframers_.get();
    HDLCDeframer* const phaseEnd = deframers + sps;
    HDLCDeframer* slicer = deframers + phase_; // this sample's phase, plain slicer
    const int64_t counted = sampleCount_;
    const float* const ys = line + delay_;
    // Runs up to the offset window's wrap, so its position needs no test per sample.
    for (int n = 0; n < count;) {
        const int start = n, end = n + std::min(count - n, dcWin - dcPos);
        double* const er = errRing + dcPos;
        double* const mr = magRing + dcPos;
        for (; n < end; n++) {
            const int w = n - start;
            const double y = ys[n];
            // Offset: mean of the signal less its decided level, the level being
            // the mean magnitude, so unequal numbers of high and low symbols do
            // not pull it; clicks are clipped so that one cannot either.
            // The carried chain runs from one estimate to the next: y itself
            // (not estimate + (y - estimate)) where the difference is within
            // the clip, and the sums take the leaving value first. It stays in
            // double but for the values the rings keep: the estimate and the
            // level going through float at every step cost more than the wider
            // arithmetic.
            const double diff = y - estimate;
            const bool high = diff > lim, low = diff < -lim;
            const double d = high ? lim : (low ? -lim : diff);
            const double at = high ? estimate + lim : (low ? estimate - lim : y);
            const double mag = std::fabs(d);
            const double amp = magSum > 0 ? magSum * dcScale : level;
            const double err = at - (d > 0 ? amp : -amp);
            // Float values in the rings: each leaves the double sums exactly
            // as it came in, so they do not drift over hours.
            const double errIn = double(float(err)), magIn = double(float(mag));
            errSum = (errSum - er[w]) + errIn;
            magSum = (magSum - mr[w]) + magIn;
            er[w] = errIn;
            mr[w] = magIn;
            estimate = errSum * dcScale;

            const float old = line[n];
            const float plain = old * scale, shifted = float(old - estimate) * scale;
            // A coin toss on noise: said so, the compiler keeps it out of branches.
            const bool plainBit = __builtin_expect_with_probability(plain > 0, 1, 0.5);
            const bool shiftedBit = __builtin_expect_with_probability(shifted > 0, 1, 0.5);
            const bool plainDone = slicer[0].newBit(plainBit, offsetHz);
            const bool shiftedDone = slicer[sps].newBit(shiftedBit, offsetHz);
            if (__builtin_expect(plainDone | shiftedDone, 0)) {
                sampleCount_ = counted + n + 1;
                const int p = int(slicer - deframers);
                if (plainDone) collect(p);
                if (shiftedDone) collect(sps + p);
            }
            if (++slicer == phaseEnd) slicer = deframers;
        }
        dcPos += end - start;
        if (dcPos == dcWin) dcPos = 0;
    }
    sampleCount_ = counted + count;
    estimate_ = estimate;
    dcErrSum_ = errSum;
    dcMagSum_ = magSum;
    dcPos_ = dcPos;
    phase_ = int(slicer - deframers);
    memmove(line, line + count, size_t(delay_) * sizeof(float));
}
