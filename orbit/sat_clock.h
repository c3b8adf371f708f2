// The process-wide clock of satellite tracking: queries without a time
// offset propagate to its current time, which a thread of its own refreshes
// from the real-time clock every 250 ms, moving the registered objects too.
// Results therefore stay the same between two refreshes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "orbit/datetime.h"

class MovingObject;

class ClockMaster {
public:
    static constexpr int kTickMs = 250;

    // Created (and its thread started) by the first call.
    static ClockMaster& getInstance();

    DateTime now() const { return DateTime(current_.load(std::memory_order_acquire)); }
    DateTime startTime() const { return start_; }

    // Entered once per moving-object id; the object must be unregistered
    // before it is destroyed.
    void registerMovingObject(MovingObject* obj);
    void unregisterMovingObject(MovingObject* obj);
    size_t registeredCount();

    // These last until the next tick, which sets the real time again.
    void addTime(int32_t minutes, int32_t seconds, int32_t milliseconds);
    void setToRealNow();
    void raz();

    ~ClockMaster();
    ClockMaster(const ClockMaster&) = delete;
    ClockMaster& operator=(const ClockMaster&) = delete;

private:
    ClockMaster();
    void run();

    // Taken by whoever changes the current time (tick, addTime, raz...).
    std::mutex time_mutex_;
    DateTime start_;
    std::atomic<int64_t> current_{0};
    std::mutex registry_mutex_;
    std::unordered_map<int32_t, MovingObject*> registry_;

    std::mutex stop_mutex_;
    std::condition_variable stop_cond_;
    bool stop_ = false;
    std::thread thread_;
};
