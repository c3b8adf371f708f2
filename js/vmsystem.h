// Process-wide system services.
#pragma once

#include <string>

struct GPSPosition;

class VMSystem {
public:
    static VMSystem* getInstance();

    void setVerboseMode(bool on) { verbose_ = on; }
    bool getVerboseMode() const { return verbose_; }
    void setTimingMode(bool on) { timing_ = on; }
    bool getTimingMode() const { return timing_; }

    // Percentage of the file system holding path that is in use; 0 when unknown.
    float getDevicePrctUse(const char* path);

    // HTTP GET (POST when body is not null) with a whole-transfer time-out in
    // seconds; the malloc'ed, zero-terminated body of a 200 answer, or null.
    char* performHTTPRequest(const char* url, const char* body, long timeout_s, long* length);
    // Uploads length bytes of data; true when the server answered 200.
    bool performHTTPUpload(const char* url, const char* data, size_t length);

    // GPS receiver on a serial device; rates other than 4800/9600/19200/38400
    // are refused.
    void attachGPSDevice(const char* device, int baud);
    bool hasGPS();
    bool hasValidNMEAFrames();
    // A snapshot the caller frees, or null when no receiver gives one.
    GPSPosition* getGPSPosition();

private:
    VMSystem();
    ~VMSystem();

    bool verbose_ = true;
    bool timing_ = false;
};
