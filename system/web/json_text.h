// Appending JSON values to a text, for replies built by hand. Nothing here
// throws except on memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jsontext {

// A quoted JSON string. UTF-8 is kept as it is; every byte sequence that is
// not valid UTF-8 becomes U+FFFD; control characters are escaped.
void appendString(std::string& out, const char* data, size_t length);
inline void appendString(std::string& out, const std::string& text) { appendString(out, text.data(), text.size()); }

// The shortest text that reads back to the same double; an integral value
// ends in ".0". Not-a-number and infinities, which JSON cannot hold: null.
void appendDouble(std::string& out, double value);
void appendInt(std::string& out, int64_t value);
void appendUInt(std::string& out, uint64_t value);
inline void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

} // namespace jsontext
