// Script classes "NBFM" and "AMPModem": translate between scripts and the
// native modems.
#include "objects/analog_modems.h"

#include <cmath>
#include <cstring>

#include "objects/iqdata.h"
#include "objects/samples.h"
#include "js/script_values.h"

TAVEX_BINDING(NBFM, makeClassBinding<JNbfm>);
TAVEX_BINDING(AMPModem, makeClassBinding<AMPModem>);

// ===========================================================================
// Both classes

namespace {

// The option `key` of the object at idx 0 on the stack top; false (nothing
// left on the stack) when it is undefined. A getter may run script code.
bool option(duk_context* ctx, const char* key) {
    duk_get_prop_string(ctx, 0, key);
    if (!duk_is_undefined(ctx, -1)) return true;
    duk_pop(ctx);
    return false;
}

// Whether the value at idx is an object made by the class behind T's
// binding that has lost, or never had, its native part.
template <typename T>
bool bareInstance(duk_context* ctx, duk_idx_t idx) {
    if (!duk_is_object(ctx, idx)) return false;
    // Made absolute first, because the pushes below would shift a negative index.
    idx = duk_normalize_index(ctx, idx);
    duk_get_prototype(ctx, idx);
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, jsbind::ClassBinding<T>::protoKey().c_str());
    // The stack now holds the object's prototype at -3, the stash at -2 and the class prototype at
    // -1. Comparing heap pointers tests identity, so only a direct instance matches. An object
    // without a prototype, or a class not registered yet, gives false.
    const bool same = duk_is_object(ctx, -1) && duk_get_heapptr(ctx, -1) == duk_get_heapptr(ctx, -3);
    duk_pop_3(ctx);
    return same;
}

// Whether the modem may run: AMPModem wants configure() first.
bool analogReady(JNbfm&) { return true; }
// Overloads let the shared demodulate template pick the right test at compile time.
bool analogReady(AMPModem& self) { return self.modem()->isConfigured(); }

// The IQData argument demodulated into a new FloatData named after the
// class; nothing for another argument.
template <typename T>
duk_ret_t analogDemodulate(duk_context* ctx, T& self) {
    IQData* iq = duk_get_top(ctx) > 0 ? IQData::popfromstack(ctx, 0) : nullptr;
    // Comes before the readiness test, so an AMPModem that is not configured still returns
    // undefined, not an error, for a wrong argument.
    if (!iq) return 0;
    if (!analogReady(self)) throwScriptError("Runtime Error %s::demodulate() configure before use", T::kScriptName);
    Samples* out = Samples::createonstack(ctx, self.task());
    if (!out) return 0;
    out->setName(T::kScriptName);
    // An IQData without a block still gives a named Samples object, only without data.
    if (const CpxBlock* b = iq->getDataRef(true)) out->setFloatData(self.modem()->demodulate(b));
    return 1;
}

} // namespace

// ===========================================================================
// NBFM

namespace {

constexpr const char* kNbfm = JNbfm::kScriptName;

duk_ret_t nbfmConfigure(duk_context* ctx, JNbfm& self) {
    if (duk_get_top(ctx) == 0) throwScriptError("%s::configure() error check parameters.", kNbfm);
    if (!duk_is_object(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    // Each call starts from the default, so leaving modulation_index out resets it rather than
    // keeping the previous value.
    double index = NbfmModem::kDefaultIndex;
    if (option(ctx, "modulation_index")) {
        // Script conversion rules apply: the text "0.5" is accepted, null becomes 0, and other
        // text becomes NaN. The last two fail the range test below.
        index = duk_to_number(ctx, -1);
        duk_pop(ctx);
    }
    bool set_factor = false;
    double factor = 1;
    if (option(ctx, "interpolation_factor")) {
        // Truncated toward zero, so 2.9 becomes 2 and 0.5 becomes 0. It stays a double, so a huge
        // number or NaN reaches the modem's own check without an int conversion here. set_factor
        // tells the modem whether the value was given or is just the initial 1.
        factor = std::trunc(duk_to_number(ctx, -1));
        set_factor = true;
        duk_pop(ctx);
    }
    // Out of range in double precision too: 0.99999999 must not round to 1.
    const bool index_ok = index > 0.0 && index < 1.0 && float(index) < 1.0f;
    // A bad index never reaches the modem, so its settings stay as they were, and it shares one
    // message with the modem's own BadIndex. The two error cases have no break and rely on
    // throwScriptError() not returning.
    switch (index_ok ? self.modem()->configure(float(index), set_factor, factor) : NbfmModem::Config::BadIndex) {
        case NbfmModem::Config::Ok: break;
        case NbfmModem::Config::BadIndex:
            throwScriptError("%s::configure({..., 'modulation_index': %f }) error : modulation_index in [0...1[",
                             kNbfm, index);
        case NbfmModem::Config::BadFactor:
            throwScriptError("%s::configure({..., 'interpolation_factor': %.0f }) error : interpolation_factor in "
                             "[1...%d]",
                             kNbfm, factor, NbfmModem::kMaxInterpolation);
    }
    duk_push_true(ctx);
    return 1;
}

duk_ret_t nbfmModulate(duk_context* ctx, JNbfm& self) {
    IQData* iq = nullptr;
    Samples* fd = nullptr;
    if (duk_get_top(ctx) > 0) {
        iq = IQData::popfromstack(ctx, 0);
        // popfromstack() gives null for an IQData without its native part as well as for foreign
        // values. The prototype test tells them apart, so the script gets a message that fits.
        if (!iq && bareInstance<IQData>(ctx, 0)) throwScriptError("%s::modulate() not valid parameter here", kNbfm);
        if (!iq) fd = Samples::popfromstack(ctx, 0);
    }
    if (!iq && !fd) throwScriptError("%s::modulate() expecting Samples parameter here", kNbfm);
    IQData* result = IQData::createonstack(ctx, self.task());
    if (!result) return 0;
    result->setName(kNbfm);
    // Stays null when the source holds no samples. setIQData() is called even then, and the script
    // receives an IQData object in every case that gets this far.
    CpxBlock* block = nullptr;
    if (iq) {
        if (const CpxBlock* b = iq->getDataRef(true)) block = self.modem()->modulate(b);
    } else if (const FloatBlock* f = fd->getFloatData()) {
        if (f->data && f->length) block = self.modem()->modulate(f->data, f->length, f->samplerate);
    }
    result->setIQData(block);
    return 1;
}

} // namespace

const jsbind::Method* JNbfm::methods() {
    static const jsbind::Method table[] = {
        method<nbfmConfigure>("configure"),
        method<analogDemodulate<JNbfm>>("demodulate"),
        method<nbfmModulate>("modulate"),
        {nullptr, nullptr, 0},
    };
    return table;
}

// ===========================================================================
// AMPModem

namespace {

constexpr const char* kAmp = AMPModem::kScriptName;

duk_ret_t ampConfigure(duk_context* ctx, AMPModem& self) {
    // Stricter than the NBFM counterpart: exactly one argument, and a non-object is an error
    // rather than false.
    if (duk_get_top(ctx) != 1 || !duk_is_object(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", kAmp);
    double index = AmModem::kDefaultIndex;
    if (option(ctx, "modulation_index")) {
        index = duk_to_number(ctx, -1);
        duk_pop(ctx);
    }
    // Three states: -1 when the option is absent, otherwise 0 or 1 by script truthiness.
    int agc = -1;
    if (option(ctx, "agc")) {
        agc = duk_to_boolean(ctx, -1) ? 1 : 0;
        duk_pop(ctx);
    }
    // Leaving type out is not the same as naming "USB": both use kUSB, but only the named form
    // sets suppressed.
    AmModem::Type type = AmModem::kUSB;
    bool suppressed = false;
    if (option(ctx, "type")) {
        // Compared exactly, and only a text: nothing is converted.
        const char* t = duk_is_string(ctx, -1) && !duk_is_symbol(ctx, -1) ? duk_get_string(ctx, -1) : nullptr;
        duk_size_t len = 0;
        if (t) duk_get_lstring(ctx, -1, &len);
        // A script string may contain zero bytes, at which strcmp() would stop. "AM" followed by a
        // zero byte and "x" has strlen 2 but length 4, so it is refused.
        const bool exact = t && strlen(t) == len;
        if (exact && !strcmp(t, "AM")) {
            type = AmModem::kDSB;
        } else if (exact && !strcmp(t, "USB")) {
            suppressed = true;
        } else if (exact && !strcmp(t, "LSB")) {
            type = AmModem::kLSB;
            suppressed = true;
        } else {
            // Also reached by a present value that is not text, such as null or a number. The
            // modem is still unchanged, because it is configured only after all options have been
            // read.
            throwScriptError("Runtime Error %s::configure() modulation error-use AM/USB/LSB", kAmp);
        }
        duk_pop(ctx);
    }
    // The range of the index is left to the modem; false from it becomes the same error as a bad
    // argument list.
    if (!self.modem()->configure(float(index), type, suppressed, agc))
        throwScriptError("%s::configure() error check parameters.", kAmp);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t ampModulate(duk_context* ctx, AMPModem& self) {
    Samples* fd = duk_get_top(ctx) > 0 ? Samples::popfromstack(ctx, 0) : nullptr;
    // The argument is judged first: without a Samples object the result is undefined even when
    // configure() has not run.
    if (!fd) return 0;
    if (!self.modem()->isConfigured()) throwScriptError("Runtime Error %s::modulate() configure before use", kAmp);
    IQData* result = IQData::createonstack(ctx, self.task());
    if (!result) return 0;
    result->setName("AMPMOD");
    const FloatBlock* f = fd->getFloatData();
    // With no samples the modem is not run and no block is set, so the script gets a named IQData
    // that has received no data.
    if (f && f->data && f->length) result->setIQData(self.modem()->modulate(f->data, f->length, f->samplerate));
    return 1;
}

} // namespace

const jsbind::Method* AMPModem::methods() {
    static const jsbind::Method table[] = {
        method<ampConfigure>("configure"),
        method<ampModulate>("modulate"),
        method<analogDemodulate<AMPModem>>("demodulate"),
        {nullptr, nullptr, 0},
    };
    return table;
}
