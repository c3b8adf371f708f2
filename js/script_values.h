// Conversions between script values and texts shared by the bindings.
#pragma once

#include <duktape.h>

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
