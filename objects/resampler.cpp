// Script class "Resampler": translates between scripts and BlockResampler.
#include "objects/resampler.h"

#include "objects/iqdata.h"

TAVEX_BINDING(Resampler, makeClassBinding<JResampler>);

// Native callers and a plain new Resampler() get a native part; two or more arguments throw.
JResampler* JResampler::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new JResampler(ctx, task);
    if (duk_get_top(ctx) > 1) throwScriptError("Constructor for %s object: error check parameters.", kScriptName);
    return nullptr;  // any single argument: no native part
}

namespace {

constexpr const char* kResampler = JResampler::kScriptName;

duk_ret_t write(duk_context* ctx, JResampler& self) {
    if (duk_get_top(ctx) != 2) throwScriptError("%s::write() error check parameters.", kResampler);
    // duk_to_number() coerces, so the text "2" counts as 2. The ratio is checked before the block
    // is looked at, so a bad ratio throws whatever argument 0 is.
    const double ratio = duk_to_number(ctx, 1);
    // NaN is no ratio either.
    if (!(ratio >= JResampler::kMinRatio)) throwScriptError("%s::write() ration not valid [%.3f]", kResampler, ratio);
    if (ratio > JResampler::kMaxRatio) throwScriptError("%s::write() ration not valid [%.1f]", kResampler, ratio);
    IQData* iq = IQData::popfromstack(ctx, 0);
    const CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    // The limits were tested in double; the ratio is narrowed to float only here. An argument 0
    // without a usable block gives false, not an error.
    duk_push_boolean(ctx, b && self.push(b, float(ratio)));
    return 1;
}

duk_ret_t readResampled(duk_context* ctx, JResampler* self) {
    if (!self) throwScriptError("%s::read() error check parameters.", kResampler);
    IQData* iq = IQData::createonstack(ctx, self->task());
    if (!iq) return 0;
    // The block is popped only once the IQData exists, so a failed creation leaves the queue as it
    // was.
    iq->setIQData(self->pop());
    return 1;
}

} // namespace

const jsbind::Method* JResampler::methods() {
    static const jsbind::Method table[] = {
        method<write, jsbind::Unbound::False>("write"),
        method<readResampled>("read"),
        {nullptr, nullptr, 0},
    };
    return table;
}
