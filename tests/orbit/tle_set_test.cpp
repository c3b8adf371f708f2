// TLE set texts, trailing white space, files, the smoothing of measured
// carriers and matching a set against them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "orbit/orbit_exceptions.h"
#include "orbit/passes.h"
#include "orbit/sgp4.h"
#include "orbit/tle_set.h"
#include "tests/testutil.h"

namespace {

const char* kA1 = "1 40001U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9996";
const char* kA2 = "2 40001  98.7000  78.3583 0038903  60.0713  60.8052 14.51153659563538";
const char* kB1 = "1 40003U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9998";
const char* kB2 = "2 40003  45.0000 258.8493 0002258 228.0285  10.1132 14.78554925563531";

// Reduces each parsed set to name#number, so a whole parse compares as a list of strings; groups
// that fail to parse leave no entry.
std::vector<std::string> names(const std::string& text) {
    std::vector<std::string> out;
    for (const Tle& t : parseTleSet(text.data(), text.size())) out.push_back(t.Name() + "#" + std::to_string(t.NoradNumber()));
    return out;
}

TEST(TleSet, Rtrim) {
    EXPECT_EQ(rtrim("NAME \t\r\n\v\f"), "NAME");
    EXPECT_EQ(rtrim("  A B  "), "  A B");
    EXPECT_EQ(rtrim(" \t"), "");
    EXPECT_EQ(rtrim(""), "");
    EXPECT_EQ(rtrim("X\x01"), "X\x01");
}

TEST(TleSet, Grouping) {
    const std::string a1 = kA1, a2 = kA2, b1 = kB1, b2 = kB2;
    // Lines that are not blank are taken three at a time as name, line one, line two. In the
    // unnamed case the first group is a1, a2, b1 and fails; the second is b2, a1, a2, which parses
    // with b2 as its name. In the bad-group case a trailing blank makes line one 70 characters
    // long, so that group is dropped and reading goes on with B.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"lf", "A\n" + a1 + "\n" + a2 + "\nB\n" + b1 + "\n" + b2 + "\n", {"A#40001", "B#40003"}},
        {"crlf, blank lines, padded names", "\r\n  A  \r\n\r\n" + a1 + "\r\n   \r\n" + a2 + "\r\nB\t\r\n" + b1 + "\r\n" + b2,
         {"A#40001", "B#40003"}},
        {"cr", "A\r" + a1 + "\r" + a2 + "\r", {"A#40001"}},
        {"a tab is not skipped", "\tA\n" + a1 + "\n" + a2 + "\n", {"\tA#40001"}},
        {"a line of spaces is no name line", "  \n" + a1 + "\n" + a2 + "\n", {}},
        {"bad group dropped, next read", "A\n" + a1 + " \n" + a2 + "\nB\n" + b1 + "\n" + b2 + "\n", {"B#40003"}},
        {"unnamed pairs fall out of step", a1 + "\n" + a2 + "\n" + b1 + "\n" + b2 + "\n" + a1 + "\n" + a2 + "\n",
         {b2 + "#40001"}},
        {"left-over lines", "A\n" + a1 + "\n" + a2 + "\nX\n" + b1 + "\n", {"A#40001"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(c.text), c.want) << c.what;
    // A zero byte inside ends nothing: the length counts.
    const std::string z = std::string("A\n") + a1 + "\n" + a2 + "\n";
    // Three characters reach only as far as the first character of line one, so no group is
    // complete.
    EXPECT_EQ(parseTleSet(z.data(), 3).size(), 0u);
}

TEST(TleSet, Files) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/set.tle";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "A\n" << kA1 << "\n" << kA2 << "\n";
    std::string text;
    ASSERT_TRUE(readTleFile(path, text));
    EXPECT_EQ(names(text), std::vector<std::string>{"A#40001"});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readTleFile(dir.path() + "/none.tle", text));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "char* loadFile(char*) Error working with file " + dir.path() +
                       "/none.tle: No such file or directory\n");
    EXPECT_FALSE(readTleFile(dir.path(), text));  // a folder
}

TEST(CarrierMatch, Smoothing) {
    std::vector<double> f, ts;
    for (int i = 0; i < 10; i++) {
        f.push_back(i * i * 10.0);
        ts.push_back(1000.0 * i + 0.9);
    }
    // Frequencies are 0, 10, 40, 90 and so on. The averaging window is five wide in the middle and
    // shrinks evenly towards the ends: index 5 averages 1360 / 5 = 272, index 1 averages 50 / 3,
    // cut to 16, and the end values stay as they are.
    const auto s = smoothObservations(f, ts);
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[0].freq_hz, 0u);
    EXPECT_EQ(s[1].freq_hz, uint64_t((0 + 10 + 40) / 3.0));
    EXPECT_EQ(s[5].freq_hz, uint64_t((90 + 160 + 250 + 360 + 490) / 5.0));
    EXPECT_EQ(s[8].freq_hz, uint64_t((490 + 640 + 810) / 3.0));
    EXPECT_EQ(s[9].freq_hz, 810u);
    EXPECT_EQ(s[3].ts_ms, 3000u);
    EXPECT_TRUE(smoothObservations(std::vector<double>(9, 1.0), std::vector<double>(9, 1.0)).empty());
    // Negative and not-a-number values become 0, never undefined conversions.
    std::vector<double> bad(10, NAN);
    const auto z = smoothObservations(bad, std::vector<double>(10, -5.0));
    EXPECT_EQ(z[4].freq_hz, 0u);
    EXPECT_EQ(z[4].ts_ms, 0u);
}

constexpr double kDeg = M_PI / 180.0;
const CoordGeodetic kStation(48.85 * kDeg, 2.35 * kDeg, 0.035);
// Unix milliseconds, 3 h 26 min 53 s after epoch 26073.25 of both sets, so the propagation stays
// short.
const int64_t kT0Ms = 1773480413000LL;

// n observations one second apart from first_ms: f = f0 (1 - rdot / c).
std::vector<CarrierShiftObservation> synthesize(const Tle& tle, int64_t first_ms, int n, double f0) {
    SGP4 sgp4(tle);
    Observer o(kStation);
    std::vector<CarrierShiftObservation> out;
    for (int i = 0; i < n; i++) {
        const int64_t ms = first_ms + 1000LL * i;
        const DateTime t(DateTime::kUnixEpochTicks + ms * 1000);
        // range_rate is in km/s and c in m/s, hence the factor 1000. A receding satellite has a
        // positive rate and is heard lower: 7 km/s takes about 3.4 kHz off 145.9 MHz.
        const double rate = o.GetLookAngle(sgp4.FindPosition(t)).range_rate * 1000.0;
        out.push_back({uint64_t(ms), uint64_t(f0 * (1 - rate / kSpeedOfLight))});
    }
    return out;
}

// First culmination after t0 (ms), found on a 10 s grid.
int64_t culmination(const Tle& tle) {
    SGP4 sgp4(tle);
    PassPredictor p(sgp4, kStation);
    const DateTime start(DateTime::kUnixEpochTicks + kT0Ms * 1000);
    const auto passes = p.generatePassList(start, DateTime(start.TickCount() + 86400LL * 1000000), 180);
    for (const PassDetails& pd : passes) {
        // A pass that begins exactly at the search start may already be under way, with its
        // culmination in the past, so it is skipped like the low ones.
        if (pd.max_elevation < 10 * kDeg || pd.aos == start) continue;
        int64_t best = pd.aos.TickCount();
        double be = -1;
        // Ticks are microseconds, so this walks the pass in steps of one second; the strict
        // comparison below keeps the first of equal heights.
        for (int64_t t = pd.aos.TickCount(); t < pd.los.TickCount(); t += 1000000) {
            const double e = p.elevation(DateTime(t));
            if (e > be) {
                be = e;
                best = t;
            }
        }
        return (best - DateTime::kUnixEpochTicks) / 1000;
    }
    // 0 stands for no suitable pass within the day; the caller has to check for it.
    return 0;
}

TEST(CarrierMatch, FindsTheTrueSet) {
    const Tle a("A", kA1, kA2), b("B", kB1, kB2);
    const int64_t peak = culmination(a);
    ASSERT_NE(peak, 0);
    // 80 samples run from 40 s before to 39 s after the culmination, where the Doppler shift
    // changes fastest and tells orbits apart best.
    const auto obs = synthesize(a, peak - 40000, 80, 145.9e6);
    const auto rows = matchTleSet({b, a}, kStation, obs);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].norad, 40001);
    EXPECT_TRUE(rows[0].matched);
    EXPECT_EQ(rows[0].valid_observations, 80);
    EXPECT_LT(std::fabs(rows[0].cumulative_error), 10000.0);

    // Four observations with the satellite below the horizon, then 16 (15)
    // around the culmination: 16 kept give a row, 15 none.
    SGP4 sgp4(a);
    Observer o(kStation);
    auto below = synthesize(a, peak - 3600000, 4, 145.9e6);
    for (const auto& b4 : below)
        ASSERT_LT(o.GetLookAngle(sgp4.FindPosition(DateTime(DateTime::kUnixEpochTicks + int64_t(b4.ts_ms) * 1000)))
                      .elevation,
                  0.0);
    auto sixteen = below, fifteen = below;
    // These run from 8 s before to 7 s after the peak. With the four low ones the list holds 20
    // entries, and only the 16 above the horizon are counted.
    for (const auto& x : synthesize(a, peak - 8000, 16, 145.9e6)) sixteen.push_back(x);
    for (const auto& x : synthesize(a, peak - 7000, 15, 145.9e6)) fifteen.push_back(x);
    const auto r16 = matchTleSet({a}, kStation, sixteen);
    ASSERT_EQ(r16.size(), 1u);
    EXPECT_EQ(r16[0].valid_observations, 16);
    EXPECT_TRUE(matchTleSet({a}, kStation, fifteen).empty());

    // Two observations at one instant: the rate is not a number, no row.
    auto same = obs;
    same[10].ts_ms = same[9].ts_ms;
    EXPECT_TRUE(matchTleSet({a}, kStation, same).empty());
}

TEST(CarrierMatch, PropagatorSetUpErrorPassesThrough) {
    // The eccentricity field 9999999 reads as 0.9999999: the line parses, but the SGP4 constructor
    // refuses it as out of range.
    const Tle bad("E", "1 40009U 98067A   26073.25000000  .00000000  00000-0  00000-0 0  9990",
                  "2 40009  51.6000   0.0000 9999999   0.0000   0.0000 15.00000000563530");
    std::vector<CarrierShiftObservation> obs(20, CarrierShiftObservation{uint64_t(kT0Ms), 145900000});
    EXPECT_THROW(matchTleSet({bad}, kStation, obs), SatelliteException);
    EXPECT_TRUE(matchTleSet({}, kStation, obs).empty());
}

}  // namespace
