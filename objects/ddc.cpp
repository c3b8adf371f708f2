// Script class "DDC": translates between scripts and DDCChain.
#include "objects/ddc.h"

#include <cmath>
#include <string>

#include "objects/analog_modems.h"
#include "objects/iqdata.h"
#include "js/script_values.h"

using DDCBinding = jsbind::ClassBinding<JSDDC>;

// Gives each script object one DDCChain and turns script arguments into calls on it. The js_
// functions check and convert the arguments, then go through the one-line forwarders of JSDDC, so
// scripts and native callers drive the chain the same way. Blocks enter through write and leave
// through read, which wraps what the chain hands back in a new IQData object.
TAVEX_BINDING(DDC, makeClassBinding<JSDDC>);

JSDDC::JSDDC(duk_context* ctx, JSTask* task, const char* name) : ctx_(ctx), task_(task), chain_(name ? name : "DDC") {}

JSDDC* JSDDC::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JSDDC(ctx, task);
    const duk_idx_t argc = duk_get_top(ctx);
    // Extra arguments throw, while a single argument that cannot be read as text gives null
    // without an error.
    if (argc > 1) throwScriptError("Constructor for %s object: error check parameters.", kScriptName);
    if (argc == 0) return new JSDDC(ctx, task);
    std::string name;
    if (!scriptText(ctx, 0, &name)) return nullptr;  // any other argument: no native part
    return new JSDDC(ctx, task, name.c_str());
}

void JSDDC::setName(const char* name) {
    if (name) chain_.setName(name);
}

namespace {

constexpr const char* kDdc = JSDDC::kScriptName;

bool present(duk_context* ctx, duk_idx_t idx) { return duk_get_top(ctx) > idx && !duk_is_undefined(ctx, idx); }

// A script number as an int, saturated; NaN gives 0.
int saturatedInt(double v) {
    // NaN is the one value that differs from itself. It and the two limits are handled before the
    // cast, because casting a double outside the int range is undefined: 3e9 gives 2147483647.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int(v);
}

// The fraction is cut off, so 12500.9 asks for 12500. The string "12500" gives false and the chain
// is not called.
duk_ret_t js_setOutBandwidth(duk_context* ctx, JSDDC& self) {
    // Only a number: nothing is converted.
    const bool ok = duk_get_top(ctx) > 0 && duk_is_number(ctx, 0) &&
                    self.setOutBandwidth(saturatedInt(std::trunc(duk_get_number(ctx, 0))));
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t js_setCenter(duk_context* ctx, JSDDC& self) {
    const double offset = present(ctx, 0) ? duk_to_number(ctx, 0) : 0.0;
    duk_push_boolean(ctx, self.setLO(float(offset)));
    return 1;
}

duk_ret_t js_write(duk_context* ctx, JSDDC& self) {
    // Every conversion first: a valueOf could change the IQData's block.
    const int channel = present(ctx, 1) ? jsbind::argInt(ctx, 1) : 0;
    IQData* iq = IQData::popfromstack(ctx, 0);
    CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    duk_push_boolean(ctx, b && self.push(b, channel));
    return 1;
}

duk_ret_t js_read(duk_context* ctx) {
    JSDDC* self = DDCBinding::self(ctx);
    if (!self) throwScriptError("%s::read() error check parameters.", kDdc);
    // Made before the pop: if the object cannot be created, the block is not taken out of the
    // chain.
    IQData* iq = IQData::createonstack(ctx, self->task());
    if (!iq) return 0;
    iq->setIQData(self->pop());
    return 1;
}

duk_ret_t js_setSquelchLevel(duk_context* ctx, JSDDC& self) {
    const double level = present(ctx, 0) ? duk_to_number(ctx, 0) : 0.0;
    // A call with the level alone turns the squelch off.
    const bool on = present(ctx, 1) && duk_to_boolean(ctx, 1);
    self.setSquelch(float(level), on);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t js_setDemodulator(duk_context* ctx, JSDDC& self) {
    std::shared_ptr<AnalogDemodulator> demod;
    // Tries the two modem classes in turn; an argument of neither class, or none at all, leaves
    // demod empty and throws below. The shared pointer lets the chain keep the modem after the
    // script object is gone.
    if (JNbfm* fm = duk_get_top(ctx) > 0 ? JNbfm::popfromstack(ctx, 0) : nullptr)
        demod = fm->modem();
    else if (AMPModem* am = duk_get_top(ctx) > 0 ? AMPModem::popfromstack(ctx, 0) : nullptr)
        demod = am->modem();
    if (!demod) throwScriptError("%s::setDemodulator() error check parameters.", kDdc);
    self.setDemodulator(std::move(demod));
    duk_push_true(ctx);
    return 1;
}

duk_ret_t js_setAGC(duk_context* ctx, JSDDC& self) {
    self.setAGC(duk_get_top(ctx) > 0 && duk_to_boolean(ctx, 0));
    duk_push_true(ctx);
    return 1;
}

duk_ret_t js_getRMS(duk_context* ctx, JSDDC& self) {
    duk_push_number(ctx, double(self.getLastRMS()));
    return 1;
}

duk_ret_t js_reset(duk_context*, JSDDC& self) {
    self.reset();
    return 0;
}

} // namespace

const jsbind::Method* JSDDC::methods() {
    using jsbind::Unbound;
    static const jsbind::Method table[] = {
        method<js_setOutBandwidth, Unbound::False>("setOutBandwidth"),
        method<js_setCenter, Unbound::False>("setCenter"),
        method<js_write, Unbound::False>("write"),
        method<js_read>("read", 0),
        method<js_setSquelchLevel>("setSquelchLevel"),
        method<js_setDemodulator, Unbound::False>("setDemodulator"),
        method<js_setAGC, Unbound::False>("setAGC"),
        method<js_getRMS>("getRMS", 0),
        method<js_reset>("reset", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
