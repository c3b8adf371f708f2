#include "orbit/coordinates.h"

#include <cmath>

namespace {

// Arc tangent of (sine part, cosine part) by the sign of the cosine part; an
// exact zero cosine part picks pi/2 or 3pi/2, so points on the axis still map.
double arcTangent(double sinPart, double cosPart) {
    if (cosPart == 0.0) return sinPart > 0.0 ? kOrbitPi / 2.0 : 3.0 * kOrbitPi / 2.0;
    if (cosPart > 0.0) return std::atan(sinPart / cosPart);
    return kOrbitPi + std::atan(sinPart / cosPart);
}

}  // namespace

void Eci::ToEci(const DateTime& dt, const CoordGeodetic& geo) {
    const double theta = dt.LocalSiderealTime(geo.longitude);
    const double sinLat = std::sin(geo.latitude);
    const double c = 1.0 / std::sqrt(1.0 - wgs72::kE2 * sinLat * sinLat);
    const double s = wgs72::kOneMinusFSquared * c;
    const double achcp = (wgs72::kRadiusKm * c + geo.altitude) * std::cos(geo.latitude);

    time_ = dt;
    position_.x = achcp * std::cos(theta);
    position_.y = achcp * std::sin(theta);
    position_.z = (wgs72::kRadiusKm * s + geo.altitude) * sinLat;
    position_.w = std::sqrt(position_.x * position_.x + position_.y * position_.y + position_.z * position_.z);

    const double w = wgs72::kRotationRadPerSec;
    velocity_.x = -w * position_.y;
    velocity_.y = w * position_.x;
    velocity_.z = 0.0;
    velocity_.w = std::sqrt(velocity_.x * velocity_.x + velocity_.y * velocity_.y);
}

CoordGeodetic Eci::ToGeodetic() const {
    const double theta = arcTangent(position_.y, position_.x);
    const double lon = WrapTwoPi(theta - time_.GreenwichSiderealTime() + kOrbitPi) - kOrbitPi;
    const double r = std::sqrt(position_.x * position_.x + position_.y * position_.y);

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

LookAngle Observer::GetLookAngle(const Eci& eci) {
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
    const double sinTheta = std::sin(theta), cosTheta = std::cos(theta);

    const double south = sinLat * cosTheta * rx + sinLat * sinTheta * ry - cosLat * rz;
    const double east = -sinTheta * rx + cosTheta * ry;
    const double zenith = cosLat * cosTheta * rx + cosLat * sinTheta * ry + sinLat * rz;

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
