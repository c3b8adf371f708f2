// Script class "Satellite": translates between scripts and the orbit
// library's propagator, the satellite clock and the pass searches.
#include "objects/satellite.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "js/jstask.h"
#include "objects/observer.h"
#include "js/script_values.h"
#include "orbit/orbit_exceptions.h"
#include "orbit/passes.h"
#include "orbit/sat_clock.h"

using SatelliteBinding = jsbind::ClassBinding<JSatellite>;

TAVEX_BINDING(Satellite, makeClassBinding<JSatellite>);

namespace {
// Factor from radians to degrees: the orbit library works in radians, scripts get degrees.
constexpr double kDeg = 180.0 / kOrbitPi;
// Windows longer than these would hold the task for minutes or fill its heap.
constexpr double kMaxPassHours = 8784.0;      // one leap year
constexpr double kMaxDetailSeconds = 86400.0;  // one day of 1-2 s samples

// A number argument as it is; anything else reads as NaN. No script code runs.
double numberArg(duk_context* ctx, duk_idx_t idx) {
    // NaN fails each ordered comparison, so shifted() has to reject it by its finite test, and
    // waitInView() turns it into a timeout of 0.
    return duk_is_number(ctx, idx) ? duk_get_number(ctx, idx) : NAN;
}

// t shifted by a script's offset in seconds; a missing or absurd offset is
// the method's error.
DateTime shifted(const DateTime& t, double seconds, const char* method) {
    // The finite test is needed beside the limit: fabs(NaN) > limit is false, so NaN would
    // otherwise get through.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxOffsetSeconds)
        throwScriptError("%s.%s() : offset not valid", JSatellite::kScriptName, method);
    return t.ShiftedBySeconds(seconds);
}

// Must run before a method dereferences propagator(), because a satellite has none until a set of
// elements was accepted.
void needTLE(const JSatellite& self, const char* method) {
    if (!self.validElements())
        throwScriptError("%s.%s() : set valid TLE first", JSatellite::kScriptName, method);
}

// Ticks are microseconds, so dividing by 1000 gives milliseconds with a fraction: 1500 ticks after
// the epoch are 1.5.
double unixMs(const DateTime& t) { return double(t.TickCount() - DateTime::kUnixEpochTicks) / 1000.0; }

// Ends with "Task killed" once the task is asked to stop.
void pause(JSTask* task, int64_t ms) {
    if (task)
        task->waitFor(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

// ---------------------------------------------------------------------------
// Native part

JSatellite::JSatellite(duk_context* ctx, JSTask* task, const std::string& name)
    : MovingObject(name.c_str()), ctx_(ctx), task_(task), sat_name_(name) {
    // Copies the base class's start position, so position_ and time_ agree before any elements are
    // set.
    position_ = *MovingObject::getPosition();
    time_ = position_.GetDateTime();
}

JSatellite::~JSatellite() = default;

JSatellite* JSatellite::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // Native callers get the placeholder name; a script must pass a text first, otherwise its
    // object stays without native part.
    if (from_native) return new JSatellite(ctx, task, "no_name");
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
    return new JSatellite(ctx, task, name);
}

// Replaces the element set under the lock. The old propagator and Tle are dropped first, so any
// failure, an exception from the Tle constructor included, leaves the satellite without elements
// and not with the old ones. The first FindPosition() is part of the check: a set that cannot be
// computed for the present time is cleared again. The propagator is reset before the Tle it was
// built from.
JSatellite::SetResult JSatellite::setTLE(const std::string* name, const std::string& line1, const std::string& line2) {
    const std::string used = name ? *name : sat_name_;
    std::lock_guard<std::mutex> lk(mutex_);
    line_one_ = line1;
    line_two_ = line2;
    propagator_.reset();
    tle_.reset();
    tle_ = std::make_unique<Tle>(used, line1, line2);  // TleException passes through
    try {
        propagator_ = std::make_unique<SGP4>(*tle_);
        time_ = DateTime::CurrentTime(true);
        position_ = propagator_->FindPosition(time_);
    } catch (const DecayedException&) {
        fprintf(stderr, "WARNING: Satellite %s has Decayed, TLE cleared !\n", used.c_str());
        propagator_.reset();
        tle_.reset();
        return SetResult::Decayed;
    } catch (const SatelliteException&) {
        propagator_.reset();
        tle_.reset();
        return SetResult::Refused;
    }
    // Reached only on success, so after a refused or decayed set the base class keeps its former
    // position.
    setPosition(&position_);
    return SetResult::Ok;
}

Eci JSatellite::updatePosition() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (propagator_) {
            // Follows ClockMaster's time, whereas the script calls that take an offset count from
            // DateTime::CurrentTime(). Without a propagator nothing is computed and the last
            // stored position is returned.
            time_ = ClockMaster::getInstance().now();
            position_ = propagator_->FindPosition(time_);
            setPosition(&position_);
        }
    }
    return position_;
}

// Computes a position for any time without changing the stored time or position, so a query about
// the future does not move the satellite. Throws when no elements are set.
Eci JSatellite::getPositionAt(const DateTime& t) const {
    if (!propagator_) throw SatelliteException("no element set");
    return propagator_->FindPosition(t);
}

// Moves the satellite to a given time and lets no exception from the propagator out. position_ is
// assigned only after FindPosition() has returned, so a failure cannot leave it half changed.
void JSatellite::estimateNewPosition(DateTime t) {
    std::lock_guard<std::mutex> lk(mutex_);
    time_ = t;
    if (!propagator_) return;
    try {
        position_ = propagator_->FindPosition(t);
        setPosition(&position_);
    } catch (...) {
        // keeps the previous position
    }
}

// ---------------------------------------------------------------------------
// Script glue

struct SatelliteScript {
    static duk_ret_t setTLE(duk_context* ctx, JSatellite& self) {
        std::string l1, l2;
        const bool ok = duk_get_top(ctx) >= 2 && scriptText(ctx, 0, &l1) && scriptText(ctx, 1, &l2) && !l1.empty() &&
                        !l2.empty();
        // The && skips setTLE() when a text is missing or empty, so the current elements survive
        // such a call. A refused or decayed set also gives false, but by then the old elements are
        // gone.
        duk_push_boolean(ctx, ok && self.setTLE(nullptr, l1, l2) == JSatellite::SetResult::Ok);
        return 1;
    }

    static duk_ret_t getNorad(duk_context* ctx) {
        JSatellite* self = SatelliteBinding::self(ctx);
        // Without a native part the number is 0, not an error.
        duk_push_uint(ctx, self ? self->getNorad() : 0);
        return 1;
    }

    static duk_ret_t getPosition(duk_context* ctx, JSatellite& self) {
        needTLE(self, "getPosition");
        // Exactly one argument is read as an offset in seconds from now and leaves the object's
        // state alone; any other count updates the satellite to the current time.
        const Eci eci = duk_get_top(ctx) == 1
                            ? self.getPositionAt(shifted(DateTime::CurrentTime(false), numberArg(ctx, 0), "getPosition"))
                            : self.updatePosition();
        const CoordGeodetic g = eci.ToGeodetic();
        duk_push_object(ctx);
        putNumber(ctx, "latitude", trunc3(g.latitude * kDeg));
        putNumber(ctx, "longitude", trunc3(g.longitude * kDeg));
        // The library gives kilometres and scripts get metres: 408.5 becomes 408500.
        putNumber(ctx, "altitude", trunc3(g.altitude * 1000.0));
        return 1;
    }

    static duk_ret_t getLookAngle(duk_context* ctx, JSatellite& self) {
        needTLE(self, "getLookAngle");
        const bool has_offset = duk_get_top(ctx) == 2;
        // The type is checked before the observer is fetched, so a wrong offset throws even when
        // the observer is invalid too. NaN and infinity are numbers to Duktape; they pass here and
        // shifted() refuses them.
        if (has_offset && !duk_is_number(ctx, 1)) throw ScriptTypeError{"number required"};
        SatObserver* obs = SatObserver::popfromstack(ctx, 0);
        // An invalid observer yields an empty object, so a script has to test for the fields.
        if (!obs) {
            duk_push_object(ctx);
            return 1;
        }
        const Eci eci = has_offset
                            ? self.getPositionAt(shifted(DateTime::CurrentTime(false), numberArg(ctx, 1), "getLookAngle"))
                            : self.updatePosition();
        const LookAngle la = obs->getObserver()->GetLookAngle(eci);
        duk_push_object(ctx);
        putNumber(ctx, "azimuth", trunc3(la.azimuth * kDeg));
        putNumber(ctx, "elevation", trunc3(la.elevation * kDeg));
        putNumber(ctx, "range", trunc3(la.range * 1000.0));
        // The sine is positive for an angle above the horizon and negative below it, also when
        // that angle is written as 350 degrees in place of -10. Exactly 0 counts as not in view.
        duk_push_boolean(ctx, std::sin(la.elevation) > 0.0);
        duk_put_prop_string(ctx, -2, "in_view");
        return 1;
    }

    static duk_ret_t getDopplerEstimation(duk_context* ctx) {
        const duk_idx_t argc = duk_get_top(ctx);
        JSatellite* self = SatelliteBinding::self(ctx);
        if (argc < 2 || !self) {
            duk_push_object(ctx);
            return 1;
        }
        needTLE(*self, "getDopplerEstimation");
        SatObserver* obs = SatObserver::popfromstack(ctx, 0);
        if (!obs) {
            duk_push_object(ctx);
            return 1;
        }
        const double freq = numberArg(ctx, 1);
        // With two arguments the time is now. A third one that is not a number becomes NaN, which
        // shifted() turns into an error.
        const double offset = argc == 3 ? numberArg(ctx, 2) : 0.0;
        const DateTime end = shifted(DateTime::CurrentTime(false), offset, "getDopplerEstimation");
        PassPredictor p(*self->propagator(), obs->getLocation());
        const DopplerEstimate d = p.dopplerEstimation(freq, end);
        duk_push_object(ctx);
        putNumber(ctx, "doppler_min", trunc3(d.min));
        putNumber(ctx, "doppler_max", trunc3(d.max));
        putNumber(ctx, "doppler_avg", trunc3(d.avg));
        return 1;
    }

    // Measures the elevation once and, if it is too low, polls until it exceeds minEl or the
    // timeout in milliseconds runs out. Without a positive timeout the first measurement alone
    // decides. An invalid observer gives false.
    static duk_ret_t waitInView(duk_context* ctx, JSatellite& self) {
        needTLE(self, "waitInView");
        const duk_idx_t argc = duk_get_top(ctx);
        double timeout = 0, minEl = 0;
        if (argc == 2 || argc == 3) timeout = numberArg(ctx, 1);
        // The sign is dropped, so -10 asks for the same 10 degrees as 10.
        if (argc == 3) minEl = std::fabs(numberArg(ctx, 2));
        // Written as a negation so that NaN becomes 0 as well.
        if (!(timeout > 0)) timeout = 0;
        // Keeps the conversion to microseconds in range: 1e12 ms are 1e15 us, which fits int64_t,
        // and an infinite timeout ends up at the same cap.
        timeout = std::min(timeout, 1e12);
        SatObserver* obs = SatObserver::popfromstack(ctx, 0);
        if (!obs) {
            duk_push_false(ctx);
            return 1;
        }
        Observer* o = obs->getObserver();
        // Each call moves the satellite to ClockMaster's current time. The deadline runs on
        // steady_clock, so a change of the system clock neither shortens nor extends the wait.
        auto elevationDeg = [&] { return o->GetLookAngle(self.updatePosition()).elevation * kDeg; };
        double el = elevationDeg();
        if (el > minEl) {
            duk_push_true(ctx);
            return 1;
        }
        JSTask* task = self.task();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(timeout * 1000.0));
        if (timeout > 0) {
            if (task) task->markState(DukThread::tsWaiting);
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                // With 250 ms left it sleeps 100, with 40 left it sleeps 40. The upper limit keeps
                // the elevation fresh, and the lower one stops a remainder under 1 ms, which is
                // cut to 0, from spinning the loop.
                pause(task, std::max<int64_t>(1, std::min<int64_t>(100, left)));
                el = elevationDeg();
                if (el > minEl) break;
            }
            if (task) task->markState(DukThread::tsRunning);
        }
        // el holds the last measurement, so a satellite that rose during the final pause still
        // gives true although the deadline has passed.
        duk_push_boolean(ctx, el > minEl);
        return 1;
    }

    static duk_ret_t predictPasses(duk_context* ctx, JSatellite& self) {
        needTLE(self, "predictPasses");
        SatObserver* obs = SatObserver::popfromstack(ctx, 0);
        if (!obs) {
            duk_push_object(ctx);
            return 1;
        }
        // A missing or non-numeric window means one hour. A NaN or infinite one skips the search
        // below and gives an empty array.
        double hours = duk_get_top(ctx) >= 2 && duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 1.0;
        const DateTime now = DateTime::CurrentTime(true);
        std::vector<PassDetails> passes;
        if (std::isfinite(hours)) {
            hours = std::min(hours, kMaxPassHours);
            // An hour has 3,600,000,000 ticks, so 1.5 hours add 5,400,000,000.
            const DateTime end(now.TickCount() + int64_t(hours * 3600000000.0));
            PassPredictor p(*self.propagator(), obs->getLocation());
            passes = p.generatePassList(now, end, 180);
        }
        // Texts first: a time the calendar refuses ends the call before
        // anything is pushed.
        std::vector<std::string> aos, los;
        for (const PassDetails& pd : passes) {
            aos.push_back(pd.aos.ToString());
            los.push_back(pd.los.ToString());
        }
        duk_push_array(ctx);
        for (size_t i = 0; i < passes.size(); i++) {
            const PassDetails& pd = passes[i];
            duk_push_object(ctx);
            putNumber(ctx, "timestamp", unixMs(pd.aos));
            putOutsideText(ctx, "aos", aos[i]);
            // Both second counts start from the now taken before the search, so the time the
            // search takes does not shift them.
            putNumber(ctx, "aos_secs", double(pd.aos.TickCount() - now.TickCount()) / 1e6);
            putOutsideText(ctx, "los", los[i]);
            putNumber(ctx, "los_secs", trunc3(double(pd.los.TickCount() - now.TickCount()) / 1e6));
            putNumber(ctx, "pass_duration", trunc3(double(pd.los.TickCount() - pd.aos.TickCount()) / 1e6));
            putNumber(ctx, "max_elevation", trunc3(pd.max_elevation * kDeg));
            duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
        }
        return 1;
    }

    static duk_ret_t getPassDetails(duk_context* ctx) {
        const char* cls = JSatellite::kScriptName;
        if (duk_get_top(ctx) < 3)
            throwScriptError("%s.getPassDetails(obsever, offset_secs, length_sec) : missing arguments, check "
                             "documentation ",
                             cls);
        SatObserver* obs = SatObserver::popfromstack(ctx, 0);
        if (!obs)
            throwScriptError("%s.getPassDetails( obsever, offset_secs, length_sec) : Observer object not valid ", cls);
        // Text or missing values become NaN here and fail the finite tests below. The checks run
        // before the native part is fetched, so a bad argument is reported ahead of missing
        // elements.
        const double offset = numberArg(ctx, 1), length = numberArg(ctx, 2);
        if (!std::isfinite(offset) || std::fabs(offset) > kMaxOffsetSeconds)
            throwScriptError("%s.getPassDetails( obsever, offset_secs, length_sec) : offset_secs not valid ", cls);
        if (!std::isfinite(length) || length > kMaxDetailSeconds)
            throwScriptError("%s.getPassDetails( obsever, offset_secs, length_sec) : length_sec not valid ", cls);
        JSatellite* self = SatelliteBinding::self(ctx);
        if (!self)
            throwScriptError("%s.getPassDetails( obsever, offset_secs, length_sec) : internal error #1 ", cls);
        needTLE(*self, "getPassDetails");

        // The offset moves the start and the length counts from there: offset 600 with length 900
        // covers the time from 10 to 25 minutes from now.
        const DateTime start = DateTime::CurrentTime(false).ShiftedBySeconds(offset);
        const DateTime end(start.TickCount() + int64_t(length * 1e6));
        PassPredictor p(*self->propagator(), obs->getLocation());
        const std::vector<DopplerPassValue> samples = p.generatePassDetails(start, end);
        std::vector<std::string> whens;
        whens.reserve(samples.size());
        // As in predictPasses(), each ToString() runs before the result object is begun.
        for (const DopplerPassValue& v : samples) whens.push_back(v.when.ToString());
        const std::string startText = start.ToString(), endText = end.ToString();
        const CoordGeodetic g = obs->getLocation();

        duk_push_object(ctx);
        putOutsideText(ctx, "data_type", "satellite_pass");
        putOutsideText(ctx, "name", self->getName());
        duk_push_uint(ctx, self->getNorad());
        duk_put_prop_string(ctx, -2, "norad");
        putOutsideText(ctx, "pass_start_time", startText);
        putOutsideText(ctx, "pass_end_time", endText);
        // Builds the nested observer object on top of the result; the put of "observer" attaches
        // it and pops it, so later fields go to the outer object again.
        duk_push_object(ctx);
        putNumber(ctx, "latitude", trunc3(g.latitude * kDeg));
        putNumber(ctx, "longitude", trunc3(g.longitude * kDeg));
        putNumber(ctx, "altitude", trunc3(g.altitude * 1000.0));
        putOutsideText(ctx, "observer_name", obs->getName());
        duk_put_prop_string(ctx, -2, "observer");
        duk_push_uint(ctx, duk_uint_t(samples.size()));
        duk_put_prop_string(ctx, -2, "event_count");
        duk_push_array(ctx);
        for (size_t i = 0; i < samples.size(); i++) {
            const DopplerPassValue& v = samples[i];
            duk_push_object(ctx);
            // No kDeg and no factor 1000 here, unlike in getLookAngle(): the numbers go out in the
            // units generatePassDetails() delivers.
            putNumber(ctx, "az", trunc3(v.azimuth));
            putNumber(ctx, "el", trunc3(v.elevation));
            putNumber(ctx, "range", trunc3(v.range));
            putNumber(ctx, "dopp1Ghz", trunc3(v.doppler));
            putNumber(ctx, "dt", trunc3(v.dt));
            putOutsideText(ctx, "when", whens[i]);
            putNumber(ctx, "ts", unixMs(v.when));
            duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
        }
        duk_put_prop_string(ctx, -2, "pass_events");
        return 1;
    }
};

// Handlers that take a JSatellite& need a native part. The ones that take only the context fetch
// it themselves and choose their own answer when there is none: 0 from getNorad(), an empty object
// from getDopplerEstimation(), an error from getPassDetails().
const jsbind::Method* JSatellite::methods() {
    static const jsbind::Method table[] = {
        method<SatelliteScript::setTLE>("setTLE", 2),
        method<SatelliteScript::getNorad>("getNorad", 0),
        method<SatelliteScript::getPosition>("getPosition"),
        method<SatelliteScript::getLookAngle>("getLookAngle"),
        method<SatelliteScript::getDopplerEstimation>("getDopplerEstimation"),
        method<SatelliteScript::waitInView>("waitInView"),
        method<SatelliteScript::predictPasses>("predictPasses", 2),
        method<SatelliteScript::getPassDetails>("getPassDetails"),
        {nullptr, nullptr, 0},
    };
    return table;
}
