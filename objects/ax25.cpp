/*
 * Turns settings collected from a script into one AX.25 frame rendered as samples. The setters
 * store call signs, information bytes and sample rate in the jAX25 object, in whatever order the
 * script calls them. Nothing is generated until modulate or modulateFSK, which pass the stored
 * values to a generator and wrap the block it returns in a Samples or IQData object. Settings stay
 * in place afterwards, so the same frame can be rendered again. Script arguments are checked in
 * the static functions, so the jAX25 setters for call signs and data take their values as given.
 */
#include "objects/ax25.h"

#include <cmath>
#include <cstdint>

#include "objects/iqdata.h"
#include "objects/samples.h"
#include "js/script_values.h"

TAVEX_BINDING(AX25, makeClassBinding<jAX25>);

namespace {

constexpr const char* kAx25 = jAX25::kScriptName;

// Leaves *mode untouched for a speed that is not listed; setBauds relies on this to ignore a bad
// value.
bool modeOf(int64_t speed, ax25_mode_t* mode) {
    switch (speed) {
        case 300: *mode = AX25_300; return true;
        case 1200: *mode = AX25_1200; return true;
        case 2400: *mode = AX25_2400; return true;
        case 9600: *mode = AX25_9600; return true;
        default: return false;
    }
}

} // namespace

jAX25::jAX25(duk_context* ctx, JSTask* task, ax25_mode_t mode, bool g3ruh)
    : ctx_(ctx), task_(task), g3ruh_(g3ruh), mode_(mode) {}

jAX25* jAX25::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // An object made from native code starts at 1200 baud without G3RUH and reads nothing from the
    // script stack.
    if (from_native) return new jAX25(ctx, task, AX25_1200, false);
    const duk_idx_t argc = duk_get_top(ctx);
    if (argc < 1) throwScriptError("Class %s : constructor expects arguments (speed and optional g3ruh)", kAx25);
    const double v = duk_to_number(ctx, 0);
    const int64_t speed = jsbind::toInt64(v);
    ax25_mode_t mode;
    // The message prints an int, so NaN, infinity or a magnitude of 2^31 and above is shown as 0
    // rather than cast out of range; 1300.7 is shown as 1300.
    if (!modeOf(speed, &mode))
        throwScriptError("Class %s (speed=%d) invalid baudrate (valid : 300,1200,2400,9600) ", kAx25,
                         int(std::isfinite(v) && std::fabs(v) < 2147483648.0 ? int64_t(v) : 0));
    // Needs a real boolean: new AX25(9600, 1) leaves G3RUH off without an error.
    const bool g3ruh = argc == 2 && duk_is_boolean(ctx, 1) && duk_get_boolean(ctx, 1);
    return new jAX25(ctx, task, mode, g3ruh);
}

void jAX25::setBauds(int bauds) { modeOf(bauds, &mode_); }
void jAX25::setCallsign(const char* call, int ssid) {
    // A null pointer may not be assigned to a std::string, so it is stored as an empty call sign.
    source_ = call ? call : "";
    source_ssid_ = ssid;
}
void jAX25::setDestination(const char* call, int ssid) {
    destination_ = call ? call : "";
    destination_ssid_ = ssid;
}
// Replaces the bytes of the previous call. They are copied, so the caller's buffer may go away
// afterwards.
void jAX25::addRaw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    info_.assign(p, p + n);
}

// Returns a block that the caller has to hand on or free, or null on failure, which jsModulate
// tests for.
FloatBlock* jAX25::modulateAFSK() const {
    Ax25Generator g(mode_, g3ruh_, rate_);
    return g.afsk_ax25_frame(source_.c_str(), destination_.c_str(), info_.data(), info_.size());
}

CpxBlock* jAX25::modulateFSK() const {
    Ax25Generator g(mode_, g3ruh_, rate_);
    return g.fsk_ax25_frame(source_.c_str(), destination_.c_str(), info_.data(), info_.size());
}

namespace {

// Call sign and optional SSID; the texts are copied before anything else runs.
// A call sign the frame cannot carry whole is refused, not cut.
void callArgs(duk_context* ctx, const char* method, std::string* call, int* ssid) {
    const duk_idx_t argc = duk_get_top(ctx);
    if (argc == 0) throwScriptError("%s::%s() error check parameters.", kAx25, method);
    if (!scriptText(ctx, 0, call)) throw ScriptTypeError{"string required"};
    *ssid = 0;
    // One argument, or more than two, leaves the SSID at 0.
    if (argc == 2) {
        if (!duk_is_number(ctx, 1)) throw ScriptTypeError{"number required"};
        *ssid = jsbind::argInt(ctx, 1);
    }
    // The NUL test has to come first: addressFault sees a C string and would judge "AB\0CD" as
    // just "AB".
    const char* fault = call->find('\0') != std::string::npos ? "a NUL character"
                                                              : Ax25Generator::addressFault(call->c_str());
    if (fault) {
        // Limits the quoted text: a call sign of 100 characters appears as its first 64 followed
        // by three dots.
        const std::string shown = call->size() > 64 ? call->substr(0, 64) + "..." : *call;
        throw ScriptRangeError{std::string(kAx25) + "::" + method + "() call sign \"" + shown.c_str() +
                               "\" cannot be sent: " + fault};
    }
}

duk_ret_t jsSetFrom(duk_context* ctx, jAX25& self) {
    std::string call;
    int ssid;
    callArgs(ctx, "setFrom", &call, &ssid);
    self.setCallsign(call.c_str(), ssid);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t jsSetTo(duk_context* ctx, jAX25& self) {
    std::string call;
    int ssid;
    callArgs(ctx, "setTo", &call, &ssid);
    self.setDestination(call.c_str(), ssid);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t jsSetData(duk_context* ctx, jAX25& self) {
    if (duk_get_top(ctx) == 0) throwScriptError("%s::setData() error check parameters.", kAx25);
    duk_size_t n = 0;
    const void* data = duk_get_buffer_data(ctx, 0, &n);
    // duk_get_buffer_data gives null for anything but a buffer, so a plain string ends here as an
    // empty buffer does. The bytes set earlier are kept.
    if (!data || n == 0) {
        duk_push_false(ctx);
        return 1;
    }
    self.addRaw(data, n);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t jsSetSampleRate(duk_context* ctx, jAX25& self) {
    if (duk_get_top(ctx) == 0) throwScriptError("%s::setSampleRate() error check parameters.", kAx25);
    const int64_t v = jsbind::argInt64(ctx, 0);
    // Clamped before narrowing to int: 3000000000 becomes 2147483647. Zero or a negative value
    // keeps the current rate.
    if (v > 0) self.setSampleRate(v > INT32_MAX ? INT32_MAX : int(v));
    duk_push_true(ctx);
    return 1;
}

duk_ret_t jsModulate(duk_context* ctx, jAX25& self) {
    // The script object first: its creation may throw, the block may not leak.
    Samples* out = Samples::createonstack(ctx, self.task());
    if (!out) return 0;
    FloatBlock* b = self.modulateAFSK();
    // Without a block the script gets undefined; the object already on the stack is dropped when
    // the call returns.
    if (!b) return 0;
    out->setFloatData(b);
    return 1;
}

duk_ret_t jsModulateFSK(duk_context* ctx, jAX25& self) {
    IQData* out = IQData::createonstack(ctx, self.task());
    if (!out) return 0;
    // Generated after the IQData exists, for the same leak reason as in jsModulate.
    CpxBlock* b = self.modulateFSK();
    if (!b) return 0;
    out->setIQData(b);
    return 1;
}

} // namespace

const jsbind::Method* jAX25::methods() {
    static const jsbind::Method table[] = {
        method<jsSetFrom>("setFrom"),
        method<jsSetTo>("setTo"),
        method<jsSetData>("setData"),
        method<jsSetSampleRate>("setSampleRate"),
        method<jsModulate>("modulate"),
        method<jsModulateFSK>("modulateFSK"),
        {nullptr, nullptr, 0},
    };
    return table;
}
