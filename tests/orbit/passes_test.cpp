// Pass searches against a whole-second brute-force scan of the same
// propagation, pass samples, and the Doppler estimate against the
// numerically differentiated range on the rotating earth.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <cmath>
#include <string>
#include <vector>

#include "orbit/orbit_exceptions.h"
#include "orbit/passes.h"
#include "orbit/tle.h"

namespace {

constexpr double kDeg = M_PI / 180.0;
constexpr int64_t kSec = DateTime::kTicksPerSecond;
// 2026-03-14 09:26:53 UTC
const DateTime kStart(DateTime::kUnixEpochTicks + 1773480413LL * kSec);

struct Case {
    const char* what;
    const char* l1;
    const char* l2;
};

// Epoch 2026-03-14 06:00 UTC.
const Case kCases[] = {
    {"leo sun-synchronous", "1 40001U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9996",
     "2 40001  98.7000  78.3583 0038903  60.0713  60.8052 14.51153659563538"},
    {"leo low inclination", "1 40003U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9998",
     "2 40003  45.0000 258.8493 0002258 228.0285  10.1132 14.78554925563531"},
    {"meo", "1 40101U 98067A   26073.25000000  .00000000  00000-0  00000-0 0  9991",
     "2 40101  55.0000 100.0000 0100000  10.0000  20.0000  3.50000000563530"},
    {"molniya", "1 40201U 98067A   26073.25000000  .00000000  00000-0  00000-0 0  9992",
     "2 40201  63.4000 120.0000 7200000 270.0000  20.0000  2.00563000563538"},
};

struct Brute {
    int64_t rise, set;  // whole seconds: last not above, first no longer above
    double max;         // rad
    bool open_start, open_end;
};

std::vector<Brute> bruteForce(PassPredictor& p, DateTime start, int64_t seconds) {
    std::vector<Brute> out;
    bool in = false;
    Brute cur{};
    for (int64_t s = 0; s <= seconds; s++) {
        const int64_t t = start.TickCount() + s * kSec;
        const double e = p.elevation(DateTime(t));
        if (!in && e > 0) {
            in = true;
            cur = Brute{s == 0 ? t : t - kSec, 0, e, s == 0, false};
        } else if (in && !(e > 0)) {
            in = false;
            cur.set = t;
            out.push_back(cur);
        } else if (in) {
            cur.max = std::max(cur.max, e);
        }
    }
    if (in) {
        cur.set = start.TickCount() + seconds * kSec;
        cur.open_end = true;
        out.push_back(cur);
    }
    return out;
}

class PassSearch : public testing::TestWithParam<Case> {};

TEST_P(PassSearch, MatchesWholeSecondScan) {
    const Case& c = GetParam();
    Tle tle("x", c.l1, c.l2);
    SGP4 sgp4(tle);
    const CoordGeodetic station(48.85 * kDeg, 2.35 * kDeg, 0.035);
    PassPredictor p(sgp4, station);
    const int64_t seconds = 86400;
    const DateTime end(kStart.TickCount() + seconds * kSec);
    const std::vector<PassDetails> passes = p.generatePassList(kStart, end, 180);
    const std::vector<Brute> brute = bruteForce(p, kStart, seconds);
    ASSERT_FALSE(brute.empty()) << c.what;

    size_t matched = 0;
    for (const Brute& b : brute) {
        const bool long_enough = b.set - b.rise > 181 * kSec;
        const PassDetails* found = nullptr;
        for (const PassDetails& pd : passes)
            if (std::llabs(pd.aos.TickCount() - b.rise) <= kSec && std::llabs(pd.los.TickCount() - b.set) <= kSec)
                found = &pd;
        if (!found) {
            EXPECT_FALSE(long_enough) << c.what << " missed a pass at +" << (b.rise - kStart.TickCount()) / kSec;
            continue;
        }
        matched++;
        EXPECT_EQ(found->aos.TickCount(), b.rise) << c.what;
        EXPECT_EQ(found->los.TickCount(), b.set) << c.what;
        EXPECT_NEAR(found->max_elevation / kDeg, b.max / kDeg, 0.01) << c.what;
    }
    EXPECT_EQ(matched, passes.size()) << c.what << ": a pass the scan lacks";
}

// Names from the case, not its bytes: ctest finds each case by name.
INSTANTIATE_TEST_SUITE_P(Orbits, PassSearch, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.what; *c; c++) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

TEST(PassSearch, EmptyWindowsAndPropagationErrors) {
    Tle tle("x", kCases[0].l1, kCases[0].l2);
    SGP4 sgp4(tle);
    PassPredictor p(sgp4, CoordGeodetic(0.8, 0.04, 0));
    EXPECT_TRUE(p.generatePassList(kStart, kStart, 180).empty());
    EXPECT_TRUE(p.generatePassList(kStart, DateTime(kStart.TickCount() - kSec), 180).empty());

    // Heavy drag: the orbit decays within days. The scan keeps the passes
    // before the failure; the samples fail with the propagator's error.
    Tle sinker("s", "1 42001U 98067A   26073.25000000  .00000000  00000-0  10000-0 0  9990",
               "2 42001  51.6000   0.0000 0005000   0.0000   0.0000 15.90000000563530");
    SGP4 bad(sinker);
    int64_t fail = 0;
    for (int64_t t = kStart.TickCount(); t < kStart.TickCount() + 30 * 86400 * kSec && !fail; t += 60 * kSec) {
        try {
            bad.FindPosition(DateTime(t));
        } catch (const std::exception&) {
            fail = t;
        }
    }
    ASSERT_NE(fail, 0);
    PassPredictor q(bad, CoordGeodetic(0.8, 0.04, 0));
    const auto passes = q.generatePassList(kStart, DateTime(fail + 3600 * kSec), 180);
    for (const PassDetails& pd : passes) EXPECT_LT(pd.los.TickCount(), fail);
    EXPECT_ANY_THROW(q.generatePassDetails(DateTime(fail - 30 * kSec), DateTime(fail + 30 * kSec)));
}

TEST(PassDetails, StepsAndCounts) {
    Tle tle("x", kCases[0].l1, kCases[0].l2);
    SGP4 sgp4(tle);
    const CoordGeodetic station(69.65 * kDeg, 18.96 * kDeg, 0.01);
    PassPredictor p(sgp4, station);
    struct Span {
        double seconds;
        size_t count;
        double first_dt;
    } spans[] = {{600, 511, 0.5859375}, {2, 0, 0}, {0, 0, 0}, {-60, 0, 0}, {3, 1, 0.75}, {2.5, 1, 0.625}};
    for (const Span& s : spans) {
        const DateTime end(kStart.TickCount() + int64_t(s.seconds * 1e6));
        const auto v = p.generatePassDetails(kStart, end);
        ASSERT_EQ(v.size(), s.count) << s.seconds;
        if (v.empty()) continue;
        EXPECT_DOUBLE_EQ(v[0].dt, s.first_dt);
        EXPECT_EQ(v[0].when.TickCount(), kStart.TickCount() + int64_t(s.first_dt * 1e6));
    }
    // Angles and range at each step's end, the shift at its middle.
    const auto v = p.generatePassDetails(kStart, DateTime(kStart.TickCount() + 600 * kSec));
    Observer o(station);
    for (size_t i : {size_t(0), size_t(300), size_t(510)}) {
        const DateTime t_end(kStart.TickCount() + int64_t((i + 1) * 1171875));
        const LookAngle la = o.GetLookAngle(sgp4.FindPosition(t_end));
        EXPECT_NEAR(v[i].elevation, la.elevation / kDeg, 1e-9);
        EXPECT_NEAR(v[i].azimuth, la.azimuth / kDeg, 1e-9);
        EXPECT_NEAR(v[i].range, la.range * 1000.0, 1e-6);
        const LookAngle mid = o.GetLookAngle(sgp4.FindPosition(v[i].when));
        EXPECT_NEAR(v[i].doppler, -mid.range_rate * 1000.0 * 1e9 / kSpeedOfLight, 1e-6);
    }
}

// Range (m) from the station, the station turned with the earth to t.
double rangeAt(const SGP4& sgp4, const CoordGeodetic& station, const DateTime& t) {
    const Eci s = sgp4.FindPosition(t);
    const Eci g(t, station);
    const double dx = s.Position().x - g.Position().x, dy = s.Position().y - g.Position().y,
                 dz = s.Position().z - g.Position().z;
    return std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
}

TEST(DopplerEstimate, NineRangeRatesBeforeTheEnd) {
    for (const Case& c : kCases) {
        Tle tle("x", c.l1, c.l2);
        SGP4 sgp4(tle);
        const CoordGeodetic station(-0.18 * kDeg, -78.47 * kDeg, 2.85);
        PassPredictor p(sgp4, station);
        const double f = 437e6;
        const DateTime end(kStart.TickCount() + 1234 * kSec);
        const DopplerEstimate d = p.dopplerEstimation(f, end);
        double mn = 1e9, mx = -1e9, sum = 0;
        for (int k = 1; k <= 9; k++) {
            const int64_t t = end.TickCount() - 5 * kSec + k * kSec / 2;
            const double h = 0.25;
            const double rate = (rangeAt(sgp4, station, DateTime(t + int64_t(h * 1e6))) -
                                 rangeAt(sgp4, station, DateTime(t - int64_t(h * 1e6)))) /
                                (2 * h);
            const double shift = -rate * f / kSpeedOfLight;
            mn = std::min(mn, shift);
            mx = std::max(mx, shift);
            sum += shift;
        }
        EXPECT_NEAR(d.min, mn, 0.2) << c.what;
        EXPECT_NEAR(d.max, mx, 0.2) << c.what;
        EXPECT_NEAR(d.avg, sum / 9, 0.2) << c.what;
    }
}

}  // namespace
