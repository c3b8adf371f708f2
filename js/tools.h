// Process-wide small services: the time base, thread ids, UUIDs, semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// Wall-clock milliseconds since the Unix epoch; the one time base of the system.
int64_t getTimeStamp();

// Kernel thread id of the calling thread.
int64_t getSysPID();

// Parses a number with an optional k/M/G suffix ("2.4M" -> 2400000). Bad input
// prints a message starting with `prefix` and ends the process, so only
// command-line style options may use it.
uint32_t atouint32_metric(const char* text, const char* prefix);

// The same parse for values that come from scripts: false with the message in
// *error instead of ending the process. A decimal-fraction warning is printed
// and the value still accepted.
bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error);

namespace localuuid {
// Random version-4 UUID, 36 lower-case characters.
std::string generate_uuid();
}

// Counting semaphore.
class MSemaphore {
public:
    explicit MSemaphore(int count = 0) : count_(count) {}
    void release(int n = 1);
    void wait(int n = 1);
    // Waits at most timeout_ms; false when the units were not taken.
    bool waitFor(int n, int timeout_ms);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int32_t count_;
};
