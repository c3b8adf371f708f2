// Counting semaphore: one thread may take what another gives back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
