// Sine and cosine of one angle together, for the propagator's and the
// station's hot paths. The C library's sincos saves and restores the
// rounding mode on every call, which cost more than the arithmetic itself
// there. This one reduces the angle by pi/2 in three exact parts and
// evaluates the two classic minimax kernels on [-pi/4, pi/4]: within 2 ulp
// of the library for the angles the models produce (|x| below 8e5 rad);
// larger or non-finite angles go to the library.
#pragma once

#include <cmath>
#include <cstdint>

namespace orbit {

namespace trig_detail {

// pi/2 = kPio2a + kPio2b + kPio2c; the first two have 33 significant bits,
// so k times them is exact for the k allowed here.
constexpr double kPio2a = 1.57079632673412561417e+00;
constexpr double kPio2b = 6.07710050630396597660e-11;
constexpr double kPio2c = 2.02226624879595063154e-21;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kRoundShift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
constexpr double kLimit = 8.0e5;

// sin(r) and cos(r) for |r| <= pi/4 (fdlibm's kernels).
inline double kernelSin(double r) {
    const double z = r * r;
    const double p = 8.33333333332248946124e-03 +
                     z * (-1.98412698298579493134e-04 +
                          z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    return r + z * r * (-1.66666666666666324348e-01 + z * p);
}

inline double kernelCos(double r) {
    const double z = r * r;
    const double p = z * (4.16666666666666019037e-02 +
                          z * (-1.38888888888741095749e-03 +
                               z * (2.48015872894767294178e-05 +
                                    z * (-2.75573143513906633035e-07 +
                                         z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + z * p);
}

}  // namespace trig_detail

inline void SinCos(double x, double* s, double* c) {
    using namespace trig_detail;
    if (!(std::fabs(x) < kLimit)) {
        *s = std::sin(x);
        *c = std::cos(x);
        return;
    }
    const double k = (x * kTwoOverPi + kRoundShift) - kRoundShift;
    const double r = ((x - k * kPio2a) - k * kPio2b) - k * kPio2c;
    const double sr = kernelSin(r), cr = kernelCos(r);
    // Quadrant by arithmetic, not branches: angles come in any order.
    const int64_t n = int64_t(k);
    const bool swap = n & 1;
    const double a = swap ? cr : sr, b = swap ? sr : cr;
    *s = (n & 2) ? -a : a;
    *c = ((n + 1) & 2) ? -b : b;
}

inline double Sin(double x) {
    double s, c;
    SinCos(x, &s, &c);
    return s;
}

inline double Cos(double x) {
    double s, c;
    SinCos(x, &s, &c);
    return c;
}

}  // namespace orbit
