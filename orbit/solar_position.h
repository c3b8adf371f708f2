// Small geometric helpers and a low-precision solar theory.
#pragma once

#include "orbit/coordinates.h"

class Spherical;

class Cartesian {
public:
    Cartesian(double x, double y, double z) : x(x), y(y), z(z) {}
    explicit Cartesian(const Spherical& s);
    double distance(const Cartesian& other) const;
    double x, y, z;
};

class Spherical {
public:
    Spherical(double theta, double phi, double rho) : theta(theta), phi(phi), rho(rho) {}
    Spherical(const Spherical&) = default;
    // Geodetic point read in degrees and km, rho in metres from the earth's centre.
    explicit Spherical(const CoordGeodetic& geo);
    void update(double t, double p, double r) { theta = t; phi = p; rho = r; }
    float distanceTo(const Spherical& other) const;
    float distanceTo(const CoordGeodetic& geo) const;
    void dump() const;
    double theta, phi, rho;
};

class SolarPosition {
public:
    // The sun's geocentric position (km, w = distance), velocity zero.
    Eci FindPosition(const DateTime& dt) const;
    static double Delta_ET(double year);
};
