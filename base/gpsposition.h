// Snapshot of the GPS state handed to a reader, who frees it with free().
#pragma once

#include <cstdint>

struct GPSPosition {
    uint8_t locked;           // 1 when the receiver has a fix
    double latitude;          // degrees north
    double longitude;         // degrees east
    double altitude;          // m
    double speed;             // km/h
    double travel_angle;      // degrees from north
    char gps_time[255];       // time-stamp text
    int64_t gps_time_s;       // s, 0 when not locked
};

// Where positions come from (the GPS receiver, when one is attached); the
// runtime hands one to the layers that stamp positions on what they capture.
class PositionSource {
public:
    virtual ~PositionSource() = default;
    // A snapshot the caller frees with free(), or null without a receiver.
    virtual GPSPosition* getGPSPosition() = 0;
};
