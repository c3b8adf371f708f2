// Second-order Costas loop: removes the residual carrier phase and frequency
// of a PSK baseband stream before symbols are sliced.
#pragma once

#include "base/cpxblock.h"

class CostasLoop {
public:
    // loop_bw : normalised loop bandwidth [rad/sample], >= 0
    // order   : 2 (BPSK, GMSK) or 4 (QPSK); any other value free-runs
    // max_freq, min_freq : frequency bounds [rad/sample]
    // Throws std::out_of_range for a negative bandwidth.
    CostasLoop(float loop_bw, unsigned int order, float max_freq, float min_freq);

    // Derotates n samples by the loop phase and updates the loop after each;
    // in == out is allowed. State carries over between calls.
    void process(const TYPECPX* in, TYPECPX* out, int n);

    void set_loop_bandwidth(float bw);      // >= 0, recomputes the gains
    void set_damping_factor(float damping); // > 0, recomputes the gains
    void set_alpha(float alpha);            // [0, 1], phase gain only
    void set_beta(float beta);              // [0, 1], frequency gain only
    void set_frequency(float freq);         // bounded to [min, max]
    void set_phase(float phase);            // wrapped to [-2 pi, 2 pi]
    void set_max_freq(float freq);
    void set_min_freq(float freq);

    float get_loop_bandwidth() const { return loop_bw_; }
    float get_damping_factor() const { return damping_; }
    float get_alpha() const { return alpha_; }
    float get_beta() const { return beta_; }
    float get_frequency() const { return freq_; }
    float get_phase() const { return phase_; }
    float get_max_freq() const { return max_freq_; }
    float get_min_freq() const { return min_freq_; }
    float get_error() const { return error_; }

    // The loop steps, also usable one at a time.
    void advance_loop(float error);
    void phase_wrap();
    void frequency_limit();
    void update_gains();
    float phase_detector_2(TYPECPX s) const { return s.re * s.im; }
    // Sign-based QPSK error; a zero component counts as negative, so a
    // sample on an axis still turns the loop.
    float phase_detector_4(TYPECPX s) const {
        return (s.re > 0.0f ? s.im : -s.im) - (s.im > 0.0f ? s.re : -s.re);
    }

private:
    // The loop for one order, its detector inline; Order 0 free-runs.
    // Halved: alpha and beta are taken at half, so the clip's final halving
    // leaves the path from one sample's error to the next sample's phase.
    template <unsigned Order, bool Halved>
    void run(const TYPECPX* in, TYPECPX* out, int n);

    float phase_ = 0.0f;    // rad, kept within [-2 pi, 2 pi]
    float freq_ = 0.0f;     // rad/sample
    float max_freq_;        // rad/sample
    float min_freq_;        // rad/sample
    float damping_ = 0.70710677f;
    float loop_bw_ = 0.0f;  // rad/sample
    float alpha_ = 0.0f;    // phase gain
    float beta_ = 0.0f;     // frequency gain
    float error_ = 0.0f;    // last clipped phase error
    unsigned int order_;
};
