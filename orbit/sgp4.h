// SGP4/SDP4 orbit propagator over the WGS-72 earth model: near-earth SGP4
// (with its simple form below 220 km perigee) and deep-space SDP4 with
// lunar-solar terms and 12 h / 24 h resonance integration. Times are minutes
// since the element epoch; results in km and km/s.
#pragma once

#include "orbit/coordinates.h"
#include "orbit/tle.h"

class OrbitalElements {
public:
    explicit OrbitalElements(const Tle& tle);

    double MeanAnomaly() const { return mean_anomaly_; }
    double AscendingNode() const { return ascending_node_; }
    double ArgumentPerigee() const { return argument_perigee_; }
    double Eccentricity() const { return eccentricity_; }
    double Inclination() const { return inclination_; }
    double MeanMotion() const { return mean_motion_; }                      // rad/min
    double BStar() const { return bstar_; }
    double RecoveredSemiMajorAxis() const { return recovered_semi_major_axis_; }  // earth radii
    double RecoveredMeanMotion() const { return recovered_mean_motion_; }        // rad/min
    double Perigee() const { return perigee_; }                             // km
    double Period() const { return period_; }                               // min
    const DateTime& Epoch() const { return epoch_; }

private:
    double mean_anomaly_;
    double ascending_node_;
    double argument_perigee_;
    double eccentricity_;
    double inclination_;
    double mean_motion_;
    double bstar_;
    double recovered_semi_major_axis_;
    double recovered_mean_motion_;
    double perigee_;
    double period_;
    DateTime epoch_;
};

class SGP4 {
public:
    // Throws SatelliteException for elements out of range.
    explicit SGP4(const Tle& tle);

    void SetTle(const Tle& tle);
    void Reset();

    // Throws SatelliteException or DecayedException where the model breaks
    // down; the object stays usable for other times.
    Eci FindPosition(const DateTime& dt) const;
    Eci FindPosition(double tsince) const;

    // What the model can do over the minutes [t0, t1] since the epoch.
    struct OrbitBounds {
        double min_radius = 0;    // km from the earth's centre
        double max_radius = 0;    // km
        double max_momentum = 0;  // km^2/s, |r x v|: the direction turns at most at this / r^2
        double max_speed = 0;     // km/s, so also the fastest change of the radius
        double max_drift = 0;     // rad/s the orbit itself turns (node, perigee, perturbations)
        // The orbit's plane (normal of position x velocity) turns at most by
        // plane_wobble (rad) plus plane_drift (rad/s) times the time.
        double plane_drift = 0;
        double plane_wobble = 0;
        // The largest angle (rad) the direction of the position can turn
        // within `seconds` from a time at which its radius is r0 km.
        double MaxTurn(double r0, double seconds) const;
    };
    // Bounds that hold at every time of [t0, t1]; false when the model may
    // fail there (decay, eccentricity out of range) or the orbit changes too
    // much for simple bounds. Only the few constants of the model are used.
    bool BoundOrbit(double t0, double t1, OrbitBounds* out) const;

    const OrbitalElements& Elements() const { return elements_; }
    bool UseSimpleModel() const { return use_simple_model_; }
    bool UseDeepSpace() const { return use_deep_space_; }
    // Perigee-dependent atmosphere parameter in km above the earth's surface.
    double S4Km() const { return s4km_; }
    // 0 none, 1 synchronous (24 h), 2 half-day (12 h).
    int Resonance() const { return deepspace_consts_.resonance_flag ? (deepspace_consts_.synchronous_flag ? 1 : 2) : 0; }

    struct CommonConstants {
        double cosio, sinio, eta, t2cof, aodp, x1mth2, x3thm1, x7thm1;
        double aycof, xlcof, xnodcf, c1, c4, omgdot, xnodot, xmdot;
    };
    struct NearSpaceConstants {
        double c5, omgcof, xmcof, delmo, sinmao, d2, d3, d4, t3cof, t4cof, t5cof;
    };
    struct DeepSpaceConstants {
        double gsto, zmol, zmos;
        double e3, ee2, se2, se3, sgh2, sgh3, sgh4, sh2, sh3, si2, si3, sl2, sl3, sl4;
        double xgh2, xgh3, xgh4, xh2, xh3, xi2, xi3, xl2, xl3, xl4;
        double dedt, didt, dmdt, dnodt, domdt;
        double d2201, d2211, d3210, d3222, d4410, d4422, d5220, d5232, d5421, d5433;
        double del1, del2, del3;
        bool resonance_flag, synchronous_flag;
    };
    struct IntegratorValues {
        double xndot, xnddt, xldot;
    };
    struct IntegratorConstants {
        double xfact, xlamo;
        IntegratorValues values_0;
    };
    struct IntegratorParams {
        double xli, xni, atime;
        IntegratorValues values_t;
    };

    static const CommonConstants Empty_CommonConstants;
    static const NearSpaceConstants Empty_NearSpaceConstants;
    static const DeepSpaceConstants Empty_DeepSpaceConstants;
    static const IntegratorConstants Empty_IntegratorConstants;
    static const IntegratorParams Empty_IntegratorParams;

private:
    void Initialise();
    Eci FindPositionSDP4(double tsince) const;
    Eci FindPositionSGP4(double tsince) const;
    Eci CalculateFinalPositionVelocity(double tsince, double e, double a, double omega, double xl,
                                       double xnode, double xincl, double xlcof, double aycof,
                                       double x3thm1, double x1mth2, double x7thm1, double cosio,
                                       double sinio) const;
    void DeepSpaceInitialise(double eosq, double sinio, double cosio, double betao, double betao2,
                             double xmdot, double omgdot, double xnodot);
    void DeepSpaceCalculateLunarSolarTerms(double tsince, double& pe, double& pinc, double& pl,
                                           double& pgh, double& ph) const;
    void DeepSpacePeriodics(double tsince, double& em, double& xinc, double& omgasm, double& xnodes,
                            double& xll) const;
    void DeepSpaceSecular(double tsince, double& xll, double& omgasm, double& xnodes, double& em,
                          double& xinc, double& xn) const;
    void DeepSpaceCalcDotTerms(double xli, double xni, double atime, IntegratorValues& values) const;
    void DeepSpaceIntegrator(double delt, double step2, IntegratorValues& values) const;

    CommonConstants common_consts_;
    NearSpaceConstants nearspace_consts_;
    DeepSpaceConstants deepspace_consts_;
    IntegratorConstants integrator_consts_;
    mutable IntegratorParams integrator_params_;
    OrbitalElements elements_;
    bool use_simple_model_ = false;
    bool use_deep_space_ = false;
    double s4km_ = 0;
};
