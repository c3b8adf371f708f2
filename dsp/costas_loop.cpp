#include "dsp/costas_loop.h"

#include <cmath>
#include <stdexcept>

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

inline float clipUnit(float e) { return (std::fabs(1.0f + e) - std::fabs(e - 1.0f)) * 0.5f; }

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

float CostasLoop::phase_detector_2(TYPECPX s) const { return s.re * s.im; }

float CostasLoop::phase_detector_4(TYPECPX s) const {
    // A zero component counts as negative, so a sample on an axis still turns the loop.
    const float sr = s.re > 0.0f ? 1.0f : -1.0f;
    const float si = s.im > 0.0f ? 1.0f : -1.0f;
    return sr * s.im - si * s.re;
}

// ---------------------------------------------------------------------------
// Processing

void CostasLoop::process(const TYPECPX* in, TYPECPX* out, int n) {
    if (n < 1) return;
    // Loop state in locals: stores to out would otherwise force reloads of the members.
    float phase = phase_, freq = freq_, error = error_;
    const float alpha = alpha_, beta = beta_, fmax = max_freq_, fmin = min_freq_;
    for (int i = 0; i < n; i++) {
        const TYPECPX x = in[i];
        const float c = std::cos(phase);
        const float s = std::sin(phase);
        // x * (cos - j sin)
        const TYPECPX y{x.re * c + x.im * s, x.im * c - x.re * s};
        out[i] = y;

        if (order_ == 2)
            error = phase_detector_2(y);
        else if (order_ == 4)
            error = phase_detector_4(y);
        error = clipUnit(error);

        freq = freq + beta * error;
        phase = phase + freq + alpha * error;
        while (phase > kTwoPi) phase = float(phase - kTwoPi);
        while (phase < -kTwoPi) phase = float(phase + kTwoPi);
        if (freq > fmax)
            freq = fmax;
        else if (freq < fmin)
            freq = fmin;
    }
    phase_ = phase;
    freq_ = freq;
    error_ = error;
}
