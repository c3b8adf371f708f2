// Test signals and comparisons the DSP block tests share: seeded noise,
// tones, tone levels, errors against a reference, and an owning CpxBlock.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "base/cpxblock.h"

namespace testsig {

// Gaussian complex noise, `sigma` per component, the same for the same seed.
inline std::vector<TYPECPX> noise(size_t n, unsigned seed, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<TYPECPX> x(n);
    for (auto& v : x) v = TYPECPX{g(rng), g(rng)};
    return x;
}

// A complex tone at `cycles` per sample; sample k stands at time start + k.
inline std::vector<TYPECPX> tone(size_t n, double cycles, double amplitude = 1.0, size_t start = 0) {
    std::vector<TYPECPX> x(n);
    for (size_t k = 0; k < n; k++) {
        const double ph = 2 * M_PI * cycles * double(start + k);
        x[k] = TYPECPX{float(amplitude * cos(ph)), float(amplitude * sin(ph))};
    }
    return x;
}

// Amplitude of the component at `cycles` per sample over x[from, from + n).
inline double toneAmplitude(const std::vector<TYPECPX>& x, size_t from, size_t n, double cycles) {
    std::complex<double> acc = 0;
    for (size_t k = from; k < from + n; k++)
        acc += std::complex<double>(x[k].re, x[k].im) * std::polar(1.0, -2 * M_PI * cycles * double(k));
    return std::abs(acc) / double(n);
}

// The same in dB over x[from..].
inline double toneDb(const std::vector<TYPECPX>& x, double cycles, size_t from) {
    return 20 * std::log10(toneAmplitude(x, from, x.size() - from, cycles) + 1e-30);
}

// Largest |got - ref| over the length of `got`.
inline double maxError(const std::vector<TYPECPX>& got, const std::vector<std::complex<double>>& ref) {
    double worst = 0;
    for (size_t k = 0; k < got.size(); k++)
        worst = std::max(worst, std::abs(std::complex<double>(got[k].re, got[k].im) - ref[k]));
    return worst;
}

// max |a - b| over the first n samples, relative to the RMS of b.
inline double relError(const std::vector<TYPECPX>& a, const std::vector<TYPECPX>& b, size_t n) {
    using cpx = std::complex<double>;
    double err = 0, pow = 0;
    for (size_t i = 0; i < n; i++) {
        err = std::max(err, std::abs(cpx(a[i].re, a[i].im) - cpx(b[i].re, b[i].im)));
        pow += std::norm(cpx(b[i].re, b[i].im));
    }
    return err / std::sqrt(pow / double(n));
}

struct BlockDeleter {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using BlockPtr = std::unique_ptr<CpxBlock, BlockDeleter>;

}  // namespace testsig
