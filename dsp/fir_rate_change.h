// Integer rate changes by direct-form polyphase FIR filters: an
// interpolator (the transmit upsampler) and a decimator with an optional
// frequency shift (the sub-band capture). Only the outputs that are kept are
// computed, so the cost per output is the tap count over the factor.
#pragma once

#include <cstddef>
#include <vector>

#include "base/cpxblock.h"

namespace fir_rate {

// The Kaiser-windowed low-pass of OverlapSaveFir (55 dB, 2*half+1 taps)
// passing +-cutoff/2 of the sample rate, cutoff in ]0, 1], unity gain at DC.
std::vector<float> lowPassTaps(double cutoff, int half = 256);

}  // namespace fir_rate

// y[m*L + p] = sum_k h[p + k*L] x[m - k]: scipy's upfirdn(h, x, up=L).
class FirInterpolator {
public:
    // taps at the output rate, count >= 1; factor >= 1. Bad values throw
    // std::invalid_argument.
    FirInterpolator(const float* taps, int count, int factor);
    // The transmit design: lowPassTaps(1 / factor) times factor, unity gain.
    static std::vector<float> transmitTaps(int factor);

    int factor() const { return factor_; }
    int tapCount() const { return count_; }
    // factor outputs per input sample into out (room for n * factor).
    void execute(const TYPECPX* in, size_t n, TYPECPX* out);
    // Samples the last inputs still owe once the input ends: count - factor
    // (0 when the filter is not longer than the factor).
    size_t tailLength() const { return count_ > factor_ ? size_t(count_ - factor_) : 0; }
    // Writes the tailLength() samples that follow the last input, as if zeros
    // came next, and resets the filter.
    void flush(TYPECPX* out);
    // Forgets every input.
    void reset();

private:
    int factor_;
    int count_;
    int per_phase_;               // taps per phase, P = ceil(count / factor)
    std::vector<float> phases_;   // phase p: P taps reversed, each twice
    std::vector<TYPECPX> hist_;   // P - 1 past inputs, then room for new ones
    size_t fill_ = 0;             // samples in hist_
};

// y[k] = sum_j h[j] x[k*D - j] (scipy's upfirdn(h, x, down=D)), with the
// input optionally shifted first so that +offset Hz comes out at 0 Hz.
class FirDecimator {
public:
    // taps count >= 1, factor >= 1; bad values throw std::invalid_argument.
    FirDecimator(const float* taps, int count, int factor);

    // |offset| < 1 Hz: no shift. The oscillator is renormalised every sample
    // as OverlapSaveFir's is, so a shifted signal comes out about 0.975 times
    // its amplitude.
    void setLO(double offset_hz, double rate_hz);
    int factor() const { return factor_; }
    // Takes n inputs, writes the outputs they complete (at most
    // outputsFor(n)) to out and returns their count.
    size_t execute(const TYPECPX* in, size_t n, TYPECPX* out);
    size_t outputsFor(size_t n) const { return n / size_t(factor_) + 1; }
    void reset();

private:
    static constexpr size_t kChunk = 8192;  // inputs taken at once

    int factor_;
    int count_;
    std::vector<float> taps_;     // reversed, each twice
    std::vector<TYPECPX> hist_;   // count - 1 past inputs, then up to kChunk new ones
    size_t fill_ = 0;
    size_t next_ = 0;             // input index of the next output, from hist_'s first sample
    bool mixing_ = false;
    float rot_re_ = 1.0f, rot_im_ = 0.0f;
    float ph_re_ = 1.0f, ph_im_ = 0.0f;
};
