// Module "Sky": translates between scripts and the sun and moon theories
// below the script layer.
#include "objects/sky_module.h"

#include <cmath>
#include <string>

#include "objects/observer.h"
#include "js/script_values.h"
#include "orbit/sky.h"

namespace {

// The station argument and the requested time (whole seconds, shifted by a
// second argument in seconds); the function's argument error otherwise.
SatObserver* stationAndTime(duk_context* ctx, const char* fn, DateTime& t) {
    // A station is found by a property test, which the engine refuses on a
    // value that has no properties (a number, a text, undefined): its own
    // TypeError then, not ours. Only such values are tested, so no proxy
    // trap runs.
    if (duk_get_top(ctx) >= 1 &&
        !duk_check_type_mask(ctx, 0, DUK_TYPE_MASK_OBJECT | DUK_TYPE_MASK_BUFFER | DUK_TYPE_MASK_LIGHTFUNC))
        duk_has_prop_string(ctx, 0, "SatObserver_ref");
    SatObserver* obs = duk_get_top(ctx) >= 1 ? SatObserver::popfromstack(ctx, 0) : nullptr;
    if (!obs) throwScriptError("%s::%s() error check parameters.", SkyModule::kScriptName, fn);
    t = DateTime::CurrentTime(false);
    if (duk_get_top(ctx) >= 2) {
        const double s = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : NAN;
        if (!std::isfinite(s) || std::fabs(s) > kMaxOffsetSeconds)
            throwScriptError("%s::%s() error check parameters.", SkyModule::kScriptName, fn);
        t = t.ShiftedBySeconds(s);
    }
    return obs;
}

duk_ret_t getSunPosition(duk_context* ctx) {
    DateTime t;
    SatObserver* obs = stationAndTime(ctx, "getSunPosition", t);
    const CoordGeodetic g = obs->getLocation();
    const DateFields f = t.CalendarFields();
    const SunSky s = calculateSolarPosition(f.year, f.month, f.day, f.hour, f.minute, f.second, float(g.latitude),
                                            float(g.longitude));
    const std::string when = t.ToString();
    duk_push_object(ctx);
    putNumber(ctx, "azimuth", trunc3(s.azimuth * 57.29577951308232));
    putNumber(ctx, "elevation", trunc3(s.elevation * 57.29577951308232));
    putNumber(ctx, "distance_km", trunc3(s.distance * 149597870.7));
    pushOutsideText(ctx, when);
    duk_put_prop_string(ctx, -2, "when");
    return 1;
}

duk_ret_t getMoonPosition(duk_context* ctx) {
    DateTime t;
    stationAndTime(ctx, "getMoonPosition", t);
    const std::string when = t.ToString();  // refuses times outside the calendar
    const CoordGeodetic g = moonPosition(t).ToGeodetic();
    duk_push_object(ctx);
    putNumber(ctx, "latitude", trunc3(g.latitude * 180.0 / 3.141592653589793));
    putNumber(ctx, "longitude", trunc3(g.longitude * 180.0 / 3.141592653589793));
    putNumber(ctx, "altitude_km", trunc3(g.altitude));
    pushOutsideText(ctx, when);
    duk_put_prop_string(ctx, -2, "when");
    return 1;
}

const jsbind::Method kSkyMethods[] = {
    {"getSunPosition", &jsbind::guard<getSunPosition>, DUK_VARARGS},
    {"getMoonPosition", &jsbind::guard<getMoonPosition>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};
}  // namespace

const jsbind::Method* SkyModule::methods() { return kSkyMethods; }

TAVEX_BINDING(Sky, makeModuleBinding<SkyModule>);
