// Script class "JSquelch": translates between scripts and Squelch.
#include "objects/jsquelch.h"

#include <algorithm>

#include "objects/iqdata.h"
#include "objects/object_methods.h"

// Lets scripts feed IQ blocks into a squelch and fetch the pieces it passes. Blocks enter through
// write() and come out through read() as new IQData objects, while the setters and level getters
// act on the same Squelch inside the object. The functions read their arguments, make one call on
// JSquelch and push the result, if there is one; kSquelchMethods ties them to their script names.
TAVEX_BINDING(JSquelch, makeClassBinding<JSquelch>);

JSquelch* JSquelch::construct(duk_context* ctx, JSTask* task, bool) { return new JSquelch(ctx, task); }

namespace {

using jsbind::Unbound;

constexpr const char* kSquelch = JSquelch::kScriptName;

using objmethods::argc;

duk_ret_t setThreshold(duk_context* ctx, JSquelch* self) {
    if (argc(ctx) != 1) throwScriptError("%s::setThreshold( snr ) error check parameters.", kSquelch);
    const double db = duk_to_number(ctx, 0);
    if (!self) return DUK_RET_ERROR;
    self->setThreshold(float(db));
    return 0;
}

duk_ret_t setHoldTime(duk_context* ctx, JSquelch& self) {
    // No argument means 0, and negative times are raised to 0: -5 becomes 0, 250 stays 250.
    self.setHoldTime(argc(ctx) > 0 ? std::max(0, jsbind::argInt(ctx, 0)) : 0);
    return 0;
}

duk_ret_t getNoiseLevel(duk_context* ctx, JSquelch& self) {
    duk_push_number(ctx, self.getNoiseLevel());
    return 1;
}

duk_ret_t getAvgLevel(duk_context* ctx, JSquelch& self) {
    duk_push_number(ctx, self.getAvgLevel());
    return 1;
}

duk_ret_t write(duk_context* ctx, JSquelch* self) {
    if (argc(ctx) != 1) throwScriptError("%s::write( IQ ) error check parameters.", kSquelch);
    IQData* iq = IQData::popfromstack(ctx, 0);
    // A missing object or block holder is an error, while a block the squelch refuses only gives
    // false.
    if (!self || !iq) return DUK_RET_ERROR;
    duk_push_boolean(ctx, self->write(iq->getDataRef(true)));
    return 1;
}

duk_ret_t read(duk_context* ctx, JSquelch& self) {
    const bool wait = argc(ctx) > 0 && duk_to_boolean(ctx, 0);
    JSTask* task = jsbind::taskOf(ctx);
    if (!task) return DUK_RET_ERROR;
    // The IQData is made before read() takes a piece, so a failed creation loses no samples. With
    // nothing to read, the script still gets an IQData, which was handed null.
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) return 0;
    iq->setIQData(self.read(wait));
    return 1;
}

duk_ret_t hasData(duk_context* ctx, JSquelch& self) {
    duk_push_boolean(ctx, self.hasData());
    return 1;
}

duk_ret_t reset(duk_context*, JSquelch& self) {
    self.reset();
    return 0;
}

const jsbind::Method kSquelchMethods[] = {
    JSquelch::method<setThreshold>("setThreshold"),
    JSquelch::method<setHoldTime, Unbound::Throw>("setHoldTime"),
    JSquelch::method<getNoiseLevel, Unbound::Throw>("getNoiseLevel"),
    JSquelch::method<getAvgLevel, Unbound::Throw>("getAvgLevel"),
    JSquelch::method<write>("write"),
    JSquelch::method<read, Unbound::Throw>("read"),
    JSquelch::method<hasData, Unbound::Throw>("hasData"),
    JSquelch::method<reset, Unbound::Throw>("reset"),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JSquelch::methods() { return kSquelchMethods; }
