// Base of anything whose inertial position changes over time: the current
// position, a short trace of where it has been, and hooks for moving it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "orbit/coordinates.h"
#include "orbit/solar_position.h"

struct DopplerRange {
    DateTime latest;   // newest trace time used; tick 0 when none
    double min = 0;    // Hz of a 1 GHz carrier
    double mean = 0;
    double max = 0;
};

class MovingObject {
public:
    static constexpr uint32_t kTraceCapacity = 30;
    static constexpr double kMinMoveMetres = 10000.0;
    static constexpr double kHighOrbitKm = 20000.0;

    // Throws the int 1 when the clock cannot be read.
    explicit MovingObject(const char* name = nullptr);
    virtual ~MovingObject();
    MovingObject(const MovingObject&) = delete;
    MovingObject& operator=(const MovingObject&) = delete;

    virtual void estimateNewPosition(DateTime when) {}
    // Degrees, degrees, km; called after every accepted move, outside the lock.
    virtual void movedTo(double latitude, double longitude, double altitude) {}

    // Accepts the first position and every later one at least 10 km from
    // the current position; others change nothing.
    void setPosition(const Eci* p);

    const Eci* getPosition() const { return &current_; }
    void setTime(DateTime when);
    // Appends copies of the trace, oldest first; the caller owns them.
    void copyTrace(std::list<Eci*>& out);
    DopplerRange estimateDopplerRange(const CoordGeodetic& observer);
    double distance(const MovingObject& other) const { return 0; }
    double distance(const Cartesian& other) const { return 0; }

    int32_t id() const { return id_; }
    const char* name() const { return name_; }
    bool aboveHighOrbit() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return above_20000km_;
    }
    size_t traceSize() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return trace_.size();
    }

    static std::atomic<int32_t> seq_gen;

private:
    mutable std::mutex mutex_;
    int32_t id_;
    char* name_ = nullptr;
    bool above_20000km_ = false;
    uint32_t trace_capacity_ = kTraceCapacity;
    Eci current_;
    std::list<Eci*> trace_;
};
