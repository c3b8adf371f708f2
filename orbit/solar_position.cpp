/*
 * Converts spherical points to Cartesian ones, measures distances between points, and computes the
 * sun's position from polynomials in centuries since 1900. The solar part does not use the point
 * classes: it turns the time into ephemeris time, then finds the anomaly, true longitude and
 * distance, and rotates them to the equator.
 */
#include "orbit/solar_position.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double kDeg = kOrbitPi / 180.0;
constexpr double kEarthMeanRadiusM = 6371009.0;
constexpr double kAuKm = 149597870.691;

// Also brings negative angles into the range from 0 to 360: -30 gives 330, where fmod would keep
// -30.
double mod360(double x) { return x - 360.0 * std::floor(x / 360.0); }
}  // namespace

Cartesian::Cartesian(const Spherical& s)
    : x(s.rho * std::sin(s.phi) * std::cos(s.theta)),
      y(s.rho * std::sin(s.phi) * std::sin(s.theta)),
      z(s.rho * std::cos(s.phi)) {}

double Cartesian::distance(const Cartesian& o) const {
    const double dx = x - o.x, dy = y - o.y, dz = z - o.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Spherical::Spherical(const CoordGeodetic& geo)
    : theta(geo.longitude * kDeg), phi(geo.latitude * kDeg), rho(1000.0 * geo.altitude + kEarthMeanRadiusM) {}

float Spherical::distanceTo(const Spherical& o) const {
    const double r1 = 1000.0 * rho, r2 = 1000.0 * o.rho;
    const double c = std::sin(theta) * std::sin(o.theta) * std::cos(phi - o.phi) + std::cos(theta) * std::cos(o.theta);
    return float(std::sqrt(r1 * r1 + r2 * r2 - 2.0 * r1 * r2 * c));
}

float Spherical::distanceTo(const CoordGeodetic& geo) const {
    const double r1 = 1000.0 * rho;
    const double t2 = geo.longitude * kDeg, p2 = geo.latitude * kDeg;
    const double r2 = 1000.0 * geo.altitude + kEarthMeanRadiusM;
    const double c = std::sin(theta) * std::sin(t2) * std::cos(phi - p2) + std::cos(theta) * std::cos(t2);
    return float(r1 * r1 + r2 * r2 - 2.0 * r1 * r2 * c);
}

void Spherical::dump() const {
    std::printf("Position: Rho=%.2f km Theta: %.1f Phi: %.1f\n", rho, theta / kDeg, phi / kDeg);
    std::fflush(stdout);
}

// Seconds to add to the clock time to get ephemeris time; year may have a fraction. For 1975 the
// sine vanishes, leaving 26.465 + 0.747622 * 25 = 45.16 s.
double SolarPosition::Delta_ET(double year) {
    return 26.465 + 0.747622 * (year - 1950.0) + 1.886913 * std::sin(2.0 * kOrbitPi * (year - 1975.0) / 33.0);
}

Eci SolarPosition::FindPosition(const DateTime& dt) const {
    const double d = dt.AsJulianDate() - 2415020.0;
    const double year = d / 365.25 + 1900.0;
    // The correction is in seconds, hence 86400, and has to be added before the change to
    // centuries.
    const double T = (d + Delta_ET(year) / 86400.0) / 36525.0;

    const double M = mod360(358.47583 + 35999.04975 * T - (0.000150 + 0.0000033 * T) * T * T) * kDeg;
    // L stays in degrees while M is already in radians; q below is in degrees too, so that it can
    // be added to L.
    const double L = mod360(279.69668 + 36000.76892 * T + 0.0003025 * T * T);
    const double e = 0.01675104 - (0.0000418 + 0.000000126 * T) * T;
    const double q = (1.91946 - (0.004789 + 0.000014 * T) * T) * std::sin(M) + (0.020094 - 0.0001 * T) * std::sin(2.0 * M) +
                     0.000293 * std::sin(3.0 * M);
    const double omega = (259.18 - 1934.142 * T) * kDeg;
    // The last two terms correct for aberration and for nutation, which follows the moon's node
    // omega.
    const double lambda = (L + q - 0.00569 + 0.00479 * std::sin(omega)) * kDeg;
    const double nu = M + q * kDeg;
    // nu is the true anomaly. At nu = 0 the distance is close to 1 - e, about 0.983 astronomical
    // units, before the change to km.
    const double R = 1.0000002 * (1.0 - e * e) / (1.0 + e * std::cos(nu)) * kAuKm;
    const double eps = (23.452294 - (0.0130125 + (0.00000164 - 0.000000503 * T) * T) * T + 0.00256 * std::cos(omega)) * kDeg;

    // The sun is taken to lie exactly in the ecliptic, so tilting by eps needs no term for
    // ecliptic latitude.
    EciVector pos{R * std::cos(lambda), R * std::sin(lambda) * std::cos(eps), R * std::sin(lambda) * std::sin(eps), R};
    return Eci(dt, pos, EciVector{});
}
