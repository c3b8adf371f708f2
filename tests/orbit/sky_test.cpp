// The low-precision sun (known cases) and moon (a worked example of the
// lunar theory and its known range of distances).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "orbit/sky.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

TEST(Sun, KnownCases) {
    struct Case {
        int y, mo, d, h, mi, s;
        double lat, lon;
        double el, az, au;  // degrees; NAN: not checked
        double tol;
    } cases[] = {
        {2000, 3, 20, 12, 0, 0, 0, 0, 88.1, NAN, NAN, 0.3},
        {2024, 6, 21, 12, 0, 0, 48.85, 2.35, 64.5, 184, NAN, 1.0},
        {2024, 1, 3, 12, 0, 0, 48.85, 2.35, NAN, NAN, 147.1e6 / 149597870.7, 0.001},
        {2024, 7, 5, 12, 0, 0, 48.85, 2.35, NAN, NAN, 152.1e6 / 149597870.7, 0.001},
        // January and February count in the previous year's thirteenth and fourteenth month.
        {2024, 2, 29, 0, 0, 0, 0, 0, -81.9, NAN, NAN, 1.0},
    };
    for (const Case& c : cases) {
        const SunSky s = calculateSolarPosition(c.y, c.mo, c.d, c.h, c.mi, c.s, float(c.lat * kDeg), float(c.lon * kDeg));
        if (!std::isnan(c.el)) {
            EXPECT_NEAR(s.elevation / kDeg, c.el, c.tol) << c.y << "-" << c.mo;
        }
        if (!std::isnan(c.az)) {
            EXPECT_NEAR(s.azimuth / kDeg, c.az, c.tol) << c.y << "-" << c.mo;
        }
        if (!std::isnan(c.au)) {
            EXPECT_NEAR(s.distance, c.au, c.tol) << c.y << "-" << c.mo;
        }
        EXPECT_GE(s.azimuth, 0.0f);
        EXPECT_LT(s.azimuth, float(2 * M_PI) + 1e-5f);
    }
}

TEST(Moon, WorkedExample) {
    // 1992-04-12 00:00 TT (59 s earlier in UTC): right ascension 134.688°,
    // declination 13.768°, distance 368409.7 km (apparent values; nutation
    // and aberration stay below 0.01°).
    const DateTime t(DateTime::kUnixEpochTicks + (703036800LL - 59) * DateTime::kTicksPerSecond);
    const Eci m = moonPosition(t);
    const EciVector& p = m.Position();
    const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    double ra = std::atan2(p.y, p.x) / kDeg;
    if (ra < 0) ra += 360;
    EXPECT_NEAR(ra, 134.688, 0.02);
    EXPECT_NEAR(std::asin(p.z / r) / kDeg, 13.768, 0.02);
    EXPECT_NEAR(r, 368409.7, 20.0);
    EXPECT_EQ(m.GetDateTime(), t);
}

TEST(Moon, DistanceAndDeclinationStayInRange) {
    for (int64_t day = 0; day < 3 * 366; day += 3) {
        const DateTime t(DateTime::kUnixEpochTicks + (1767225600LL + day * 86400) * DateTime::kTicksPerSecond);
        const Eci m = moonPosition(t);
        const EciVector& p = m.Position();
        const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        EXPECT_GT(r, 356000.0);
        EXPECT_LT(r, 407000.0);
        EXPECT_LT(std::fabs(std::asin(p.z / r) / kDeg), 29.0);
        const CoordGeodetic g = m.ToGeodetic();
        EXPECT_NEAR(g.altitude, r - 6371.0, 25.0);
    }
}

}  // namespace
