/*
 * Tracks an object's current inertial position with a bounded trace of accepted past ones, and
 * estimates Doppler shifts from that trace. New positions enter through setPosition, which filters
 * small moves, updates trace and current position together under the mutex, and then calls the
 * movedTo hook. Changing the time, copying the trace and estimating Doppler take the same mutex.
 */
#include "orbit/moving_object.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

std::atomic<int32_t> MovingObject::seq_gen{0};

// The atomic counter gives objects made on different threads different ids. The position starts at
// latitude, longitude and altitude zero, and the trace starts empty.
MovingObject::MovingObject(const char* name)
    : id_(seq_gen.fetch_add(1)), current_(DateTime::CurrentTime(true), CoordGeodetic(0, 0, 0)) {
    if (name) name_ = strdup(name);
}

MovingObject::~MovingObject() {
    // The name came from strdup, so it needs free; a null name is fine here too.
    free(name_);
    for (Eci* e : trace_) delete e;
}

void MovingObject::setPosition(const Eci* p) {
    CoordGeodetic g;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // An empty trace means the position is still the constructor's placeholder, so the first
        // call skips the distance test. Later ones are measured from current_, in km turned to
        // metres: a 9.9 km move gives 9900, below 10000, and returns without calling the hook.
        if (!trace_.empty()) {
            const EciVector& a = p->Position();
            const EciVector& b = current_.Position();
            const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            if (std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0 < kMinMoveMetres) return;
        }
        trace_.push_back(new Eci(*p));
        // The oldest entry is at the front; the list owns its points, so each is deleted before
        // its pointer is dropped.
        while (trace_.size() > trace_capacity_) {
            delete trace_.front();
            trace_.pop_front();
        }
        g = p->ToGeodetic();
        // Rebuilt from the geodetic point, so current_ carries the velocity of a point fixed to
        // the earth, while the trace copy keeps the velocity passed in.
        current_ = Eci(p->GetDateTime(), g);
        above_20000km_ = current_.ToGeodetic().altitude > kHighOrbitKm;
    }
    // Uses the local copy g, as the lock is already released; an override may therefore call the
    // locking methods.
    movedTo(g.latitude * 180.0 / kOrbitPi, g.longitude * 180.0 / kOrbitPi, g.altitude);
}

void MovingObject::setTime(DateTime when) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Only the time stamp changes; nothing is moved along the orbit.
    current_ = Eci(when, current_.Position(), current_.Velocity());
}

void MovingObject::copyTrace(std::list<Eci*>& out) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const Eci* e : trace_) out.push_back(new Eci(*e));
}

DopplerRange MovingObject::estimateDopplerRange(const CoordGeodetic& observer) {
    DopplerRange r;
    const DateTime now = DateTime::CurrentTime(true);
    std::lock_guard<std::mutex> lk(mutex_);
    if (trace_.empty()) return r;

    // Far outside orbital shifts, since 1 MHz here means about 300 km/s, so the first pair
    // replaces both.
    r.min = 1000000.0;
    r.max = -1000000.0;
    double sum = 0.0;
    int pairs = 0;
    bool havePrev = false;
    double prevRange = 0.0, prevAge = 0.0;
    auto last = std::prev(trace_.end());
    for (auto it = trace_.begin(); it != last; ++it) {
        const Eci& point = **it;
        // The station where it was when the satellite was at this point, so
        // the earth's rotation shows in the range rate.
        const Eci station(point.GetDateTime(), observer);
        const EciVector& a = point.Position();
        const EciVector& b = station.Position();
        const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        const double range = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0;
        const double age = double(now.TickCount() - point.GetDateTime().TickCount()) / 1e6;
        if (point.GetDateTime() > r.latest) r.latest = point.GetDateTime();
        if (havePrev) {
            // Age falls as the points get newer, so the absolute difference is the elapsed time in
            // seconds.
            const double rate = (range - prevRange) / std::fabs(age - prevAge);
            // Receding lowers the frequency: 7000 m/s gives about -23.3 kHz on the 1 GHz carrier.
            const double shift = -rate * 1e9 / 299792458.0;
            if (shift < r.min) r.min = shift;
            if (shift > r.max) r.max = shift;
            sum += shift;
            ++pairs;
        }
        prevRange = range;
        prevAge = age;
        havePrev = true;
    }
    r.mean = pairs > 0 ? sum / pairs : 0.0;
    return r;
}
