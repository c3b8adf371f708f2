#include "base/semaphore.h"

#include <chrono>

void MSemaphore::release(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
    }
    // Waiters may ask for different counts: waking only one could wake one
    // that still lacks units while another that could go on sleeps.
    cond_.notify_all();
}

void MSemaphore::wait(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ >= n; });
    count_ -= n;
}

bool MSemaphore::waitFor(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; }))
        return false;
    count_ -= n;
    return true;
}
