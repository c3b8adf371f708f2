/*
 * Carries bytes between script values and std::string for the byte-link classes. byteArray and
 * requireText read arguments off the value stack, while the push functions leave one new value on
 * it, both typed-array makers going through pushArray.
 */
#include "objects/link_args.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "js/binding.h"
#include "js/script_values.h"

namespace linkargs {

bool byteArray(duk_context* ctx, duk_idx_t idx, std::string* out) {
    idx = duk_normalize_index(ctx, idx);
    if (!duk_is_array(ctx, idx) && !duk_is_buffer_data(ctx, idx)) return false;
    const duk_size_t n = duk_get_length(ctx, idx);
    if (n == 0 || n > kMaxArrayBytes) return false;
    out->assign(n, '\0');
    for (duk_size_t i = 0; i < n; i++) {
        // A getter may run script code; the result keeps the length it had.
        duk_get_prop_index(ctx, idx, duk_uarridx_t(i));
        // Masking keeps the low byte, so 300 is stored as 44 and -1 as 255; a skipped element
        // keeps the zero from assign.
        if (duk_is_number(ctx, -1)) (*out)[i] = char(uint8_t(jsbind::toInt64(duk_get_number(ctx, -1)) & 0xFF));
        duk_pop(ctx);
    }
    return true;
}

std::string requireText(duk_context* ctx, duk_idx_t idx) {
    // Duktape represents symbols as strings internally, so they are turned away before the string
    // check.
    if (duk_is_symbol(ctx, idx))
        throw ScriptTypeError{"string required, found symbol (stack index " + std::to_string(idx) + ")"};
    return jsbind::requireString(ctx, idx);
}

void pushChunkText(duk_context* ctx, const std::string& bytes) { pushOutsideText(ctx, bytes.c_str(), strlen(bytes.c_str())); }

namespace {

void pushArray(duk_context* ctx, const std::string& bytes, size_t view_bytes, duk_uint_t type) {
    auto push = [&](duk_context* c) {
        void* buf = duk_push_fixed_buffer(c, bytes.size());
        if (!bytes.empty()) memcpy(buf, bytes.data(), bytes.size());
        duk_push_buffer_object(c, -1, 0, view_bytes, type);
        // Drops the plain buffer beneath the view, which keeps it alive.
        duk_remove(c, -2);
    };
    if (!jsbind::protectedPush(ctx, push)) throw std::bad_alloc();
}

} // namespace

void pushUint8Array(duk_context* ctx, const std::string& bytes) {
    pushArray(ctx, bytes, bytes.size(), DUK_BUFOBJ_UINT8ARRAY);
}

void pushUint16Array(duk_context* ctx, const std::string& bytes) {
    // Five bytes give 5 / 2 * 2 = 4, a view of two elements.
    pushArray(ctx, bytes, bytes.size() / 2 * 2, DUK_BUFOBJ_UINT16ARRAY);
}

} // namespace linkargs
