/*
 * One background thread publishes the current tracking time as an atomic tick count and then moves
 * the registered objects to it. Readers take no lock; writers of the time share one mutex, and the
 * registry has its own. A tick takes the time mutex before the registry mutex, so code needing
 * both has to keep that order.
 */
#include "orbit/sat_clock.h"

#include <chrono>

#include "orbit/moving_object.h"

ClockMaster& ClockMaster::getInstance() {
    static ClockMaster instance;
    return instance;
}

ClockMaster::ClockMaster() : start_(DateTime::CurrentTime(true)) {
    current_.store(start_.TickCount(), std::memory_order_release);
    // Started last, because run() uses the clock value and the mutexes at once.
    thread_ = std::thread([this] { run(); });
}

// Stopped and joined at process exit, so the thread never sees a registry
// that is being destroyed.
ClockMaster::~ClockMaster() {
    {
        std::lock_guard<std::mutex> lk(stop_mutex_);
        stop_ = true;
    }
    stop_cond_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(registry_mutex_);
    registry_.clear();
}

void ClockMaster::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::milliseconds(kTickMs);
        {
            std::unique_lock<std::mutex> lk(stop_mutex_);
            if (stop_cond_.wait_until(lk, next, [this] { return stop_; })) return;
        }
        // Counting restarts from the actual wake-up, so a slow tick is not followed by a burst of
        // catch-up ticks.
        next = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> tl(time_mutex_);
        DateTime t;
        try {
            t = DateTime::CurrentTime(true);
        } catch (...) {
            continue;  // keeps the last time rather than ending the process
        }
        current_.store(t.TickCount(), std::memory_order_release);
        std::lock_guard<std::mutex> rl(registry_mutex_);
        // Runs with both mutexes held: estimateNewPosition must not register, unregister or set
        // the time.
        for (auto& kv : registry_) kv.second->estimateNewPosition(t);
    }
}

void ClockMaster::registerMovingObject(MovingObject* obj) {
    std::lock_guard<std::mutex> lk(registry_mutex_);
    registry_.emplace(obj->id(), obj);
}

void ClockMaster::unregisterMovingObject(MovingObject* obj) {
    std::lock_guard<std::mutex> lk(registry_mutex_);
    registry_.erase(obj->id());
}

size_t ClockMaster::registeredCount() {
    std::lock_guard<std::mutex> lk(registry_mutex_);
    return registry_.size();
}

void ClockMaster::addTime(int32_t minutes, int32_t seconds, int32_t milliseconds) {
    std::lock_guard<std::mutex> lk(time_mutex_);
    // Ticks are microseconds: 1 min, 2 s and 500 ms add 62,500,000. The double factors keep the
    // products from overflowing 32 bits.
    const int64_t add = int64_t(minutes * 60000000.0) + int64_t(seconds * 1000000.0) + int64_t(milliseconds) * 1000;
    current_.fetch_add(add, std::memory_order_acq_rel);
}

void ClockMaster::setToRealNow() {
    std::lock_guard<std::mutex> lk(time_mutex_);
    current_.store(DateTime::CurrentTime(true).TickCount(), std::memory_order_release);
}

void ClockMaster::raz() {
    std::lock_guard<std::mutex> lk(time_mutex_);
    current_.store(start_.TickCount(), std::memory_order_release);
}
