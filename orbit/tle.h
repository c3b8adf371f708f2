// One two-line element set, parsed into numbers. Angles stay in degrees as
// written; every field character is checked, the checksum digit is not.
#pragma once

#include <cstdint>
#include <string>

#include "orbit/datetime.h"

class Tle {
public:
    // Throws TleException when a line is malformed.
    Tle(const std::string& name, const std::string& lineOne, const std::string& lineTwo);

    const std::string& Name() const { return name_; }
    const std::string& Line1() const { return line_one_; }
    const std::string& Line2() const { return line_two_; }
    const std::string& IntDesignator() const { return int_designator_; }
    const DateTime& Epoch() const { return epoch_; }
    double MeanMotionDt2() const { return mean_motion_dt2_; }   // rev/day^2
    double MeanMotionDdt6() const { return mean_motion_ddt6_; } // rev/day^3
    double BStar() const { return bstar_; }
    double Inclination() const { return inclination_; }          // degrees
    double RightAscendingNode() const { return right_ascending_node_; }
    double Eccentricity() const { return eccentricity_; }
    double ArgumentPerigee() const { return argument_perigee_; }
    double MeanAnomaly() const { return mean_anomaly_; }
    double MeanMotion() const { return mean_motion_; }           // rev/day
    uint32_t NoradNumber() const { return norad_number_; }
    uint32_t OrbitNumber() const { return orbit_number_; }

    static bool IsValidLineLength(const std::string& line) { return line.size() == 69; }
    static void ExtractInteger(const std::string& field, uint32_t& result);
    // pointColumn: 1-based place of the decimal point in the field, or -1 for
    // digits with an assumed leading point.
    static void ExtractDouble(const std::string& field, int pointColumn, double& result);
    static void ExtractExponential(const std::string& field, double& result);

private:
    void Initialize();

    std::string name_;
    std::string line_one_;
    std::string line_two_;
    std::string int_designator_;
    DateTime epoch_;
    double mean_motion_dt2_ = 0;
    double mean_motion_ddt6_ = 0;
    double bstar_ = 0;
    double inclination_ = 0;
    double right_ascending_node_ = 0;
    double eccentricity_ = 0;
    double argument_perigee_ = 0;
    double mean_anomaly_ = 0;
    double mean_motion_ = 0;
    uint32_t norad_number_ = 0;
    uint32_t orbit_number_ = 0;
};
