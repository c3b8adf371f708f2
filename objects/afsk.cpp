/*
 * Connects a script class to a two-tone AfskModem. Options set by configure() go into the modem
 * owned by that object and so apply to its later calls; modulation turns a byte buffer into a new
 * Samples object, and demodulation turns a Samples object into a script array. The three functions
 * reach scripts through the method table that bitModemMethods builds from them. A wrong argument
 * count is an error in configure() but gives undefined in the other two.
 */
#include "objects/afsk.h"

#include <cstdint>

#include "objects/bit_modems.h"
#include "objects/samples.h"
#include "js/script_values.h"

TAVEX_BINDING(AFSKModem, makeClassBinding<JAFSK>);

namespace {
constexpr const char* kAfsk = JAFSK::kScriptName;
} // namespace

JAFSK* JAFSK::construct(duk_context* ctx, JSTask* task, bool from_native) {
    // Native creation has no script argument to read, so the class name serves as the object's
    // name. From a script, a missing or unusable first argument gives null.
    if (from_native) return new JAFSK(ctx, task, kAfsk);
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
    return new JAFSK(ctx, task, name.c_str());
}

namespace {

// A number option; a present value that is not a number is a script error.
bool numberOption(duk_context* ctx, const char* key, double* v) {
    duk_get_prop_string(ctx, 0, key);
    // Only undefined counts as absent and leaves *v alone; a null value is present and therefore
    // an error.
    if (duk_is_undefined(ctx, -1)) {
        duk_pop(ctx);
        return false;
    }
    if (!duk_is_number(ctx, -1)) throw ScriptTypeError{std::string("number required for ") + key};
    *v = duk_get_number(ctx, -1);
    duk_pop(ctx);
    return true;
}

duk_ret_t configure(duk_context* ctx, JAFSK& self) {
    if (duk_get_top(ctx) != 1) throwScriptError("%s::configure() error check parameters.", kAfsk);
    if (!duk_is_object(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    // All keys are read (getters run) before anything changes.
    double rate = 0, low = 0, high = 0;
    const bool has_rate = numberOption(ctx, "bit_rate", &rate);
    const bool has_low = numberOption(ctx, "low_tone", &low);
    const bool has_high = numberOption(ctx, "high_tone", &high);
    AfskModem& m = self.modem();
    // Limited in 64 bits before the cast, so 3000000000 becomes 2147483647 instead of overflowing
    // an int.
    if (has_rate) m.setBitRate(int(jsbind::toInt64(rate) > INT32_MAX   ? INT32_MAX
                                   : jsbind::toInt64(rate) < INT32_MIN ? INT32_MIN
                                                                       : jsbind::toInt64(rate)));
    if (has_low) m.setLowTone(float(low));
    if (has_high) m.setHighTone(float(high));
    // Runs after the setters, even when the object held none of the three keys.
    m.finishConfigure();
    duk_push_true(ctx);
    return 1;
}

duk_ret_t modulateBits(duk_context* ctx, JAFSK& self) {
    if (duk_get_top(ctx) != 1) return 0;
    duk_size_t n = 0;
    // Something other than a buffer, or an empty one, gives the number 0 instead of a Samples
    // object.
    if (!duk_get_buffer_data(ctx, 0, &n) || n == 0) {
        duk_push_int(ctx, 0);
        return 1;
    }
    Samples* out = Samples::createonstack(ctx, self.task());
    if (!out) return 0;
    out->setName(self.getName().c_str());
    // Pointer and length are fetched again because creating the Samples object ran engine code,
    // and the buffer may have changed since the first look.
    const auto* bits = static_cast<const uint8_t*>(duk_get_buffer_data(ctx, 0, &n));
    out->setFloatData(self.modem().modulate(bits, n));
    return 1;
}

duk_ret_t demodulate(duk_context* ctx, JAFSK& self) {
    if (duk_get_top(ctx) != 1) return 0;
    Samples* in = Samples::popfromstack(ctx, 0);
    const FloatBlock* b = in ? in->getFloatData() : nullptr;
    if (!b) return 0;
    return objmethods::pushNumberArray(ctx,
                                       self.modem().demodulate(b->data, b->data ? b->length : 0, b->samplerate));
}

} // namespace

const jsbind::Method* JAFSK::methods() {
    return objmethods::bitModemMethods<JAFSK, configure, modulateBits, demodulate>();
}
