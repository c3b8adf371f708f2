// Snapshot of the GPS state handed to a reader, who frees it with free().
#pragma once

#include <cstdint>

struct GPSPosition {
    int locked;               // 1 when the receiver has a fix
    double latitude;          // degrees north
    double longitude;         // degrees east
    double altitude;          // m
    double speed;             // km/h
    double travel_angle;      // degrees from north
    char gps_time[255];       // time-stamp text
    int64_t gps_time_s;       // s, 0 when not locked
};
