// The SGP4/SDP4 model in one file on purpose: the near-earth and the
// deep-space terms read and update one private set of propagation state, in
// the order of the model's published form, which keeps it checkable line by
// line.
#include "orbit/sgp4.h"

#include <algorithm>
#include <cmath>

#include "orbit/orbit_exceptions.h"
#include "orbit/trig.h"

namespace {

constexpr double kPi = kOrbitPi;
constexpr double kTwoPi = kOrbitTwoPi;
constexpr double kDeg2Rad = kPi / 180.0;
constexpr double kXke = 0.07436691613317342;  // sqrt(mu), earth radii^1.5 per minute
constexpr double kCk2 = 0.5 * wgs72::kJ2;
constexpr double kCk4 = -0.375 * wgs72::kJ4;
constexpr double kA3ovk2 = -wgs72::kJ3 / kCk2;
constexpr double kAe = 1.0;
constexpr double kXkmper = wgs72::kRadiusKm;
constexpr double kTwoThirds = 2.0 / 3.0;
constexpr double kS4Default = 1.0 + 78.0 / kXkmper;
constexpr double kQoms2tDefault = 1.880279159015271e-9;  // ((120 - 78) / Re)^4
constexpr double kThdt = 4.37526908801129966e-3;        // earth's sidereal rotation, rad/min

// Lunar-solar constants.
constexpr double kZns = 1.19459e-5;
constexpr double kC1ss = 2.9864797e-6;
constexpr double kZes = 0.01675;
constexpr double kZnl = 1.5835218e-4;
constexpr double kC1l = 4.7968065e-7;
constexpr double kZel = 0.05490;
constexpr double kZcosis = 0.91744867;
constexpr double kZsinis = 0.39785416;
constexpr double kZsings = -0.98088458;
constexpr double kZcosgs = 0.1945905;
constexpr double kQ22 = 1.7891679e-6;
constexpr double kQ31 = 2.1460748e-6;
constexpr double kQ33 = 2.2123015e-7;
constexpr double kG22 = 5.7686396;
constexpr double kG32 = 0.95240898;
constexpr double kG44 = 1.8014998;
constexpr double kG52 = 1.0508330;
constexpr double kG54 = 4.4108898;
constexpr double kRoot22 = 1.7891679e-6;
constexpr double kRoot32 = 3.7393792e-7;
constexpr double kRoot44 = 7.3636953e-9;
constexpr double kRoot52 = 1.1428639e-7;
constexpr double kRoot54 = 2.1765803e-9;
constexpr double kFasx2 = 0.13130908;
constexpr double kFasx4 = 2.8843198;
constexpr double kFasx6 = 0.37448087;
// Step of the resonance integrator in minutes, half a day. DeepSpaceSecular steps by it and
// BoundOrbit counts the same steps, so kStep2 has to change along with it.
constexpr double kStep = 720.0;
constexpr double kStep2 = 259200.0;  // kStep^2 / 2

// The (1 + cos i) divisor of the long-period coefficient, kept off zero.
double xlcofFor(double sinio, double cosio) {
    double denom = 1.0 + cosio;
    // Matters for a retrograde equatorial orbit: at 180 degrees cosio is -1 and the divisor would
    // be zero. sinio is then almost zero too, so the quotient stays small.
    if (std::fabs(denom) <= 1.5e-12) denom = 1.5e-12;
    return 0.125 * kA3ovk2 * sinio * (3.0 + 5.0 * cosio) / denom;
}

// Keeps 1 - e * e, a divisor in the final step, above zero, and lifts an eccentricity that drag or
// the periodics pushed to zero or below. An input of 1.2 becomes 0.999999, for which 1 - e * e is
// about 2e-6.
double clampEccentricity(double e) {
    if (e < 1.0e-6) return 1.0e-6;
    if (e > 0.999999) return 0.999999;
    return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up: elements and the model's constants

const SGP4::CommonConstants SGP4::Empty_CommonConstants = {};
const SGP4::NearSpaceConstants SGP4::Empty_NearSpaceConstants = {};
const SGP4::DeepSpaceConstants SGP4::Empty_DeepSpaceConstants = {};
const SGP4::IntegratorConstants SGP4::Empty_IntegratorConstants = {};
const SGP4::IntegratorParams SGP4::Empty_IntegratorParams = {};

// Converts degrees to radians and revolutions per day to radians per minute, the units of the
// whole model: 15 revolutions per day become 15 * 2 pi / 1440 = 0.06545. The recovery in the body
// reads the members set here, not the element set.
OrbitalElements::OrbitalElements(const Tle& tle)
    : mean_anomaly_(tle.MeanAnomaly() * kDeg2Rad),
      ascending_node_(tle.RightAscendingNode() * kDeg2Rad),
      argument_perigee_(tle.ArgumentPerigee() * kDeg2Rad),
      eccentricity_(tle.Eccentricity()),
      inclination_(tle.Inclination() * kDeg2Rad),
      mean_motion_(tle.MeanMotion() * kTwoPi / 1440.0),
      bstar_(tle.BStar()),
      epoch_(tle.Epoch()) {
    // Recover the Brouwer mean motion and semi-major axis from the Kozai mean motion.
    const double a1 = std::pow(kXke / mean_motion_, kTwoThirds);
    const double cosio = std::cos(inclination_);
    const double theta2 = cosio * cosio;
    const double x3thm1 = 3.0 * theta2 - 1.0;
    const double betao2 = 1.0 - eccentricity_ * eccentricity_;
    const double betao = std::sqrt(betao2);
    const double temp = (1.5 * kCk2) * x3thm1 / (betao * betao2);
    const double del1 = temp / (a1 * a1);
    // The axis a1 follows from the uncorrected mean motion. The series in del1 corrects it to a0,
    // and the same temp over a0 squared gives del0, which corrects the motion and the axis in
    // turn. Both corrections therefore have to use one temp.
    const double a0 = a1 * (1.0 - del1 * (1.0 / 3.0 + del1 * (1.0 + del1 * 134.0 / 81.0)));
    const double del0 = temp / (a0 * a0);

    recovered_mean_motion_ = mean_motion_ / (1.0 + del0);
    recovered_semi_major_axis_ = a0 / (1.0 - del0);
    // Height above the surface in km, with the axis in earth radii: an axis of 1.1 and an
    // eccentricity of 0.01 give (1.089 - 1) * 6378.135, about 568 km. Initialise picks the drag
    // model by it.
    perigee_ = (recovered_semi_major_axis_ * (1.0 - eccentricity_) - kAe) * kXkmper;
    // Minutes per revolution; a recovered motion of 15 revolutions per day gives 96.
    period_ = kTwoPi / recovered_mean_motion_;
}

SGP4::SGP4(const Tle& tle) : elements_(tle) { Initialise(); }

void SGP4::SetTle(const Tle& tle) {
    // Has to precede Initialise, which takes no argument and derives everything from elements_.
    elements_ = OrbitalElements(tle);
    Initialise();
}

// Clears what Initialise fills only for some orbits. Without it, a near-earth set loaded after a
// resonant one would keep the old deep-space constants and integrator state.
void SGP4::Reset() {
    use_simple_model_ = false;
    use_deep_space_ = false;
    common_consts_ = Empty_CommonConstants;
    nearspace_consts_ = Empty_NearSpaceConstants;
    deepspace_consts_ = Empty_DeepSpaceConstants;
    integrator_consts_ = Empty_IntegratorConstants;
    integrator_params_ = Empty_IntegratorParams;
}

// Derives from elements_ the constants that both propagation branches read, so propagating needs
// no set-up of its own. The common constants come first because DeepSpaceInitialise takes several
// of them as arguments; after that, either the deep-space or the near-earth block is filled, not
// both. Throws SatelliteException when the eccentricity or inclination is out of range.
void SGP4::Initialise() {
    Reset();
    s4km_ = 0;

    // With the eccentricity at 0.999 or less, betao2, a divisor further down, is at least
    // 0.001999.
    if (elements_.Eccentricity() < 0.0 || elements_.Eccentricity() > 0.999)
        throw SatelliteException("Eccentricity out of range");
    if (elements_.Inclination() < 0.0 || elements_.Inclination() > kPi)
        throw SatelliteException("Inclination out of range");

    const double eo = elements_.Eccentricity();
    const double xincl = elements_.Inclination();
    const double xnodp = elements_.RecoveredMeanMotion();
    // The semi-major axis of the Brouwer mean motion, the same one the
    // propagation derives from the mean motion at each time. For ordinary
    // orbits it equals the recovered a0 / (1 - del0) to ~1e-9; near e = 1,
    // where del0 is large, only this one keeps the drag terms consistent.
    const double aodp = std::pow(kXke / xnodp, kTwoThirds);
    const double bstar = elements_.BStar();

    CommonConstants& cc = common_consts_;
    cc.cosio = std::cos(xincl);
    cc.sinio = std::sin(xincl);
    const double theta2 = cc.cosio * cc.cosio;
    cc.x3thm1 = 3.0 * theta2 - 1.0;
    const double eosq = eo * eo;
    const double betao2 = 1.0 - eosq;
    const double betao = std::sqrt(betao2);

    // The deep-space branch takes over at a period of 225 minutes, that is at 6.4 revolutions per
    // day or fewer. The simple model is chosen only among near-earth orbits, for perigees under
    // 220 km, and leaves out the higher-order drag terms.
    if (elements_.Period() >= 225.0) {
        use_deep_space_ = true;
    } else {
        use_deep_space_ = false;
        use_simple_model_ = elements_.Perigee() < 220.0;
    }

    double s4 = kS4Default;
    double qoms24 = kQoms2tDefault;
    s4km_ = 78.0;
    // s4 is in km up to the last line of this block and in earth radii from the earth's centre
    // after it, so qoms24 has to be computed before that conversion. A perigee of 130 km gives s4
    // = 52 and qoms24 = (68 / 6378.135)^4, about 1.29e-8. The pieces join without a jump: a
    // perigee of 156 km would give the default 78, and one of 98 km gives the floor of 20.
    if (elements_.Perigee() < 156.0) {
        s4 = elements_.Perigee() - 78.0;
        if (elements_.Perigee() < 98.0) s4 = 20.0;
        s4km_ = s4;
        qoms24 = std::pow((120.0 - s4) * kAe / kXkmper, 4.0);
        s4 = s4 / kXkmper + kAe;
    }

    const double pinvsq = 1.0 / (aodp * aodp * betao2 * betao2);
    const double tsi = 1.0 / (aodp - s4);
    // Below 1 as long as s4 lies under the perigee distance aodp * (1 - eo).
    cc.eta = aodp * eo * tsi;
    const double etasq = cc.eta * cc.eta;
    const double eeta = eo * cc.eta;
    // The absolute value keeps the power 3.5 below real when eta exceeds 1.
    const double psisq = std::fabs(1.0 - etasq);
    const double coef = qoms24 * std::pow(tsi, 4.0);
    const double coef1 = coef / std::pow(psisq, 3.5);
    const double c2 = coef1 * xnodp *
                      (aodp * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
                       0.75 * kCk2 * tsi / psisq * cc.x3thm1 * (8.0 + 3.0 * etasq * (8.0 + etasq)));
    // bstar is already inside c1 and thereby inside t2cof, xnodcf and d2 to d4. It is not inside
    // c4 and c5: the propagation multiplies those by BStar() itself.
    cc.c1 = bstar * c2;
    cc.aodp = aodp;
    cc.x1mth2 = 1.0 - theta2;
    cc.c4 = 2.0 * xnodp * coef1 * aodp * betao2 *
            (cc.eta * (2.0 + 0.5 * etasq) + eo * (0.5 + 2.0 * etasq) -
             2.0 * kCk2 * tsi / (aodp * psisq) *
                 (-3.0 * cc.x3thm1 * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
                  0.75 * cc.x1mth2 * (2.0 * etasq - eeta * (1.0 + etasq)) *
                      std::cos(2.0 * elements_.ArgumentPerigee())));
    const double theta4 = theta2 * theta2;
    const double temp1 = 3.0 * kCk2 * pinvsq * xnodp;
    const double temp2 = temp1 * kCk2 * pinvsq;
    const double temp3 = 1.25 * kCk4 * pinvsq * pinvsq * xnodp;
    // xmdot contains the mean motion as well as its perturbation, while omgdot and xnodot are
    // perturbation rates alone. All three are in radians per minute.
    cc.xmdot = xnodp + 0.5 * temp1 * betao * cc.x3thm1 +
               0.0625 * temp2 * betao * (13.0 - 78.0 * theta2 + 137.0 * theta4);
    const double x1m5th = 1.0 - 5.0 * theta2;
    // The leading term vanishes where cos^2 i = 1/5, at about 63.4 degrees; there the perigee
    // turns by the smaller terms alone.
    cc.omgdot = -0.5 * temp1 * x1m5th + 0.0625 * temp2 * (7.0 - 114.0 * theta2 + 395.0 * theta4) +
                temp3 * (3.0 - 36.0 * theta2 + 49.0 * theta4);
    // The sign follows from cosio: the node moves westward for inclinations below 90 degrees and
    // eastward above, and this term is zero for a polar orbit.
    const double xhdot1 = -temp1 * cc.cosio;
    cc.xnodot = xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * theta2) + 2.0 * temp3 * (3.0 - 7.0 * theta2)) * cc.cosio;
    cc.xnodcf = 3.5 * betao2 * xhdot1 * cc.c1;
    cc.t2cof = 1.5 * cc.c1;
    cc.xlcof = xlcofFor(cc.sinio, cc.cosio);
    cc.aycof = 0.25 * kA3ovk2 * cc.sinio;
    cc.x7thm1 = 7.0 * theta2 - 1.0;

    if (use_deep_space_) {
        // Sidereal angle at the epoch. It has to be set before the call below, which builds the
        // resonance angle from it.
        deepspace_consts_.gsto = elements_.Epoch().GreenwichSiderealTime();
        DeepSpaceInitialise(eosq, cc.sinio, cc.cosio, betao, betao2, cc.xmdot, cc.omgdot, cc.xnodot);
        return;
    }

    NearSpaceConstants& nc = nearspace_consts_;
    // c3 divides by eo, and xmcof by eeta, which shrinks with the square of eo. For nearly
    // circular orbits, with eo of 1e-4 or less, both terms are dropped instead of being divided by
    // almost nothing.
    double c3 = 0.0;
    if (eo > 1.0e-4) c3 = coef * tsi * kA3ovk2 * xnodp * kAe * cc.sinio / eo;
    nc.c5 = 2.0 * coef1 * aodp * betao2 * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);
    nc.omgcof = bstar * c3 * std::cos(elements_.ArgumentPerigee());
    nc.xmcof = 0.0;
    if (eo > 1.0e-4) nc.xmcof = -kTwoThirds * coef * bstar * kAe / eeta;
    // Epoch values of two oscillating terms. FindPositionSGP4 subtracts them from the values at
    // its own time, so both corrections start from zero at the epoch.
    nc.delmo = std::pow(1.0 + cc.eta * std::cos(elements_.MeanAnomaly()), 3.0);
    nc.sinmao = std::sin(elements_.MeanAnomaly());

    // The simple model leaves these at their reset values; FindPositionSGP4 and BoundOrbit skip
    // them under the same flag. d2 to d4 shrink the orbit with the second to fourth power of time,
    // and t3cof to t5cof advance the longitude with the third to fifth.
    if (!use_simple_model_) {
        const double c1sq = cc.c1 * cc.c1;
        nc.d2 = 4.0 * aodp * tsi * c1sq;
        const double temp = nc.d2 * tsi * cc.c1 / 3.0;
        nc.d3 = (17.0 * aodp + s4) * temp;
        nc.d4 = 0.5 * temp * aodp * tsi * (221.0 * aodp + 31.0 * s4) * cc.c1;
        nc.t3cof = nc.d2 + 2.0 * c1sq;
        nc.t4cof = 0.25 * (3.0 * nc.d3 + cc.c1 * (12.0 * nc.d2 + 10.0 * c1sq));
        nc.t5cof = 0.2 * (3.0 * nc.d4 + 12.0 * cc.c1 * nc.d3 + 6.0 * nc.d2 * nc.d2 +
                          15.0 * c1sq * (2.0 * nc.d2 + c1sq));
    }
}

// ---------------------------------------------------------------------------
// Bounds of the orbit

bool SGP4::BoundOrbit(double t0, double t1, OrbitBounds* out) const {
    // Distance in minutes from the epoch to the farther end of the window. The secular bounds grow
    // with it, so taking them at T covers the whole window on either side of the epoch. A refusal
    // leaves *out unwritten, and HorizonGuard then lets no sample be skipped. The negated
    // comparisons here and below refuse NaN as well.
    const double T = std::max(std::fabs(t0), std::fabs(t1));
    if (!(T < 1.0e7)) return false;
    const CommonConstants& cc = common_consts_;
    const NearSpaceConstants& nc = nearspace_consts_;
    const DeepSpaceConstants& ds = deepspace_consts_;
    const double bstar = elements_.BStar();
    const double xnodp = elements_.RecoveredMeanMotion();

    // Reach of tempa from 1 and of the eccentricity from its epoch value,
    // and the rates (rad/min) at which the secular and drag terms turn the
    // orbit or move the satellite along it beyond its mean motion.
    double dA = std::fabs(cc.c1) * T;
    double de = std::fabs(bstar * cc.c4) * T;
    // Terms quadratic in time enter with their derivative at T: xnodcf * t^2 contributes 2 *
    // xnodcf * T, and xnodp * t2cof * t^2 contributes likewise.
    double rates = std::fabs(cc.omgdot) + std::fabs(cc.xnodot) + 2.0 * std::fabs(cc.xnodcf) * T +
                   xnodp * 2.0 * std::fabs(cc.t2cof) * T;
    double xnLo = xnodp, xnHi = xnodp;
    // Node and inclination: secular rates (rad/min) and periodic reach (rad).
    double planeRate = std::fabs(cc.xnodot) + 2.0 * std::fabs(cc.xnodcf) * T;
    double planeReach = 0.0;
    // Short-period coefficients: the epoch's for near-earth orbits, the
    // worst over all inclinations where deep-space terms move it.
    double aycof = std::fabs(cc.aycof), x3thm1 = std::fabs(cc.x3thm1), x1mth2 = std::fabs(cc.x1mth2);

    if (!use_deep_space_) {
        if (!use_simple_model_) {
            const double T2 = T * T, T3 = T2 * T, T4 = T3 * T;
            dA += std::fabs(nc.d2) * T2 + std::fabs(nc.d3) * T3 + std::fabs(nc.d4) * T4;
            // The factor 2 covers the difference of two sines. In the rates, 3, 4 and 5 come from
            // differentiating t^3, t^4 and t^5, and the xmcof term is the largest slope of (1 +
            // eta cos M)^3.
            de += 2.0 * std::fabs(bstar * nc.c5);
            rates += xnodp * (3.0 * std::fabs(nc.t3cof) * T2 + 4.0 * std::fabs(nc.t4cof) * T3 +
                              5.0 * std::fabs(nc.t5cof) * T4) +
                     std::fabs(nc.omgcof) +
                     std::fabs(nc.xmcof) * 3.0 * (1.0 + cc.eta) * (1.0 + cc.eta) * cc.eta * std::fabs(cc.xmdot);
        }
    } else {
        // The largest values of the three coefficients: sin i = 1 for the first, cos^2 i = 1 for
        // the second and cos i = 0 for the third. They cannot occur together, which only makes the
        // bound wider.
        aycof = 0.25 * std::fabs(kA3ovk2);
        x3thm1 = 2.0;
        x1mth2 = 1.0;
        // The factors f2 and f3 of the periodics stay within 0.25 either way: 0.5 sin^2 - 0.25
        // runs from -0.25 to 0.25, and 0.5 sin cos peaks at 0.25.
        de += std::fabs(ds.dedt) * T + 0.25 * (std::fabs(ds.se2) + std::fabs(ds.se3) + std::fabs(ds.ee2) + std::fabs(ds.e3));
        // Lunar-solar periodics: coefficient sums times the fastest phase
        // rate, the node's divided by the smallest sin i it is divided by.
        const double periodic =
            std::fabs(ds.sl2) + std::fabs(ds.sl3) + std::fabs(ds.sl4) + std::fabs(ds.xl2) + std::fabs(ds.xl3) +
            std::fabs(ds.xl4) + std::fabs(ds.sgh2) + std::fabs(ds.sgh3) + std::fabs(ds.sgh4) + std::fabs(ds.xgh2) +
            std::fabs(ds.xgh3) + std::fabs(ds.xgh4) + std::fabs(ds.si2) + std::fabs(ds.si3) + std::fabs(ds.xi2) +
            std::fabs(ds.xi3) + (std::fabs(ds.sh2) + std::fabs(ds.sh3) + std::fabs(ds.xh2) + std::fabs(ds.xh3)) / std::sin(0.2);
        // The phase is zm + 2 e sin(zm), so it moves at most 1 + 2e times as fast as zm. The lunar
        // value, about 1.76e-4 rad/min, is the larger of the two; the solar one is about 1.23e-5.
        const double phaseRate = std::max(kZns * (1.0 + 2.0 * kZes), kZnl * (1.0 + 2.0 * kZel));
        rates += std::fabs(ds.dmdt) + std::fabs(ds.domdt) + std::fabs(ds.dnodt) + std::fabs(ds.didt) + periodic * phaseRate;
        // The plane's normal moves by the node term times sin i (or, below
        // 0.2 rad, by the same terms in the Lyddane form) and the inclination term.
        const double planeTerms = std::fabs(ds.si2) + std::fabs(ds.si3) + std::fabs(ds.xi2) + std::fabs(ds.xi3) +
                                  std::fabs(ds.sh2) + std::fabs(ds.sh3) + std::fabs(ds.xh2) + std::fabs(ds.xh3);
        planeRate += std::fabs(ds.dnodt) + std::fabs(ds.didt) + planeTerms * phaseRate;
        planeReach += 2.0 * 0.25 * planeTerms;
        if (ds.resonance_flag) {
            // |xndot| <= d and |xnddt| <= d2 |xldot| at every step of the
            // integrator, with |xldot| <= |xnodp + xfact| + the drift so far.
            double d, d2;
            if (ds.synchronous_flag) {
                // Sines and cosines are at most 1, so sums of amplitudes bound both derivatives.
                // The weights 2 and 3 in d2 are the harmonic numbers that differentiation brings
                // out in DeepSpaceCalcDotTerms.
                d = std::fabs(ds.del1) + std::fabs(ds.del2) + std::fabs(ds.del3);
                d2 = std::fabs(ds.del1) + 2.0 * std::fabs(ds.del2) + 3.0 * std::fabs(ds.del3);
            } else {
                // "even" gathers the terms that contain xli once and "odd" those that contain 2 *
                // xli, whose derivative has the factor 2. A resonance term added to
                // DeepSpaceCalcDotTerms has to be added to the matching sum.
                const double even = std::fabs(ds.d2201) + std::fabs(ds.d2211) + std::fabs(ds.d3210) +
                                    std::fabs(ds.d3222) + std::fabs(ds.d5220) + std::fabs(ds.d5232);
                const double odd = std::fabs(ds.d4410) + std::fabs(ds.d4422) + std::fabs(ds.d5421) + std::fabs(ds.d5433);
                d = even + odd;
                d2 = even + 2.0 * odd;
            }
            const double l0 = std::fabs(xnodp + integrator_consts_.xfact);
            // Whole integrator steps out to T and one more for the remainder: T = 1500 minutes
            // gives 2 + 1 = 3.
            const long steps = long(T / kStep) + 1;
            if (steps > 100000) return false;
            double drift = 0.0;
            // Mirrors the update of xni in DeepSpaceIntegrator with each term at its largest. The
            // accumulated drift feeds back, since a changed mean motion also changes xldot.
            for (long k = 0; k < steps; k++) drift += kStep * d + kStep2 * d2 * (l0 + drift);
            // Keeps the mean motion within a fifth of its epoch value, and so positive; larger
            // excursions are refused.
            if (!(drift < 0.2 * xnodp)) return false;
            xnLo = xnodp - drift;
            xnHi = xnodp + drift;
        }
    }
    if (!(dA <= 0.05)) return false;

    // The axis falls as the mean motion rises, so the lower bound uses xnHi and the upper one
    // xnLo. Near-earth propagation starts from the fixed cc.aodp and needs no such range.
    const double aodpLo = use_deep_space_ ? std::cbrt((kXke / xnHi) * (kXke / xnHi)) : cc.aodp;
    const double aodpHi = use_deep_space_ ? std::cbrt((kXke / xnLo) * (kXke / xnLo)) : cc.aodp;
    // The axis scales with the square of tempa: at the limit dA = 0.05 the factors are 0.9025 and
    // 1.1025.
    const double aLo = aodpLo * (1.0 - dA) * (1.0 - dA);
    const double aHi = aodpHi * (1.0 + dA) * (1.0 + dA);
    const double eHi = std::min(elements_.Eccentricity() + de, 0.999999);

    // As in CalculateFinalPositionVelocity: |(axn, ayn)| <= e + |aynl|, so
    // r >= a (1 - that) and pl >= a (1 - that^2); the short-period radius
    // terms then bound rk.
    const double reach = eHi + aycof / (aLo * (1.0 - eHi * eHi));
    // Keeps 1 - reach, a divisor below, at 0.1 or more, and elsq in the final step under 1.
    if (!(reach <= 0.9)) return false;
    const double plLo = aLo * (1.0 - reach * reach);
    const double temp1 = kCk2 / plLo;
    const double temp2 = temp1 / plLo;
    const double shrink = 1.5 * temp2 * x3thm1;
    if (!(shrink < 0.5)) return false;
    const double rkLo = aLo * (1.0 - reach) * (1.0 - shrink) - 0.5 * temp1 * x1mth2;
    const double rkHi = aHi * (1.0 + reach) * (1.0 + shrink) + 0.5 * temp1 * x1mth2;
    // Holds rk above the value of 1 at which the final step throws DecayedException. With the
    // limits on reach and drift, this also rules out the SatelliteException cases of propagation
    // inside the window, which HorizonGuard counts on when it skips samples.
    if (!(rkLo > 1.001)) return false;
    // Angular momentum r * rfdotk and speed (rdotk, rfdotk) as the final
    // step forms them, in earth radii and minutes; a quarter more for what
    // the short-period terms add to the true motion.
    const double xnHiK = kXke / (aLo * std::sqrt(aLo));
    const double shortPeriod = xnHiK * temp1 * (x1mth2 + 1.5 * x3thm1);
    const double momentum = kXke * std::sqrt(aHi) + shortPeriod * rkHi;
    const double rdotk = kXke * std::sqrt(aHi) * reach / (aLo * (1.0 - reach)) + xnHiK * temp1 * x1mth2;
    const double rfdotk = kXke * std::sqrt(aHi) / (aLo * (1.0 - reach)) + shortPeriod;
    out->min_radius = rkLo * kXkmper;
    out->max_radius = rkHi * kXkmper;
    // Angular momentum contains two lengths, hence the radius twice. The results are in km,
    // km^2/s, km/s and rad/s, while the model works in earth radii and minutes.
    out->max_momentum = 1.25 * momentum * kXkmper * kXkmper / 60.0;
    out->max_speed = 1.25 * (rdotk + rfdotk) * kXkmper / 60.0;
    out->max_drift = rates / 60.0;
    // Short-period node and inclination terms: 1.5 temp2 cos i (sin 2u,
    // sin i cos 2u), each swinging both ways.
    out->plane_drift = planeRate / 60.0;
    out->plane_wobble = planeReach + 2.0 * 2.0 * 1.5 * temp2;
    return true;
}

// Upper bound, in radians, on the change of direction within the given seconds from radius r0 in
// km. It must not shrink as time grows, because HorizonGuard searches by doubling and halving.
// Example without drift: r0 = 8000, min_radius = 7000, max_speed = 8 and max_momentum = 56000
// allow 125 s of falling and 0.125 rad; a further 75 s at 56000 / 7000^2 add 0.086, so 200 s give
// 0.211 rad.
double SGP4::OrbitBounds::MaxTurn(double r0, double seconds) const {
    // The radius falls no faster than max_speed, and never below
    // min_radius: the turn rate h / r^2 integrates to h / v (1 / r(t) - 1 / r0)
    // while the radius may still fall, then to h / min_radius^2 per second.
    const double r = std::max(r0, min_radius);
    const double falling = max_speed > 0 ? std::min(seconds, (r - min_radius) / max_speed) : 0.0;
    double turn = max_drift * seconds;
    if (falling > 0) turn += max_momentum / max_speed * (1.0 / (r - max_speed * falling) - 1.0 / r);
    turn += max_momentum / (min_radius * min_radius) * (seconds - falling);
    return turn;
}

// ---------------------------------------------------------------------------
// Propagation

Eci SGP4::FindPosition(const DateTime& dt) const { return FindPosition(dt.MinutesSince(elements_.Epoch())); }

// tsince is in minutes and negative before the epoch. The branch was settled by the period in
// Initialise and does not depend on tsince.
Eci SGP4::FindPosition(double tsince) const {
    return use_deep_space_ ? FindPositionSDP4(tsince) : FindPositionSGP4(tsince);
}

// Near-earth propagation: moves the angles linearly from the epoch, applies drag as polynomials in
// time and leaves the periodic terms to CalculateFinalPositionVelocity. It changes no member, so
// its result depends only on the constants and tsince.
Eci SGP4::FindPositionSGP4(double tsince) const {
    const CommonConstants& cc = common_consts_;
    const NearSpaceConstants& nc = nearspace_consts_;

    const double xmdf = elements_.MeanAnomaly() + cc.xmdot * tsince;
    const double omgadf = elements_.ArgumentPerigee() + cc.omgdot * tsince;
    const double xnoddf = elements_.AscendingNode() + cc.xnodot * tsince;
    const double tsq = tsince * tsince;
    const double xnode = xnoddf + cc.xnodcf * tsq;
    // The three drag quantities: tempa scales the square root of the axis, tempe is taken off the
    // eccentricity, and templ, times the mean motion, is added to the mean longitude.
    double tempa = 1.0 - cc.c1 * tsince;
    double tempe = elements_.BStar() * cc.c4 * tsince;
    double templ = cc.t2cof * tsq;
    double omega = omgadf;
    double xmp = xmdf;

    if (!use_simple_model_) {
        const double delomg = nc.omgcof * tsince;
        const double delmtemp = 1.0 + cc.eta * orbit::Cos(xmdf);
        const double delm = nc.xmcof * (delmtemp * delmtemp * delmtemp - nc.delmo);
        // Added to the mean anomaly and taken from the perigee, so their sum, and with it the mean
        // longitude xl, is unchanged by this correction.
        const double temp = delomg + delm;
        xmp = xmdf + temp;
        omega = omgadf - temp;
        const double tcube = tsq * tsince;
        const double tfour = tsince * tcube;
        tempa = tempa - nc.d2 * tsq - nc.d3 * tcube - nc.d4 * tfour;
        // Uses the corrected anomaly xmp, so it has to follow the correction above.
        tempe = tempe + elements_.BStar() * nc.c5 * (orbit::Sin(xmp) - nc.sinmao);
        templ = templ + nc.t3cof * tcube + tfour * (nc.t4cof + tsince * nc.t5cof);
    }

    // A tempa of 0.99 leaves 0.9801 of the axis. Being squared, the factor cannot make the axis
    // negative.
    const double a = cc.aodp * tempa * tempa;
    const double e = clampEccentricity(elements_.Eccentricity() - tempe);
    const double xl = xmp + omega + xnode + elements_.RecoveredMeanMotion() * templ;

    return CalculateFinalPositionVelocity(tsince, e, a, omega, xl, xnode, elements_.Inclination(), cc.xlcof,
                                          cc.aycof, cc.x3thm1, cc.x1mth2, cc.x7thm1, cc.cosio, cc.sinio);
}

// Deep-space propagation in a fixed order: secular and resonance terms, drag, lunar-solar
// periodics, then the step shared with the near-earth branch. The periodics work on the
// drag-corrected elements, and the inclination coefficients have to wait for the perturbed
// inclination. For resonant orbits the call also moves the stored integrator state.
Eci SGP4::FindPositionSDP4(double tsince) const {
    const CommonConstants& cc = common_consts_;

    double xmdf = elements_.MeanAnomaly() + cc.xmdot * tsince;
    double omgadf = elements_.ArgumentPerigee() + cc.omgdot * tsince;
    const double xnoddf = elements_.AscendingNode() + cc.xnodot * tsince;
    const double tsq = tsince * tsince;
    double xnode = xnoddf + cc.xnodcf * tsq;
    const double tempa = 1.0 - cc.c1 * tsince;
    const double tempe = elements_.BStar() * cc.c4 * tsince;
    const double templ = cc.t2cof * tsq;
    double xn = elements_.RecoveredMeanMotion();
    double e = elements_.Eccentricity();
    double xincl = elements_.Inclination();

    // Updates its six reference arguments in place. For a resonant orbit it replaces the mean
    // anomaly and xn with integrated values instead of adding to them.
    DeepSpaceSecular(tsince, xmdf, omgadf, xnode, e, xincl, xn);

    if (xn <= 0.0) throw SatelliteException("Error: (xn <= 0.0)");

    const double q = kXke / xn;
    // Kepler's third law, a = (kXke / xn)^(2/3), from the mean motion at this time, because
    // resonance may have changed it since the epoch.
    const double a = std::cbrt(q * q) * tempa * tempa;
    e -= tempe;
    double xmam = xmdf + elements_.RecoveredMeanMotion() * templ;

    // Angles reduced before the periodics: the low-inclination form mixes the
    // node into the mean longitude through cos i, so its turn count matters.
    xnode = std::fmod(xnode, kTwoPi);
    omgadf = std::fmod(omgadf, kTwoPi);
    const double xlm = std::fmod(xmam + omgadf + xnode, kTwoPi);
    // Takes the anomaly back out of the reduced sum, so the three angles still add up to xlm, give
    // or take whole turns.
    xmam = std::fmod(xlm - omgadf - xnode, kTwoPi);

    DeepSpacePeriodics(tsince, e, xincl, omgadf, xnode, xmam);

    // The same orbit written with a positive inclination: the node moves half a turn forward and
    // the perigee half a turn back. Inclination -0.01, node 1.0 and perigee 2.0 become 0.01,
    // 4.1416 and -1.1416; the sum that enters xl is still 3.0.
    if (xincl < 0.0) {
        xincl = -xincl;
        xnode += kPi;
        omgadf -= kPi;
    }
    // Has to follow the periodics, which can carry a small eccentricity below zero.
    e = clampEccentricity(e);

    const double xl = xmam + omgadf + xnode;

    // Inclination-dependent coefficients follow the perturbed inclination.
    double sinio, cosio;
    orbit::SinCos(xincl, &sinio, &cosio);
    const double theta2 = cosio * cosio;
    const double x3thm1 = 3.0 * theta2 - 1.0;
    const double x1mth2 = 1.0 - theta2;
    const double x7thm1 = 7.0 * theta2 - 1.0;
    const double xlcof = xlcofFor(sinio, cosio);
    const double aycof = 0.25 * kA3ovk2 * sinio;

    return CalculateFinalPositionVelocity(tsince, e, a, omgadf, xl, xnode, xincl, xlcof, aycof, x3thm1, x1mth2,
                                          x7thm1, cosio, sinio);
}

// Last stage of both branches: adds the long-period terms, solves Kepler's equation, adds the
// short-period terms and turns the result into position in km and velocity in km/s. The axis a is
// in earth radii and the angles are in radians; xl must already contain omega and xnode. The
// inclination coefficients are passed in because the deep-space branch recomputes them at each
// call.
Eci SGP4::CalculateFinalPositionVelocity(double tsince, double e, double a, double omega, double xl,
                                         double xnode, double xincl, double xlcof, double aycof,
                                         double x3thm1, double x1mth2, double x7thm1, double cosio,
                                         double sinio) const {
    const double beta2 = 1.0 - e * e;
    const double xn = kXke / (a * std::sqrt(a));

    // Long-period periodics.
    double sinomg, cosomg;
    orbit::SinCos(omega, &sinomg, &cosomg);
    // axn and ayn are e cos omega and e sin omega, with the long-period term added to the latter.
    // Working with this pair avoids dividing by e, so an almost circular orbit with an ill-defined
    // perigee causes no trouble.
    const double axn = e * cosomg;
    double temp = 1.0 / (a * beta2);
    const double xll = temp * xlcof * axn;
    const double aynl = temp * aycof;
    const double xlt = xl + xll;
    const double ayn = e * sinomg + aynl;
    const double elsq = axn * axn + ayn * ayn;
    // An eccentricity of 1 or more is no ellipse; the square roots of pl and 1 - elsq below need
    // this check first.
    if (elsq >= 1.0) throw SatelliteException("Error: (elsq >= 1.0)");

    // Kepler's equation for the eccentric longitude.
    const double capu = std::fmod(xlt - xnode, kTwoPi);
    double epw = capu;
    double sinepw = 0.0, cosepw = 0.0, ecose = 0.0, esine = 0.0;
    // The solution differs from capu by esine, which cannot exceed sqrt(elsq), so a first step
    // much longer than that would overshoot. With axn = 0.1, ayn = 0 and capu = 1, the step is
    // 0.08415 / 0.94597 = 0.0890, under the cap of 0.125; it leads to 1.0890, and the solution is
    // 1.0886.
    const double maxFirstStep = 1.25 * std::sqrt(elsq);
    for (int i = 0; i < 10; ++i) {
        orbit::SinCos(epw, &sinepw, &cosepw);
        ecose = axn * cosepw + ayn * sinepw;
        esine = axn * sinepw - ayn * cosepw;
        const double f = capu - epw + esine;
        // Placed after the sine and cosine and before the step: on leaving, sinepw, cosepw, ecose
        // and esine belong to the final epw. The tenth round therefore evaluates but no longer
        // steps.
        if (std::fabs(f) < 1.0e-12 || i == 9) break;
        const double fdot = 1.0 - ecose;
        double delta = f / fdot;
        if (i == 0) {
            if (delta > maxFirstStep) delta = maxFirstStep;
            else if (delta < -maxFirstStep) delta = -maxFirstStep;
        } else {
            // Second-order refinement: esine is the second derivative of the function whose zero
            // is sought, and delta on the right is this round's plain Newton step.
            delta = f / (fdot + 0.5 * esine * delta);
        }
        epw += delta;
    }

    // Short-period preliminary quantities.
    const double pl = a * (1.0 - elsq);
    if (pl < 0.0) throw SatelliteException("Error: (pl < 0.0)");
    const double r = a * (1.0 - ecose);
    double temp1 = 1.0 / r;
    // Radial speed, and in the next line the speed across the radius, in earth radii per minute.
    const double rdot = kXke * std::sqrt(a) * esine * temp1;
    const double rfdot = kXke * std::sqrt(pl) * temp1;
    double temp2 = a * temp1;
    const double betal = std::sqrt(1.0 - elsq);
    const double temp3 = 1.0 / (1.0 + betal);
    const double cosu = temp2 * (cosepw - axn + ayn * esine * temp3);
    const double sinu = temp2 * (sinepw - ayn - axn * esine * temp3);
    // Angle from the node to the satellite. The double angles come straight from sinu and cosu,
    // which saves two more trigonometric calls.
    const double u = std::atan2(sinu, cosu);
    const double sin2u = 2.0 * sinu * cosu;
    const double cos2u = 2.0 * cosu * cosu - 1.0;

    // Short-period periodics.
    temp = 1.0 / pl;
    // temp1 and temp2 change meaning here, from 1 / r and a / r to kCk2 / pl and kCk2 / pl^2. What
    // needs the old values has to be computed above.
    temp1 = kCk2 * temp;
    temp2 = temp1 * temp;
    const double rk = r * (1.0 - 1.5 * temp2 * betal * x3thm1) + 0.5 * temp1 * x1mth2 * cos2u;
    const double uk = u - 0.25 * temp2 * x7thm1 * sin2u;
    const double xnodek = xnode + 1.5 * temp2 * cosio * sin2u;
    const double xinck = xincl + 1.5 * temp2 * cosio * sinio * cos2u;
    const double rdotk = rdot - xn * temp1 * x1mth2 * sin2u;
    const double rfdotk = rfdot + xn * temp1 * (x1mth2 * cos2u + 1.5 * x3thm1);

    // Orientation vectors.
    double sinuk, cosuk, sinik, cosik, sinnok, cosnok;
    orbit::SinCos(uk, &sinuk, &cosuk);
    orbit::SinCos(xinck, &sinik, &cosik);
    orbit::SinCos(xnodek, &sinnok, &cosnok);
    // (ux, uy, uz) points at the satellite, and (vx, vy, vz) is perpendicular to it in the orbit's
    // plane, in the direction of motion. With the node and uk both zero they are (1, 0, 0) and (0,
    // cosik, sinik).
    const double xmx = -sinnok * cosik;
    const double xmy = cosnok * cosik;
    const double ux = xmx * sinuk + cosnok * cosuk;
    const double uy = xmy * sinuk + sinnok * cosuk;
    const double uz = sinik * sinuk;
    const double vx = xmx * cosuk - cosnok * sinuk;
    const double vy = xmy * cosuk - sinnok * sinuk;
    const double vz = sinik * cosuk;

    const double rkm = rk * kXkmper;
    const double vscale = kXkmper / 60.0;
    EciVector position{rkm * ux, rkm * uy, rkm * uz, 0.0};
    EciVector velocity{(rdotk * ux + rfdotk * vx) * vscale, (rdotk * uy + rfdotk * vy) * vscale,
                       (rdotk * uz + rfdotk * vz) * vscale, 0.0};

    const DateTime when = elements_.Epoch().ShiftedByMinutes(tsince);
    // rk is in earth radii, so this means below the reference radius. The check comes after the
    // vectors are built because the exception carries them with the time.
    if (rk < 1.0) throw DecayedException(when, position, velocity);
    return Eci(when, position, velocity);
}

// ---------------------------------------------------------------------------
// Deep space: lunar-solar terms, resonances and the integrator

void SGP4::DeepSpaceInitialise(double eosq, double sinio, double cosio, double betao, double betao2,
                               double xmdot, double omgdot, double xnodot) {
    // Fills the deep-space constants in four stages: the sun's and moon's angles at the epoch, two
    // passes of one formula for their pull, the periodic coefficients and secular rates, and the
    // resonance terms with the integrator's starting state. It relies on Reset having cleared the
    // blocks, since coefficients of a resonance that does not apply are not written.
    DeepSpaceConstants& ds = deepspace_consts_;
    const double eo = elements_.Eccentricity();
    const double xnodp = elements_.RecoveredMeanMotion();
    const double omegao = elements_.ArgumentPerigee();
    const double xnodeo = elements_.AscendingNode();
    const double xmo = elements_.MeanAnomaly();
    const double xincl = elements_.Inclination();

    const double sing = std::sin(omegao);
    const double cosg = std::cos(omegao);
    const double snodm = std::sin(xnodeo);
    const double cnodm = std::cos(xnodeo);
    const double xnoi = 1.0 / xnodp;

    // Lunar and solar angles: days since 1900 January 0.5.
    const double day = elements_.Epoch().AsJulianDate() - 2415020.0;
    const double xnodce = std::fmod(4.5236020 - 9.2422029e-4 * day, kTwoPi);
    const double stem = std::sin(xnodce);
    const double ctem = std::cos(xnodce);
    // Lies between 0.878 and 0.949, so zsinil is at least 0.31. The divisions by it are then well
    // defined for any epoch, and zsinhl stays below 0.29, which keeps the next square root real.
    const double zcosil = 0.91375164 - 0.03568096 * ctem;
    const double zsinil = std::sqrt(1.0 - zcosil * zcosil);
    const double zsinhl = 0.089683511 * stem / zsinil;
    const double zcoshl = std::sqrt(1.0 - zsinhl * zsinhl);
    const double gam = 5.8351514 + 0.0019443680 * day;
    double zx = 0.39785416 * stem / zsinil;
    const double zy = zcoshl * ctem + 0.91744867 * zsinhl * stem;
    zx = std::atan2(zx, zy);
    zx = gam + zx - xnodce;
    const double zcosgl = std::cos(zx);
    const double zsingl = std::sin(zx);
    // Phases at the epoch; DeepSpaceCalculateLunarSolarTerms advances zmol by kZnl and zmos by
    // kZns per minute.
    ds.zmol = std::fmod(4.7199672 + 0.22997150 * day - gam, kTwoPi);
    ds.zmos = std::fmod(6.2565837 + 0.017201977 * day, kTwoPi);

    // Solar pass first, then the lunar pass with the moon's orientation.
    double zcosg = kZcosgs, zsing = kZsings, zcosi = kZcosis, zsini = kZsinis;
    double zcosh = cnodm, zsinh = snodm;
    double cc = kC1ss;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    double z1 = 0, z2 = 0, z3 = 0, z11 = 0, z12 = 0, z13 = 0, z21 = 0, z22 = 0, z23 = 0, z31 = 0, z32 = 0,
           z33 = 0;
    double ss1 = 0, ss2 = 0, ss3 = 0, ss4 = 0, ss5 = 0, ss6 = 0, ss7 = 0;
    double sz1 = 0, sz2 = 0, sz3 = 0, sz11 = 0, sz12 = 0, sz13 = 0, sz21 = 0, sz22 = 0, sz23 = 0, sz31 = 0,
           sz32 = 0, sz33 = 0;
    const double emsq = eosq;
    const double rtemsq = betao;

    // One set of formulas serves both bodies. The first pass ends by copying its results to the ss
    // and sz variables and loading the moon's orientation; the second overwrites the s and z
    // variables, which after the loop hold the lunar values.
    for (int pass = 1; pass <= 2; ++pass) {
        const double a1 = zcosg * zcosh + zsing * zcosi * zsinh;
        const double a3 = -zsing * zcosh + zcosg * zcosi * zsinh;
        const double a7 = -zcosg * zsinh + zsing * zcosi * zcosh;
        const double a8 = zsing * zsini;
        const double a9 = zsing * zsinh + zcosg * zcosi * zcosh;
        const double a10 = zcosg * zsini;
        const double a2 = cosio * a7 + sinio * a8;
        const double a4 = cosio * a9 + sinio * a10;
        const double a5 = -sinio * a7 + cosio * a8;
        const double a6 = -sinio * a9 + cosio * a10;
        const double x1 = a1 * cosg + a2 * sing;
        const double x2 = a3 * cosg + a4 * sing;
        const double x3 = -a1 * sing + a2 * cosg;
        const double x4 = -a3 * sing + a4 * cosg;
        const double x5 = a5 * sing;
        const double x6 = a6 * sing;
        const double x7 = a5 * cosg;
        const double x8 = a6 * cosg;
        z31 = 12.0 * x1 * x1 - 3.0 * x3 * x3;
        z32 = 24.0 * x1 * x2 - 6.0 * x3 * x4;
        z33 = 12.0 * x2 * x2 - 3.0 * x4 * x4;
        z1 = 3.0 * (a1 * a1 + a2 * a2) + z31 * emsq;
        z2 = 6.0 * (a1 * a3 + a2 * a4) + z32 * emsq;
        z3 = 3.0 * (a3 * a3 + a4 * a4) + z33 * emsq;
        z11 = -6.0 * a1 * a5 + emsq * (-24.0 * x1 * x7 - 6.0 * x3 * x5);
        z12 = -6.0 * (a1 * a6 + a3 * a5) + emsq * (-24.0 * (x2 * x7 + x1 * x8) - 6.0 * (x3 * x6 + x4 * x5));
        z13 = -6.0 * a3 * a6 + emsq * (-24.0 * x2 * x8 - 6.0 * x4 * x6);
        z21 = 6.0 * a2 * a5 + emsq * (24.0 * x1 * x5 - 6.0 * x3 * x7);
        z22 = 6.0 * (a4 * a5 + a2 * a6) + emsq * (24.0 * (x2 * x5 + x1 * x6) - 6.0 * (x4 * x7 + x3 * x8));
        z23 = 6.0 * a4 * a6 + emsq * (24.0 * x2 * x6 - 6.0 * x4 * x8);
        // Updates z1 to z3 in place, so it has to come after their first assignment and after z31
        // to z33, and run once per pass.
        z1 = z1 + z1 + betao2 * z31;
        z2 = z2 + z2 + betao2 * z32;
        z3 = z3 + z3 + betao2 * z33;
        s3 = cc * xnoi;
        s2 = -0.5 * s3 / rtemsq;
        s4 = s3 * rtemsq;
        // Proportional to the eccentricity: for a circular orbit s1 is zero, and with it the
        // eccentricity's secular rate and its periodic coefficients.
        s1 = -15.0 * eo * s4;
        s5 = x1 * x3 + x2 * x4;
        s6 = x2 * x3 + x1 * x4;
        s7 = x2 * x4 - x1 * x3;
        if (pass == 1) {
            ss1 = s1; ss2 = s2; ss3 = s3; ss4 = s4; ss5 = s5; ss6 = s6; ss7 = s7;
            sz1 = z1; sz2 = z2; sz3 = z3; sz11 = z11; sz12 = z12; sz13 = z13;
            sz21 = z21; sz22 = z22; sz23 = z23; sz31 = z31; sz32 = z32; sz33 = z33;
            zcosg = zcosgl;
            zsing = zsingl;
            zcosi = zcosil;
            zsini = zsinil;
            // Cosine and, below, sine of a difference: the satellite's node less the angle whose
            // sine is zsinhl.
            zcosh = zcoshl * cnodm + zsinhl * snodm;
            zsinh = snodm * zcoshl - cnodm * zsinhl;
            cc = kC1l;
        }
    }

    // Solar periodic coefficients.
    ds.se2 = 2.0 * ss1 * ss6;
    ds.se3 = 2.0 * ss1 * ss7;
    ds.si2 = 2.0 * ss2 * sz12;
    ds.si3 = 2.0 * ss2 * (sz13 - sz11);
    ds.sl2 = -2.0 * ss3 * sz2;
    ds.sl3 = -2.0 * ss3 * (sz3 - sz1);
    ds.sl4 = -2.0 * ss3 * (-21.0 - 9.0 * emsq) * kZes;
    ds.sgh2 = 2.0 * ss4 * sz32;
    ds.sgh3 = 2.0 * ss4 * (sz33 - sz31);
    ds.sgh4 = -18.0 * ss4 * kZes;
    ds.sh2 = -2.0 * ss2 * sz22;
    ds.sh3 = -2.0 * ss2 * (sz23 - sz21);
    // Lunar periodic coefficients.
    ds.ee2 = 2.0 * s1 * s6;
    ds.e3 = 2.0 * s1 * s7;
    ds.xi2 = 2.0 * s2 * z12;
    ds.xi3 = 2.0 * s2 * (z13 - z11);
    ds.xl2 = -2.0 * s3 * z2;
    ds.xl3 = -2.0 * s3 * (z3 - z1);
    ds.xl4 = -2.0 * s3 * (-21.0 - 9.0 * emsq) * kZel;
    ds.xgh2 = 2.0 * s4 * z32;
    ds.xgh3 = 2.0 * s4 * (z33 - z31);
    ds.xgh4 = -18.0 * s4 * kZel;
    ds.xh2 = -2.0 * s2 * z22;
    ds.xh3 = -2.0 * s2 * (z23 - z21);

    // Secular rates: solar, then lunar added.
    const bool nearEquatorial = xincl < 5.2359877e-2 || xincl > kPi - 5.2359877e-2;
    const double ses = ss1 * kZns * ss5;
    const double sis = ss2 * kZns * (sz11 + sz13);
    const double sls = -kZns * ss3 * (sz1 + sz3 - 14.0 - 6.0 * emsq);
    const double sghs = ss4 * kZns * (sz31 + sz33 - 6.0);
    double shs = -kZns * ss2 * (sz21 + sz23);
    // Within 3 degrees of the equatorial plane (0.05236 rad) the solar node term is dropped, as
    // the division by sin i would inflate it. The test for zero then only avoids 0 / 0.
    if (nearEquatorial) shs = 0.0;
    if (sinio != 0.0) shs /= sinio;
    const double sgs = sghs - cosio * shs;

    ds.dedt = ses + s1 * kZnl * s5;
    ds.didt = sis + s2 * kZnl * (z11 + z13);
    ds.dmdt = sls - kZnl * s3 * (z1 + z3 - 14.0 - 6.0 * emsq);
    const double sghl = s4 * kZnl * (z31 + z33 - 6.0);
    double shll = -kZnl * s2 * (z21 + z23);
    if (nearEquatorial) shll = 0.0;
    ds.domdt = sgs + sghl;
    ds.dnodt = shs;
    // The lunar node term is added here under the same two guards. The perigee's rate gives up cos
    // i times the node's rate, as sgs did for the solar part.
    if (sinio != 0.0) {
        ds.domdt -= cosio / sinio * shll;
        ds.dnodt += shll / sinio;
    }

    // Resonance.
    ds.resonance_flag = false;
    ds.synchronous_flag = false;
    // Between 0.00349 and 0.00524 rad/min the period is 1800 down to 1200 minutes, about one
    // revolution per day. The second case covers periods of about 680 to 761 minutes, two
    // revolutions per day, and only with an eccentricity of at least 0.5.
    if (xnodp > 0.0034906585 && xnodp < 0.0052359877) {
        ds.resonance_flag = true;
        ds.synchronous_flag = true;
    } else if (xnodp >= 8.26e-3 && xnodp <= 9.24e-3 && eo >= 0.5) {
        ds.resonance_flag = true;
    }
    // Without resonance the integrator is not used: DeepSpaceSecular returns on the same flag
    // after the linear rates.
    if (!ds.resonance_flag) return;

    const double theta = ds.gsto;
    // (n / kXke)^(2/3) is the reciprocal of the axis in earth radii.
    const double aonv = std::pow(xnodp / kXke, kTwoThirds);
    IntegratorConstants& ic = integrator_consts_;

    if (!ds.synchronous_flag) {
        const double cosisq = cosio * cosio;
        const double em = eo;
        const double eoc = em * emsq;
        const double g201 = -0.306 - (em - 0.64) * 0.440;
        double g211, g310, g322, g410, g422, g520, g521, g532, g533;
        // The g values are polynomials in the eccentricity with separate limits: 0.65 for most,
        // 0.715 inside that for g520, and 0.7 for g521, g532 and g533. An eccentricity of 0.68
        // thus takes the second set here, the quadratic g520 and the first set of the last three.
        if (em <= 0.65) {
            g211 = 3.616 - 13.2470 * em + 16.2900 * emsq;
            g310 = -19.302 + 117.3900 * em - 228.4190 * emsq + 156.5910 * eoc;
            g322 = -18.9068 + 109.7927 * em - 214.6334 * emsq + 146.5816 * eoc;
            g410 = -41.122 + 242.6940 * em - 471.0940 * emsq + 313.9530 * eoc;
            g422 = -146.407 + 841.8800 * em - 1629.014 * emsq + 1083.4350 * eoc;
            g520 = -532.114 + 3017.977 * em - 5740.032 * emsq + 3708.2760 * eoc;
        } else {
            g211 = -72.099 + 331.819 * em - 508.738 * emsq + 266.724 * eoc;
            g310 = -346.844 + 1582.851 * em - 2415.925 * emsq + 1246.113 * eoc;
            g322 = -342.585 + 1554.908 * em - 2366.899 * emsq + 1215.972 * eoc;
            g410 = -1052.797 + 4758.686 * em - 7193.992 * emsq + 3651.957 * eoc;
            g422 = -3581.690 + 16178.110 * em - 24462.770 * emsq + 12422.520 * eoc;
            if (em > 0.715)
                g520 = -5149.66 + 29936.92 * em - 54087.36 * emsq + 31324.56 * eoc;
            else
                g520 = 1464.74 - 4664.75 * em + 3763.64 * emsq;
        }
        if (em < 0.7) {
            g533 = -919.22770 + 4988.6100 * em - 9064.7700 * emsq + 5542.21 * eoc;
            g521 = -822.71072 + 4568.6173 * em - 8491.4146 * emsq + 5337.524 * eoc;
            g532 = -853.66600 + 4690.2500 * em - 8624.7700 * emsq + 5341.4 * eoc;
        } else {
            g533 = -37995.780 + 161616.52 * em - 229838.20 * emsq + 109377.94 * eoc;
            g521 = -51752.104 + 218913.95 * em - 309468.16 * emsq + 146349.42 * eoc;
            g532 = -40023.880 + 170470.89 * em - 242699.48 * emsq + 115605.82 * eoc;
        }
        const double sini2 = sinio * sinio;
        const double f220 = 0.75 * (1.0 + 2.0 * cosio + cosisq);
        const double f221 = 1.5 * sini2;
        const double f321 = 1.875 * sinio * (1.0 - 2.0 * cosio - 3.0 * cosisq);
        const double f322 = -1.875 * sinio * (1.0 + 2.0 * cosio - 3.0 * cosisq);
        const double f441 = 35.0 * sini2 * f220;
        const double f442 = 39.3750 * sini2 * sini2;
        const double f522 = 9.84375 * sinio *
                            (sini2 * (1.0 - 2.0 * cosio - 5.0 * cosisq) +
                             0.33333333 * (-2.0 + 4.0 * cosio + 6.0 * cosisq));
        const double f523 = sinio * (4.92187512 * sini2 * (-2.0 - 4.0 * cosio + 10.0 * cosisq) +
                                     6.56250012 * (1.0 + 2.0 * cosio - 3.0 * cosisq));
        const double f542 = 29.53125 * sinio *
                            (2.0 - 8.0 * cosio + cosisq * (-12.0 + 8.0 * cosio + 10.0 * cosisq));
        const double f543 = 29.53125 * sinio *
                            (-2.0 - 8.0 * cosio + cosisq * (12.0 + 8.0 * cosio - 10.0 * cosisq));
        const double xno2 = xnodp * xnodp;
        const double ainv2 = aonv * aonv;
        // Starts as 3 n^2 / a^2 and gains one factor 1 / a at each "temp1 *= aonv", so the groups
        // below depend on their order. The last two groups share one power. The factor 2 goes with
        // the terms whose angle contains 2 * xli.
        double temp1 = 3.0 * xno2 * ainv2;
        double temp = temp1 * kRoot22;
        ds.d2201 = temp * f220 * g201;
        ds.d2211 = temp * f221 * g211;
        temp1 *= aonv;
        temp = temp1 * kRoot32;
        ds.d3210 = temp * f321 * g310;
        ds.d3222 = temp * f322 * g322;
        temp1 *= aonv;
        temp = 2.0 * temp1 * kRoot44;
        ds.d4410 = temp * f441 * g410;
        ds.d4422 = temp * f442 * g422;
        temp1 *= aonv;
        temp = temp1 * kRoot52;
        ds.d5220 = temp * f522 * g520;
        ds.d5232 = temp * f523 * g532;
        temp = 2.0 * temp1 * kRoot54;
        ds.d5421 = temp * f542 * g521;
        ds.d5433 = temp * f543 * g533;
        // Mean anomaly plus twice the node less twice the sidereal angle, an angle that changes
        // slowly at two revolutions per day. DeepSpaceSecular inverts exactly this sum.
        ic.xlamo = std::fmod(xmo + xnodeo + xnodeo - theta - theta, kTwoPi);
        // Rate of that angle without the mean motion. DeepSpaceCalcDotTerms adds the current xni,
        // which begins at xnodp, so xnodp is subtracted here to keep it from counting twice.
        ic.xfact = xmdot + ds.dmdt + 2.0 * (xnodot + ds.dnodt - kThdt) - xnodp;
    } else {
        const double g200 = 1.0 + emsq * (-2.5 + 0.8125 * emsq);
        const double g310 = 1.0 + 2.0 * emsq;
        const double g300 = 1.0 + emsq * (-6.0 + 6.60937 * emsq);
        const double f220 = 0.75 * (1.0 + cosio) * (1.0 + cosio);
        const double f311 = 0.9375 * sinio * sinio * (1.0 + 3.0 * cosio) - 0.75 * (1.0 + cosio);
        double f330 = 1.0 + cosio;
        f330 = 1.875 * f330 * f330 * f330;
        // Holds the common factor 3 n^2 / a^2 for now. del2 and del3 are built from it, so del1
        // gets its own final value last.
        ds.del1 = 3.0 * xnodp * xnodp * aonv * aonv;
        ds.del2 = 2.0 * ds.del1 * f220 * g200 * kQ22;
        ds.del3 = 3.0 * ds.del1 * f330 * g300 * kQ33 * aonv;
        ds.del1 = ds.del1 * f311 * g310 * kQ31 * aonv;
        ic.xlamo = std::fmod(xmo + xnodeo + omegao - theta, kTwoPi);
        ic.xfact = xmdot + (omgdot + xnodot) - kThdt + ds.dmdt + ds.domdt + ds.dnodt - xnodp;
    }

    // Reads the resonance coefficients and xfact, so it has to come after both branches. The epoch
    // derivatives are kept in values_0, from which DeepSpaceSecular can restart without evaluating
    // them again.
    DeepSpaceCalcDotTerms(ic.xlamo, xnodp, 0.0, ic.values_0);
    integrator_params_.xli = ic.xlamo;
    integrator_params_.xni = xnodp;
    integrator_params_.atime = 0.0;
    integrator_params_.values_t = ic.values_0;
}

// Sums the sun's and the moon's periodic shifts at tsince for eccentricity, inclination, mean
// anomaly, perigee and node, in that order. The arguments are pure outputs, overwritten and not
// added to. The perigee and node values are raw: DeepSpacePeriodics still has to bring in the
// inclination.
void SGP4::DeepSpaceCalculateLunarSolarTerms(double tsince, double& pe, double& pinc, double& pl, double& pgh,
                                             double& ph) const {
    const DeepSpaceConstants& ds = deepspace_consts_;

    double zm = ds.zmos + kZns * tsince;
    // True phase from the mean phase, to first order in the body's eccentricity: for the moon a
    // quarter turn of 1.5708 becomes 1.6806.
    double zf = zm + 2.0 * kZes * orbit::Sin(zm);
    double sinzf, coszf;
    orbit::SinCos(zf, &sinzf, &coszf);
    double f2 = 0.5 * sinzf * sinzf - 0.25;
    double f3 = -0.5 * sinzf * coszf;
    const double ses = ds.se2 * f2 + ds.se3 * f3;
    const double sis = ds.si2 * f2 + ds.si3 * f3;
    const double sls = ds.sl2 * f2 + ds.sl3 * f3 + ds.sl4 * sinzf;
    const double sghs = ds.sgh2 * f2 + ds.sgh3 * f3 + ds.sgh4 * sinzf;
    const double shs = ds.sh2 * f2 + ds.sh3 * f3;

    // Reuses the phase variables and f2, f3 for the moon, so the solar sums above must be
    // finished.
    zm = ds.zmol + kZnl * tsince;
    zf = zm + 2.0 * kZel * orbit::Sin(zm);
    orbit::SinCos(zf, &sinzf, &coszf);
    f2 = 0.5 * sinzf * sinzf - 0.25;
    f3 = -0.5 * sinzf * coszf;
    const double sel = ds.ee2 * f2 + ds.e3 * f3;
    const double sil = ds.xi2 * f2 + ds.xi3 * f3;
    const double sll = ds.xl2 * f2 + ds.xl3 * f3 + ds.xl4 * sinzf;
    const double sghl = ds.xgh2 * f2 + ds.xgh3 * f3 + ds.xgh4 * sinzf;
    const double shl = ds.xh2 * f2 + ds.xh3 * f3;

    pe = ses + sel;
    pinc = sis + sil;
    pl = sls + sll;
    pgh = sghs + sghl;
    ph = shs + shl;
}

// Adds the lunar-solar periodics to the elements in place. There are two forms, because the direct
// one divides by sin i.
void SGP4::DeepSpacePeriodics(double tsince, double& em, double& xinc, double& omgasm, double& xnodes,
                              double& xll) const {
    double pe, pinc, pl, pgh, ph;
    DeepSpaceCalculateLunarSolarTerms(tsince, pe, pinc, pl, pgh, ph);

    // Applied before the sine and cosine are taken: the choice of form and both forms use the
    // perturbed inclination.
    xinc += pinc;
    em += pe;
    double sinis, cosis;
    orbit::SinCos(xinc, &sinis, &cosis);

    if (xinc >= 0.2) {
        // ph must be divided first, because the perigee correction in the next line uses the
        // finished node shift.
        ph /= sinis;
        pgh -= cosis * ph;
        omgasm += pgh;
        xnodes += ph;
        xll += pl;
        return;
    }

    // Lyddane form for low inclinations, where dividing by sin i would blow up.
    double sinok, cosok;
    orbit::SinCos(xnodes, &sinok, &cosok);
    // alfdp and betdp are sin i times the sine and cosine of the node. Shifting this pair and
    // taking the angle back with atan2 needs no division by sin i.
    double alfdp = sinis * sinok;
    double betdp = sinis * cosok;
    const double dalf = ph * cosok + pinc * cosis * sinok;
    const double dbet = -ph * sinok + pinc * cosis * cosok;
    alfdp += dalf;
    betdp += dbet;
    xnodes = std::fmod(xnodes, kTwoPi);
    double xls = xll + omgasm + cosis * xnodes;
    const double dls = pl + pgh - pinc * xnodes * sinis;
    xls += dls;
    const double oldNode = xnodes;
    xnodes = std::atan2(alfdp, betdp);
    // atan2 answers within half a turn of zero, so the node is moved to the turn nearest its old
    // value: old 6.0 and new -0.25 give 6.033. This matters below, where the node is multiplied by
    // cos i and a spare turn would no longer cancel.
    if (std::fabs(oldNode - xnodes) > kPi) {
        if (xnodes < oldNode)
            xnodes += kTwoPi;
        else
            xnodes -= kTwoPi;
    }
    xll += pl;
    // The perigee takes what is left of the total longitude xls once the anomaly and the node's
    // share are removed, so xll has to be updated first.
    omgasm = xls - xll - cosis * xnodes;
}

// Adds the linear lunar-solar rates and, for resonant orbits, replaces the mean anomaly and mean
// motion with integrated ones. Although const, it then writes integrator_params_, so callers
// sharing one object between threads have to serialise their calls.
void SGP4::DeepSpaceSecular(double tsince, double& xll, double& omgasm, double& xnodes, double& em,
                            double& xinc, double& xn) const {
    const DeepSpaceConstants& ds = deepspace_consts_;

    xll += ds.dmdt * tsince;
    omgasm += ds.domdt * tsince;
    xnodes += ds.dnodt * tsince;
    em += ds.dedt * tsince;
    xinc += ds.didt * tsince;

    if (!ds.resonance_flag) return;

    IntegratorParams& ip = integrator_params_;
    const IntegratorConstants& ic = integrator_consts_;

    // Restart from the epoch unless the stored state lies between the epoch
    // and tsince: results then depend on tsince only.
    if (std::fabs(tsince) < kStep || ip.atime == 0.0 || tsince * ip.atime <= 0.0 ||
        std::fabs(tsince) < std::fabs(ip.atime)) {
        // With a stored time of 1440, tsince = 2000 continues from there, while tsince = 1000
        // restarts here and steps once to 720.
        ip.atime = 0.0;
        ip.xni = elements_.RecoveredMeanMotion();
        ip.xli = ic.xlamo;
        ip.values_t = ic.values_0;
    }

    const double delt = tsince > 0.0 ? kStep : -kStep;
    // Stops less than one step short of tsince: 2000 leaves the state at 1440 with 560 minutes to
    // go, and -2000 mirrors this with negative steps.
    while (std::fabs(tsince - ip.atime) >= kStep) {
        DeepSpaceIntegrator(delt, kStep2, ip.values_t);
    }

    const double ft = tsince - ip.atime;
    const IntegratorValues& v = ip.values_t;
    // Covers the remainder with a second-order expansion and leaves the stored state on a whole
    // step. Saving the partial step would make later results depend on the times asked for before.
    xn = ip.xni + v.xndot * ft + v.xnddt * ft * ft * 0.5;
    const double xl = ip.xli + v.xldot * ft + v.xndot * ft * ft * 0.5;
    const double theta = std::fmod(ds.gsto + tsince * kThdt, kTwoPi);
    // Solves the definition of the resonance angle for the mean anomaly, using the node and
    // perigee at tsince and the sidereal angle turned on by the same time.
    if (ds.synchronous_flag)
        xll = xl - xnodes - omgasm + theta;
    else
        xll = xl - 2.0 * xnodes + 2.0 * theta;
}

// Evaluates the rates of the resonance angle and of the mean motion for a given state. It reads
// constants and writes only to values, so it serves both the epoch set-up and the integrator.
void SGP4::DeepSpaceCalcDotTerms(double xli, double xni, double atime, IntegratorValues& values) const {
    const DeepSpaceConstants& ds = deepspace_consts_;
    const IntegratorConstants& ic = integrator_consts_;

    if (ds.synchronous_flag) {
        values.xndot = ds.del1 * std::sin(xli - kFasx2) + ds.del2 * std::sin(2.0 * (xli - kFasx4)) +
                       ds.del3 * std::sin(3.0 * (xli - kFasx6));
        values.xnddt = ds.del1 * std::cos(xli - kFasx2) + 2.0 * ds.del2 * std::cos(2.0 * (xli - kFasx4)) +
                       3.0 * ds.del3 * std::cos(3.0 * (xli - kFasx6));
    } else {
        // These terms depend on the perigee as well, taken at the state's own time; the
        // synchronous branch does not need atime.
        const double xomi = elements_.ArgumentPerigee() + common_consts_.omgdot * atime;
        const double x2omi = xomi + xomi;
        const double x2li = xli + xli;
        values.xndot = ds.d2201 * std::sin(x2omi + xli - kG22) + ds.d2211 * std::sin(xli - kG22) +
                       ds.d3210 * std::sin(xomi + xli - kG32) + ds.d3222 * std::sin(-xomi + xli - kG32) +
                       ds.d4410 * std::sin(x2omi + x2li - kG44) + ds.d4422 * std::sin(x2li - kG44) +
                       ds.d5220 * std::sin(xomi + xli - kG52) + ds.d5232 * std::sin(-xomi + xli - kG52) +
                       ds.d5421 * std::sin(xomi + x2li - kG54) + ds.d5433 * std::sin(-xomi + x2li - kG54);
        values.xnddt = ds.d2201 * std::cos(x2omi + xli - kG22) + ds.d2211 * std::cos(xli - kG22) +
                       ds.d3210 * std::cos(xomi + xli - kG32) + ds.d3222 * std::cos(-xomi + xli - kG32) +
                       ds.d5220 * std::cos(xomi + xli - kG52) + ds.d5232 * std::cos(-xomi + xli - kG52) +
                       2.0 * (ds.d4410 * std::cos(x2omi + x2li - kG44) + ds.d4422 * std::cos(x2li - kG44) +
                              ds.d5421 * std::cos(xomi + x2li - kG54) +
                              ds.d5433 * std::cos(-xomi + x2li - kG54));
    }
    values.xldot = xni + ic.xfact;
    // Chain rule: the sums above are derivatives with respect to the angle, and its rate turns
    // them into derivatives in time. xldot therefore has to be set first.
    values.xnddt *= values.xldot;
}

// Advances the stored state by one step of delt minutes. step2 is half of delt squared and so has
// the same sign in both directions.
void SGP4::DeepSpaceIntegrator(double delt, double step2, IntegratorValues& values) const {
    IntegratorParams& ip = integrator_params_;
    ip.xli += values.xldot * delt + values.xndot * step2;
    ip.xni += values.xndot * delt + values.xnddt * step2;
    ip.atime += delt;
    // Refreshes the derivatives at the new time. The next step, or the closing expansion in
    // DeepSpaceSecular, relies on values and state belonging to the same atime.
    DeepSpaceCalcDotTerms(ip.xli, ip.xni, ip.atime, values);
}
