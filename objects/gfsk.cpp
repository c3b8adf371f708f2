/*
 * Translates calls on a script's GFSK object into calls on the native modem it holds. configure
 * collects the script's options, checks them and hands them over in one piece; modulateBits turns
 * a buffer of bits into an IQData object, and demodulate turns the first channel of an IQData into
 * an array of numbers. The options start afresh on each configure call, so a key left out has the
 * default of GfskModem::Options, not the value of an earlier call.
 */
#include "objects/gfsk.h"

#include <cmath>
#include <cstdint>

#include "objects/bit_modems.h"
#include "objects/iqdata.h"
#include "js/script_values.h"

using GFSKBinding = jsbind::ClassBinding<GFSKModem>;

TAVEX_BINDING(GFSK, makeClassBinding<GFSKModem>);

namespace {
constexpr const char* kGfsk = GFSKModem::kScriptName;
} // namespace

GFSKModem* GFSKModem::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new GFSKModem(task, "GMSK");
    std::string name;
    if (!scriptText(ctx, 0, &name)) return nullptr;
    return new GFSKModem(task, name.c_str());
}

namespace {

// Only undefined counts as absent, and then v is left alone. Other values go through the script's
// number conversion: "8" gives 8 and null gives 0. A getter or valueOf of the script may run here.
bool option(duk_context* ctx, const char* key, double* v) {
    duk_get_prop_string(ctx, 0, key);
    const bool present = !duk_is_undefined(ctx, -1);
    if (present) *v = duk_to_number(ctx, -1);
    duk_pop(ctx);
    return present;
}

// Holds the value at the limits of int where a plain cast would cut off the upper bits: 3000000000
// becomes 2147483647.
int clampInt(double v) {
    const int64_t i = jsbind::toInt64(v);
    return int(i > INT32_MAX ? INT32_MAX : i < INT32_MIN ? INT32_MIN : i);
}

// An object without a native part throws the value undefined.
GFSKModem* selfOrThrow(duk_context* ctx) {
    GFSKModem* self = GFSKBinding::self(ctx);
    if (!self) {
        duk_push_undefined(ctx);
        duk_throw(ctx);
    }
    return self;
}

duk_ret_t configure(duk_context* ctx) {
    GFSKModem* self = selfOrThrow(ctx);
    if (duk_get_top(ctx) < 1 || !duk_is_object(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", kGfsk);
    GfskModem::Options o;
    double v;
    if (option(ctx, "sps", &v)) o.sps = clampInt(v);
    // The flag tells a rate given as 0 from a rate not given. The comma puts both assignments
    // under the one if.
    if (option(ctx, "bit_rate", &v)) o.has_bit_rate = true, o.bit_rate = clampInt(v);
    // Checked as read: a refused value leaves the modem as it was.
    if (option(ctx, "modulation_index", &v)) {
        // Written as a negation so that NaN, which fails every comparison, is refused too.
        if (!(v >= 0 && v <= 1))
            throwScriptError("%s::configure({..., 'modulation_index': %f }) error : modulation_index in [0...1[",
                             kGfsk, v);
        o.modulation_index = v;
    }
    if (option(ctx, "beta", &v)) {
        if (!(v < 1)) throwScriptError("%s::configure({..., 'beta': %f }) error : beta in [0...1[", kGfsk, v);
        o.beta = v;
    }
    if (option(ctx, "rx_decim", &v)) o.rx_decim = clampInt(v);
    if (option(ctx, "rx_clock_mm", &v)) o.rx_clock_mm = clampInt(v);
    if (option(ctx, "m", &v)) o.m = clampInt(v);
    // Converting a double outside the range of uint64_t is undefined, so NaN, values below 1 and
    // values from 1.8e19 (just under 2^64) become 0. A rate of 2048000.7 becomes 2048000.
    if (option(ctx, "sample_rate", &v))
        o.has_sample_rate = true, o.sample_rate = v >= 1 && v < 1.8e19 ? uint64_t(v) : 0;
    // The modem has the last word on the options as a set. The failing cases throw and so need no
    // break.
    switch (self->modem().configure(o)) {
        case GfskModem::Config::Ok: break;
        case GfskModem::Config::BadIndex:
            throwScriptError("%s::configure({..., 'modulation_index': %f }) error : modulation_index in [0...1[",
                             kGfsk, o.modulation_index);
        case GfskModem::Config::BadBeta:
            throwScriptError("%s::configure({..., 'beta': %f }) error : beta in [0...1[", kGfsk, o.beta);
        case GfskModem::Config::BadPair:
            throwScriptError("%s::configure({..., 'rx_decim': %d, 'rx_clock_mm' : %d }) error", kGfsk, o.rx_decim,
                             o.rx_clock_mm);
    }
    duk_push_true(ctx);
    return 1;
}

duk_ret_t modulateBits(duk_context* ctx, GFSKModem& self) {
    // Returning 0 gives the script undefined, while an empty buffer below gives the number 0.
    if (duk_get_top(ctx) != 1) return 0;
    duk_size_t n = 0;
    if (!duk_get_buffer_data(ctx, 0, &n)) return 0;
    if (n == 0) {
        duk_push_int(ctx, 0);
        return 1;
    }
    IQData* out = IQData::createonstack(ctx, self.task());
    if (!out) return 0;
    out->setName(kGfsk);
    // Fetched only now, since creating the IQData object may have run a collection.
    const auto* bits = static_cast<const uint8_t*>(duk_get_buffer_data(ctx, 0, &n));
    CpxBlock* b = self.modem().modulateBits(bits, n);
    if (!b) {
        // Takes the still empty IQData off the stack again.
        duk_pop(ctx);
        return 0;
    }
    out->setIQData(b);
    return 1;
}

duk_ret_t demodulate(duk_context* ctx) {
    GFSKModem* self = selfOrThrow(ctx);
    if (duk_get_top(ctx) != 1) return 0;
    IQData* iq = IQData::popfromstack(ctx, 0);
    CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    if (!b) return 0;
    // Only CF32 samples are read. A block of another type goes in as null with length 0, so its
    // bytes are never taken for complex floats.
    const auto* x = b->data && b->type == CF32 ? static_cast<const TYPECPX*>(channelData(b, 0)) : nullptr;
    return objmethods::pushNumberArray(ctx, self->modem().demodulate(x, x ? b->length : 0));
}

} // namespace

const jsbind::Method* GFSKModem::methods() {
    return objmethods::bitModemMethods<GFSKModem, configure, modulateBits, demodulate>();
}
