// Window functions shared by the filters and spectral blocks. Each gives
// coefficient i of a window periodic over n; n - 1 gives the symmetric
// window of n taps.
#pragma once

#include <cmath>

// Exact Blackman window.
inline double exactBlackman(double i, double n) {
    const double x = 2.0 * M_PI * i / n;
    return 0.4265907136715391 - 0.4965606190885641 * std::cos(x) + 0.07684866723989682 * std::cos(2.0 * x);
}

// Classic Blackman window (0.42, 0.5, 0.08).
inline double blackman(double i, double n) {
    const double x = 2.0 * M_PI * i / n;
    return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
}

// Blackman-Nuttall window: sidelobes below -98 dB.
inline double blackmanNuttall(double i, double n) {
    const double x = 2.0 * M_PI * i / n;
    return 0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) - 0.0106411 * std::cos(3 * x);
}

// Blackman-Harris window in single precision (sidelobes below -92 dB): the
// phases are reckoned in double, the sum in float.
inline float blackmanHarrisF(double i, double n) {
    return 0.35875f - 0.48829f * std::cos(float(2 * M_PI * i / n)) + 0.14128f * std::cos(float(4 * M_PI * i / n)) -
           0.01168f * std::cos(float(6 * M_PI * i / n));
}
