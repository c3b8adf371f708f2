// Runs script code in a test's heap and gives its result as text.
#pragma once

#include <string>

#include <duktape.h>

namespace scripteval {

// The value of the code's last expression as JSON ("undefined" for
// undefined); a throw as "ERR:<text>" or "ERR:<error name>".
inline std::string asJson(duk_context* ctx, const std::string& code) {
    duk_push_lstring(ctx, code.data(), code.size());
    duk_put_global_string(ctx, "testCode");
    const char* wrapper =
        "(function () { try { var v = (0, eval)(testCode);"
        " return v === undefined ? 'undefined' : JSON.stringify(v); }"
        " catch (e) { return 'ERR:' + (typeof e === 'string' ? e : e.name); } })()";
    if (duk_peval_string(ctx, wrapper) != 0) {
        std::string err = std::string("WRAPPER:") + duk_safe_to_string(ctx, -1);
        duk_pop(ctx);
        return err;
    }
    std::string out = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
    return out;
}

} // namespace scripteval
