// The propagator against the verification sets shipped with python3-sgp4:
// its expected output file and the package itself at the same minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "orbit/orbit_exceptions.h"
#include "orbit/sgp4.h"
#include "tests/orbit/orbit_ref.h"

namespace {

struct Diff {
    double pos = 0;  // km
    double vel = 0;  // km/s
};

Diff diff(const Eci& eci, const orbitref::State& s) {
    const EciVector& r = eci.Position();
    const EciVector& v = eci.Velocity();
    Diff d;
    d.pos = std::sqrt((r.x - s.r[0]) * (r.x - s.r[0]) + (r.y - s.r[1]) * (r.y - s.r[1]) + (r.z - s.r[2]) * (r.z - s.r[2]));
    d.vel = std::sqrt((v.x - s.v[0]) * (v.x - s.v[0]) + (v.y - s.v[1]) * (v.y - s.v[1]) + (v.z - s.v[2]) * (v.z - s.v[2]));
    return d;
}

// What ours says at one minute: a state or the text of the exception.
std::string outcome(const SGP4& sgp4, double t, Eci* out) {
    try {
        *out = sgp4.FindPosition(t);
        return "";
    } catch (const DecayedException& e) {
        return std::string("DecayedException: ") + e.what();
    } catch (const SatelliteException& e) {
        return std::string("SatelliteException: ") + e.what();
    }
}

// Measured worst differences to both references: near-earth 5e-8 km and
// 8e-10 km/s; deep-space 1.1e-4 km (set 33335, near-circular geosynchronous)
// and 4.4e-9 km/s.
constexpr Diff kNearTolerance{1e-3, 1e-6};
constexpr Diff kDeepTolerance{2.5e-4, 1e-8};

// What ours does at the first minute where the peer gives up (the file's
// listing stops there or lists a stale state): "" is a position.
// Keyed by the set's place in the file (20413 comes twice).
const std::map<size_t, std::pair<double, std::string>> kPastTheListing = {
    {11, {494.2028672, ""}},  // 22312: drag drives the eccentricity below zero: clamped
    {22, {1560.0, ""}},       // 28350: likewise
    {25, {55.0, "DecayedException: Satellite decayed"}},              // 28872
    {26, {440.0, "DecayedException: Satellite decayed"}},             // 29141
    {29, {25.0, "SatelliteException: Error: (elsq >= 1.0)"}},         // 33333
    {30, {0.0, ""}},  // 33334, 0.00001 rev/day: the peer refuses the perturbed elements
    {32, {1844345.0, "DecayedException: Satellite decayed"}},         // 20413, inside the earth for 15 min
};

TEST(Sgp4Verification, MatchesExpectedOutputAndPeer) {
    const auto sets = orbitref::verificationSets();
    const auto expected = orbitref::expectedOutput();
    const auto peer = orbitref::peerOutput();
    ASSERT_EQ(sets.size(), 33u);
    ASSERT_EQ(expected.size(), sets.size());
    ASSERT_EQ(peer.size(), sets.size());

    size_t stopped = 0;
    for (size_t n = 0; n < sets.size(); ++n) {
        const Tle tle("", sets[n].line1, sets[n].line2);
        SCOPED_TRACE("set " + std::to_string(n) + " #" + std::to_string(tle.NoradNumber()));
        const SGP4 sgp4(tle);
        const Diff tol = sgp4.UseDeepSpace() ? kDeepTolerance : kNearTolerance;

        std::set<double> peerFailed;
        for (const auto& s : peer[n]) {
            if (s.error == 0) continue;
            if (peerFailed.empty()) {
                // The first minute the peer refuses: ours is pinned.
                auto it = kPastTheListing.find(n);
                ASSERT_NE(it, kPastTheListing.end()) << "peer fails at " << s.t;
                EXPECT_DOUBLE_EQ(it->second.first, s.t);
                Eci eci;
                const std::string err = outcome(sgp4, s.t, &eci);
                EXPECT_EQ(err, it->second.second);
                if (err.empty()) {
                    const CoordGeodetic g = eci.ToGeodetic();
                    EXPECT_TRUE(std::isfinite(g.altitude));
                    EXPECT_GT(g.altitude, -1.0);
                }
                ++stopped;
            }
            peerFailed.insert(s.t);
        }

        for (const auto& s : expected[n]) {
            if (peerFailed.count(s.t)) continue;  // a stale line of the file
            Eci eci;
            ASSERT_EQ(outcome(sgp4, s.t, &eci), "") << "t=" << s.t;
            const Diff d = diff(eci, s);
            EXPECT_LT(d.pos, tol.pos) << "file t=" << s.t;
            EXPECT_LT(d.vel, tol.vel) << "file t=" << s.t;
        }
        for (const auto& s : peer[n]) {
            if (s.error != 0) continue;
            Eci eci;
            ASSERT_EQ(outcome(sgp4, s.t, &eci), "") << "t=" << s.t;
            const Diff d = diff(eci, s);
            EXPECT_LT(d.pos, tol.pos) << "peer t=" << s.t;
            EXPECT_LT(d.vel, tol.vel) << "peer t=" << s.t;
        }
    }
    EXPECT_EQ(stopped, kPastTheListing.size());
}

}  // namespace
