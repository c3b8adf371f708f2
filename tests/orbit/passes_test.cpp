// Pass searches against a whole-second brute-force scan of the same
// propagation, pass samples, and the Doppler estimate against the
// numerically differentiated range on the rotating earth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <utility>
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

// The scan as first written: every step sampled, nothing skipped.
std::vector<PassDetails> plainScan(PassPredictor& p, DateTime start, DateTime end, int stepSeconds) {
    std::vector<PassDetails> passes;
    if (!(end > start) || stepSeconds <= 0) return passes;
    DateTime t = start, previous = start, aos;
    bool inPass = false;
    try {
        for (bool last = false; !last;) {
            last = t == end;
            const double e = p.elevation(t);
            if (!inPass && e > 0.0) {
                aos = t == start ? start : p.findCrossingPoint(previous, t, true);
                inPass = true;
            } else if (inPass && e < 0.0) {
                const DateTime los = p.findCrossingPoint(previous, t, false);
                passes.push_back({aos, los, p.findMaxElevation(aos, los)});
                inPass = false;
            }
            if (last) {
                if (inPass) passes.push_back({aos, end, p.findMaxElevation(aos, end)});
                break;
            }
            previous = t;
            t = DateTime(t.TickCount() + int64_t(stepSeconds) * kSec);
            if (t > end) t = end;
        }
    } catch (...) {
    }
    return passes;
}

// Lines of a set at epoch 2026-03-14 06:00 (checksums are not verified).
Tle makeTle(int catalog, double incl, double node, double ecc, double argp, double ma, double mm, int bstar) {
    char l1[80], l2[80];
    snprintf(l1, sizeof l1, "1 %05dU 98067A   26073.25000000  .00000000  00000-0 %c%05d-4 0  9990", catalog,
             bstar < 0 ? '-' : ' ', std::abs(bstar));
    snprintf(l2, sizeof l2, "2 %05d %8.4f %8.4f %07d %8.4f %8.4f %11.8f563530", catalog, incl, node,
             int(std::lround(ecc * 1e7)), argp, ma, mm);
    return Tle("x", l1, l2);
}

// LEO, MEO, GEO and eccentric orbits, some with heavy drag, from a seed.
std::vector<Tle> mixedSets(int per_kind, unsigned seed) {
    std::mt19937 rng(seed);
    auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    std::vector<Tle> out;
    for (int i = 0; i < per_kind; i++) {
        const int c = 20000 + 8 * i;
        out.push_back(makeTle(c, u(0, 100), u(0, 359), u(0.0001, 0.01), u(0, 359), u(0, 359), u(14.0, 15.9), 20));
        out.push_back(makeTle(c + 1, u(0, 100), u(0, 359), u(0.0001, 0.01), u(0, 359), u(0, 359), u(15.5, 16.3),
                              int(u(-9000, 99999))));
        out.push_back(makeTle(c + 2, u(50, 65), u(0, 359), u(0.0005, 0.02), u(0, 359), u(0, 359), u(2.0, 4.5), 0));
        out.push_back(makeTle(c + 3, u(0, 5), u(0, 359), u(0.0001, 0.001), u(0, 359), u(0, 359), u(1.0, 1.003), 0));
        out.push_back(makeTle(c + 4, u(60, 66), u(0, 359), u(0.6, 0.74), 270, u(0, 359), u(2.0, 2.01), 0));
        out.push_back(makeTle(c + 5, u(0, 180), u(0, 359), u(0.0, 0.9), u(0, 359), u(0, 359), u(1.5, 12.0), 10));
    }
    return out;
}

// Passes close to the zenith turn sharply at their top: a sample a second
// off the peak is up to a degree low there. The maximum is the peak's, to
// a 10 ms scan around the best whole second.
TEST(PassSearch, HighestPointOfHighPasses) {
    const std::pair<const char*, const char*> sets[] = {
        {"1 10160U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9999",
         "2 10160  83.8876 278.0862 0003837 140.4953 306.0088 13.80208335563530"},
        {"1 11104U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9998",
         "2 11104  66.5478 167.3767 0056118 271.9831  50.1589 15.36615114563537"},
        {"1 11424U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9993",
         "2 11424  84.1404  78.6842 0053700 140.3465   6.7406 15.57200646563539"},
        {"1 12060U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9990",
         "2 12060  86.9964 120.3859 0007949 307.7096 302.4437 15.35079937563536"},
    };
    const CoordGeodetic paris(48.85 * kDeg, 2.35 * kDeg, 0.035);
    const DateTime end(kStart.TickCount() + 86400 * kSec);
    double highest = 0;
    for (const auto& l : sets) {
        SGP4 sgp4(Tle("x", l.first, l.second));
        PassPredictor p(sgp4, paris);
        for (const PassDetails& pd : p.generatePassList(kStart, end, 180)) {
            int64_t top = pd.aos.TickCount();
            for (int64_t t = top; t <= pd.los.TickCount(); t += kSec)
                if (p.elevation(DateTime(t)) > p.elevation(DateTime(top))) top = t;
            double peak = -1;
            for (int64_t t = top - 1500 * kSec / 1000; t <= top + 1500 * kSec / 1000; t += kSec / 100)
                if (t >= pd.aos.TickCount() && t <= pd.los.TickCount()) peak = std::max(peak, p.elevation(DateTime(t)));
            EXPECT_NEAR(pd.max_elevation / kDeg, peak / kDeg, 0.002) << l.second << " pass at " << pd.aos.ToString();
            highest = std::max(highest, peak / kDeg);
        }
    }
    EXPECT_GT(highest, 89.0);  // the sharpest turn is covered
}

// Over many orbits and stations (grazing passes among them): a rise is the
// last whole second not above the horizon before one above it, a set the
// first not above after one above, and the maximum of a single-peaked pass
// is below no whole second of it.
TEST(PassSearch, CrossingsAndMaximaOverManyPasses) {
    const CoordGeodetic stations[] = {
        CoordGeodetic(48.85 * kDeg, 2.35 * kDeg, 0.035), CoordGeodetic(0, 0, 0),
        CoordGeodetic(69.65 * kDeg, 18.96 * kDeg, 0.01), CoordGeodetic(-16.5 * kDeg, -68.15 * kDeg, 4.8),
    };
    // Not on a whole second: the crossings still land on whole seconds.
    const DateTime start(kStart.TickCount() + 123457);
    const DateTime end(start.TickCount() + 86400 * kSec);
    size_t passes = 0, single = 0, low = 0;
    for (const Tle& tle : mixedSets(4, 29)) {
        SGP4 sgp4(tle);
        for (const CoordGeodetic& st : stations) {
            PassPredictor p(sgp4, st);
            for (const PassDetails& pd : p.generatePassList(start, end, 180)) {
                const int64_t aos = pd.aos.TickCount(), los = pd.los.TickCount();
                const std::string what = tle.Line2() + " pass at " + pd.aos.ToString();
                if (pd.aos != start) {
                    EXPECT_EQ(aos % kSec, 0) << what;
                    EXPECT_FALSE(p.elevation(pd.aos) > 0) << what;
                    EXPECT_TRUE(p.elevation(DateTime(aos + kSec)) > 0) << what;
                }
                if (pd.los != end) {
                    EXPECT_EQ(los % kSec, 0) << what;
                    EXPECT_FALSE(p.elevation(pd.los) > 0) << what;
                    EXPECT_TRUE(p.elevation(DateTime(los - kSec)) > 0) << what;
                }
                // The search assumes one peak, as passes mostly have; an
                // eccentric orbit's hours-long pass may have two.
                double top = -1, prev = -1;
                int peaks = 0;
                bool climbing = true;
                for (int64_t t = aos; t <= los; t += kSec) {
                    const double e = p.elevation(DateTime(t));
                    if (climbing && e < prev) peaks++;
                    climbing = e >= prev;
                    prev = e;
                    top = std::max(top, e);
                }
                if (peaks <= 1) {
                    EXPECT_GE(pd.max_elevation, top - 1e-7) << what;
                    single++;
                }
                EXPECT_LT(pd.max_elevation, top + 1.0 * kDeg) << what;
                passes++;
                low += pd.max_elevation < 1.0 * kDeg;
            }
        }
    }
    EXPECT_GT(single, 200u);
    EXPECT_GT(passes - single, 0u);
    EXPECT_GT(low, 5u);  // grazing passes are among them
}

// Stepping over samples that cannot have crossed the horizon changes no
// pass: the scan gives what sampling every step gives, to the tick and the
// last bit of the maximum, and never takes more positions.
TEST(PassSearch, SkippedSamplesChangeNoPass) {
    const CoordGeodetic stations[] = {
        CoordGeodetic(48.85 * kDeg, 2.35 * kDeg, 0.035), CoordGeodetic(0, 0, 0),
        CoordGeodetic(69.65 * kDeg, 18.96 * kDeg, 0.01), CoordGeodetic(-77.85 * kDeg, 166.67 * kDeg, 0.2),
        CoordGeodetic(-16.5 * kDeg, -68.15 * kDeg, 4.8), CoordGeodetic(89.99 * kDeg, 0, 0),
    };
    struct Window {
        int64_t from_s, length_s;
        int step;
    } windows[] = {{0, 86400, 180}, {30 * 86400, 2 * 86400, 180}, {-5 * 86400, 86400, 60}, {3600, 7, 180}};
    const std::vector<Tle> tles = mixedSets(6, 11);
    size_t compared = 0, with_passes = 0;
    for (const Tle& tle : tles) {
        SGP4 sgp4(tle);
        for (const CoordGeodetic& st : stations) {
            for (const Window& w : windows) {
                const DateTime from(kStart.TickCount() + w.from_s * kSec);
                const DateTime to(from.TickCount() + w.length_s * kSec);
                PassPredictor plain(sgp4, st), guarded(sgp4, st);
                const auto want = plainScan(plain, from, to, w.step);
                const auto got = guarded.generatePassList(from, to, w.step);
                const std::string what = tle.Line2() + " station " + std::to_string(st.latitude / kDeg) + " from " +
                                         std::to_string(w.from_s);
                ASSERT_EQ(got.size(), want.size()) << what;
                for (size_t i = 0; i < got.size(); i++) {
                    EXPECT_EQ(got[i].aos.TickCount(), want[i].aos.TickCount()) << what;
                    EXPECT_EQ(got[i].los.TickCount(), want[i].los.TickCount()) << what;
                    EXPECT_EQ(got[i].max_elevation, want[i].max_elevation) << what;
                }
                EXPECT_LE(guarded.propagations(), plain.propagations()) << what;
                compared++;
                with_passes += !want.empty();
            }
        }
    }
    EXPECT_EQ(compared, tles.size() * 6 * 4);
    EXPECT_GT(with_passes, compared / 4);
}

// A day's scan costs few positions where the satellite stays far below or
// high above the horizon; the crossings and maxima of the passes found are
// what remains.
TEST(PassSearch, FarFromTheHorizonTheScanStepsOver) {
    const CoordGeodetic paris(48.85 * kDeg, 2.35 * kDeg, 0.035);
    const DateTime end(kStart.TickCount() + 86400 * kSec);
    struct Case {
        const char* what;
        Tle tle;
        double at_most;  // of the positions sampling every step takes
    } cases[] = {
        // Geostationary at 45 degrees below the horizon, and at 34 above.
        {"geo below", makeTle(30001, 0.05, 100, 0.0002, 0, 0, 1.00273, 0), 0.06},
        {"geo above", makeTle(30002, 0.05, 100, 0.0002, 0, 165, 1.00273, 0), 0.12},
        {"meo", Tle("x", kCases[2].l1, kCases[2].l2), 0.6},
        {"molniya", Tle("x", kCases[3].l1, kCases[3].l2), 0.7},
        {"leo", Tle("x", kCases[0].l1, kCases[0].l2), 0.65},
    };
    for (const Case& c : cases) {
        SGP4 sgp4(c.tle);
        PassPredictor p(sgp4, paris);
        PassPredictor plain(sgp4, paris);
        const auto passes = p.generatePassList(kStart, end, 180);
        EXPECT_EQ(passes.size(), plainScan(plain, kStart, end, 180).size()) << c.what;
        EXPECT_LE(double(p.propagations()), c.at_most * double(plain.propagations()))
            << c.what << ": " << p.propagations() << " of " << plain.propagations();
    }
}

// The pass searches use the horizon view, the listings the look angle: the
// same elevation, to the last bit; and the view's slope is the elevation's.
TEST(PassSearch, HorizonViewElevationIsTheLookAngles) {
    for (const Case& c : kCases) {
        SGP4 sgp4(Tle("x", c.l1, c.l2));
        for (const CoordGeodetic& st : {CoordGeodetic(48.85 * kDeg, 2.35 * kDeg, 0.035), CoordGeodetic(-0.3, 2.9, 3.1)}) {
            Observer o(st);
            for (int64_t s = 0; s < 86400; s += 997) {
                const Eci eci = sgp4.FindPosition(DateTime(kStart.TickCount() + s * kSec + 123457));
                const HorizonView v = o.GetHorizonView(eci);
                const LookAngle la = o.GetLookAngle(eci);
                EXPECT_EQ(v.elevation, la.elevation) << c.what << " +" << s;
                EXPECT_EQ(v.height > 0, la.elevation > 0) << c.what << " +" << s;
                const EciVector& p = eci.Position();
                EXPECT_NEAR(v.radius, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1e-9);
                // The slope the searches follow is the elevation's, from
                // the velocity: against the sine's central difference. The
                // model's velocity is not quite its position's derivative
                // (a few parts in 10^4 near a Molniya perigee); a wrong
                // term of the earth's turn is off by 10^-5.
                EXPECT_NEAR(v.sine, std::sin(v.elevation), 1e-15);
                const DateTime t = eci.GetDateTime();
                const double later = o.GetHorizonView(sgp4.FindPosition(DateTime(t.TickCount() + kSec / 4))).sine;
                const double earlier = o.GetHorizonView(sgp4.FindPosition(DateTime(t.TickCount() - kSec / 4))).sine;
                EXPECT_NEAR(v.sine_rate, (later - earlier) * 2.0, 1e-3 * std::fabs(v.sine_rate) + 1e-8)
                    << c.what << " +" << s;
            }
        }
    }
}

// The model's bounds hold at every sampled time of the window, and a model
// that can fail in the window gives none.
TEST(PassSearch, OrbitBoundsHoldOverTheWindow) {
    std::vector<Tle> tles = mixedSets(4, 5);
    for (const Case& c : kCases) tles.emplace_back("x", c.l1, c.l2);
    size_t bounded = 0;
    for (const Tle& tle : tles) {
        SGP4 sgp4(tle);
        const double t0 = kStart.MinutesSince(sgp4.Elements().Epoch()), t1 = t0 + 1440.0;
        SGP4::OrbitBounds b;
        if (!sgp4.BoundOrbit(t0, t1, &b)) continue;
        bounded++;
        Eci prev, first;
        for (double m = t0; m <= t1; m += 0.5) {
            Eci e;
            ASSERT_NO_THROW(e = sgp4.FindPosition(m)) << tle.Line2() << " at " << m;
            const EciVector& p = e.Position();
            const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            EXPECT_GE(r, b.min_radius) << tle.Line2();
            EXPECT_LE(r, b.max_radius) << tle.Line2();
            if (m > t0) {
                const EciVector& q = prev.Position();
                const double rq = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
                const double cosang = (p.x * q.x + p.y * q.y + p.z * q.z) / (r * rq);
                EXPECT_LE(std::acos(std::min(1.0, cosang)), b.MaxTurn(rq, 30.0)) << tle.Line2() << " at " << m;
            }
            // The orbit's plane from the first sample on.
            if (m == t0) first = e;
            const EciVector &a = first.Position(), &va = first.Velocity(), &vb = e.Velocity();
            const double h1[3] = {a.y * va.z - a.z * va.y, a.z * va.x - a.x * va.z, a.x * va.y - a.y * va.x};
            const double h2[3] = {p.y * vb.z - p.z * vb.y, p.z * vb.x - p.x * vb.z, p.x * vb.y - p.y * vb.x};
            const double c = (h1[0] * h2[0] + h1[1] * h2[1] + h1[2] * h2[2]) /
                             std::sqrt((h1[0] * h1[0] + h1[1] * h1[1] + h1[2] * h1[2]) *
                                       (h2[0] * h2[0] + h2[1] * h2[1] + h2[2] * h2[2]));
            EXPECT_LE(std::acos(std::min(1.0, c)), b.plane_wobble + b.plane_drift * (m - t0) * 60.0)
                << tle.Line2() << " at " << m;
            prev = e;
        }
    }
    EXPECT_GT(bounded, tles.size() / 2);
    // Decays within days: no bounds over a month.
    SGP4 sinker(Tle("s", "1 42001U 98067A   26073.25000000  .00000000  00000-0  10000-0 0  9990",
                    "2 42001  51.6000   0.0000 0005000   0.0000   0.0000 15.90000000563530"));
    SGP4::OrbitBounds b;
    EXPECT_FALSE(sinker.BoundOrbit(0, 30 * 1440.0, &b));
}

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
