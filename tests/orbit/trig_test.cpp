// The propagator's sine and cosine against the C library's, over the angle
// ranges the models produce and the values that take the fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "orbit/trig.h"

namespace {

// Distance in units of the last place of the library's result.
double ulps(double got, double want) {
    const double ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    return std::fabs(got - want) / ulp;
}

TEST(Trig, WithinTwoUlpOfTheLibrary) {
    struct Range {
        double limit;
        double max_ulps;
    };
    // Reduction adds at most one rounding once the quadrant count is large.
    const Range ranges[] = {{1e-8, 0.0}, {0.7, 1.0}, {4.0, 1.0}, {100.0, 1.0}, {1e4, 2.0}, {7.9e5, 2.0}};
    std::mt19937_64 rng(53);
    for (const Range& r : ranges) {
        std::uniform_real_distribution<double> u(-r.limit, r.limit);
        double worst_s = 0, worst_c = 0;
        for (int i = 0; i < 200000; i++) {
            const double x = u(rng);
            double s, c;
            orbit::SinCos(x, &s, &c);
            worst_s = std::max(worst_s, ulps(s, std::sin(x)));
            worst_c = std::max(worst_c, ulps(c, std::cos(x)));
        }
        EXPECT_LE(worst_s, r.max_ulps) << "sine up to " << r.limit;
        EXPECT_LE(worst_c, r.max_ulps) << "cosine up to " << r.limit;
    }
}

TEST(Trig, QuadrantsAndFallbacks) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0,  -0.0, M_PI / 4, M_PI / 2, M_PI,   3 * M_PI / 2, 2 * M_PI, -M_PI / 2,
                            -M_PI, 1e6,  -1e6,     1e300,    -7.9e5, 8.0e5,        8.1e5};
    for (double x : cases) {
        double s, c;
        orbit::SinCos(x, &s, &c);
        EXPECT_LE(std::fabs(s - std::sin(x)), 2.3e-16) << x;
        EXPECT_LE(std::fabs(c - std::cos(x)), 2.3e-16) << x;
        EXPECT_EQ(orbit::Sin(x), s) << x;
        EXPECT_EQ(orbit::Cos(x), c) << x;
    }
    for (double x : {std::nan(""), inf, -inf}) {
        double s, c;
        orbit::SinCos(x, &s, &c);
        EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << x;
    }
}

}  // namespace
