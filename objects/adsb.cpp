// Script class "ADSB": translates between scripts and ADSBReceiver.
#include "js/script_values.h"
#include "objects/adsb.h"

#include "js/jstask.h"
#include "objects/iqdata.h"

TAVEX_BINDING(ADSB, makeClassBinding<ADSBDecoder>);

// ---------------------------------------------------------------------------
// Set-up

ADSBDecoder::ADSBDecoder(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

ADSBDecoder* ADSBDecoder::construct(duk_context* ctx, JSTask* task, bool) { return new ADSBDecoder(ctx, task); }

// ---------------------------------------------------------------------------
// Native use

bool ADSBDecoder::push(const CpxBlock* block, int channel) { return receiver_.process(block, channel); }

void ADSBDecoder::dump() {
    // The console belongs to the task, so without one there is nowhere to write.
    if (!task_) return;
    task_->sendConsole("ADSBDecoder object dump:");
    task_->sendConsole("------------------------");
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

// Expects the target object on the stack top. Once v is pushed the object sits at -2, and storing
// the property pops v, which leaves the object on top for the next field.
void putString(duk_context* ctx, const char* key, const char* v) {
    duk_push_string(ctx, v);
    duk_put_prop_string(ctx, -2, key);
}

} // namespace

struct ADSBScript {
    static duk_ret_t process(duk_context* ctx, ADSBDecoder& self) {
        IQData* iq = IQData::popfromstack(ctx, 0);
        // An argument that is not an IQData gives false, while a wrong sample rate is a script
        // error.
        if (!iq) {
            duk_push_false(ctx);
            return 1;
        }
        // The framer's timing is 2 samples per microsecond and nothing else.
        if (iq->getSampleRate() != ADSBReceiver::kSampleRateHz)
            throwScriptError("Runtime Error %s::process( IQ ) needs %.1f MHz complex data", ADSBDecoder::kScriptName,
                             double(ADSBReceiver::kSampleRateHz) / 1e6);
        // A missing or non-numeric second argument selects channel 0. Fractions are cut off, so
        // 1.7 means channel 1.
        const int channel = duk_get_top(ctx) > 1 && duk_is_number(ctx, 1) ? duk_get_int(ctx, 1) : 0;
        // Borrowed as it is: the caller's block is neither converted nor changed.
        duk_push_boolean(ctx, self.push(iq->getDataRef(false), channel));
        return 1;
    }

    static duk_ret_t hasData(duk_context* ctx, ADSBDecoder& self) {
        duk_push_boolean(ctx, self.hasData());
        return 1;
    }

    static duk_ret_t getData(duk_context* ctx, ADSBDecoder& self) {
        ADSBReport r;
        // Pushed before the update is taken, so both outcomes return an object and a failed
        // allocation here costs no update. Scripts can call getData() until icao is the number 0;
        // no other field is present then.
        duk_push_object(ctx);
        if (!self.receiver().popUpdate(&r)) {
            putInt(ctx, "icao", 0);  // a number, not a text: nothing new
            return 1;
        }
        putString(ctx, "icao", r.icao);
        putInt(ctx, "update_type", r.update_type);
        // Script numbers are doubles, which hold whole milliseconds exactly up to 2^53.
        putNumber(ctx, "timestamp", double(r.timestamp_ms));
        putInt(ctx, "squawk", r.squawk);
        putInt(ctx, "aircraft_type", r.aircraft_type);
        putString(ctx, "flight", r.flight);
        putInt(ctx, "alt_ft", r.alt_ft);
        putInt(ctx, "speed_kn", r.speed_kn);
        putInt(ctx, "track", r.track_deg);
        // lat and lon are written whatever this flag says, so a script has to test it before using
        // them.
        duk_push_boolean(ctx, r.pos_valid);
        duk_put_prop_string(ctx, -2, "pos_valid");
        putNumber(ctx, "lat", r.lat);
        putNumber(ctx, "lon", r.lon);
        return 1;
    }
};

const jsbind::Method* ADSBDecoder::methods() {
    // Static, because the caller gets a pointer to the table. The row of nulls marks its end and
    // must stay last.
    static const jsbind::Method table[] = {
        method<ADSBScript::process, jsbind::Unbound::False>("process"),
        method<ADSBScript::hasData>("hasData", 0),
        method<ADSBScript::getData>("getData", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
