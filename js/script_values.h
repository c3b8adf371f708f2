// Conversions between script values and texts shared by the bindings.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <string>

enum class NumberStyle {
    Int64,  // integral values as 64-bit integers
    Int32,  // integral values clamped to 32 bits
};

// An integral number (within 1e-9) as an integer, any other as "%f".
std::string formatNumber(double value, NumberStyle style);

// JSON text of the value at idx; false when it has none (functions,
// undefined) or cannot be encoded (cycles).
bool jsonEncode(duk_context* ctx, duk_idx_t idx, std::string& out);

// Bytes from outside the engine (programs, brokers, files, the system) as
// the engine's text form: valid UTF-8 is kept (surrogates as the engine
// stores them, 4-byte sequences as surrogate pairs) and every invalid
// sequence becomes U+FFFD. The result never starts with 0x80-0xBF or 0xFF,
// so it cannot be taken for one of the engine's symbols.
std::string validText(const char* data, size_t len);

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
