/*
 * Turns script arguments into calls on the native modem that each script object holds, and turns
 * the results back into script values. A byte buffer becomes a new IQData object on modulation,
 * and IQ samples become a number array on demodulation. The methods are free function templates
 * over the script class, with one configure specialization for each modem kind because their
 * options and error handling differ. The modem lives in the object, so settings made by configure
 * stay for later calls. The templates are instantiated and bound at the end.
 */
#include "objects/digital_modems.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "objects/bit_modems.h"
#include "objects/iqdata.h"
#include "js/script_values.h"

namespace {

// Option `key` of the object at 0 as a number; absent (undefined) gives def.
// Reading it may run a getter or valueOf.
double numberOptionOr(duk_context* ctx, const char* key, double def) {
    duk_get_prop_string(ctx, 0, key);
    // Only undefined takes the default: null converts to 0 and a non-numeric string to NaN. The
    // conversion replaces the stack slot in place, so the single pop leaves the stack balanced.
    const double v = duk_is_undefined(ctx, -1) ? def : duk_to_number(ctx, -1);
    duk_pop(ctx);
    return v;
}

int intOptionOr(duk_context* ctx, const char* key, int def) {
    // Clamps in 64 bits before narrowing, so an option of 3e9 becomes 2147483647 instead of
    // wrapping negative.
    const int64_t v = jsbind::toInt64(numberOptionOr(ctx, key, def));
    return int(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

// Script-visible configure per modem kind; true when the modem took it.
bool configureModem(duk_context* ctx, LinearModem& m, bool qpsk) {
    const int sps = intOptionOr(ctx, "sps", 4);
    const int delay = intOptionOr(ctx, "delay", 3);
    const double bt = numberOptionOr(ctx, "bt", qpsk ? 0.2 : 0.0);
    return m.configure(sps, delay, float(bt), 0.5f, 0.01f);
}

// The bytes of a buffer argument; null for anything else.
const uint8_t* bufferArg(duk_context* ctx, duk_idx_t idx, size_t* n) {
    duk_size_t bytes = 0;
    // The pointer is borrowed from the engine's buffer and holds only until that buffer is resized
    // or freed.
    void* data = duk_get_buffer_data(ctx, idx, &bytes);
    *n = bytes;
    return static_cast<const uint8_t*>(data);
}

} // namespace

// A native caller supplies no name, so the block name is used. A script must pass a first argument
// that scriptText accepts; otherwise no object is made.
template <typename M, typename Tag>
JDigitalModem<M, Tag>* JDigitalModem<M, Tag>::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JDigitalModem(task, Tag::kBlockName);
    std::string name;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
    return new JDigitalModem(task, name.c_str());
}

namespace {

// Declared without a body, so each modem class needs its own specialization, placed before
// methods() uses it.
template <typename C>
duk_ret_t configure(duk_context* ctx, C& self);

template <>
duk_ret_t configure<QPSKModem>(duk_context* ctx, QPSKModem& self) {
    duk_push_boolean(ctx, configureModem(ctx, self.modem(), true));
    return 1;
}
template <>
duk_ret_t configure<BPSKModem>(duk_context* ctx, BPSKModem& self) {
    duk_push_boolean(ctx, configureModem(ctx, self.modem(), false));
    return 1;
}
template <>
duk_ret_t configure<GMSKModem>(duk_context* ctx, GMSKModem& self) {
    // A wrong argument count returns undefined and a non-object returns false; neither touches the
    // modem's current settings.
    if (duk_get_top(ctx) != 1) return 0;
    if (!duk_is_object(ctx, 0)) {
        duk_push_false(ctx);
        return 1;
    }
    const int sps = intOptionOr(ctx, "sps", 4);
    const int delay = intOptionOr(ctx, "delay", 3);
    const double bt = numberOptionOr(ctx, "bt", 0.3);
    const double agc = numberOptionOr(ctx, "agc_bt", 0.1);
    duk_push_boolean(ctx, self.modem().configure(sps, delay, float(bt), float(agc)));
    return 1;
}
template <>
duk_ret_t configure<FSKModem>(duk_context* ctx, FSKModem& self) {
    constexpr const char* kName = FSKTag::kScriptName;
    if (duk_get_top(ctx) != 1 || !duk_is_object(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", kName);
    const int sps = intOptionOr(ctx, "sps", 4);
    const int bps = intOptionOr(ctx, "bps", 1);
    const double spacing = numberOptionOr(ctx, "spacing", 0.45);
    double rrc = numberOptionOr(ctx, "rrc", 0);
    if (rrc < 0) rrc = 0;
    // Written as a negation so that NaN is refused along with 1 and above; negative values were
    // already raised to 0.
    if (!(rrc < 1)) throwScriptError("%s::configure({..., 'rrc': %f }) error : rrc in [0...1[", kName, rrc);
    duk_push_boolean(ctx, self.modem().configure(sps, bps, float(spacing)));
    return 1;
}

template <typename C, bool Bits>
duk_ret_t modulate(duk_context* ctx, C& self) {
    if (duk_get_top(ctx) != 1) return 0;
    size_t n = 0;
    // This first lookup only validates the argument and gets its size. An empty buffer then
    // answers the number 0, not an empty IQData.
    if (!bufferArg(ctx, 0, &n)) {
        // Only FSK modulate() throws for a non-buffer; FSK modulateBits() and the other modems
        // return undefined.
        if (!Bits && std::is_same<C, FSKModem>::value)
            throwScriptError("%s::modulate() error check parameters.", FSKTag::kScriptName);
        return 0;
    }
    if (n == 0) {
        duk_push_int(ctx, 0);
        return 1;
    }
    IQData* out = IQData::createonstack(ctx, self.task());
    if (!out) return 0;
    out->setName(C::kBlockName);
    // Fetched again because creating the script object ran the engine, which can invalidate a
    // pointer taken earlier.
    const uint8_t* data = bufferArg(ctx, 0, &n);
    CpxBlock* b = Bits ? self.modem().modulateBits(data, n) : self.modem().modulate(data, n);
    if (!b) {
        duk_pop(ctx);
        return 0;
    }
    out->setIQData(b);
    return 1;
}

template <typename C>
duk_ret_t demodulate(duk_context* ctx, C& self) {
    if (duk_get_top(ctx) != 1) return 0;
    IQData* iq = IQData::popfromstack(ctx, 0);
    CpxBlock* b = iq ? iq->getDataRef(true) : nullptr;
    if (!b) return 0;
    // Only channel 0 is demodulated. A block without data or not in CF32 is passed on as null with
    // length 0, so the modem never reads samples of another type.
    const auto* x = b->data && b->type == CF32 ? static_cast<const TYPECPX*>(channelData(b, 0)) : nullptr;
    return objmethods::pushNumberArray(ctx, self.modem().demodulate(x, x ? b->length : 0));
}

template <typename C>
duk_ret_t samplesPerSymbol(duk_context* ctx, C& self) {
    duk_push_int(ctx, self.modem().samplesPerSymbol());
    return 1;
}

} // namespace

template <typename M, typename Tag>
const jsbind::Method* JDigitalModem<M, Tag>::methods() {
    using B = jsbind::ScriptClass<JDigitalModem>;
    // Static because the caller keeps a pointer into it; the null entry marks its end.
    static const jsbind::Method table[] = {
        B::template method<configure<JDigitalModem>>("configure"),
        B::template method<modulate<JDigitalModem, false>>("modulate"),
        B::template method<modulate<JDigitalModem, true>>("modulateBits"),
        B::template method<demodulate<JDigitalModem>>("demodulate"),
        B::template method<samplesPerSymbol<JDigitalModem>, jsbind::Unbound::Zero>("getSamplesPerSymbol"),
        {nullptr, nullptr, 0},
    };
    return table;
}

// The member bodies are in this source file, so these instantiations are what other sources link
// against. A new modem class needs a line here as well as a binding below.
template class JDigitalModem<LinearModem, QPSKTag>;
template class JDigitalModem<LinearModem, BPSKTag>;
template class JDigitalModem<GmskModem, GMSKTag>;
template class JDigitalModem<FskModem, FSKTag>;

TAVEX_BINDING(QPSKModem, makeClassBinding<QPSKModem>);
TAVEX_BINDING(BPSKModem, makeClassBinding<BPSKModem>);
TAVEX_BINDING(GMSKModem, makeClassBinding<GMSKModem>);
TAVEX_BINDING(FSKModem, makeClassBinding<FSKModem>);
