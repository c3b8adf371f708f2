// Mueller and Muller symbol-clock recovery for real soft-symbol streams
// (FSK discriminator outputs), with the 8-tap MMSE interpolator it reads the
// stream through between samples.
#pragma once

#include <cstddef>
#include <vector>

// One real FIR filter; taps are stored reversed so filter() is a plain dot product.
class fir_filter_fff {
public:
    fir_filter_fff(int decimation, const std::vector<float>& taps); // decimation is unused
    void set_taps(const std::vector<float>& taps);
    // Sum of x[i] * stored tap i; x must hold ntaps() values. 0 without taps.
    float filter(const float* x) const;
    int ntaps() const { return ntaps_; }

private:
    std::vector<float> taps_;
    int ntaps_ = 0;
};

// 8-tap, 128-step minimum-mean-square-error interpolator.
class MMSEFirInterpolator {
public:
    MMSEFirInterpolator();
    ~MMSEFirInterpolator();
    MMSEFirInterpolator(const MMSEFirInterpolator&) = delete;
    MMSEFirInterpolator& operator=(const MMSEFirInterpolator&) = delete;

    // Estimate of the signal at x[3 + mu], mu in [0, 1]; reads x[0..7].
    // mu outside that range prints a message and gives 0.
    float interpolate(const float* x, float mu) const;

    static int ntaps() { return kTaps; }
    static int nsteps() { return kSteps; }

    // Row k of the tap table (filter k, fractional delay k/128), 8 taps.
    static const float* tapRow(int k);

    static constexpr int kTaps = 8;
    static constexpr int kSteps = 128;

private:
    std::vector<fir_filter_fff*> filters_; // kSteps + 1, filter k for mu = k/128
};

// Double-precision loop over a caller-owned vector (GFSK modem).
class ClockRecoveryMM {
public:
    // omega : nominal samples per symbol; gains and limit as for ClockRecoveryMMFF.
    // Nothing is checked.
    ClockRecoveryMM(float omega, float gain_omega, float mu, float gain_mu, float omega_relative_limit);
    ~ClockRecoveryMM();
    ClockRecoveryMM(const ClockRecoveryMM&) = delete;
    ClockRecoveryMM& operator=(const ClockRecoveryMM&) = delete;

    // Recentres omega and its limit; mu and the last sample stay.
    void set_omega(double omega);
    // Writes at most count symbols from the first count values of in (fewer
    // when in holds fewer), erases the consumed values, returns the symbols written.
    int process(std::vector<float>& in, int count, float* out);

    double get_omega() const { return omega_; }
    double get_mu() const { return mu_; }

private:
    double mu_;
    double gain_mu_;
    double omega_;
    double gain_omega_;
    double omega_relative_limit_;
    double omega_mid_;
    double omega_lim_;
    double last_sample_ = 0.0;
    MMSEFirInterpolator* interp_;
};

// Single-precision loop with its own input backlog (AIS demodulator).
class ClockRecoveryMMFF {
public:
    // omega                : nominal samples per symbol, >= 1
    // gain_omega, gain_mu  : loop gains, >= 0 (typically 0.0076 and 0.17..0.27)
    // mu                   : initial fractional phase, [0, 1)
    // omega_relative_limit : omega stays within omega * (1 +- limit)
    // Throws std::out_of_range ("clock rate must be > 0", "Gains must be non-negative").
    ClockRecoveryMMFF(float omega, float gain_omega, float mu, float gain_mu, float omega_relative_limit);

    void set_omega(float omega);
    void clearBacklog();
    // Appends n values to the backlog and writes one value per recovered symbol.
    // out must hold backlog / omega + 2 values for soft symbols of magnitude
    // about 1, and never more than 2 * backlog / omega + 2. Returns the count.
    int work(const float* in, unsigned long n, float* out);

    float get_omega() const { return omega_; }
    float get_mu() const { return mu_; }
    size_t backlogSize() const { return backlog_.size(); }

private:
    float mu_;
    float gain_mu_;
    float omega_;
    float gain_omega_;
    float omega_relative_limit_;
    float omega_mid_;
    float omega_lim_;
    float last_sample_ = 0.0f;
    MMSEFirInterpolator interp_;
    std::vector<float> backlog_;
};
