/*
 * Turns strings and numbers into JSON text appended to the caller's buffer. appendString copies
 * plain ASCII in runs, escapes what JSON demands and passes the rest through a UTF-8 check that
 * puts a replacement character for broken bytes. The number writers use std::to_chars, which
 * ignores the locale, so a decimal comma cannot appear.
 */
#include "system/web/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace jsontext {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0 with
// `skip` set to the bytes of its longest valid beginning (at least 1), which
// stand for one replacement character.
size_t utf8Sequence(const unsigned char* p, size_t left, size_t& skip) {
    unsigned char b = p[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, or a lead byte that starts no valid sequence.
        skip = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need && i < left; ++i) {
        unsigned char c = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (i == need) return need;
    // The bytes E2 82 41 stop at the third: skip is 2, so E2 82 gives one replacement character
    // and 41 is read again as "A".
    skip = i;
    return 0;
}

} // namespace

void appendString(std::string& out, const char* data, size_t length) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(data ? data : "");
    // A null pointer gives an empty string whatever the length says.
    if (!data) length = 0;
    size_t i = 0;
    while (i < length) {
        // Plain ASCII runs are copied whole.
        size_t run = i;
        while (run < length && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        if (run > i) {
            out.append(reinterpret_cast<const char*>(p + i), run - i);
            i = run;
            continue;
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            ++i;
            continue;
        }
        size_t skip = 0;
        size_t n = utf8Sequence(p + i, length - i, skip);
        if (n) {
            out.append(reinterpret_cast<const char*>(p + i), n);
            i += n;
        } else {
            out += kReplacement;
            i += skip;
        }
    }
    out += '"';
}

void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    size_t n = size_t(r.ptr - buf);
    out.append(buf, n);
    // to_chars writes 3.0 as "3", which gets its ".0" here; "1e+300" already has an 'e' and stays.
    if (!memchr(buf, '.', n) && !memchr(buf, 'e', n)) out += ".0";
}

void appendInt(std::string& out, int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no NUL, so the
    // length comes from its end pointer.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, size_t(r.ptr - buf));
}

void appendUInt(std::string& out, uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, size_t(r.ptr - buf));
}

} // namespace jsontext
