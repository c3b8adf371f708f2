// Results the demodulators of the script classes give as a plain array of
// numbers (bits, symbols).
#pragma once

#include <duktape.h>

#include <new>
#include <vector>

#include "js/binding.h"

namespace objmethods {

// [...] -> [... array]: v as a new array of numbers, the method's result.
// The heap refusing it throws std::bad_alloc, once nothing of the engine's
// is in the way.
template <typename T>
duk_ret_t pushNumberArray(duk_context* ctx, const std::vector<T>& v) {
    auto fill = [&v](duk_context* c) {
        duk_push_array(c);
        for (size_t i = 0; i < v.size(); i++) {
            duk_push_int(c, v[i]);
            duk_put_prop_index(c, -2, duk_uarridx_t(i));
        }
    };
    if (jsbind::protectedPush(ctx, fill)) return 1;
    throw std::bad_alloc();
}

} // namespace objmethods
