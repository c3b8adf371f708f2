// Conversions between script values and texts shared by the bindings.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The engine's own text of a number, as String(value) gives it.
std::string engineNumberText(duk_context* ctx, double value);

// "%f" of the number when that text reads back as the same number; the
// engine's text otherwise (1e-10, NaN, 0.1234567), so no value changes.
std::string fixedNumberText(duk_context* ctx, double value);

// An integer as an integer (beyond 64 bits through the engine's text), any
// other number as fixedNumberText: the text always reads back as the value.
std::string exactNumberText(duk_context* ctx, double value);

// What print shows: a number within 1e-9 of an integer as that integer
// (7.9999999999 gives "8"), any other as exactNumberText.
std::string formatNumber(duk_context* ctx, double value);

// The task id argument at idx: an integral number from -1 (no task, what a
// failed createTask gives) to 2^53. Anything else is a script error naming
// `who`; a value that is not a number is a TypeError.
int64_t requireTaskId(duk_context* ctx, duk_idx_t idx, const char* who);

// JSON text of the value at idx; false when it has none (functions,
// undefined) or cannot be encoded (cycles).
bool jsonEncode(duk_context* ctx, duk_idx_t idx, std::string& out);

// Bytes from outside the engine (programs, brokers, files, the system) as
// the engine's text form: valid UTF-8 is kept (surrogates as the engine
// stores them, 4-byte sequences as surrogate pairs) and every invalid
// sequence becomes U+FFFD. The result never starts with 0x80-0xBF or 0xFF,
// so it cannot be taken for one of the engine's symbols.
std::string validText(const char* data, size_t len);

// Whether the value at idx is a string (never a symbol); its bytes, zero
// bytes kept, into out when given. Nothing is converted: no script code runs.
bool scriptText(duk_context* ctx, duk_idx_t idx, std::string* out = nullptr);

// Pushes validText(data, len); false, with nothing pushed, when the task's
// heap cannot hold it. Never throws and never leaves C++ objects behind.
bool tryPushOutsideText(duk_context* ctx, const char* data, size_t len);
inline bool tryPushOutsideText(duk_context* ctx, const std::string& text) {
    return tryPushOutsideText(ctx, text.data(), text.size());
}

// The same for native functions run under jsbind::guard: std::bad_alloc
// (the engine's RangeError) when the heap cannot hold the text.
void pushOutsideText(duk_context* ctx, const char* data, size_t len);
inline void pushOutsideText(duk_context* ctx, const std::string& text) {
    pushOutsideText(ctx, text.data(), text.size());
}

// Sets a property of the object on top of the stack.
inline void putNumber(duk_context* ctx, const char* key, double v) {
    duk_push_number(ctx, v);
    duk_put_prop_string(ctx, -2, key);
}
inline void putInt(duk_context* ctx, const char* key, int v) {
    duk_push_int(ctx, v);
    duk_put_prop_string(ctx, -2, key);
}
// The same with text from outside the engine, made valid first.
inline void putOutsideText(duk_context* ctx, const char* key, const std::string& v) {
    pushOutsideText(ctx, v);
    duk_put_prop_string(ctx, -2, key);
}
