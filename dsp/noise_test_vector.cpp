#include "dsp/noise_test_vector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

NoiseTestVector::NoiseTestVector(int n) : n_(n) {
    if (n < 1) throw std::invalid_argument("NoiseTestVector: n " + std::to_string(n) + " out of range");
    store_.assign(size_t(n), 0.0f);
    // sqrt(ln(100) / 2): the Kolmogorov-Smirnov distance at 1 % significance.
    k_ = 1.5174271293851462;
    d_ = k_ * std::sqrt(1.0 / (2.0 * n));
}

bool NoiseTestVector::put(float i, float q) {
    const float p = i * i + q * q;
    // A magnitude that is no number would break the sort's ordering (and
    // with it the sort's bounds): it counts as the largest there is.
    const float m = std::sqrt(p);
    store_[size_t(pos_)] = std::isnan(m) ? INFINITY : m;
    total_ += p;
    if (++pos_ == n_) {
        pos_ = 0;
        return true;
    }
    return false;
}

bool NoiseTestVector::put(float value) { return put(value, 0.0f); }

void NoiseTestVector::reset() {
    total_ = 0.0;
    pos_ = 0;
    rms_db_ = 0.0f;
}

float NoiseTestVector::getRMS() {
    rms_db_ = float(20.0 * std::log10(std::sqrt(total_ / n_)));
    return rms_db_;
}

float NoiseTestVector::test() {
    const double power = total_ / n_;
    rms_db_ = float(20.0 * std::log10(std::sqrt(power)));
    std::sort(store_.begin(), store_.end());
    int count = 0;
    for (int i = 0; i < n_; i++) {
        const double x = store_[size_t(i)];
        // Without power the Rayleigh law collapses to a step at 0.
        const double f = power > 0.0 ? 1.0 - std::exp(-x * x / power) : (x > 0.0 ? 1.0 : 0.0);
        if (std::fabs(double(i + 1) / n_ - f) > d_) count++;
    }
    return float(count * (100.0 / n_));
}
