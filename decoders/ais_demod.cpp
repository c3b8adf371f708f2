// AIS GMSK demodulator.
#include "decoders/ais_demod.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/fast_atan.h"

// ---------------------------------------------------------------------------
// moving_averager_c

moving_averager_c::moving_averager_c(int N) : N_(N < 1 ? 1 : N), window_(size_t(N_ - 1), 0.0f) {}

float moving_averager_c::filter(float x) {
    prevHeld_ = held_;
    window_.push_back(x);
    held_ = window_.front();
    window_.pop_front();
    sum_ = sum_ + x - prevHeld_;
    return sum_ / float(N_);
}

void moving_averager_c::reset() {
    window_.assign(size_t(N_ - 1), 0.0f);
    held_ = prevHeld_ = sum_ = 0.0f;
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
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * k / (n - 1)) + 0.08 * std::cos(4 * M_PI * k / (n - 1));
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
constexpr size_t kStride = kVariants; // the slicers' inputs, per sample


} // namespace

float AisGMSKDemod::phaseOf(float re, float im) { return fast_atan2f(im, re); }

// ---------------------------------------------------------------------------
// AisGMSKDemod

AisGMSKDemod::AisGMSKDemod(int sampleRate, int bitRate)
    : bitRate_(bitRate > 0 ? bitRate : 9600),
      sps_(sampleRate / bitRate_ > 1 ? sampleRate / bitRate_ : 1),
      sampleRate_(float(sampleRate)),
      dcWin_(kOffsetSymbols * sps_) {
    const double rate = sampleRate > 0 ? sampleRate : 48000.0;
    chanTaps_ = lowPass(kChannelTaps, std::min(0.45, kChannelCutoffHz / rate));
    lineI_.assign(chanTaps_.size() - 1, 0.0f);
    lineQ_.assign(chanTaps_.size() - 1, 0.0f);
    shapeTaps_ = gaussianPulse(sps_, kShapeBT, kShapeSpanSymbols);
    shapeHist_.assign(2 * shapeTaps_.size(), 0.0f);
    dcErrRing_.assign(size_t(dcWin_), 0.0f);
    dcMagRing_.assign(size_t(dcWin_), 0.0f);
    delayRing_.assign(size_t(dcWin_ / 2 + 1), 0.0f);
    yRing_.assign(size_t((AISFrame::kMaxBits * 6 / 5 + 128) * sps_), 0.0f);
    scale_ = float(rate / (2 * M_PI * kDeviationHz));
    for (int p = 0; p < kVariants * sps_; p++) deframers_.push_back(std::make_unique<HDLCDeframer>());
}

AisGMSKDemod::~AisGMSKDemod() {
    for (AISMsg* m : out_) delete m;
}

float AisGMSKDemod::getEstimatedShift(bool reset) {
    const float e = estimate_;
    if (reset) {
        estimate_ = 0.0f;
        std::fill(dcErrRing_.begin(), dcErrRing_.end(), 0.0f);
        std::fill(dcMagRing_.begin(), dcMagRing_.end(), 0.0f);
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
    HDLCDeframer& d = *deframers_[size_t(phase)];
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
    const int64_t held = int64_t(yRing_.size());
    float hz = 0.0f;
    if (begin > sampleCount_ - held && begin >= 0) {
        double sum = 0;
        for (int64_t k = begin; k < end; k++) sum += yRing_[size_t(k % held)];
        hz = float(sum / double(end - begin) * sampleRate_ / 6.283185307179586);
    }
    for (AISMsg* m : group) {
        m->offset = hz;
        out_.push_back(m);
    }
}

void AisGMSKDemod::slice() {
    const float offsetHz = float(double(estimate_) * sampleRate_ / 6.283185307179586);
    const size_t nv = size_t(kVariants);
    for (size_t k = 0; k + kStride <= symbolInput_.size(); k += kStride) {
        const int phase = int(sampleCount_ % sps_);
        yRing_[size_t(sampleCount_ % int64_t(yRing_.size()))] = symbolInput_[k] / scale_;
        sampleCount_++;
        for (size_t v = 0; v < nv; v++) {
            const int d = int(v) * sps_ + phase;
            if (deframers_[size_t(d)]->newBit(symbolInput_[k + v] > 0 ? 1 : 0, offsetHz)) collect(d);
        }
    }
    symbolInput_.clear();
}

// Output n is the sum over k of taps[k] x[n + k], added in that order from
// 0; consecutive outputs are independent, so vector lanes compute several
// at once with each lane's sum taken exactly as the scalar one.
void AisGMSKDemod::channelFilter(const TYPECPX* samples, int count) {
    const size_t nc = chanTaps_.size();
    const size_t keep = nc - 1;
    lineI_.resize(keep + size_t(count));
    lineQ_.resize(keep + size_t(count));
    for (int n = 0; n < count; n++) {
        lineI_[keep + size_t(n)] = samples[n].re;
        lineQ_[keep + size_t(n)] = samples[n].im;
    }
    outI_.resize(size_t(count));
    outQ_.resize(size_t(count));
    const float* t = chanTaps_.data();
    const float* li = lineI_.data();
    const float* lq = lineQ_.data();
    int n = 0;
#if defined(__SSE2__)
    for (; n + 8 <= count; n += 8) {
        __m128 i0 = _mm_setzero_ps(), i1 = _mm_setzero_ps(), q0 = _mm_setzero_ps(), q1 = _mm_setzero_ps();
        for (size_t k = 0; k < nc; k++) {
            const __m128 tk = _mm_set1_ps(t[k]);
            i0 = _mm_add_ps(i0, _mm_mul_ps(tk, _mm_loadu_ps(li + n + k)));
            i1 = _mm_add_ps(i1, _mm_mul_ps(tk, _mm_loadu_ps(li + n + k + 4)));
            q0 = _mm_add_ps(q0, _mm_mul_ps(tk, _mm_loadu_ps(lq + n + k)));
            q1 = _mm_add_ps(q1, _mm_mul_ps(tk, _mm_loadu_ps(lq + n + k + 4)));
        }
        _mm_storeu_ps(&outI_[size_t(n)], i0);
        _mm_storeu_ps(&outI_[size_t(n) + 4], i1);
        _mm_storeu_ps(&outQ_[size_t(n)], q0);
        _mm_storeu_ps(&outQ_[size_t(n) + 4], q1);
    }
#endif
    for (; n < count; n++) {
        float fi = 0.0f, fq = 0.0f;
        for (size_t k = 0; k < nc; k++) {
            fi += t[k] * li[size_t(n) + k];
            fq += t[k] * lq[size_t(n) + k];
        }
        outI_[size_t(n)] = fi;
        outQ_[size_t(n)] = fq;
    }
    // The last inputs are the history of the next piece.
    std::copy(lineI_.end() - std::ptrdiff_t(keep), lineI_.end(), lineI_.begin());
    std::copy(lineQ_.end() - std::ptrdiff_t(keep), lineQ_.end(), lineQ_.begin());
    lineI_.resize(keep);
    lineQ_.resize(keep);
}

int AisGMSKDemod::process(const TYPECPX* samples, int count) {
    // Filtered a piece at a time, so the scratch stays small and in cache.
    constexpr int kPiece = 4096;
    for (int done = 0; done < count; done += kPiece) {
        const int piece = std::min(kPiece, count - done);
        channelFilter(samples + done, piece);
        demodulate(piece);
    }
    if (symbolInput_.size() / size_t(kStride * sps_) == 0) return 0;
    slice();
    return 1;
}

void AisGMSKDemod::demodulate(int count) {
    const int ns = int(shapeTaps_.size());
    const float level = float(1.0 / scale_) * 0.8f; // shaped magnitude of a symbol, about
    for (int n = 0; n < count; n++) {
        const float fi = outI_[size_t(n)], fq = outQ_[size_t(n)];

        // Discriminator: phase of x[n] conj(x[n-1]).
        const float dre = fi * prev_.re + fq * prev_.im;
        const float dim = fq * prev_.re - fi * prev_.im;
        prev_.re = fi;
        prev_.im = fq;
        const float phi = phaseOf(dre, dim);

        shapeHist_[size_t(shapePos_)] = shapeHist_[size_t(shapePos_ + ns)] = phi;
        shapePos_ = shapePos_ + 1 == ns ? 0 : shapePos_ + 1;
        const float* hs = &shapeHist_[size_t(shapePos_)];
        float y = 0.0f;
        for (int k = 0; k < ns; k++) y += shapeTaps_[size_t(k)] * hs[k];

        // Offset: mean of the signal less its decided level, the level being
        // the mean magnitude, so unequal numbers of high and low symbols do
        // not pull it; clicks are clipped so that one cannot either.
        const float lim = 2.0f * level;
        float d = y - estimate_;
        d = d > lim ? lim : (d < -lim ? -lim : d);
        const float mag = std::fabs(d);
        const float amp = dcMagSum_ > 0 ? float(dcMagSum_ / dcWin_) : level;
        const float err = estimate_ + d - (d > 0 ? amp : -amp);
        dcErrSum_ += double(err) - double(dcErrRing_[size_t(dcPos_)]);
        dcMagSum_ += double(mag) - double(dcMagRing_[size_t(dcPos_)]);
        dcErrRing_[size_t(dcPos_)] = err;
        dcMagRing_[size_t(dcPos_)] = mag;
        dcPos_ = dcPos_ + 1 == dcWin_ ? 0 : dcPos_ + 1;
        estimate_ = float(dcErrSum_ / dcWin_);

        delayRing_[size_t(delayPos_)] = y;
        delayPos_ = delayPos_ + 1 == int(delayRing_.size()) ? 0 : delayPos_ + 1;
        const float old = delayRing_[size_t(delayPos_)];
        symbolInput_.push_back(old * scale_);
        symbolInput_.push_back((old - estimate_) * scale_);
    }
}
