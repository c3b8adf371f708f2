// Method tables of script classes whose objects without a native part
// answer with a fixed value, or throw a script error without a text.
#pragma once

#include <duktape.h>

#include "js/binding.h"

namespace objmethods {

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
