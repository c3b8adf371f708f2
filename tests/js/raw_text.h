// rawText(buffer, text) for test scripts: the buffer's bytes and then the
// text as one engine string, unchecked: how text from outside could carry
// 0xFF (hidden keys) or 0x80-0x82 (symbols) if nothing repaired it.
#pragma once

#include <duktape.h>

#include <string>

namespace testutil {

inline duk_ret_t rawText(duk_context* ctx) {
    duk_size_t n = 0;
    const char* p = static_cast<const char*>(duk_require_buffer_data(ctx, 0, &n));
    std::string bytes(p, n);
    if (duk_is_string(ctx, 1)) bytes += duk_get_string(ctx, 1);
    duk_push_lstring(ctx, bytes.data(), bytes.size());
    return 1;
}

} // namespace testutil
