// The sun and the moon seen from the earth, low precision.
#pragma once

#include "orbit/coordinates.h"

struct SunSky {
    float elevation = 0;  // rad
    float azimuth = 0;    // rad from north through east, [0, 2pi)
    float distance = 0;   // astronomical units
};

// The sun from a station (latitude, longitude in rad) at a UTC calendar
// time, from mean longitude, mean anomaly, equation of centre, obliquity
// and mean sidereal time, partly in single precision.
SunSky calculateSolarPosition(int year, int month, int day, int hour, int minute, int second, float latitude,
                              float longitude);

// The moon's geocentric position at t (km, in the inertial frame of date
// that Eci uses), from the principal terms of the lunar theory: a few
// arc-seconds in direction, a few km in distance.
Eci moonPosition(const DateTime& t);
