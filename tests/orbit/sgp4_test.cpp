// Propagator set-up and the resonance integrator's state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orbit/orbit_exceptions.h"
#include "orbit/sgp4.h"
#include "tests/orbit/orbit_ref.h"

namespace {

// Name -> (line one, line two) from ref/constructed_tles.py.
std::map<std::string, std::pair<std::string, std::string>> constructedSets() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // Each set is three lines of the script's output. A record cut off before its third line ends
    // the loop unstored, and a repeated name would replace the earlier entry.
    std::istringstream in(orbitref::runRef("constructed_tles.py"));
    std::string name, l1, l2;
    while (std::getline(in, name) && std::getline(in, l1) && std::getline(in, l2)) out[name] = {l1, l2};
    return out;
}

TEST(Sgp4Setup, ModelChoice) {
    const auto sets = constructedSets();
    ASSERT_EQ(sets.size(), 9u);
    struct Case {
        const char* name;
        double period;  // min, to 0.01; 0 = not checked
        bool deep, simple;
        double s4km;    // 0 = not checked
        const char* error;
        bool propagates = true;
    };
    // The first rows sit around the model's limits. Periods of 225.10 and 224.95 min lie on either
    // side of the 225 min deep-space limit, perigees of 219 and 221 km on either side of the 220
    // km simple-model limit. S4 is 78 km for high perigees, perigee minus 78 below 156 km (140
    // gives 62), and 20 below 98 km.
    const Case cases[] = {
        {"period_equatorial", 225.10, true, false, 0, ""},
        {"period_polar", 224.95, false, false, 0, ""},
        {"perigee_219", 0, false, true, 78, ""},
        {"perigee_221", 0, false, false, 78, ""},
        {"perigee_97", 0, false, true, 20, ""},
        {"perigee_140", 0, false, true, 62, ""},
        {"ecc_0999", 0, true, false, 0, "", false},  // accepted; the long-period terms push it past 1
        {"ecc_09991", 0, false, false, 0, "Eccentricity out of range"},
        {"incl_negative", 0, false, false, 0, "Inclination out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& lines = sets.at(c.name);
        const Tle tle("", lines.first, lines.second);
        try {
            // The constructor does the range checks, so a bad row jumps from here to the catch.
            // The next line then fails only for a row that should have been refused.
            const SGP4 sgp4(tle);
            EXPECT_STREQ("", c.error);
            if (c.period > 0) {
                EXPECT_NEAR(sgp4.Elements().Period(), c.period, 0.005);
            }
            EXPECT_EQ(sgp4.UseDeepSpace(), c.deep);
            EXPECT_EQ(sgp4.UseSimpleModel(), c.simple);
            if (c.s4km > 0) {
                EXPECT_NEAR(sgp4.S4Km(), c.s4km, 1e-3);
            }
            if (!c.propagates) continue;
            // tsince 0 is the epoch, to the tick.
            const Eci at0 = sgp4.FindPosition(tle.Epoch());
            EXPECT_EQ(at0.GetDateTime(), tle.Epoch());
            const Eci again = sgp4.FindPosition(0.0);
            // Exact equality is meant: the date overload must arrive at the same zero minutes as
            // the numeric one, with no rounding left over.
            EXPECT_EQ(at0.Position().x, again.Position().x);
            EXPECT_EQ(at0.Velocity().z, again.Velocity().z);
        } catch (const SatelliteException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Sgp4Setup, PerigeeThresholdsFollowThePerigee) {
    const auto sets = constructedSets();
    for (const char* name : {"perigee_219", "perigee_221", "perigee_97", "perigee_140"}) {
        const auto& lines = sets.at(name);
        const SGP4 sgp4(Tle("", lines.first, lines.second));
        // The prefix perigee_ has eight characters, so perigee_219 yields 219 km.
        const double want = std::stod(std::string(name).substr(8));
        EXPECT_NEAR(sgp4.Elements().Perigee(), want, 0.01) << name;
    }
}

TEST(Sgp4Setup, DecayThrowsWithTheTimeOfThatEvaluation) {
    const auto sets = orbitref::verificationSets();
    for (const auto& s : sets) {
        const Tle tle("", s.line1, s.line2);
        if (tle.NoradNumber() != 28872) continue;
        const SGP4 sgp4(tle);
        try {
            sgp4.FindPosition(55.0);
            ADD_FAILURE() << "no decay";
        } catch (const DecayedException& e) {
            EXPECT_STREQ(e.what(), "Satellite decayed");
            EXPECT_EQ(e.Decayed(), tle.Epoch().ShiftedByMinutes(55.0));
            const EciVector& p = e.Position();
            // The length is worked out from x, y and z because the exception's w stays 0, as the
            // check after it pins.
            EXPECT_LT(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), wgs72::kRadiusKm);
            EXPECT_EQ(p.w, 0.0);
        }
        // Still usable at other times.
        EXPECT_NO_THROW(sgp4.FindPosition(10.0));
        return;
    }
    FAIL() << "set 28872 missing";
}

// Compares raw bytes, which is stricter than ==: 0.0 and -0.0 differ, while a NaN matches the same
// NaN. The w member is covered too.
bool sameBits(const Eci& a, const Eci& b) {
    return a.GetDateTime() == b.GetDateTime() && std::memcmp(&a.Position(), &b.Position(), sizeof(EciVector)) == 0 &&
           std::memcmp(&a.Velocity(), &b.Velocity(), sizeof(EciVector)) == 0;
}

TEST(Sgp4Resonance, AnyCallOrderGivesTheFreshResult) {
    const auto sets = orbitref::verificationSets();
    std::map<int, int> found;  // resonance kind -> sets checked
    std::mt19937 rng(18);
    std::uniform_real_distribution<double> minutes(-4000.0, 4000.0);
    for (const auto& s : sets) {
        const Tle tle("", s.line1, s.line2);
        const SGP4 shared(tle);
        // operator[] starts a kind at 0, so at most two sets of each non-zero kind go through the
        // costly loop below.
        if (shared.Resonance() == 0 || found[shared.Resonance()] >= 2) continue;
        ++found[shared.Resonance()];
        SCOPED_TRACE(tle.NoradNumber());

        // Repeats, sign changes, steps back towards the epoch and the neighbours 720 and 719 leave
        // the shared propagator's integrator in different places between calls.
        std::vector<double> times = {1440.0, 100.0, -100.0, 1440.0, 1440.0, 720.0, 719.0, -720.0, -1439.0,
                                     0.0,    2880.0, 2160.5, 2160.5, -2880.0, 1.0};
        for (int i = 0; i < 60; ++i) times.push_back(minutes(rng));
        for (double t : times) {
            const Eci viaShared = shared.FindPosition(t);
            // A new propagator per time has no earlier call behind it, so its answer is the
            // reference.
            const Eci fresh = SGP4(tle).FindPosition(t);
            EXPECT_TRUE(sameBits(viaShared, fresh)) << "t=" << t;
        }
    }
    // Without these counts the test would pass even if no resonant set were found.
    EXPECT_EQ(found[1], 2) << "synchronous sets";
    EXPECT_EQ(found[2], 2) << "half-day sets";
}

}  // namespace
