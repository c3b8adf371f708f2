// Window functions shared by the spectral blocks.
#pragma once

#include <cmath>

// Exact Blackman window, periodic over n: coefficient i.
inline double exactBlackman(double i, double n) {
    const double x = 2.0 * M_PI * i / n;
    return 0.4265907136715391 - 0.4965606190885641 * std::cos(x) + 0.07684866723989682 * std::cos(2.0 * x);
}
