// Conversions between script values and texts shared by the bindings.
#pragma once

#include <duktape.h>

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
