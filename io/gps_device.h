// GPS receiver on a serial device: a reader thread parses its NMEA sentences
// and keeps the last fix, handed out as GPSPosition snapshots.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/gpsposition.h"
#include "io/nmea_parser.h"

class GPSDevice;

class PositionProvider {
public:
    virtual bool isRunning() = 0;
    // A malloc'ed snapshot the caller frees, or null.
    virtual GPSPosition* getPosition() = 0;
    virtual ~PositionProvider() = default;
};

namespace gps {
// Shared by a receiver and its reader thread.
struct threadControl {
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> validNMEA{0};
    int fd = -1;
    std::string path;  // the device, as its lines name it
    nmea::NMEAParser* parser = nullptr;
    GPSDevice* device = nullptr;
};
}  // namespace gps

class GPSDevice : public PositionProvider {
public:
    // speed: a termios speed constant (B4800, B9600, ...).
    GPSDevice(const char* path, unsigned speed);
    ~GPSDevice() override;
    GPSDevice(const GPSDevice&) = delete;
    GPSDevice& operator=(const GPSDevice&) = delete;

    bool isRunning() override;
    GPSPosition* getPosition() override;
    bool hasReceivedValidNMEA();

    void setLocked(bool locked);
    void setPosition(double latitude, double longitude, double altitude, double speed, double travelAngle,
                     const std::string& timestamp);
    void setGPSTime(int64_t t);

    static void gps_communication_read_thread(gps::threadControl* control);

    // Tests hold the lock to see that getPosition never waits for it.
    std::mutex& positionLock() { return lock_; }

private:
    gps::threadControl* control_;
    int fd_ = -1;
    struct termios tty_ {};
    nmea::NMEAParser* parser_;
    std::thread* thread_ = nullptr;

    std::mutex lock_;
    bool locked_ = false;
    double latitude_ = 0, longitude_ = 0, altitude_ = 0, speed_ = 0, travelAngle_ = 0;
    std::string timestamp_;
    int64_t gpsTime_ = 0;
};
