#include "dsp/costas_loop.h"

#include <cmath>
#include <stdexcept>

namespace {

constexpr double kTwoPi = 2.0 * M_PI;
// The float just below 2 pi: a float is above it exactly when it is above the
// double 2 pi, so the per-sample tests need no conversion.
constexpr float kBelowTwoPi = 0x1.921fb4p+2f;

// Twice the clipped error, |1 + e| - |e - 1|, which bounds e to [-1, 1]
// (halved by the caller). Within the bounds the two magnitudes are the terms
// themselves: the branch, almost always taken and so predicted, spares the
// path from the error to the next phase two operations.
inline float twiceClipped(float e) {
    if (std::fabs(e) <= 1.0f) return (1.0f + e) - (1.0f - e);
    return std::fabs(1.0f + e) - std::fabs(e - 1.0f);
}

// Every nonzero twice-clipped error is at least 2^-24 in magnitude, so with a
// gain of 0 or at least 2^-100 the products with half the gain are normal
// numbers and round as the halved error times the whole gain does.
inline bool halvable(float gain) { return !(std::fabs(gain) > 0.0f && std::fabs(gain) < 0x1p-100f); }

} // namespace

// ---------------------------------------------------------------------------
// Set-up

CostasLoop::CostasLoop(float loop_bw, unsigned int order, float max_freq, float min_freq)
    : max_freq_(max_freq), min_freq_(min_freq), order_(order) {
    if (loop_bw < 0.0f) throw std::out_of_range("control_loop: invalid bandwidth. Must be >= 0.");
    loop_bw_ = loop_bw;
    // Damping 1/sqrt(2): 2z and 4z folded into constants.
    const float denom = 1.0f + 1.4142135f * loop_bw_ + loop_bw_ * loop_bw_;
    alpha_ = (2.828427f * loop_bw_) / denom;
    beta_ = (4.0f * loop_bw_ * loop_bw_) / denom;
}

void CostasLoop::update_gains() {
    const float denom = float(1.0 + 2.0 * double(damping_) * loop_bw_ + double(loop_bw_) * loop_bw_);
    alpha_ = (4.0f * damping_ * loop_bw_) / denom;
    beta_ = (4.0f * loop_bw_ * loop_bw_) / denom;
}

void CostasLoop::set_loop_bandwidth(float bw) {
    if (bw < 0.0f) throw std::out_of_range("control_loop: invalid bandwidth. Must be >= 0.");
    loop_bw_ = bw;
    update_gains();
}

void CostasLoop::set_damping_factor(float damping) {
    if (damping <= 0.0f) throw std::out_of_range("control_loop: invalid damping factor. Must be > 0.");
    damping_ = damping;
    update_gains();
}

void CostasLoop::set_alpha(float alpha) {
    if (alpha < 0.0f || alpha > 1.0f) throw std::out_of_range("control_loop: invalid alpha. Must be in [0,1].");
    alpha_ = alpha;
}

void CostasLoop::set_beta(float beta) {
    if (beta < 0.0f || beta > 1.0f) throw std::out_of_range("control_loop: invalid beta. Must be in [0,1].");
    beta_ = beta;
}

void CostasLoop::set_frequency(float freq) {
    if (freq > max_freq_)
        freq_ = max_freq_;
    else if (freq < min_freq_)
        freq_ = min_freq_;
    else
        freq_ = freq;
}

void CostasLoop::set_phase(float phase) {
    phase_ = phase;
    phase_wrap();
}

void CostasLoop::set_max_freq(float freq) { max_freq_ = freq; }
void CostasLoop::set_min_freq(float freq) { min_freq_ = freq; }

// ---------------------------------------------------------------------------
// Loop steps

void CostasLoop::advance_loop(float error) {
    freq_ = freq_ + beta_ * error;
    phase_ = phase_ + freq_ + alpha_ * error;
}

void CostasLoop::phase_wrap() {
    while (phase_ > kTwoPi) phase_ = float(phase_ - kTwoPi);
    while (phase_ < -kTwoPi) phase_ = float(phase_ + kTwoPi);
}

void CostasLoop::frequency_limit() {
    if (freq_ > max_freq_)
        freq_ = max_freq_;
    else if (freq_ < min_freq_)
        freq_ = min_freq_;
}

// ---------------------------------------------------------------------------
// Processing

// One template per order, chosen once per call: the detector is inline and
// no sample asks which order it is.
template <unsigned Order, bool Halved>
void CostasLoop::run(const TYPECPX* in, TYPECPX* out, int n) {
    // Loop state in locals: stores to out would otherwise force reloads of the members.
    float phase = phase_, freq = freq_, error = error_;
    const float alpha = Halved ? alpha_ * 0.5f : alpha_, beta = Halved ? beta_ * 0.5f : beta_;
    const float fmax = max_freq_, fmin = min_freq_;
    for (int i = 0; i < n; i++) {
        const TYPECPX x = in[i];
        const float c = std::cos(phase);
        const float s = std::sin(phase);
        // x * (cos - j sin)
        const TYPECPX y{x.re * c + x.im * s, x.im * c - x.re * s};
        out[i] = y;

        float e = error;
        if constexpr (Order == 2) e = phase_detector_2(y);
        if constexpr (Order == 4) e = phase_detector_4(y);
        const float twice = twiceClipped(e);
        error = twice * 0.5f;
        const float g = Halved ? twice : error;

        freq = freq + beta * g;
        phase = phase + freq + alpha * g;
        while (phase > kBelowTwoPi) phase = float(phase - kTwoPi);
        while (phase < -kBelowTwoPi) phase = float(phase + kTwoPi);
        if (freq > fmax)
            freq = fmax;
        else if (freq < fmin)
            freq = fmin;
    }
    phase_ = phase;
    freq_ = freq;
    error_ = error;
}

void CostasLoop::process(const TYPECPX* in, TYPECPX* out, int n) {
    if (n < 1) return;
    const bool halved = halvable(alpha_) && halvable(beta_);
    if (order_ == 2)
        halved ? run<2, true>(in, out, n) : run<2, false>(in, out, n);
    else if (order_ == 4)
        halved ? run<4, true>(in, out, n) : run<4, false>(in, out, n);
    else
        run<0, false>(in, out, n);
}
