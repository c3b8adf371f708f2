// What the script classes of modems between bits and samples share
// (AFSKModem, GFSK, QPSKModem and the like).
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

// The method table of class T when it has just configure, modulateBits and
// demodulate; each body in any form T::method takes.
template <typename T, auto Configure, auto ModulateBits, auto Demodulate>
const jsbind::Method* bitModemMethods() {
    static const jsbind::Method table[] = {
        T::template method<Configure>("configure"),
        T::template method<ModulateBits>("modulateBits"),
        T::template method<Demodulate>("demodulate"),
        {nullptr, nullptr, 0},
    };
    return table;
}

} // namespace objmethods
