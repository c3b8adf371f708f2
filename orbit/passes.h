// Searches over one satellite seen from one ground station: passes (rise,
// set, highest elevation), per-second pass samples and Doppler estimates.
// They propagate with the given SGP4 directly and change nothing else.
#pragma once

#include <cstdint>
#include <vector>

#include "orbit/coordinates.h"
#include "orbit/sgp4.h"

constexpr double kSpeedOfLight = 299792458.0;  // m/s

struct PassDetails {
    DateTime aos;
    DateTime los;
    double max_elevation = 0;  // rad
};

struct DopplerPassValue {
    DateTime when;        // middle of the sample's step
    double dt = 0;        // s from the span's start to `when`
    double doppler = 0;   // Hz of a 1 GHz carrier at `when`
    double azimuth = 0;   // degrees, at the step's end
    double elevation = 0; // degrees, at the step's end
    double range = 0;     // metres, at the step's end
};

struct DopplerEstimate {
    double min = 0, max = 0, avg = 0;  // Hz
};

class PassPredictor {
public:
    PassPredictor(const SGP4& sgp4, const CoordGeodetic& station) : sgp4_(sgp4), observer_(station) {}

    // Elevation (rad) at t; propagation errors pass through.
    double elevation(const DateTime& t);
    // Look angle at t, with the range rate seen on the rotating earth.
    LookAngle lookAngle(const DateTime& t);

    // The horizon crossing between t1 and t2 on a whole second: a rise at
    // the last second not yet above, a set at the first no longer above.
    DateTime findCrossingPoint(DateTime t1, DateTime t2, bool rising);
    // Highest elevation (rad) between t1 and t2 for a single-peaked pass.
    double findMaxElevation(DateTime t1, DateTime t2);
    // Passes between start and end, scanning every stepSeconds; a pass under
    // way at start begins there, one still open at end ends there. A
    // propagation error ends the scan with the passes found so far.
    std::vector<PassDetails> generatePassList(DateTime start, DateTime end, int stepSeconds);
    // Samples every 1 to 2 s of [start, end); propagation errors pass through.
    std::vector<DopplerPassValue> generatePassDetails(DateTime start, DateTime end);
    // Doppler shift of `frequency` at the nine instants 4.5 s to 0.5 s
    // before `end`, from the range rate; propagation errors pass through.
    DopplerEstimate dopplerEstimation(double frequency, DateTime end);

    // Positions computed so far by this predictor (for tests and benchmarks).
    uint64_t propagations() const { return propagations_; }

private:
    HorizonView view(int64_t t);
    // findCrossingPoint with the view at t2 when the caller has it.
    DateTime crossing(int64_t t1, int64_t t2, bool rising, const HorizonView* atT2);
    DateTime bisectCrossing(int64_t t1, int64_t t2, bool rising);
    double sweepMaxElevation(int64_t t1, int64_t t2);

    Eci position(const DateTime& t) {
        propagations_++;
        return sgp4_.FindPosition(t);
    }

    const SGP4& sgp4_;
    Observer observer_;
    uint64_t propagations_ = 0;
};
