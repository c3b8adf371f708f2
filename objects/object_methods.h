// Helpers the method bodies of the script classes share.
#pragma once

#include <duktape.h>

#include <cstdint>

#include "js/binding.h"

namespace objmethods {

// The number of arguments of the call.
inline duk_idx_t argc(duk_context* ctx) { return duk_get_top(ctx); }

// Answers v.
inline duk_ret_t pushBool(duk_context* ctx, bool v) {
    duk_push_boolean(ctx, v);
    return 1;
}

// An integer option of the configure object (argument 0), when present;
// values beyond the int range are clamped (and then refused as sizes).
inline bool intOption(duk_context* ctx, const char* key, int* out) {
    if (!duk_get_prop_string(ctx, 0, key) || duk_is_undefined(ctx, -1)) {
        duk_pop(ctx);
        return false;
    }
    *out = jsbind::argInt(ctx, -1);
    duk_pop(ctx);
    return true;
}

// v truncated to an unsigned 64-bit count, clamped; NaN and v <= 0 are 0.
inline uint64_t toUint64(double v) {
    if (!(v > 0)) return 0;
    return v >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(v);
}

} // namespace objmethods
