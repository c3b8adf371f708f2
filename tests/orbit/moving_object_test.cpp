// Moving objects (trace, move threshold, hooks, Doppler estimate) and the
// small geometry and solar classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "orbit/moving_object.h"
#include "orbit/solar_position.h"
#include "tests/orbit/orbit_ref.h"

namespace {

// Radians per degree.
constexpr double kDeg = M_PI / 180.0;

// Keeps the arguments of each movedTo call, so the size of moves tells how many positions were
// accepted.
struct Recorder : MovingObject {
    struct Move {
        double lat, lon, alt;
    };
    std::vector<Move> moves;
    void movedTo(double lat, double lon, double alt) override { moves.push_back({lat, lon, alt}); }
};

// Shifts along x alone, so the result lies dxKm from the given position; w is carried over and not
// adapted to the new x.
Eci offset(const Eci& from, double dxKm, const DateTime& when) {
    EciVector p = from.Position();
    p.x += dxKm;
    return Eci(when, p);
}

TEST(MovingObject, MoveThresholdAndTrace) {
    Recorder obj;
    const DateTime t0(63900000000000000LL);
    // The first position is taken whatever it is, even the start position.
    const Eci start = *obj.getPosition();
    // The distance moved is 0 here, which the threshold would refuse for any later position.
    obj.setPosition(&start);
    EXPECT_EQ(obj.moves.size(), 1u);
    EXPECT_EQ(obj.traceSize(), 1u);

    const Eci first(t0, EciVector{7000.0, 0.0, 0.0, 0});
    obj.setPosition(&first);  // 7000 km from the ground point: taken
    ASSERT_EQ(obj.moves.size(), 2u);
    // A copy, so both offsets below are measured from the same point even after the object has
    // moved on.
    const Eci cur = *obj.getPosition();
    EXPECT_NEAR(cur.Position().x, 7000.0, 1e-9);

    // 9.999 km: nothing changes, no hook. The sums below are exact in binary.
    const Eci near = offset(cur, 9.999, t0.ShiftedBySeconds(1));
    obj.setPosition(&near);
    EXPECT_EQ(obj.moves.size(), 2u);
    EXPECT_EQ(obj.traceSize(), 2u);
    // A refused position doesn't even refresh the time: t0 stays, not t0 plus one second.
    EXPECT_EQ(obj.getPosition()->GetDateTime(), t0);

    // The threshold includes its limit: exactly 10 km is accepted. The time equals that of the
    // current position, so the distance alone decides.
    const Eci ten = offset(cur, 10.0, t0);
    obj.setPosition(&ten);
    EXPECT_EQ(obj.moves.size(), 3u);
    EXPECT_EQ(obj.traceSize(), 3u);

    // 31 more accepted moves: the last 30 stay, oldest first.
    std::vector<DateTime> sent;
    // The first step goes from x = 7010 to 7020, again just 10 km; the later ones are 20 km each,
    // so all 31 are accepted.
    for (int i = 1; i <= 31; ++i) {
        const DateTime when = t0.ShiftedBySeconds(10 * i);
        const Eci p(when, EciVector{7000.0 + 20.0 * i, 0.0, 0.0, 0});
        obj.setPosition(&p);
        sent.push_back(when);
    }
    // copyTrace fills the list with objects that the caller owns, hence the delete in the loop.
    std::list<Eci*> trace;
    obj.copyTrace(trace);
    ASSERT_EQ(trace.size(), 30u);
    // 3 + 31 = 34 positions were accepted and 30 are kept. The 4 that fell out are the first three
    // and sent[0], so the trace starts at sent[1].
    size_t k = 1;
    for (Eci* e : trace) {
        EXPECT_EQ(e->GetDateTime(), sent[k++]);
        delete e;
    }
}

TEST(MovingObject, HighOrbitFlagAndDegrees) {
    Recorder obj;
    const DateTime t(63900000000000000LL);
    const Eci geo(t, CoordGeodetic(0.0, 10 * kDeg, 35786.0));
    obj.setPosition(&geo);
    EXPECT_TRUE(obj.aboveHighOrbit());
    // The flag follows the latest position, so this low point has to clear it again.
    const Eci low(t, CoordGeodetic(45 * kDeg, -90 * kDeg, 400.0));
    obj.setPosition(&low);
    EXPECT_FALSE(obj.aboveHighOrbit());
    ASSERT_EQ(obj.moves.size(), 2u);
    // The hook receives degrees, although the coordinates went in as radians; western longitudes
    // stay negative, -90 and not 270.
    EXPECT_NEAR(obj.moves[1].lat, 45.0, 1e-8);
    EXPECT_NEAR(obj.moves[1].lon, -90.0, 1e-8);
    EXPECT_NEAR(obj.moves[1].alt, 400.0, 1e-6);
    EXPECT_NEAR(obj.moves[0].alt, 35786.0, 1e-6);
}

TEST(MovingObject, ConcurrentConstructionDrawsDistinctIds) {
    constexpr int kThreads = 8, kEach = 500;
    // Sized before the threads start, so that each one can append to its own inner vector without
    // a lock.
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&ids, i] {
            // Each object dies right after its id is read, so an id must not be handed out again
            // when its object is gone.
            for (int j = 0; j < kEach; ++j) ids[i].push_back(MovingObject("x").id());
        });
    for (auto& th : threads) th.join();
    std::set<int32_t> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_STREQ(MovingObject("sat").name(), "sat");
    EXPECT_EQ(MovingObject().name(), nullptr);
}

TEST(MovingObject, DopplerRangesEachPointFromTheStationAtThatTime) {
    const CoordGeodetic station(30 * kDeg, 40 * kDeg, 0.2);
    const DateTime now = DateTime::CurrentTime(true);

    MovingObject empty;
    const DopplerRange none = empty.estimateDopplerRange(station);
    // With an empty trace everything is zero, unlike the start values that show up below when
    // there are points but no pair.
    EXPECT_EQ(none.latest.TickCount(), 0);
    EXPECT_EQ(none.min, 0.0);
    EXPECT_EQ(none.max, 0.0);

    // Points straight above the station, receding at exactly 1 km/s: seen
    // from where the station was at each point's time, the range rate is
    // 1000 m/s whatever the earth's rotation.
    auto receding = [&](int seconds) {
        const DateTime when = now.ShiftedBySeconds(-300 + seconds);
        const Eci st(when, station);
        const EciVector& s = st.Position();
        const double up = 1000.0 + seconds;  // km above the station
        // Stretches the vector from the earth's centre to the station, whose length is s.w, by up
        // kilometres. The point then lies exactly up km from the station: 1000 km at 0 s, 1020 km
        // at 20 s.
        const double k = (s.w + up) / s.w;
        return Eci(when, EciVector{s.x * k, s.y * k, s.z * k, 0});
    };
    MovingObject obj;
    // Successive points lie well over 10 km apart, so the move threshold lets each of them into
    // the trace.
    for (int i = 0; i < 2; ++i) {
        const Eci p = receding(20 * i);
        obj.setPosition(&p);
    }
    DopplerRange r = obj.estimateDopplerRange(station);  // two points: no pair
    // The newest point is left out, so two points leave one and no range rate. Min and max keep
    // their start values, with min above max; a caller can tell from this that there was no
    // estimate.
    EXPECT_EQ(r.min, 1000000.0);
    EXPECT_EQ(r.max, -1000000.0);
    EXPECT_EQ(r.mean, 0.0);
    EXPECT_EQ(r.latest, receding(0).GetDateTime());

    for (int i = 2; i < 6; ++i) {
        const Eci p = receding(20 * i);
        obj.setPosition(&p);
    }
    r = obj.estimateDopplerRange(station);
    // The shift of a 1e9 Hz signal at a range rate of +1000 m/s, about -3335.64 Hz; it is negative
    // because the object recedes. The rate is constant, so min, max and mean agree.
    const double want = -1000.0 * 1e9 / 299792458.0;
    EXPECT_NEAR(r.min, want, 1e-3);
    EXPECT_NEAR(r.max, want, 1e-3);
    EXPECT_NEAR(r.mean, want, 1e-3);
    EXPECT_EQ(r.latest, receding(80).GetDateTime());  // the newest point is not used
}

TEST(Geometry, CartesianAndSpherical) {
    // The arguments are theta, phi, rho; in this conversion theta turns around the z axis and phi
    // is measured from it.
    const Spherical s(0.5, 1.0, 2.0);
    const Cartesian c(s);
    EXPECT_DOUBLE_EQ(c.x, 2.0 * std::sin(1.0) * std::cos(0.5));
    EXPECT_DOUBLE_EQ(c.y, 2.0 * std::sin(1.0) * std::sin(0.5));
    EXPECT_DOUBLE_EQ(c.z, 2.0 * std::cos(1.0));
    EXPECT_DOUBLE_EQ(Cartesian(1, 2, 3).distance(Cartesian(4, 6, 3)), 5.0);

    const Spherical g(CoordGeodetic(10.0, 20.0, 1.5));  // degrees and km
    EXPECT_DOUBLE_EQ(g.theta, 20.0 * kDeg);
    EXPECT_DOUBLE_EQ(g.phi, 10.0 * kDeg);
    // Longitude becomes theta and latitude phi, while rho is in metres from the earth's centre:
    // 6371009 + 1500.
    EXPECT_DOUBLE_EQ(g.rho, 6372509.0);

    // Same point: zero apart; opposite points along the theta axis: r1 + r2.
    EXPECT_NEAR(Spherical(0.3, 0.2, 5.0).distanceTo(Spherical(0.3, 0.2, 5.0)), 0.0, 1.0);
    // Here rho is in kilometres and the result in metres: (5 + 7) * 1000. distanceTo takes phi as
    // a latitude, so with phi 0 and theta half a turn apart the points face each other across the
    // centre.
    EXPECT_FLOAT_EQ(Spherical(0.0, 0.0, 5.0).distanceTo(Spherical(M_PI, 0.0, 7.0)), 12000.0f);
    // The geodetic form leaves out the square root.
    const Spherical a(0.0, 0.0, 6371009.0 / 1000.0);
    EXPECT_NEAR(a.distanceTo(CoordGeodetic(0.0, 0.0, 0.0)), 0.0f, 1.0f);
    // The points are 2 * 6371009 m apart, and the result is the square of that.
    EXPECT_FLOAT_EQ(a.distanceTo(CoordGeodetic(0.0, 180.0, 0.0)), float(4.0 * 6371009.0 * 6371009.0));
    Spherical u(1, 2, 3);
    u.update(4, 5, 6);
    EXPECT_EQ(u.rho, 6.0);
}

TEST(SolarPosition, MatchesEphem) {
    // Each line of the reference holds ticks, right ascension and declination in radians, and the
    // distance in astronomical units.
    std::istringstream in(orbitref::runRef("time_ref.py", "sun"));
    int64_t ticks;
    double ra, dec, au;
    int n = 0;
    while (in >> ticks >> ra >> dec >> au) {
        const Eci sun = SolarPosition().FindPosition(DateTime(ticks));
        const EciVector& p = sun.Position();
        EXPECT_NEAR(p.w, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1e-3);
        EXPECT_EQ(sun.Velocity().x, 0.0);
        // The unit vector towards the reference position; its dot product with the computed
        // direction is the cosine of the angle between them.
        const double want[3] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
        const double dot = (p.x * want[0] + p.y * want[1] + p.z * want[2]) / p.w;
        // Rounding can lift the product just above 1, where acos gives NaN, hence the min.
        EXPECT_LT(std::acos(std::min(1.0, dot)) / kDeg, 0.02) << DateTime(ticks).ToString();
        EXPECT_NEAR(p.w / (au * 149597870.691), 1.0, 1e-4) << DateTime(ticks).ToString();
        ++n;
    }
    // Without this count, empty or broken reference output would end the loop early and the test
    // would pass without comparing anything.
    EXPECT_EQ(n, 12);
}

}  // namespace
