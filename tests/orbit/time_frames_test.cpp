// Time, sidereal angle, geodetic conversions, look angles and text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include "orbit/coordinates.h"
#include "orbit/orbit_util.h"
#include "tests/orbit/orbit_ref.h"

namespace {

constexpr double kDeg = M_PI / 180.0;

// Returns the int that f throws, or 0 when f returns normally; an exception of another type
// escapes to the test framework.
int thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (int v) {
        return v;
    }
    return 0;
}

TEST(DateTime, CalendarMatchesPythonDatetime) {
    std::istringstream in(orbitref::runRef("time_ref.py", "calendar"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int64_t ticks;
        DateFields want;
        f >> ticks >> want.year >> want.month >> want.day >> want.hour >> want.minute >> want.second >> want.microsecond;
        std::string text;
        // The formatted date contains blanks, so the rest of the line is taken whole after std::ws
        // drops the separator.
        std::getline(f >> std::ws, text);
        const DateTime dt(ticks);
        const DateFields got = dt.CalendarFields();
        EXPECT_EQ(std::make_tuple(got.year, got.month, got.day, got.hour, got.minute, got.second, got.microsecond),
                  std::make_tuple(want.year, want.month, want.day, want.hour, want.minute, want.second,
                                  want.microsecond))
            << ticks;
        EXPECT_EQ(dt.ToString(), text) << ticks;
        ++n;
    }
    EXPECT_EQ(n, 500);
}

TEST(DateTime, Limits) {
    EXPECT_EQ(DateTime().ToString(), "01/01/0001 00:00:00 UTC");
    EXPECT_EQ(DateTime(DateTime::kUnixEpochTicks).ToString(), "01/01/1970 00:00:00 UTC");
    // Ticks are microseconds from 1 January of year 1, and 3652059 days of 86400 s bring the count
    // to the start of year 10000. One tick less still falls in 9999; at this count both readers
    // throw the int 1.
    const int64_t year10000 = 315537897600000000LL;
    EXPECT_EQ(DateTime(year10000 - 1).CalendarFields().year, 9999);
    EXPECT_EQ(thrown([&] { DateTime(year10000).ToString(); }), 1);
    EXPECT_EQ(thrown([&] { DateTime(year10000).CalendarFields(); }), 1);
    EXPECT_EQ(thrown([&] { DateTime(-1).ToString(); }), 1);
}

TEST(DateTime, LeapDays) {
    struct Case {
        unsigned year;
        bool has29;
    };
    // 1900 and 2100 divide by 100 but not by 400, so they have no leap day; 2000 divides by 400
    // and has one.
    for (const Case& c : {Case{2000, true}, Case{2024, true}, Case{1900, false}, Case{2100, false}, Case{2023, false}}) {
        // Day 60 of the year is 29 February or 1 March.
        const DateFields f = DateTime(c.year, 60.0).CalendarFields();
        EXPECT_EQ(f.month == 2 && f.day == 29, c.has29) << c.year;
        EXPECT_EQ(f.month, c.has29 ? 2 : 3) << c.year;
    }
}

TEST(DateTime, ShiftsTruncateToTicks) {
    const DateTime t(63000000000000000LL);
    // 1.5 ticks must give 1 and -1.5 must give -1: the fraction is cut towards zero, where
    // rounding down would turn the second into -2.
    EXPECT_EQ(t.ShiftedBySeconds(0.0000015).TickCount() - t.TickCount(), 1);
    EXPECT_EQ(t.ShiftedBySeconds(-0.0000015).TickCount() - t.TickCount(), -1);
    EXPECT_EQ(t.ShiftedByMinutes(1.0).TickCount() - t.TickCount(), 60000000);
    EXPECT_DOUBLE_EQ(t.ShiftedByMinutes(90.0).MinutesSince(t), 90.0);
    EXPECT_DOUBLE_EQ(DateTime(DateTime::kUnixEpochTicks).AsJulianDate(), 2440587.5);
}

TEST(DateTime, CurrentTime) {
    const DateTime s = DateTime::CurrentTime(false);
    const DateTime us = DateTime::CurrentTime(true);
    EXPECT_EQ(s.TickCount() % DateTime::kTicksPerSecond, 0);
    // Relies on the whole-second reading being taken first; in the other order a second boundary
    // between the two calls could break it.
    EXPECT_GE(us, s);
    EXPECT_GT(s.CalendarFields().year, 2020);
}

TEST(DateTime, SiderealAngleMatchesSkyfield) {
    std::istringstream in(orbitref::runRef("time_ref.py", "gmst"));
    int64_t ticks;
    double theta;
    int n = 0;
    while (in >> ticks >> theta) {
        const double got = DateTime(ticks).GreenwichSiderealTime();
        EXPECT_GE(got, 0.0);
        EXPECT_LT(got, 2 * M_PI);
        double d = std::fabs(got - theta);
        // Angles just above 0 and just below 2 pi are neighbours, so the shorter way round is the
        // real difference: 0.001 against 6.282 is about 0.0022, not 6.281.
        d = std::min(d, 2 * M_PI - d);
        EXPECT_LT(d, 1e-8) << ticks;
        const double local = DateTime(ticks).LocalSiderealTime(-3.0);
        EXPECT_GE(local, 0.0);
        EXPECT_LT(local, 2 * M_PI);
        ++n;
    }
    EXPECT_EQ(n, 300);
}

TEST(Frames, GeodeticRoundTrip) {
    std::mt19937 rng(18);
    // Latitudes stop at 89 degrees because longitude loses its precision near the poles; the axis
    // gets its own check at the end.
    std::uniform_real_distribution<double> lat(-89.0, 89.0), lon(-180.0, 180.0), alt(-0.5, 40000.0);
    std::uniform_int_distribution<int64_t> when(62000000000000000LL, 64000000000000000LL);
    for (int i = 0; i < 2000; ++i) {
        const CoordGeodetic g(lat(rng) * kDeg, lon(rng) * kDeg, i % 4 == 0 ? 0.0 : alt(rng));
        const Eci eci(DateTime(when(rng)), g);
        const CoordGeodetic back = eci.ToGeodetic();
        EXPECT_NEAR(back.latitude, g.latitude, 1e-10);
        double dlon = std::fabs(back.longitude - g.longitude);
        dlon = std::min(dlon, 2 * M_PI - dlon);
        EXPECT_LT(dlon, 1e-10);
        EXPECT_NEAR(back.altitude, g.altitude, 1e-6);
        EXPECT_GE(back.longitude, -M_PI);
        EXPECT_LT(back.longitude, M_PI);
    }
    // Both ends of the longitude range, and the polar axis.
    const DateTime t(63000000000000000LL);
    // 180 degrees is the same meridian as -180 and must come back as the lower end, since pi
    // itself is outside the half-open range.
    for (double lonDeg : {-180.0, 180.0, 0.0, 179.9999999}) {
        const CoordGeodetic back = Eci(t, CoordGeodetic(0.3, lonDeg * kDeg, 1.0)).ToGeodetic();
        EXPECT_GE(back.longitude, -M_PI);
        EXPECT_LT(back.longitude, M_PI);
    }
    // x and y are both 0 here, so longitude has no meaning; it only has to be a finite number.
    const CoordGeodetic pole = Eci(t, EciVector{0, 0, 7000.0, 0}).ToGeodetic();
    EXPECT_NEAR(pole.latitude, M_PI / 2, 1e-12);
    EXPECT_TRUE(std::isfinite(pole.longitude));
}

TEST(Frames, EarthFixedPointMovesWithTheEarth) {
    const Eci eci(DateTime(63000000000000000LL), CoordGeodetic(0.0, 0.0, 0.0));
    // w holds the length of the vector. On the equator at height 0 that is the earth's radius, and
    // the speed is radius times rotation rate, about 6378 km * 7.29e-5 rad/s = 0.465 km/s.
    EXPECT_NEAR(eci.Position().w, wgs72::kRadiusKm, 1e-9);
    EXPECT_NEAR(eci.Velocity().w, wgs72::kRadiusKm * wgs72::kRotationRadPerSec, 1e-12);
    EXPECT_EQ(eci.Velocity().z, 0.0);
}

TEST(Frames, LookAngles) {
    const CoordGeodetic site(48.0 * kDeg, 11.0 * kDeg, 0.5);
    const DateTime t(63900000000000000LL);

    // Straight above: the same geodetic point 500 km higher.
    Observer obs(site);
    const Eci above(t, CoordGeodetic(site.latitude, site.longitude, 500.5));
    // Azimuth is left unchecked because it is undefined at the zenith.
    const LookAngle up = obs.GetLookAngle(above);
    EXPECT_NEAR(up.elevation, M_PI / 2, 1e-9);
    EXPECT_NEAR(up.range, 500.0, 1e-9);
    EXPECT_NEAR(up.range_rate, 0.0, 1e-9);  // both turn with the earth

    // Azimuths over all directions stay in [0, 2pi) and follow the bearing.
    for (int deg = 0; deg < 360; deg += 15) {
        const double b = deg * kDeg;
        // Moves the target 0.5 degrees of arc along bearing b, with 0 north and 90 east. Meridians
        // are closer together at latitude 48, so an eastward half degree needs 0.5 / 0.669 = 0.747
        // degrees of longitude.
        const CoordGeodetic target(site.latitude + 0.5 * kDeg * std::cos(b),
                                   site.longitude + 0.5 * kDeg * std::sin(b) / std::cos(site.latitude), 400.0);
        const LookAngle la = obs.GetLookAngle(Eci(t, target));
        EXPECT_GE(la.azimuth, 0.0);
        EXPECT_LT(la.azimuth, 2 * M_PI);
        double d = std::fabs(la.azimuth - b);
        EXPECT_LT(std::min(d, 2 * M_PI - d), 0.5 * kDeg) << deg;
        EXPECT_GT(la.elevation, 0.0);
    }
}

TEST(Frames, ObserverCacheFollowsTheTick) {
    const CoordGeodetic site(10.0 * kDeg, 20.0 * kDeg, 0.0);
    Observer obs(site);
    EXPECT_EQ(obs.CachedEci().GetDateTime().TickCount(), 0);
    const DateTime t1(63900000000000000LL);
    const Eci sat(t1, EciVector{7000, 0, 0, 0}, EciVector{0, 7.5, 0, 0});
    obs.GetLookAngle(sat);
    EXPECT_EQ(obs.CachedEci().GetDateTime(), t1);
    const EciVector first = obs.CachedEci().Position();
    // Another satellite position at the same tick must not disturb the site's cached position,
    // which depends on time alone.
    obs.GetLookAngle(Eci(t1, EciVector{0, 7000, 0, 0}));
    EXPECT_EQ(obs.CachedEci().Position().x, first.x);  // same tick: kept
    const DateTime t2 = t1.ShiftedBySeconds(1.0);
    obs.GetLookAngle(Eci(t2, EciVector{0, 7000, 0, 0}));
    EXPECT_EQ(obs.CachedEci().GetDateTime(), t2);
    EXPECT_NE(obs.CachedEci().Position().x, first.x);
    EXPECT_EQ(obs.CachedEci().Position().x, Eci(t2, site).Position().x);
}

TEST(Util, Text) {
    double v = -1;
    EXPECT_TRUE(Util::FromString("0.5abc", v));
    EXPECT_EQ(v, 0.5);
    v = -1;
    // Stream extraction into a double stores 0 when it finds no number, so the surviving -1 shows
    // that a failed read leaves the caller's variable alone.
    EXPECT_FALSE(Util::FromString("abc", v));
    EXPECT_EQ(v, -1);
    EXPECT_TRUE(Util::FromString("-1.5e-3", v));
    EXPECT_EQ(v, -1.5e-3);

    struct Case {
        std::string in, left, right, both;
    };
    // The trimmers cut to digits, not to non-blanks: TrimLeft drops everything before the first
    // digit, TrimRight everything after the last, and a text with no digit ends up empty.
    for (const Case& c : {Case{" A12B3x", "12B3x", " A12B3", "12B3"}, Case{"abc", "", "", ""}, Case{"", "", "", ""},
                          Case{"7", "7", "7", "7"}}) {
        std::string l = c.in, r = c.in, b = c.in;
        Util::TrimLeft(l);
        Util::TrimRight(r);
        Util::Trim(b);
        EXPECT_EQ(l, c.left) << c.in;
        EXPECT_EQ(r, c.right) << c.in;
        EXPECT_EQ(b, c.both) << c.in;
    }
}

}  // namespace
