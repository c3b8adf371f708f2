#include "orbit/passes.h"

#include <algorithm>
#include <cmath>

#include "orbit/trig.h"

namespace {
constexpr int64_t kSecond = DateTime::kTicksPerSecond;
}

// ---------------------------------------------------------------------------
// Views of the satellite

double PassPredictor::elevation(const DateTime& t) { return observer_.GetHorizonView(position(t)).elevation; }

LookAngle PassPredictor::lookAngle(const DateTime& t) { return observer_.GetLookAngle(position(t)); }

HorizonView PassPredictor::view(int64_t t) { return observer_.GetHorizonView(position(DateTime(t))); }

// ---------------------------------------------------------------------------
// Horizon crossings

// Halving to under a second, then whole seconds: the search for brackets
// the slope cannot settle.
DateTime PassPredictor::bisectCrossing(int64_t a, int64_t b, bool rising) {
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

DateTime PassPredictor::findCrossingPoint(DateTime t1, DateTime t2, bool rising) {
    return crossing(t1.TickCount(), t2.TickCount(), rising, nullptr);
}

// The answer is the whole second k at which the satellite is not above
// (rise) or still above (set) the horizon while at k + 1 s it is the other
// way; the result is k for a rise and k + 1 s for a set. Newton's steps on
// the sine of the elevation, kept inside [a, b], find the crossing to well
// under a second in two or three positions; two more at the whole seconds
// around it settle k.
DateTime PassPredictor::crossing(int64_t a, int64_t b, bool rising, const HorizonView* atB) {
    if (!(b > a)) return bisectCrossing(a, b, rising);
    // Seconds from a; above the horizon is `rising` at hi and the other way at lo.
    const double span = double(b - a) / double(kSecond);
    double lo = 0, hi = span, x = span;
    HorizonView v = atB ? *atB : view(b);
    double c = -1;
    for (int i = 0; i < 64; i++) {
        double next = v.sine_rate != 0.0 ? x - v.sine / v.sine_rate : -1.0;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (std::fabs(next - x) < 0.25 || hi - lo < 0.5) {
            c = next;
            break;
        }
        x = next;
        v = view(a + int64_t(x * double(kSecond)));
        ((v.elevation > 0.0) == rising ? hi : lo) = x;
    }
    if (c < 0) return bisectCrossing(a, b, rising);

    const int64_t at = a + int64_t(c * double(kSecond));
    int64_t k = at - at % kSecond;
    bool above_k = elevation(DateTime(k)) > 0.0;
    bool above_next = elevation(DateTime(k + kSecond)) > 0.0;
    for (int moves = 0; moves < 8; moves++) {
        if (above_k != rising && above_next == rising) return DateTime(rising ? k : k + kSecond);
        // Whichever of the two is on the far side tells the way.
        if (above_k == rising) {
            k -= kSecond;
            above_next = above_k;
            above_k = elevation(DateTime(k)) > 0.0;
        } else {
            k += kSecond;
            above_k = above_next;
            above_next = elevation(DateTime(k + kSecond)) > 0.0;
        }
    }
    return bisectCrossing(a, b, rising);
}

// ---------------------------------------------------------------------------
// Maximum elevation

// Sweeps in ninths of a window that shrinks to the two ninths around the
// best sample, until a ninth is a second or less.
double PassPredictor::sweepMaxElevation(int64_t t, int64_t end) {
    const int64_t t1 = t;
    double step = double(end - t) / double(kSecond) / 9.0;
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
        t = std::max(end - w, t1);
        step = double(w) / double(kSecond) / 9.0;
        if (step <= 1.0) return best;
    }
}

// The first sweep in ninths of the window picks the peak the way a single
// look would; the slope of the elevation then locates it inside the ninth
// by false position, to a twentieth of a second.
double PassPredictor::findMaxElevation(DateTime t1, DateTime t2) {
    constexpr double kNone = -99999999999999.0;
    const int64_t a = t1.TickCount(), end = t2.TickCount();
    if (a >= end) return kNone;
    const int64_t h = int64_t(double(end - a) / double(kSecond) / 9.0 * double(kSecond));

    struct Sample {
        int64_t t;
        HorizonView v;
    };
    Sample before{}, best{}, after{};
    bool have_before = false, have_after = false;
    double top = kNone;
    for (int64_t t = a;;) {
        const Sample s{t, view(t)};
        if (s.v.elevation <= top) {
            after = s;
            have_after = true;
            break;
        }
        if (top != kNone) {
            before = best;
            have_before = true;
        }
        best = s;
        top = s.v.elevation;
        const int64_t next = t + h;
        if (next >= end || h <= 0) break;
        t = next;
    }

    Sample l{}, r{};
    if (best.v.sine_rate > 0.0) {
        if (!have_after) {
            // Still climbing at the last ninth: the window's end decides.
            if (best.t == end) return top;
            after = Sample{end, view(end)};
            if (after.v.elevation > top && !(after.v.sine_rate < 0.0)) return after.v.elevation;
            top = std::max(top, after.v.elevation);
        }
        l = best;
        r = after;
    } else {
        if (!have_before) return top;  // falling from the window's start
        l = before;
        r = best;
    }
    // Values and slopes disagree (a second peak, a dip): the whole sweep.
    if (!(l.v.sine_rate > 0.0) || !(r.v.sine_rate < 0.0)) return sweepMaxElevation(a, end);

    // False position on the slope, halving the stale end's weight when the
    // same end moves twice (Illinois), until the estimate settles.
    double fl = l.v.sine_rate, fr = r.v.sine_rate;
    const double width = double(r.t - l.t) / double(kSecond);
    double lo = 0, hi = width, last = -1;
    int side = 0;
    for (int i = 0; i < 64 && hi - lo > 0.1; i++) {
        double x = lo + (hi - lo) * fl / (fl - fr);
        // Settled next to the last position: a step just past it closes
        // the bracket instead of creeping along one side.
        if (std::fabs(x - last) < 0.05) x = std::min(hi - 0.01, std::max(lo + 0.01, last + (x > last ? 0.05 : -0.05)));
        last = x;
        const HorizonView v = view(l.t + int64_t(x * double(kSecond)));
        top = std::max(top, v.elevation);
        if (v.sine_rate > 0.0) {
            lo = x;
            fl = v.sine_rate;
            if (side == 1) fr *= 0.5;
            side = 1;
        } else {
            hi = x;
            fr = v.sine_rate;
            if (side == -1) fl *= 0.5;
            side = -1;
        }
    }
    return top;
}

// ---------------------------------------------------------------------------
// Pass list

namespace {

// How long the scan may go without sampling because the satellite cannot
// cross the horizon meanwhile. A satellite is above the horizon exactly when
// its position's component along the station's vertical, r cos b with b the
// angle between them, exceeds the horizon distance d. From a sample, b
// changes no faster than the position turns plus the earth does, and r no
// faster than the satellite's speed, so until the worst case of both
// reaches d, the satellite stays on its side.
class HorizonGuard {
public:
    HorizonGuard(const SGP4& sgp4, const Observer& observer, DateTime start, DateTime end)
        : horizon_(observer.HorizonDistance()) {
        const DateTime& epoch = sgp4.Elements().Epoch();
        // No propagation error can occur in the window either: skipping a
        // sample never skips the error that would have ended the scan.
        active_ = horizon_ > 0 && sgp4.BoundOrbit(start.MinutesSince(epoch), end.MinutesSince(epoch), &bounds_);
        if (active_) visible_ = std::acos(std::min(1.0, horizon_ / bounds_.max_radius));
    }

    // How many further samples, step ticks apart, lie on the same side of
    // the horizon as the sample v (taken at eci's time), up to `wanted`
    // (those left in the window): none when nothing is known.
    int64_t samplesOnSameSide(const Eci& eci, const HorizonView& v, bool above, int64_t step, int64_t wanted) const {
        if (!active_ || !(v.radius > 0) || step <= 0 || wanted <= 0) return 0;
        const double stepSeconds = double(step) / double(kSecond);
        const int64_t cap = std::min(kMaxSamples, wanted);
        const int64_t plane = above ? 0 : std::min(cap, offPlane(eci, v, stepSeconds));
        if (plane >= cap) return cap;
        const double b0 = std::acos(std::max(-1.0, std::min(1.0, (v.height + horizon_) / v.radius)));
        return std::max(plane, alongOrbit(v, b0, above, stepSeconds, cap));
    }

private:
    // Far more than rounding: the searches' own margin (rad).
    static constexpr double kMargin = 0.01;
    static constexpr int64_t kMaxSamples = int64_t(1) << 24;

    // From the satellite's own motion: the direction and radius bounds.
    int64_t alongOrbit(const HorizonView& v, double b0, bool above, double stepSeconds, int64_t cap) const {
        auto sameSide = [&](int64_t k) {
            const double s = double(k) * stepSeconds;
            const double turn = bounds_.MaxTurn(v.radius, s) + wgs72::kRotationRadPerSec * s + kMargin;
            const double reach = bounds_.max_speed * s;
            if (above) {
                const double b = b0 + turn;
                return b < kOrbitPi / 2 && std::max(bounds_.min_radius, v.radius - reach) * orbit::Cos(b) > horizon_;
            }
            const double b = b0 - turn;
            return b > 0 && std::min(bounds_.max_radius, v.radius + reach) * orbit::Cos(b) < horizon_;
        };
        // Both worst cases only grow with time: gallop, then halve.
        if (!sameSide(1)) return 0;
        int64_t lo = 1, hi = 2;
        for (;;) {
            if (lo >= cap) return cap;
            hi = std::min(hi, cap);
            if (!sameSide(hi)) break;
            lo = hi;
            hi *= 2;
        }
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            (sameSide(mid) ? lo : hi) = mid;
        }
        return lo;
    }

    // From the orbit's plane: a satellite is never nearer the vertical than
    // the plane it moves in, and that plane turns slowly, so a station far
    // off the ground track sees nothing for hours.
    int64_t offPlane(const Eci& eci, const HorizonView& v, double stepSeconds) const {
        const EciVector& p = eci.Position();
        const EciVector& w = eci.Velocity();
        const double hx = p.y * w.z - p.z * w.y, hy = p.z * w.x - p.x * w.z, hz = p.x * w.y - p.y * w.x;
        const double h = std::sqrt(hx * hx + hy * hy + hz * hz);
        if (!(h > 0)) return 0;
        const EciVector& n = v.vertical;
        const double g0 = std::asin(std::min(1.0, std::fabs(n.x * hx + n.y * hy + n.z * hz) / h));
        const double slack = g0 - bounds_.plane_wobble - kMargin - visible_;
        if (!(slack > 0)) return 0;
        const double seconds = slack / (wgs72::kRotationRadPerSec + bounds_.plane_drift);
        return int64_t(std::min(double(kMaxSamples), seconds / stepSeconds));
    }

    double horizon_;
    bool active_ = false;
    SGP4::OrbitBounds bounds_;
    double visible_ = 0;  // rad: no satellite is above the horizon farther from the vertical
};

}  // namespace

std::vector<PassDetails> PassPredictor::generatePassList(DateTime start, DateTime end, int stepSeconds) {
    std::vector<PassDetails> passes;
    if (!(end > start) || stepSeconds <= 0) return passes;
    const int64_t step = int64_t(stepSeconds) * kSecond;
    const HorizonGuard guard(sgp4_, observer_, start, end);
    // Samples on the same side of the horizon as the last one taken: the
    // scan steps over them as if it had taken them.
    int64_t same_side = 0;
    DateTime t = start, previous = start, aos;
    bool inPass = false;
    try {
        for (bool last = false; !last;) {
            // The window's end is sampled too, so a set (or rise) after the
            // last whole step is still found; a pass above it ends there.
            last = t == end;
            if (last || same_side-- <= 0) {
                const Eci eci = position(t);
                const HorizonView v = observer_.GetHorizonView(eci);
                const double e = v.elevation;
                if (!inPass && e > 0.0) {
                    aos = t == start ? start : crossing(previous.TickCount(), t.TickCount(), true, &v);
                    inPass = true;
                } else if (inPass && e < 0.0) {
                    const DateTime los = crossing(previous.TickCount(), t.TickCount(), false, &v);
                    passes.push_back({aos, los, findMaxElevation(aos, los)});
                    inPass = false;
                }
                same_side = guard.samplesOnSameSide(eci, v, inPass, step, (end.TickCount() - t.TickCount()) / step + 1);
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

// ---------------------------------------------------------------------------
// Pass details and Doppler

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
