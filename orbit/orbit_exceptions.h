// Failures of the orbit library. Time functions throw the int 1 instead.
#pragma once

#include <stdexcept>
#include <string>

#include "orbit/coordinates.h"

class TleException : public std::runtime_error {
public:
    explicit TleException(const char* message) : std::runtime_error(message) {}
};

class SatelliteException : public std::runtime_error {
public:
    explicit SatelliteException(const char* message) : std::runtime_error(message) {}
};

// The satellite was found inside the earth; carries where and when.
class DecayedException : public std::runtime_error {
public:
    DecayedException(const DateTime& dt, const EciVector& pos, const EciVector& vel)
        : std::runtime_error("Satellite decayed"), time_(dt), position_(pos), velocity_(vel) {}

    const DateTime& Decayed() const { return time_; }
    const EciVector& Position() const { return position_; }
    const EciVector& Velocity() const { return velocity_; }

private:
    DateTime time_;
    EciVector position_;
    EciVector velocity_;
};
