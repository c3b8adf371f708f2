/*
 * Low-pass tap design and two streaming polyphase filters, which raise or lower the rate of
 * complex samples by an integer factor. Both keep past inputs at the front of hist_, append new
 * samples behind them, run fir_dot::dot over sliding windows and then move the newest inputs back
 * to the front. That carried history lets a stream arrive in pieces of unequal length without a
 * seam. reset() starts a new stream, and the interpolator's flush() ends one.
 */
#include "dsp/fir_rate_change.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dsp/fir_dot.h"
#include "dsp/overlap_save_fir.h"

namespace fir_rate {

std::vector<float> lowPassTaps(double cutoff, int half) {
    if (!(cutoff > 0.0) || !std::isfinite(cutoff)) throw std::invalid_argument("lowPassTaps: cutoff out of range");
    if (cutoff > 1.0) cutoff = 1.0;
    int count = 0;
    double* h = OverlapSaveFir::calc_filter(1.0, 0.0, cutoff / 2, half, 55.0, &count);
    if (!h) throw std::invalid_argument("lowPassTaps: length out of range");
    std::vector<float> taps(h, h + count);
    free(h);
    return taps;
}

}  // namespace fir_rate

namespace {

// At both limits count + factor - 1 is 1048576 + 65536 - 1, which still fits an int.
constexpr int kMaxTaps = 1 << 20;
constexpr int kMaxFactor = 1 << 16;

void check(const float* taps, int count, int factor, const char* who) {
    if (!taps || count < 1 || count > kMaxTaps)
        throw std::invalid_argument(std::string(who) + ": tap count " + std::to_string(count) + " out of range");
    if (factor < 1 || factor > kMaxFactor)
        throw std::invalid_argument(std::string(who) + ": factor " + std::to_string(factor) + " out of range");
}

// taps[0..n-1] reversed, each written twice, to multiply interleaved samples.
void reversedTwice(const float* taps, size_t n, float* out) {
    for (size_t j = 0; j < n; j++) {
        // The newest sample is last in a window, so tap 0 has to be last here to meet it.
        out[2 * j] = taps[n - 1 - j];
        out[2 * j + 1] = taps[n - 1 - j];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Interpolator

FirInterpolator::FirInterpolator(const float* taps, int count, int factor) : factor_(factor), count_(count) {
    check(taps, count, factor, "FirInterpolator");
    // Rounded up: 10 taps at factor 4 give P = 3. Phase 0 holds taps 0, 4 and 8; phase 2 holds 2,
    // 6 and a zero, because index 10 lies past the end.
    per_phase_ = (count + factor - 1) / factor;
    const size_t P = size_t(per_phase_);
    phases_.assign(size_t(factor) * 2 * P, 0.0f);
    std::vector<float> phase(P);
    for (int p = 0; p < factor; p++) {
        for (size_t k = 0; k < P; k++) {
            const size_t j = size_t(p) + k * size_t(factor);
            phase[k] = j < size_t(count) ? taps[j] : 0.0f;
        }
        reversedTwice(phase.data(), P, &phases_[size_t(p) * 2 * P]);
    }
    hist_.assign(P - 1 + 4096, TYPECPX{0.0f, 0.0f});
    fill_ = P - 1;
}

std::vector<float> FirInterpolator::transmitTaps(int factor) {
    if (factor < 1 || factor > kMaxFactor) throw std::invalid_argument("FirInterpolator: factor out of range");
    std::vector<float> h = fir_rate::lowPassTaps(1.0 / factor);
    // One phase holds only about 1/factor of the taps' unit sum, and each output uses one phase,
    // so the gain is put back here.
    for (float& v : h) v *= float(factor);
    return h;
}

void FirInterpolator::reset() {
    std::fill(hist_.begin(), hist_.end(), TYPECPX{0.0f, 0.0f});
    fill_ = size_t(per_phase_) - 1;
}

void FirInterpolator::execute(const TYPECPX* in, size_t n, TYPECPX* out) {
    const size_t P = size_t(per_phase_);
    const size_t room = hist_.size() - (P - 1);
    while (n > 0) {
        const size_t take = std::min(n, room);
        memcpy(&hist_[fill_], in, take * sizeof(TYPECPX));
        fill_ += take;
        // Input i of this piece sits at hist_[P - 1 + i]; its window starts at hist_[i].
        for (size_t i = 0; i < take; i++) {
            const float* w = reinterpret_cast<const float*>(&hist_[i]);
            for (int p = 0; p < factor_; p++) *out++ = fir_dot::dot(w, &phases_[size_t(p) * 2 * P], P);
        }
        // The newest P - 1 samples start at index take. When take is below P - 1 the ranges
        // overlap, hence memmove.
        memmove(&hist_[0], &hist_[take], (P - 1) * sizeof(TYPECPX));
        fill_ = P - 1;
        in += take;
        n -= take;
    }
}

void FirInterpolator::flush(TYPECPX* out) {
    const size_t tail = tailLength();
    const size_t P = size_t(per_phase_);
    // P - 1 zero inputs complete every output the real ones touch.
    std::vector<TYPECPX> zeros(P > 1 ? P - 1 : 0, TYPECPX{0.0f, 0.0f});
    // With 10 taps and factor 4, two zeros make 8 outputs but tailLength() is 6. The scratch
    // buffer keeps the 2 surplus ones out of the caller's memory.
    std::vector<TYPECPX> scratch(zeros.size() * size_t(factor_));
    if (!zeros.empty()) execute(zeros.data(), zeros.size(), scratch.data());
    std::copy(scratch.begin(), scratch.begin() + std::min(tail, scratch.size()), out);
    reset();
}

// ---------------------------------------------------------------------------
// Decimator

FirDecimator::FirDecimator(const float* taps, int count, int factor) : factor_(factor), count_(count) {
    check(taps, count, factor, "FirDecimator");
    taps_.resize(2 * size_t(count));
    reversedTwice(taps, size_t(count), taps_.data());
    hist_.assign(size_t(count) - 1 + kChunk, TYPECPX{0.0f, 0.0f});
    reset();
}

void FirDecimator::reset() {
    std::fill(hist_.begin(), hist_.end(), TYPECPX{0.0f, 0.0f});
    fill_ = size_t(count_) - 1;
    // The first output falls on the first new input. The mixing setting and rotation step survive
    // a reset; only the phase restarts.
    next_ = size_t(count_) - 1;
    ph_re_ = 1.0f;
    ph_im_ = 0.0f;
}

void FirDecimator::setLO(double offset_hz, double rate_hz) {
    // The negated comparisons also send NaN to the unshifted path.
    if (!(std::fabs(offset_hz) >= 1.0) || !(rate_hz > 0.0) || !std::isfinite(offset_hz) || !std::isfinite(rate_hz)) {
        mixing_ = false;
        return;
    }
    const float angle = float(-2.0 * M_PI * offset_hz / rate_hz);
    rot_re_ = cosf(angle);
    rot_im_ = sinf(angle);
    ph_re_ = 1.0f;
    ph_im_ = 0.0f;
    mixing_ = true;
}

size_t FirDecimator::execute(const TYPECPX* in, size_t n, TYPECPX* out) {
    const size_t keep = size_t(count_) - 1;
    const size_t D = size_t(factor_);
    size_t made = 0;
    while (n > 0) {
        const size_t take = std::min(n, kChunk);
        TYPECPX* dst = &hist_[fill_];
        if (!mixing_) {
            memcpy(dst, in, take * sizeof(TYPECPX));
        } else {
            float pr = ph_re_, pi = ph_im_, mr = pr, mi = pi;
            for (size_t i = 0; i < take; i++) {
                const float xr = in[i].re, xi = in[i].im;
                dst[i].re = xr * mr - xi * mi;
                dst[i].im = xr * mi + xi * mr;
                const float qr = pr * rot_re_ - pi * rot_im_;
                const float qi = pr * rot_im_ + pi * rot_re_;
                // Holds the oscillator's magnitude without a square root: it settles where pr * pr
                // + pi * pi = 0.95. From 1 it goes to 0.95, then about 0.995, closing in on 0.975.
                const float g = 1.95f - (pr * pr + pi * pi);
                pr = qr * g;
                pi = qi * g;
                mr = qr;
                mi = qi;
            }
            ph_re_ = pr;
            ph_im_ = pi;
        }
        fill_ += take;
        // Output at input index q (in hist_) uses hist_[q - keep .. q].
        for (; next_ < fill_; next_ += D)
            out[made++] = fir_dot::dot(reinterpret_cast<const float*>(&hist_[next_ - keep]), taps_.data(), keep + 1);
        // Keep the last `keep` inputs at the front.
        const size_t drop = fill_ - keep;
        memmove(&hist_[0], &hist_[drop], keep * sizeof(TYPECPX));
        fill_ = keep;
        // next_ has reached at least fill_, so this cannot underflow. With 5 taps, factor 3 and 4
        // new inputs, outputs fall on 4 and 7 and next_ becomes 10; less the drop of 4 it is 6, so
        // two inputs pass before the next output.
        next_ -= drop;
        in += take;
        n -= take;
    }
    return made;
}
