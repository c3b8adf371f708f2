// Script class "CarrierTracking": translates between scripts and the tracker.
#include "objects/carrier_tracking.h"

#include "objects/iqdata.h"

using CTBinding = jsbind::ClassBinding<JCarrierTracking>;

TAVEX_BINDING(CarrierTracking, makeClassBinding<JCarrierTracking>);

JCarrierTracking::JCarrierTracking(duk_context* ctx, JSTask* task)
    : ctx_(ctx), task_(task), tracker_(std::make_unique<CarrierTracking>()) {
    // The order is tracking, filter, gain control, lock wait, cutoff. These values differ from the
    // fallbacks of the script's configure(): calling that with {} turns the filter off and sets
    // the cutoff to 0.5.
    tracker_->configure(true, true, false, false, 0.1f);
}

JCarrierTracking* JCarrierTracking::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new JCarrierTracking(ctx, task);
    if (duk_get_top(ctx) > 1) throwScriptError("Constructor for %s object: error check parameters.", kScriptName);
    return nullptr;  // any single argument: no native part
}

namespace {

constexpr const char* kTracking = JCarrierTracking::kScriptName;

// Option `key` of the object at 0 as a boolean; `fallback` when absent.
bool flag(duk_context* ctx, const char* key, bool fallback) {
    // A missing key pushes undefined, so an option explicitly set to undefined also gets the
    // fallback.
    duk_get_prop_string(ctx, 0, key);
    // Follows script truthiness: null, 0 and an empty string are false, while the string "false"
    // is true.
    const bool v = duk_is_undefined(ctx, -1) ? fallback : duk_to_boolean(ctx, -1) != 0;
    duk_pop(ctx);
    return v;
}

// Sets all five options at once. One left out goes back to its fallback and does not keep the
// value of an earlier call.
duk_ret_t configure(duk_context* ctx, JCarrierTracking& self) {
    if (duk_get_top(ctx) != 1 || !duk_is_object(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", kTracking);
    const bool pll = flag(ctx, "pll_enable", true);
    const bool filter = flag(ctx, "filter_enable", false);
    const bool agc = flag(ctx, "agc_enabled", false);
    const bool lock_wait = flag(ctx, "lock_wait", false);
    duk_get_prop_string(ctx, 0, "cutoff");
    // Converted as a script would do it, so the string "0.2" works as 0.2.
    const double cutoff = duk_is_undefined(ctx, -1) ? 0.5 : duk_to_number(ctx, -1);
    duk_pop(ctx);
    duk_push_boolean(ctx, self.tracker().configure(pll, filter, agc, lock_wait, float(cutoff)));
    return 1;
}

duk_ret_t write(duk_context* ctx, JCarrierTracking& self) {
    IQData* iq = duk_get_top(ctx) > 0 ? IQData::popfromstack(ctx, 0) : nullptr;
    // The block is only borrowed here and still belongs to the IQData until push accepts it.
    CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    if (!b) {
        duk_push_false(ctx);
        return 1;
    }
    // A refused block stays the caller's: it can be written again later.
    const bool taken = self.tracker().push(b) != 0;
    // The tracker owns the block now, so the IQData has to let go of it without freeing it;
    // otherwise two owners would hold the same memory.
    if (taken) iq->clearIQData(false);
    duk_push_boolean(ctx, taken);
    return 1;
}

// For the methods that take just the context: they look up their object here, and a missing one is
// reported under the method's script name.
JCarrierTracking& requireSelf(duk_context* ctx, const char* method) {
    JCarrierTracking* self = CTBinding::self(ctx);
    if (!self) throwScriptError("%s::%s() error check parameters.", kTracking, method);
    return *self;
}

duk_ret_t readTracked(duk_context* ctx) {
    JCarrierTracking& self = requireSelf(ctx, "read");
    // Created before pop, so that a failure here leaves the tracked block in the tracker instead
    // of losing it.
    IQData* iq = IQData::createonstack(ctx, self.task());
    if (!iq) return 0;
    iq->setIQData(self.tracker().pop(false));
    return 1;
}

duk_ret_t isLocked(duk_context* ctx) {
    duk_push_boolean(ctx, requireSelf(ctx, "isLocked").tracker().isLocked());
    return 1;
}

duk_ret_t getFrequencyError(duk_context* ctx) {
    duk_push_number(ctx, double(requireSelf(ctx, "getFrequencyError").tracker().getFrequencyError()));
    return 1;
}

} // namespace

const jsbind::Method* JCarrierTracking::methods() {
    // write has its own rule for an object without a native part, which construct leaves behind
    // when given a single argument. The methods built on requireSelf throw in that case.
    static const jsbind::Method table[] = {
        method<configure>("configure"),
        method<write, jsbind::Unbound::False>("write"),
        method<readTracked>("read"),
        method<isLocked>("isLocked", 0),
        method<getFrequencyError>("getFrequencyError", 0),
        {nullptr, nullptr, 0},
    };
    return table;
}
