#include "orbit/passes.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int64_t kSecond = DateTime::kTicksPerSecond;
}

double PassPredictor::elevation(const DateTime& t) { return observer_.GetLookAngle(sgp4_.FindPosition(t)).elevation; }

LookAngle PassPredictor::lookAngle(const DateTime& t) { return observer_.GetLookAngle(sgp4_.FindPosition(t)); }

DateTime PassPredictor::findCrossingPoint(DateTime t1, DateTime t2, bool rising) {
    int64_t a = t1.TickCount(), b = t2.TickCount();
    int64_t mid = a;
    int64_t t = 0;
    bool rounded = false;
    for (int i = 0; i < 16; i++) {
        mid = a + int64_t((double(b - a) / double(kSecond) * 0.5) * double(kSecond));
        const bool above = elevation(DateTime(mid)) > 0.0;
        if (above == rising)
            b = mid;
        else
            a = mid;
        if (double(b - a) / double(kSecond) < 1.0) {
            // Floor to the whole second (ticks of this era are positive).
            t = mid - (mid % kSecond) + (rising ? kSecond : -kSecond);
            rounded = true;
            break;
        }
    }
    if (!rounded) t = mid;
    for (int i = 0; i < 6; i++) {
        if (!(elevation(DateTime(t)) > 0.0)) break;
        t += rising ? -kSecond : kSecond;
    }
    return DateTime(t);
}

double PassPredictor::findMaxElevation(DateTime t1, DateTime t2) {
    double step = double(t2.TickCount() - t1.TickCount()) / double(kSecond) / 9.0;
    int64_t t = t1.TickCount();
    int64_t end = t2.TickCount();
    for (;;) {
        double best = -99999999999999.0;
        if (t >= end) {
            end = t;
        } else {
            while (t < end) {
                const double e = elevation(DateTime(t));
                if (e <= best) {
                    end = t;  // the peak lies before t
                    break;
                }
                best = e;
                const int64_t next = t + int64_t(step * double(kSecond));
                if (next > end) break;
                t = next;
                if (next == end) break;
            }
        }
        const int64_t w = int64_t(2.0 * step * double(kSecond));
        // Never before t1: a pass under way at the start was higher earlier.
        t = std::max(end - w, t1.TickCount());
        step = double(w) / double(kSecond) / 9.0;
        if (step <= 1.0) return best;
    }
}

std::vector<PassDetails> PassPredictor::generatePassList(DateTime start, DateTime end, int stepSeconds) {
    std::vector<PassDetails> passes;
    if (!(end > start) || stepSeconds <= 0) return passes;
    const int64_t step = int64_t(stepSeconds) * kSecond;
    DateTime t = start, previous = start, aos;
    bool inPass = false;
    try {
        for (bool last = false; !last;) {
            // The window's end is sampled too, so a set (or rise) after the
            // last whole step is still found; a pass above it ends there.
            last = t == end;
            const double e = elevation(t);
            if (!inPass && e > 0.0) {
                aos = t == start ? start : findCrossingPoint(previous, t, true);
                inPass = true;
            } else if (inPass && e < 0.0) {
                const DateTime los = findCrossingPoint(previous, t, false);
                passes.push_back({aos, los, findMaxElevation(aos, los)});
                inPass = false;
            }
            if (last) {
                if (inPass) passes.push_back({aos, end, findMaxElevation(aos, end)});
                break;
            }
            // One step on after a set too: a pass soon after another is
            // still seen.
            previous = t;
            t = DateTime(t.TickCount() + step);
            if (t > end) t = end;
        }
    } catch (...) {
    }
    return passes;
}

std::vector<DopplerPassValue> PassPredictor::generatePassDetails(DateTime start, DateTime end) {
    std::vector<DopplerPassValue> out;
    double step = double(end.TickCount() - start.TickCount()) / double(kSecond);
    while (step > 2.0) step *= 0.5;
    const int64_t stepTicks = int64_t(step * double(kSecond));
    if (stepTicks <= 0) return out;
    double dt = step * 0.5;
    for (int64_t t = start.TickCount() + stepTicks; t < end.TickCount(); t += stepTicks) {
        const LookAngle la = lookAngle(DateTime(t));
        const DateTime when(start.TickCount() + int64_t(dt * double(kSecond)));
        const double rate = lookAngle(when).range_rate * 1000.0;
        DopplerPassValue v;
        v.when = when;
        v.dt = dt;
        v.doppler = -rate * 1e9 / kSpeedOfLight;
        v.azimuth = la.azimuth * 180.0 / kOrbitPi;
        v.elevation = la.elevation * 180.0 / kOrbitPi;
        v.range = la.range * 1000.0;
        out.push_back(v);
        dt += step;
    }
    return out;
}

DopplerEstimate PassPredictor::dopplerEstimation(double frequency, DateTime end) {
    const int64_t start = end.TickCount() - 5 * kSecond;
    DopplerEstimate r;
    r.min = 1000000.0;
    r.max = -1000000.0;
    double sum = 0;
    int n = 0;
    for (int64_t t = start + kSecond / 2; t < end.TickCount(); t += kSecond / 2) {
        const double rate = lookAngle(DateTime(t)).range_rate * 1000.0;
        const double d = -rate * frequency / kSpeedOfLight;
        r.min = std::min(d, r.min);
        r.max = std::max(d, r.max);
        sum += d;
        n++;
    }
    r.avg = n ? sum / n : 0.0;
    return r;
}
