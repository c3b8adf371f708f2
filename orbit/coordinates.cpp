/*
 * Converts ground points between latitude, longitude and altitude and the inertial frame, and
 * works out where a satellite stands as seen from a station. Sidereal time links the two frames:
 * it is added to the longitude on the way in and subtracted on the way out. An Observer computes
 * its distances from the axis and the equatorial plane once, and its horizon view turns them to
 * the satellite's time without changing the object. The look angle instead uses a cached inertial
 * station position, which it replaces when the satellite's tick differs.
 */
#include "orbit/coordinates.h"

#include <cmath>

#include "orbit/trig.h"

namespace {

// Arc tangent of (sine part, cosine part) by the sign of the cosine part; an
// exact zero cosine part picks pi/2 or 3pi/2, so points on the axis still map.
double arcTangent(double sinPart, double cosPart) {
    if (cosPart == 0.0) return sinPart > 0.0 ? kOrbitPi / 2.0 : 3.0 * kOrbitPi / 2.0;
    if (cosPart > 0.0) return std::atan(sinPart / cosPart);
    // Results lie between -pi/2 and 3pi/2, not within one signed half turn: (-1, -1) gives pi +
    // pi/4 = 5pi/4, while (-1, 1) gives -pi/4.
    return kOrbitPi + std::atan(sinPart / cosPart);
}

}  // namespace

namespace {

// The station's distance from the earth's axis (achcp) and its height over
// the equatorial plane (z), km.
void stationCylinder(const CoordGeodetic& geo, double* achcp, double* z) {
    const double sinLat = std::sin(geo.latitude);
    // c and s stretch the equatorial radius to fit the ellipsoid at this latitude. On the equator
    // c is 1 and achcp is 6378.135 km plus the altitude; at a pole and zero altitude z comes to
    // R(1 - f), about 6356.75 km.
    const double c = 1.0 / std::sqrt(1.0 - wgs72::kE2 * sinLat * sinLat);
    const double s = wgs72::kOneMinusFSquared * c;
    *achcp = (wgs72::kRadiusKm * c + geo.altitude) * std::cos(geo.latitude);
    *z = (wgs72::kRadiusKm * s + geo.altitude) * sinLat;
}

}  // namespace

void Eci::ToEci(const DateTime& dt, const CoordGeodetic& geo) {
    const double theta = dt.LocalSiderealTime(geo.longitude);
    double achcp, z;
    stationCylinder(geo, &achcp, &z);

    time_ = dt;
    double sinTheta, cosTheta;
    orbit::SinCos(theta, &sinTheta, &cosTheta);
    position_.x = achcp * cosTheta;
    position_.y = achcp * sinTheta;
    position_.z = z;
    position_.w = std::sqrt(position_.x * position_.x + position_.y * position_.y + position_.z * position_.z);

    // The point's velocity is the earth's rotation crossed with its position, so position_ must be
    // filled first. On the equator at zero altitude this is about 0.465 km/s, due east.
    const double w = wgs72::kRotationRadPerSec;
    velocity_.x = -w * position_.y;
    velocity_.y = w * position_.x;
    velocity_.z = 0.0;
    velocity_.w = std::sqrt(velocity_.x * velocity_.x + velocity_.y * velocity_.y);
}

CoordGeodetic Eci::ToGeodetic() const {
    const double theta = arcTangent(position_.y, position_.x);
    // Adding pi before the wrap and taking it off afterwards puts the longitude in [-pi, pi): 270
    // degrees becomes 450, wraps to 90 and ends as -90.
    const double lon = WrapTwoPi(theta - time_.GreenwichSiderealTime() + kOrbitPi) - kOrbitPi;
    const double r = std::sqrt(position_.x * position_.x + position_.y * position_.y);

    // Starts from the geocentric latitude and corrects it for the flattening until a pass moves it
    // by less than 1e-10 rad, under a millimetre on the ground, or ten passes are done. The c of
    // the last pass is used again for the altitude.
    double lat = arcTangent(position_.z, r);
    double c = 1.0;
    for (int i = 0; i < 10; ++i) {
        const double phi = lat;
        const double sinPhi = std::sin(phi);
        c = 1.0 / std::sqrt(1.0 - wgs72::kE2 * sinPhi * sinPhi);
        lat = arcTangent(position_.z + wgs72::kRadiusKm * c * wgs72::kE2 * sinPhi, r);
        if (std::fabs(lat - phi) < 1e-10) break;
    }
    const double alt = r / std::cos(lat) - wgs72::kRadiusKm * c;
    return CoordGeodetic(lat, lon, alt);
}

// The cached position starts at tick 0, so the first look angle for any other time replaces it.
Observer::Observer(const CoordGeodetic& geo)
    : location_(geo), eci_(DateTime(), geo), sin_lat_(std::sin(geo.latitude)), cos_lat_(std::cos(geo.latitude)) {
    stationCylinder(geo, &achcp_, &z_);
    // The station's position projected on its own vertical; at zero altitude on the equator it is
    // 6378.135 km.
    horizon_ = achcp_ * cos_lat_ + z_ * sin_lat_;
}

// The same arithmetic as GetLookAngle, so that both give the same elevation
// to the last bit; the station's place comes from one sidereal time.
HorizonView Observer::GetHorizonView(const Eci& eci) const {
    const double theta = eci.GetDateTime().LocalSiderealTime(location_.longitude);
    double sinTheta, cosTheta;
    orbit::SinCos(theta, &sinTheta, &cosTheta);
    const EciVector& sp = eci.Position();
    const double rx = sp.x - achcp_ * cosTheta, ry = sp.y - achcp_ * sinTheta, rz = sp.z - z_;
    const double range = std::sqrt(rx * rx + ry * ry + rz * rz);
    const double zenith = cos_lat_ * cosTheta * rx + cos_lat_ * sinTheta * ry + sin_lat_ * rz;

    // Velocity against the station, which the earth carries along, and the
    // turn of the station's vertical.
    const EciVector& sv = eci.Velocity();
    const double w = wgs72::kRotationRadPerSec;
    // The station moves at (-w y, w x, 0), hence the plus sign in vx and the minus sign in vy.
    const double vx = sv.x + w * achcp_ * sinTheta, vy = sv.y - w * achcp_ * cosTheta, vz = sv.z;
    // The last term is the change of the vertical itself, since its direction turns with theta;
    // without it the rate would be right only for a fixed vertical.
    const double zenithRate = cos_lat_ * cosTheta * vx + cos_lat_ * sinTheta * vy + sin_lat_ * vz +
                              w * cos_lat_ * (cosTheta * ry - sinTheta * rx);
    const double rangeRate = (rx * vx + ry * vy + rz * vz) / range;

    HorizonView v;
    v.sine = zenith / range;
    v.elevation = std::asin(v.sine);
    // Quotient rule on zenith / range, with the sine already divided out.
    v.sine_rate = (zenithRate - v.sine * rangeRate) / range;
    v.height = zenith;
    v.radius = std::sqrt(sp.x * sp.x + sp.y * sp.y + sp.z * sp.z);
    v.vertical = EciVector{cos_lat_ * cosTheta, cos_lat_ * sinTheta, sin_lat_, 1.0};
    return v;
}

LookAngle Observer::GetLookAngle(const Eci& eci) {
    // Reuse is valid because location_ is not changed after construction, so the tick alone
    // decides the station's inertial position.
    if (eci.GetDateTime().TickCount() != eci_.GetDateTime().TickCount()) eci_ = Eci(eci.GetDateTime(), location_);

    const EciVector& sp = eci.Position();
    const EciVector& sv = eci.Velocity();
    const EciVector& op = eci_.Position();
    const EciVector& ov = eci_.Velocity();
    const double rx = sp.x - op.x, ry = sp.y - op.y, rz = sp.z - op.z;
    const double vx = sv.x - ov.x, vy = sv.y - ov.y, vz = sv.z - ov.z;
    const double range = std::sqrt(rx * rx + ry * ry + rz * rz);

    const double theta = eci.GetDateTime().LocalSiderealTime(location_.longitude);
    const double sinLat = std::sin(location_.latitude), cosLat = std::cos(location_.latitude);
    double sinTheta, cosTheta;
    orbit::SinCos(theta, &sinTheta, &cosTheta);

    // The difference vector is turned into the station's south, east and up axes.
    const double south = sinLat * cosTheta * rx + sinLat * sinTheta * ry - cosLat * rz;
    const double east = -sinTheta * rx + cosTheta * ry;
    const double zenith = cosLat * cosTheta * rx + cosLat * sinTheta * ry + sinLat * rz;

    // The arc tangent covers half a turn, so the signs pick the rest. With south and east both 1
    // it gives -45 degrees, and adding 180 makes 135; with both -1 it gives -45 again, and adding
    // 360 makes 315.
    double az = std::atan(-east / south);
    if (south > 0.0) az += kOrbitPi;
    if (az < 0.0) az += kOrbitTwoPi;

    LookAngle la;
    la.azimuth = az;
    la.elevation = std::asin(zenith / range);
    la.range = range;
    la.range_rate = (rx * vx + ry * vy + rz * vz) / range;
    return la;
}
