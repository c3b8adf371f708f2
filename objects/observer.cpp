// Script class "Observer": translates between scripts and the orbit
// library's ground station.
#include "objects/observer.h"

#include <cmath>

#include "js/script_values.h"

TAVEX_BINDING(Observer, makeClassBinding<SatObserver>);

namespace {

// A property of the object at idx: 0 when missing, NaN when not a number.
// Getters run here, before the method holds anything of its own.
double positionField(duk_context* ctx, duk_idx_t idx, const char* key) {
    duk_get_prop_string(ctx, idx, key);
    double v = 0;
    if (!duk_is_undefined(ctx, -1)) v = duk_is_number(ctx, -1) ? duk_get_number(ctx, -1) : NAN;
    duk_pop(ctx);
    return v;
}
}  // namespace

SatObserver* SatObserver::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new SatObserver(ctx, task, "no_name");
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
    return new SatObserver(ctx, task, name);
}

void SatObserver::setLocation(double latitude, double longitude, double altitude) {
    observer_ = std::make_unique<Observer>(
        CoordGeodetic(latitude * kOrbitPi / 180.0, longitude * kOrbitPi / 180.0, altitude / 1000.0));
}

Observer* SatObserver::getObserver() {
    if (!observer_) observer_ = std::make_unique<Observer>(CoordGeodetic(0, 0, 0));
    return observer_.get();
}

struct ObserverScript {
    static duk_ret_t setPosition(duk_context* ctx, SatObserver& self) {
        // The engine's own error for reading a property of undefined or null.
        if (duk_get_top(ctx) < 1) duk_push_undefined(ctx);
        if (duk_is_null_or_undefined(ctx, 0)) duk_to_object(ctx, 0);
        const double lat = positionField(ctx, 0, "latitude");
        const double lon = positionField(ctx, 0, "longitude");
        const double alt = positionField(ctx, 0, "altitude");
        self.setLocation(lat, lon, alt);
        duk_push_true(ctx);
        return 1;
    }

    static duk_ret_t getPosition(duk_context* ctx, SatObserver& self) {
        const CoordGeodetic g = self.getLocation();
        duk_push_object(ctx);
        putNumber(ctx, "latitude", g.latitude * 180.0 / kOrbitPi);
        putNumber(ctx, "longitude", g.longitude * 180.0 / kOrbitPi);
        putNumber(ctx, "altitude", g.altitude * 1000.0);
        return 1;
    }
};

const jsbind::Method* SatObserver::methods() {
    static const jsbind::Method table[] = {
        method<ObserverScript::setPosition>("setPosition", 1),
        method<ObserverScript::getPosition>("getPosition", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
