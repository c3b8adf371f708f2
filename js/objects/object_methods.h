// Method tables of script classes whose objects without a native part
// answer with a fixed value, or throw a script error without a text; and the
// small argument helpers their method bodies share.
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

enum class Unbound { Undefined, False, Zero, EmptyText, Throw };

// What a method answers for an object without a native part.
inline duk_ret_t unbound(duk_context* ctx, Unbound u) {
    switch (u) {
    case Unbound::Undefined: return 0;
    case Unbound::False: duk_push_false(ctx); break;
    case Unbound::Zero: duk_push_int(ctx, 0); break;
    case Unbound::EmptyText: duk_push_string(ctx, ""); break;
    case Unbound::Throw: return DUK_RET_ERROR;
    }
    return 1;
}

template <typename T, duk_ret_t (*F)(duk_context*, T&), Unbound U>
duk_ret_t onSelf(duk_context* ctx) {
    if (T* self = jsbind::ClassBinding<T>::self(ctx)) return F(ctx, *self);
    return unbound(ctx, U);
}

template <typename T, duk_ret_t (*F)(duk_context*, T&), Unbound U>
constexpr jsbind::Method method(const char* name, duk_idx_t nargs = DUK_VARARGS) {
    return jsbind::Method{name, &jsbind::guard<&onSelf<T, F, U>>, nargs};
}

// F sees the native part or null: for methods that check their arguments
// before they look for it.
template <typename T, duk_ret_t (*F)(duk_context*, T*)>
duk_ret_t onMaybeSelf(duk_context* ctx) {
    return F(ctx, jsbind::ClassBinding<T>::self(ctx));
}

template <typename T, duk_ret_t (*F)(duk_context*, T*)>
constexpr jsbind::Method checkedMethod(const char* name, duk_idx_t nargs = DUK_VARARGS) {
    return jsbind::Method{name, &jsbind::guard<&onMaybeSelf<T, F>>, nargs};
}

} // namespace objmethods
