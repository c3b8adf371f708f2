#include "dsp/clock_recovery.h"

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Interpolator taps
//
// Row k estimates the signal at x[3 + k/128] from x[0..7]. Each row is the
// least-squares fit of a delay of k/128 over a flat band of +-0.25 cycles per
// sample: minimise the integral over that band of |exp(jw mu) - sum h_p exp(jw p)|^2
// for tap positions p = -3..4 around x[3]. Column j holds the tap of x[7 - j].

namespace {

using TapTable = std::array<std::array<float, MMSEFirInterpolator::kTaps>, MMSEFirInterpolator::kSteps + 1>;

double sincIntegral(double w, double d) { return std::fabs(d) < 1e-12 ? w : std::sin(w * d) / d; }

TapTable buildTapTable() {
    constexpr int T = MMSEFirInterpolator::kTaps;
    constexpr int S = MMSEFirInterpolator::kSteps;
    const double band = M_PI / 2.0; // 0.25 cycles/sample in rad/sample
    double pos[T];
    for (int j = 0; j < T; j++) pos[j] = 4 - j;

    Eigen::Matrix<double, T, T> gram;
    for (int m = 0; m < T; m++)
        for (int n = 0; n < T; n++) gram(m, n) = sincIntegral(band, pos[m] - pos[n]);
    const auto lu = gram.partialPivLu();

    TapTable table{};
    for (int k = 0; k <= S / 2; k++) {
        const double mu = double(k) / S;
        Eigen::Matrix<double, T, 1> rhs;
        for (int j = 0; j < T; j++) rhs(j) = sincIntegral(band, pos[j] - mu);
        Eigen::Matrix<double, T, 1> h = lu.solve(rhs);
        for (int j = 0; j < T; j++) {
            table[k][j] = float(h(j));
            table[S - k][T - 1 - j] = float(h(j)); // mirror: delay 1 - mu
        }
    }
    // The end rows are exact unit impulses.
    table[0].fill(0.0f);
    table[0][4] = 1.0f;
    table[S].fill(0.0f);
    table[S][3] = 1.0f;
    return table;
}

const TapTable& tapTable() {
    static const TapTable table = buildTapTable();
    return table;
}

inline float sgn(float v) { return v < 0.0f ? -1.0f : 1.0f; }
inline float clipTo(float v, float lim) { return (std::fabs(v + lim) - std::fabs(v - lim)) * 0.5f; }

} // namespace

// ---------------------------------------------------------------------------
// fir_filter_fff

fir_filter_fff::fir_filter_fff(int, const std::vector<float>& taps) { set_taps(taps); }

void fir_filter_fff::set_taps(const std::vector<float>& taps) {
    taps_.assign(taps.rbegin(), taps.rend());
    ntaps_ = int(taps_.size());
}

float fir_filter_fff::filter(const float* x) const {
    double acc = 0.0;
    for (int i = 0; i < ntaps_; i++) acc += double(x[i]) * taps_[i];
    return float(acc);
}

// ---------------------------------------------------------------------------
// MMSEFirInterpolator

MMSEFirInterpolator::MMSEFirInterpolator() {
    const TapTable& table = tapTable();
    filters_.reserve(kSteps + 1);
    for (int k = 0; k <= kSteps; k++)
        filters_.push_back(new fir_filter_fff(1, std::vector<float>(table[k].begin(), table[k].end())));
}

MMSEFirInterpolator::~MMSEFirInterpolator() {
    for (fir_filter_fff* f : filters_) delete f;
}

const float* MMSEFirInterpolator::tapRow(int k) {
    if (k < 0 || k > kSteps) return nullptr;
    return tapTable()[k].data();
}

float MMSEFirInterpolator::interpolate(const float* x, float mu) const {
    // nearbyint rounds half to even under the default rounding mode.
    const float step = std::nearbyint(mu * float(kSteps));
    if (!(step >= 0.0f && step <= float(kSteps))) {
        fprintf(stderr, "mmse_fir_interpolator_ff: imu out of bounds.\n");
        fflush(stderr);
        return 0.0f;
    }
    return filters_[int(step)]->filter(x);
}

// ---------------------------------------------------------------------------
// ClockRecoveryMM
//
// One step per symbol: y = x(ii + 3 + mu); e = sgn(last) y - sgn(y) last;
// omega follows e within its limit; mu advances by omega + gain_mu e and its
// whole part moves ii.

ClockRecoveryMM::ClockRecoveryMM(float omega, float gain_omega, float mu, float gain_mu,
                                 float omega_relative_limit)
    : mu_(mu), gain_mu_(gain_mu), omega_(omega), gain_omega_(gain_omega),
      omega_relative_limit_(omega_relative_limit), omega_mid_(omega),
      omega_lim_(double(omega) * omega_relative_limit), interp_(new MMSEFirInterpolator()) {}

ClockRecoveryMM::~ClockRecoveryMM() { delete interp_; }

void ClockRecoveryMM::set_omega(double omega) {
    omega_ = omega;
    omega_mid_ = omega;
    omega_lim_ = omega * omega_relative_limit_;
}

int ClockRecoveryMM::process(std::vector<float>& in, int count, float* out) {
    count = std::min<long>(count, long(in.size()));
    const int ni = count - 8;
    if (count <= 0 || ni <= 0) return 0;

    const float* x = in.data();
    int ii = 0, k = 0;
    do {
        const float y = interp_->interpolate(x + ii, float(mu_));
        out[k++] = y;
        float e = sgn(float(last_sample_)) * y - sgn(y) * float(last_sample_);
        if (!std::isfinite(e)) e = 0.0f; // a non-number must not poison the loop
        last_sample_ = y;

        const float dev = clipTo(float(omega_ + gain_omega_ * e - omega_mid_), float(omega_lim_));
        omega_ = omega_mid_ + dev;
        mu_ = mu_ + omega_ + gain_mu_ * e;
        if (!std::isfinite(mu_)) mu_ = 0.0;
        const double whole = std::floor(mu_);
        mu_ -= whole;
        ii = std::max(0, ii + int(whole));
    } while (k < count && ii < ni);

    // With omega above 8 the last step may jump past what is held.
    ii = std::min(ii, int(in.size()));
    in.erase(in.begin(), in.begin() + ii);
    return k;
}

// ---------------------------------------------------------------------------
// ClockRecoveryMMFF

ClockRecoveryMMFF::ClockRecoveryMMFF(float omega, float gain_omega, float mu, float gain_mu,
                                     float omega_relative_limit)
    : mu_(mu), gain_mu_(gain_mu), omega_(omega), gain_omega_(gain_omega),
      omega_relative_limit_(omega_relative_limit), omega_mid_(omega), omega_lim_(omega * omega_relative_limit) {
    if (!(omega >= 1.0f)) throw std::out_of_range("clock rate must be > 0");
    if (gain_mu < 0.0f || gain_omega < 0.0f) throw std::out_of_range("Gains must be non-negative");
}

void ClockRecoveryMMFF::set_omega(float omega) {
    omega_ = omega;
    omega_mid_ = omega;
    omega_lim_ = omega * omega_relative_limit_;
}

void ClockRecoveryMMFF::clearBacklog() { backlog_.clear(); }

int ClockRecoveryMMFF::work(const float* in, unsigned long n, float* out) {
    if (n > 0) backlog_.insert(backlog_.end(), in, in + n);
    const long held = long(backlog_.size());
    const long ni = held - 8;
    if (ni <= 0) return 0;

    const float* x = backlog_.data();
    // Every step moves forward by at least half a nominal symbol, so the
    // output count stays bounded whatever the amplitudes.
    const float min_advance = 0.5f * omega_mid_;
    long ii = 0;
    int k = 0;
    while (ii < ni) {
        const float y = interp_.interpolate(x + ii, mu_);
        out[k++] = y;
        float e = sgn(last_sample_) * y - sgn(y) * last_sample_;
        if (!std::isfinite(e)) e = 0.0f;
        last_sample_ = y;

        omega_ = omega_mid_ + clipTo(omega_ + gain_omega_ * e - omega_mid_, omega_lim_);
        mu_ = mu_ + std::max(omega_ + gain_mu_ * e, min_advance);
        if (!std::isfinite(mu_)) mu_ = 0.0f;
        const float whole = std::floor(mu_);
        mu_ -= whole;
        ii = std::max(0L, ii + long(whole));
    }

    ii = std::min(ii, held);
    backlog_.erase(backlog_.begin(), backlog_.begin() + ii);
    return k;
}
