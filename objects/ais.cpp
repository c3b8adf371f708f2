// Script class "AIS": translates between scripts and AISReceiver.
#include "js/script_values.h"
#include "objects/ais.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "js/jstask.h"
#include "objects/iqdata.h"

TAVEX_BINDING(AIS, makeClassBinding<AISDecoder>);

AISDecoder::AISDecoder(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

// Script and native creation give the same object, so from_native stays unnamed.
AISDecoder* AISDecoder::construct(duk_context* ctx, JSTask* task, bool) { return new AISDecoder(ctx, task); }

namespace {

// A text field of the record (the receiver has taken its padding off).
void putText(duk_context* ctx, const char* key, const char* v, size_t size) {
    // A field filled to its last byte has no terminating zero, so the scan stops at size and the
    // length is passed on explicitly. A 4-byte field holding ABCD gives all 4 characters.
    size_t n = 0;
    while (n < size && v[n]) n++;
    duk_push_lstring(ctx, v, n);
    duk_put_prop_string(ctx, -2, key);
}

} // namespace

struct AISScript {
    static duk_ret_t process(duk_context* ctx, AISDecoder& self) {
        IQData* iq = IQData::popfromstack(ctx, 0);
        // Another kind of argument gives false; only an IQData at the wrong rate is an error.
        if (!iq) {
            duk_push_false(ctx);
            return 1;
        }
        // Checked here because push() leaves the rate to its caller.
        if (iq->getSampleRate() != AISReceiver::kSampleRateHz)
            throwScriptError("Runtime Error %s::process( IQ ) needs 48KHz complex data", AISDecoder::kScriptName);
        // The channel argument is accepted; the first channel is decoded.
        duk_push_boolean(ctx, self.push(iq->getDataRef(true), 0));
        return 1;
    }

    static duk_ret_t hasData(duk_context* ctx, AISDecoder& self) {
        duk_push_boolean(ctx, self.hasData());
        return 1;
    }

    static duk_ret_t getData(duk_context* ctx, AISDecoder& self) {
        MarineObject v;
        // Both outcomes return an object with "valid". When it is false no other field exists, so
        // scripts test it first.
        duk_push_object(ctx);
        if (!self.getFrame(&v)) {
            duk_push_false(ctx);
            duk_put_prop_string(ctx, -2, "valid");
            return 1;
        }
        duk_push_true(ctx);
        duk_put_prop_string(ctx, -2, "valid");
        putNumber(ctx, "timestamp", double(v.timestamp));
        char mmsi[24];
        // The longest 64-bit number has 20 digits, so 24 bytes hold it with its terminator. The
        // script receives the number as text.
        snprintf(mmsi, sizeof(mmsi), "%" PRIu64, v.mmsi);
        duk_push_string(ctx, mmsi);
        duk_put_prop_string(ctx, -2, "mmsi");
        putInt(ctx, "ship_type", v.ship_type);
        putInt(ctx, "nav_status", v.nav_status);
        putText(ctx, "call", v.callsign, sizeof(v.callsign));
        putText(ctx, "name", v.name, sizeof(v.name));
        putText(ctx, "dest", v.destination, sizeof(v.destination));
        // The record keeps speed and course in tenths: 123 becomes 12.3 knots and 3599 becomes
        // 359.9 degrees. Dividing by 10.0 rather than 10 keeps the fraction if the fields are
        // integers. rot and heading are passed on unscaled.
        putNumber(ctx, "sog_kn", v.sog / 10.0);
        putNumber(ctx, "cog", v.cog / 10.0);
        putInt(ctx, "rot", v.rot);
        putInt(ctx, "heading", v.heading);
        // The coordinates follow whether or not they are valid, so this flag decides if a script
        // may use them.
        duk_push_boolean(ctx, v.pos_valid);
        duk_put_prop_string(ctx, -2, "pos_valid");
        putNumber(ctx, "lat", v.lat);
        putNumber(ctx, "lon", v.lon);
        putInt(ctx, "ais_msg_type", v.msg_type);
        putNumber(ctx, "offset_hz", AISReceiver::reportedOffset(v.offset_hz));
        return 1;
    }
};

const jsbind::Method* AISDecoder::methods() {
    // The table outlives the call because it is static; new methods go above the closing row of
    // nulls.
    static const jsbind::Method table[] = {
        method<AISScript::process, jsbind::Unbound::False>("process"),
        method<AISScript::hasData>("hasData", 0),
        method<AISScript::getData>("getData", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
