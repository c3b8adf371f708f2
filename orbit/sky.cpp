/*
 * Works out where the sun and the moon stand from short trigonometric series, each in one pass
 * with no state kept between calls. The sun routine goes from calendar time to day count, ecliptic
 * longitude, equatorial angles and then the station's own horizon, mostly in float. The moon
 * routine works in double: it sums two tables of periodic terms into longitude, latitude and
 * distance, then tilts the result into the equatorial frame. The two share only the constant for
 * pi, and their angles are in radians once reduced.
 */
#include "orbit/sky.h"

#include <cmath>

// Works in float, so the day count and the fraction of the day stay apart until the sidereal time
// needs both. Latitude and longitude are radians, east positive.
SunSky calculateSolarPosition(int year, int month, int day, int hour, int minute, int second, float latitude,
                              float longitude) {
    constexpr double kRad = 0.017453292519943295;
    constexpr double kTwoPi = 6.283185307179586;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    // Whole days from 1 January 2000. That date becomes year 1999, month 13: 2452653 + 428 + 1 -
    // 19 + 4 - 2453067 = 0.
    const int days = int(365.25 * (year + 4716)) + int(30.6001 * (month + 1)) + day - year / 100 + year / 400 - 2453067;
    // Fraction of a day counted from noon: midnight gives -0.5, 18:00 gives 0.25.
    const float g = (float(minute) / 60 + hour + float(second) / 3600) / 24 - 0.5;
    const float T = (float(days) + g) / 36525.0f;
    const double L = std::fmod(36000.76983 * T + 280.46645, 360.0);
    const float M = std::fmod(35999.0503 * T + 357.5291, 360.0) * kRad;
    const float e = 0.016708617 - 0.000042037 * T;
    const float Q = ((1.9146 - 0.004847 * T) * sinf(M) + (0.019993 - 0.000101 * T) * sinf(2.0f * M) +
                     0.00029 * sinf(3.0f * M)) *
                    kRad;
    const float eps = (23.43929111111111 - 0.013004166666666666 * T) * kRad;
    const float sinEps = sinf(eps), cosEps = cosf(eps);
    // Degrees. The full 360 per whole day is left out of the factor of days, as whole turns change
    // nothing and would cost float precision.
    const double gmst = std::fmod(double(float(0.98564736629 * days + 280.46061837 + 360.98564736629 * g)), 360.0);
    const float lambda = std::fmod(double(float(L * kRad)) + Q, kTwoPi);
    const float sinL = sinf(lambda), cosL = cosf(lambda);
    // The two-argument form keeps the right ascension in the same quadrant as the longitude.
    const float alpha = atan2f(cosEps * sinL, cosL);
    const float delta = asinf(sinEps * sinL);
    const float sinD = sinf(delta), cosD = cosf(delta);
    // Hour angle, not reduced to one turn because only its sine and cosine are used.
    const float H = gmst * kRad + double(longitude) - alpha;
    const float sinH = sinf(H), cosH = cosf(H);
    const float sinPhi = sinf(latitude), cosPhi = cosf(latitude);
    SunSky s;
    s.elevation = asinf(cosPhi * cosD * cosH + sinD * sinPhi);
    // atan2f measures from south; adding pi moves the zero to north. With latitude and declination
    // 0 and H = -90 degrees it gives -pi/2, hence pi/2, due east.
    s.azimuth = atan2f(sinH, sinPhi * cosH - tanf(delta) * cosPhi) + float(kOrbitPi);
    // M + Q is the true anomaly, so this is the ellipse equation for the radius.
    s.distance = (1.0f - e * e) * 1.000001018f / (e * cosf(M + Q) + 1.0f);
    return s;
}

namespace {

// The first four fields are whole multiples of the angles D, M, Mp and F, in that order. Both
// tables use this layout, so r is 0 throughout the latitude table.
struct Term {
    signed char d, m, mp, f;
    double l, r;  // 1e-6 degree, 1e-3 km
};

// Principal periodic terms of the moon's longitude and distance.
const Term kLonDist[] = {
    {0, 0, 1, 0, 6288774, -20905355}, {2, 0, -1, 0, 1274027, -3699111}, {2, 0, 0, 0, 658314, -2955968},
    {0, 0, 2, 0, 213618, -569925},    {0, 1, 0, 0, -185116, 48888},     {0, 0, 0, 2, -114332, -3149},
    {2, 0, -2, 0, 58793, 246158},     {2, -1, -1, 0, 57066, -152138},   {2, 0, 1, 0, 53322, -170733},
    {2, -1, 0, 0, 45758, -204586},    {0, 1, -1, 0, -40923, -129620},   {1, 0, 0, 0, -34720, 108743},
    {0, 1, 1, 0, -30383, 104755},     {2, 0, 0, -2, 15327, 10321},      {0, 0, 1, 2, -12528, 0},
    {0, 0, 1, -2, 10980, 79661},      {4, 0, -1, 0, 10675, -34782},     {0, 0, 3, 0, 10034, -23210},
    {4, 0, -2, 0, 8548, -21636},      {2, 1, -1, 0, -7888, 24208},      {2, 1, 0, 0, -6766, 30824},
    {1, 0, -1, 0, -5163, -8379},      {1, 1, 0, 0, 4987, -16675},       {2, -1, 1, 0, 4036, -12831},
    {2, 0, 2, 0, 3994, -10445},       {4, 0, 0, 0, 3861, -11650},       {2, 0, -3, 0, 3665, 14403},
    {0, 1, -2, 0, -2689, -7003},      {2, 0, -1, 2, -2602, 0},          {2, -1, -2, 0, 2390, 10056},
    {1, 0, 1, 0, -2348, 6322},        {2, -2, 0, 0, 2236, -9884},
};

// Principal periodic terms of the moon's latitude.
const Term kLat[] = {
    {0, 0, 0, 1, 5128122, 0}, {0, 0, 1, 1, 280602, 0},  {0, 0, 1, -1, 277693, 0},  {2, 0, 0, -1, 173237, 0},
    {2, 0, -1, 1, 55413, 0},  {2, 0, -1, -1, 46271, 0}, {2, 0, 0, 1, 32573, 0},    {0, 0, 2, 1, 17198, 0},
    {2, 0, 1, -1, 9266, 0},   {0, 0, 2, -1, 8822, 0},   {2, -1, 0, -1, 8216, 0},   {2, 0, -2, -1, 4324, 0},
    {2, 0, 1, 1, 4200, 0},    {2, 1, 0, -1, -3359, 0},  {2, -1, -1, 1, 2463, 0},   {2, -1, 0, 1, 2211, 0},
    {2, -1, -1, -1, 2065, 0}, {0, 1, -1, -1, -1870, 0}, {4, 0, -1, -1, 1828, 0},   {0, 1, 0, 1, -1794, 0},
};

// Takes degrees and returns radians. The sign of x survives, so the result can be negative.
double deg(double x) { return std::fmod(x, 360.0) * kOrbitPi / 180.0; }

}  // namespace

Eci moonPosition(const DateTime& t) {
    const double T = (t.AsJulianDate() - 2451545.0) / 36525.0;
    const double Lp = deg(218.3164477 + 481267.88123421 * T);
    const double D = deg(297.8501921 + 445267.1114034 * T);
    const double M = deg(357.5291092 + 35999.0502909 * T);
    const double Mp = deg(134.9633964 + 477198.8675055 * T);
    const double F = deg(93.2720950 + 483202.0175233 * T);
    const double A1 = deg(119.75 + 131.849 * T), A2 = deg(53.09 + 479264.290 * T), A3 = deg(313.45 + 481266.484 * T);
    // Terms containing the sun's anomaly M shrink with the eccentricity of the earth's orbit: one
    // factor E for a multiple of 1 or -1, E * E for 2 or -2.
    const double E = 1.0 - 0.002516 * T;

    double sl = 0, sr = 0, sb = 0;
    for (const Term& k : kLonDist) {
        const double arg = k.d * D + k.m * M + k.mp * Mp + k.f * F;
        const double ef = k.m == 0 ? 1.0 : (k.m == 1 || k.m == -1 ? E : E * E);
        sl += ef * k.l * std::sin(arg);
        sr += ef * k.r * std::cos(arg);
    }
    for (const Term& k : kLat) {
        const double arg = k.d * D + k.m * M + k.mp * Mp + k.f * F;
        const double ef = k.m == 0 ? 1.0 : (k.m == 1 || k.m == -1 ? E : E * E);
        sb += ef * k.l * std::sin(arg);
    }
    // These extra terms are in 1e-6 degree like the sums, so they must be added before the scaling
    // below.
    sl += 3958 * std::sin(A1) + 1962 * std::sin(Lp - F) + 318 * std::sin(A2);
    sb += -2235 * std::sin(Lp) + 382 * std::sin(A3) + 175 * std::sin(A1 - F) + 175 * std::sin(A1 + F) +
          127 * std::sin(Lp - Mp) - 115 * std::sin(Lp + Mp);

    const double lambda = Lp + sl * 1e-6 * kOrbitPi / 180.0;
    const double beta = sb * 1e-6 * kOrbitPi / 180.0;
    // sr is in 1e-3 km. The largest term alone, with Mp = 0, gives 385000.56 - 20905.355 =
    // 364095.205 km.
    const double dist = 385000.56 + sr / 1000.0;
    const double eps = (23.4392911 - 0.0130042 * T) * kOrbitPi / 180.0;

    // Ecliptic of date to the equator of date.
    const double xe = dist * std::cos(beta) * std::cos(lambda);
    const double ye = dist * std::cos(beta) * std::sin(lambda);
    const double ze = dist * std::sin(beta);
    EciVector p;
    p.x = xe;
    // Rotation about the x axis by the obliquity; x and the length are unchanged, so dist still
    // serves as w.
    p.y = ye * std::cos(eps) - ze * std::sin(eps);
    p.z = ye * std::sin(eps) + ze * std::cos(eps);
    p.w = dist;
    return Eci(t, p);
}
