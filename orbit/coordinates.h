// Inertial and geodetic coordinates over the WGS-72 earth model, and the
// ground station's look angles. Radians, kilometres, km/s throughout.
#pragma once

#include "orbit/datetime.h"

namespace wgs72 {
constexpr double kRadiusKm = 6378.135;
constexpr double kFlattening = 1.0 / 298.26;
constexpr double kE2 = 0.006694317778266723;          // f (2 - f)
constexpr double kOneMinusFSquared = 0.9933056822217334;
constexpr double kRotationRadPerSec = 7.292115855228083e-5;
constexpr double kMu = 398600.8;
constexpr double kJ2 = 0.001082616;
constexpr double kJ3 = -0.00000253881;
constexpr double kJ4 = -0.00000165597;
}  // namespace wgs72

constexpr double kOrbitPi = 3.14159265358979323846264338327950288;
constexpr double kOrbitTwoPi = 2.0 * kOrbitPi;

struct EciVector {
    double x = 0, y = 0, z = 0;
    double w = 0;  // length where the producer computed it, else 0
};

struct CoordGeodetic {
    double latitude = 0;   // rad, north positive
    double longitude = 0;  // rad, east positive
    double altitude = 0;   // km above the ellipsoid
    CoordGeodetic() = default;
    CoordGeodetic(double lat, double lon, double alt) : latitude(lat), longitude(lon), altitude(alt) {}
};

struct LookAngle {
    double azimuth = 0;    // rad from north through east, [0, 2pi)
    double elevation = 0;  // rad
    double range = 0;      // km
    double range_rate = 0; // km/s, positive receding
};

class Eci {
public:
    Eci() = default;
    Eci(const DateTime& dt, const CoordGeodetic& geo) { ToEci(dt, geo); }
    Eci(const DateTime& dt, const EciVector& position) : time_(dt), position_(position) {}
    Eci(const DateTime& dt, const EciVector& position, const EciVector& velocity)
        : time_(dt), position_(position), velocity_(velocity) {}

    // A point fixed to the rotating earth at dt.
    void ToEci(const DateTime& dt, const CoordGeodetic& geo);
    CoordGeodetic ToGeodetic() const;

    const DateTime& GetDateTime() const { return time_; }
    const EciVector& Position() const { return position_; }
    const EciVector& Velocity() const { return velocity_; }

private:
    DateTime time_;
    EciVector position_;
    EciVector velocity_;
};

// A satellite against the station's horizon plane: what searches for rises
// and sets need, without the azimuth and range rate of a look angle.
struct HorizonView {
    double elevation = 0;  // rad, the same value as GetLookAngle's
    double height = 0;     // km of the satellite above the horizon plane (the elevation's sign)
    double radius = 0;     // km, the satellite's distance from the earth's centre
    EciVector vertical;    // the station's unit vertical at that time
    // The sine of the elevation and its rate of change (1/s) from the
    // satellite's velocity and the earth's turn: the slope the searches
    // follow to a rise, a set or the highest point.
    double sine = 0;
    double sine_rate = 0;
};

class Observer {
public:
    explicit Observer(const CoordGeodetic& geo);

    const CoordGeodetic& GetLocation() const { return location_; }
    // Recomputes the cached station position only when eci's tick differs.
    LookAngle GetLookAngle(const Eci& eci);
    HorizonView GetHorizonView(const Eci& eci) const;
    // Distance (km) from the earth's centre to the horizon plane: a satellite
    // is above the horizon when its position's component along the station's
    // vertical exceeds it.
    double HorizonDistance() const { return horizon_; }
    const Eci& CachedEci() const { return eci_; }

private:
    CoordGeodetic location_;
    Eci eci_;
    double min_ = 0;    // kept for layout; nothing reads them
    double max_ = 360;
    // The station on the rotating earth: its vertical and its position are
    // these times the cosine and sine of the local sidereal time.
    double sin_lat_, cos_lat_, achcp_, z_, horizon_;
};
