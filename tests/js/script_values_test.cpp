// Bytes from outside the engine become valid engine texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "js/script_values.h"

namespace {

const std::string kRepl = "\xEF\xBF\xBD";

TEST(ValidText, KeepsValidTextAndReplacesEveryInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character like any other
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        // The symbol markers of the engine: never a first byte afterwards.
        {"\xFF\xFFIQData_ref", kRepl + kRepl + "IQData_ref"},
        {"\x80" "abc", kRepl + "abc"},
        {"\x81x", kRepl + "x"},
        {"\x82x", kRepl + "x"},
        {"\xBF", kRepl},
        // Overlong forms, beyond U+10FFFF, bytes that never occur.
        {"\xC0\xAF", kRepl + kRepl},
        {"\xE0\x80\xAF", kRepl + kRepl + kRepl},
        {"\xF0\x80\x80\xAF", kRepl + kRepl + kRepl + kRepl},
        {"\xF4\x90\x80\x80", kRepl + kRepl + kRepl + kRepl},
        {"\xF5\xFE", kRepl + kRepl},
        // A truncated sequence is one replacement, the next byte starts over.
        {"\xE2\x82", kRepl},
        {"\xE2\x82" "a", kRepl + "a"},
        {"\xF0\x9F\x98", kRepl},
        {"\xC3\xC3\xA9", kRepl + "\xC3\xA9"},
        // Beyond the BMP: a surrogate pair, as the engine stores it.
        {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
        // Surrogates written the engine's way stay as they are.
        {"\xED\xA0\xBD\xED\xB8\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\xED\xA0\x80", "\xED\xA0\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(validText(c.in.data(), c.in.size()), c.out) << c.in;
    EXPECT_EQ(validText(nullptr, 0), "");
}

// A heap that refuses allocations above a bound, to see a failed push.
struct Limited {
    size_t limit;
};
void* limitedAlloc(void* udata, duk_size_t size) {
    return size > static_cast<Limited*>(udata)->limit ? nullptr : malloc(size);
}
void* limitedRealloc(void* udata, void* ptr, duk_size_t size) {
    return size > static_cast<Limited*>(udata)->limit ? nullptr : realloc(ptr, size);
}
void limitedFree(void*, void* ptr) { free(ptr); }

TEST(ValidText, PushedTextsAreStringsNeverSymbols) {
    Limited lim{1 << 20};
    duk_context* ctx = duk_create_heap(limitedAlloc, limitedRealloc, limitedFree, &lim, nullptr);
    ASSERT_NE(ctx, nullptr);
    const std::string inputs[] = {"\xFF\xFFIQData_ref", "\x80" "a", "\x81" "a", "\x82" "a", "\xFF" "a",
                                  std::string("\0\xFF", 2)};
    for (const std::string& in : inputs) {
        ASSERT_TRUE(tryPushOutsideText(ctx, in)) << in;
        EXPECT_FALSE(duk_is_symbol(ctx, -1)) << in;
        duk_push_global_object(ctx);
        duk_dup(ctx, -2);
        duk_put_prop_string(ctx, -2, "t");
        duk_pop_2(ctx);
        duk_eval_string(ctx, "typeof t");
        EXPECT_STREQ(duk_get_string(ctx, -1), "string") << in;
        duk_pop(ctx);
    }
    // Too large for the heap: false, nothing pushed, the heap goes on.
    duk_idx_t top = duk_get_top(ctx);
    std::string big(2 << 20, 'x');
    EXPECT_FALSE(tryPushOutsideText(ctx, big));
    EXPECT_FALSE(tryPushOutsideText(ctx, std::string(2 << 20, '\xFF')));
    EXPECT_EQ(duk_get_top(ctx), top);
    EXPECT_THROW(pushOutsideText(ctx, big), std::bad_alloc);
    EXPECT_EQ(duk_get_top(ctx), top);
    pushOutsideText(ctx, "ok", 2);
    EXPECT_STREQ(duk_get_string(ctx, -1), "ok");
    duk_destroy_heap(ctx);
}

} // namespace
