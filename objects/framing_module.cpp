/*
 * Gives scripts NRZI coding and the G3RUH scrambler over byte buffers. Each coding call checks its
 * arguments, pushes an output buffer as long as the input and lets a line-coding function fill it.
 * That function is a template parameter, so both directions share one body. The scrambler state
 * stays with the script's object between calls and is advanced in place, so blocks must be passed
 * in stream order. Unusable input to the coding calls answers the number 0 instead of a buffer.
 */
#include "objects/framing_module.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "dsp/line_coding.h"
#include "js/script_values.h"

namespace {

// The bytes of a non-empty buffer argument (any buffer or typed array), or null.
const uint8_t* bytesArg(duk_context* ctx, duk_idx_t idx, size_t* n) {
    duk_size_t bytes = 0;
    void* data = duk_get_top(ctx) > idx ? duk_get_buffer_data(ctx, idx, &bytes) : nullptr;
    *n = bytes;
    return data && bytes ? static_cast<const uint8_t*>(data) : nullptr;
}

duk_ret_t pushZero(duk_context* ctx) {
    duk_push_int(ctx, 0);
    return 1;
}

template <void (*F)(const uint8_t*, uint8_t*, size_t)>
duk_ret_t nrzi(duk_context* ctx) {
    size_t n = 0;
    if (!bytesArg(ctx, 0, &n)) return pushZero(ctx);
    auto* out = static_cast<uint8_t*>(duk_push_fixed_buffer(ctx, n));
    // Fetched again after the push: the engine may have run a collection.
    const uint8_t* in = bytesArg(ctx, 0, &n);
    F(in, out, n);
    return 1;
}

duk_ret_t scramblerInit(duk_context* ctx) {
    std::string text;
    if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &text)) throw ScriptTypeError{"string required"};
    uint32_t mask = 0;
    // Reads leading decimal digits only: "33x" gives 33 and "x" gives 0. The sum wraps at 32 bits,
    // so "4294967297" gives 1.
    for (char c : text) {
        if (c < '0' || c > '9') break;
        mask = mask * 10u + uint32_t(c - '0');
    }
    const g3ruh s = g3ruh_scrambler_init(mask);
    duk_push_object(ctx);
    void* buf = duk_push_fixed_buffer(ctx, sizeof s);
    std::memcpy(buf, &s, sizeof s);
    duk_put_prop_string(ctx, -2, "mask");
    return 1;
}

template <void (*F)(g3ruh*, const uint8_t*, uint8_t*, size_t)>
duk_ret_t scramble(duk_context* ctx) {
    if (duk_get_top(ctx) < 2 || !duk_is_object(ctx, 0)) return pushZero(ctx);
    duk_get_prop_string(ctx, 0, "mask");  // a getter may run here, before any pointer is taken
    const duk_idx_t mask_idx = duk_get_top_index(ctx);
    size_t n = 0;
    if (!bytesArg(ctx, 1, &n)) return pushZero(ctx);
    duk_size_t state_bytes = 0;
    void* state = duk_get_buffer_data(ctx, mask_idx, &state_bytes);
    // The state is copied as a whole struct, so another size is refused.
    if (!state || state_bytes != sizeof(g3ruh)) return pushZero(ctx);
    auto* out = static_cast<uint8_t*>(duk_push_fixed_buffer(ctx, n));
    // Both pointers are fetched again, as the push above may have run a collection.
    state = duk_get_buffer_data(ctx, mask_idx, &state_bytes);
    const uint8_t* in = bytesArg(ctx, 1, &n);
    // Worked on in a local copy, since a script's view may start at an odd offset, unaligned for
    // the struct.
    g3ruh s;
    std::memcpy(&s, state, sizeof s);
    F(&s, in, out, n);
    // Written back so that the next call continues this stream.
    std::memcpy(state, &s, sizeof s);
    return 1;
}

const jsbind::Method kFramingMethods[] = {
    {"nrzi_encode", &jsbind::guard<nrzi<nrzi_encode>>, DUK_VARARGS},
    {"nrzi_decode", &jsbind::guard<nrzi<nrzi_decode>>, DUK_VARARGS},
    {"g3ruh_scrambler_init", &jsbind::guard<scramblerInit>, DUK_VARARGS},
    {"g3ruh_scramble", &jsbind::guard<scramble<g3ruh_scrambler>>, DUK_VARARGS},
    {"g3ruh_descramble", &jsbind::guard<scramble<g3ruh_descrambler>>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* FramingModule::methods() { return kFramingMethods; }

TAVEX_BINDING(Framing, makeModuleBinding<FramingModule>);
