#include "js/vmsystem.h"

#include <cstdio>
#include <sys/statvfs.h>

#include "io/gpsposition.h"

VMSystem* VMSystem::getInstance() {
    static VMSystem instance;
    return &instance;
}

VMSystem::VMSystem() {}
VMSystem::~VMSystem() {}

float VMSystem::getDevicePrctUse(const char* path) {
    struct statvfs st;
    if (!path || statvfs(path, &st) != 0 || st.f_blocks == 0) return 0.0f;
    double total = double(st.f_blocks);
    double avail = double(st.f_bavail);
    double used = double(st.f_blocks - st.f_bfree);
    double denom = used + avail;
    if (denom <= 0) return 0.0f;
    (void)total;
    return float(100.0 * used / denom);
}

void VMSystem::attachGPSDevice(const char* device, int baud) {
    if (baud != 4800 && baud != 9600 && baud != 19200 && baud != 38400) {
        fprintf(stderr, "GPS baudrate %d not supported\n", baud);
        return;
    }
    // The serial GPS reader arrives with the I/O subsystem.
    fprintf(stderr, "GPS receiver on %s not available in this build\n", device ? device : "");
}

bool VMSystem::hasGPS() { return false; }
bool VMSystem::hasValidNMEAFrames() { return false; }
GPSPosition* VMSystem::getGPSPosition() { return nullptr; }
