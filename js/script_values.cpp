/*
 * Turns numbers into text, values into JSON and outside bytes into text the engine can hold. The
 * number functions form a chain from formatNumber through exactNumberText and fixedNumberText down
 * to engineNumberText, each handing on what it cannot write without changing the value. Outside
 * text is scanned by decodeStep, first to find whether anything must change and then to rebuild it
 * from that point. The functions share no state beyond the engine's value stack, which they leave
 * balanced apart from the value a push function adds.
 */
#include "js/script_values.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <cstdlib>

#include "js/binding.h"

std::string engineNumberText(duk_context* ctx, double value) {
    duk_push_number(ctx, value);
    duk_size_t len = 0;
    const char* s = duk_to_lstring(ctx, -1, &len);  // a primitive number: no script code runs
    std::string text(s, len);
    duk_pop(ctx);
    return text;
}

std::string fixedNumberText(duk_context* ctx, double value) {
    if (std::isfinite(value)) {
        // The first call only measures: a number such as 1e300 needs over 300 characters, too many
        // for a small fixed buffer.
        int n = snprintf(nullptr, 0, "%f", value);
        std::string text(size_t(n > 0 ? n : 0), '\0');
        snprintf(&text[0], text.size() + 1, "%f", value);
        // 0.5 gives "0.500000", which reads back equal; 0.1234567 gives "0.123457", which does not
        // and falls through to the engine's text.
        if (strtod(text.c_str(), nullptr) == value) return text;
    }
    return engineNumberText(ctx, value);
}

std::string exactNumberText(duk_context* ctx, double value) {
    if (std::isfinite(value) && value == std::floor(value)) {
        // The bound lies just below 2^63, so the cast to long long cannot overflow.
        if (std::fabs(value) < 9.2e18) {
            char buf[32];
            snprintf(buf, sizeof buf, "%lld", (long long)value);
            return buf;
        }
        return engineNumberText(ctx, value);
    }
    return fixedNumberText(ctx, value);
}

std::string formatNumber(duk_context* ctx, double value) {
    double nearest = std::round(value);
    // The finite test keeps infinities and NaN out of the rounding. A tiny negative such as -1e-10
    // rounds to -0, which the integer cast then prints as "0".
    if (std::isfinite(value) && std::fabs(value - nearest) <= 1e-9) return exactNumberText(ctx, nearest);
    return exactNumberText(ctx, value);
}

int64_t requireTaskId(duk_context* ctx, duk_idx_t idx, const char* who) {
    if (!duk_is_number(ctx, idx)) throw ScriptTypeError{std::string(who) + ": task id must be a number"};
    double d = duk_get_number(ctx, idx);
    constexpr double kMax = 9007199254740992.0;  // 2^53: ids stay exact as script numbers
    // The range test is written negated so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(d >= -1 && d <= kMax) || d != std::floor(d))
        throw ScriptError{std::string(who) + ": task id " + engineNumberText(ctx, d) + " is not an integer from -1 to 2^53"};
    return int64_t(d);
}

namespace {
duk_ret_t encodeTop(duk_context* ctx, void*) {
    duk_json_encode(ctx, -1);
    return 1;
}
} // namespace

bool jsonEncode(duk_context* ctx, duk_idx_t idx, std::string& out) {
    duk_dup(ctx, idx);
    // The protected call consumes the duplicate and leaves exactly one value, the JSON, undefined
    // or the error, so one pop on either path restores the stack.
    if (duk_safe_call(ctx, encodeTop, nullptr, 1, 1) != DUK_EXEC_SUCCESS || !duk_is_string(ctx, -1)) {
        duk_pop(ctx);
        return false;
    }
    duk_size_t len;
    const char* s = duk_get_lstring(ctx, -1, &len);
    out.assign(s, len);
    duk_pop(ctx);
    return true;
}

namespace {

// One step of decoding at data[0]: the bytes it covers and, for a 4-byte
// sequence, its code point; cp < 0 marks an invalid (maximal) subpart.
struct Step {
    size_t len;
    long cp;  // >= 0x10000: write as a surrogate pair; -1: invalid; else copy
};

// Needs left >= 1. For example E2 82 AC gives length 3 and cp 0, while F0 9F 98 80 gives length 4
// and cp 0x1F600.
Step decodeStep(const unsigned char* p, size_t left) {
    unsigned char b = p[0];
    if (b < 0x80) return {1, b};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    long cp;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        // Surrogates (0xED 0xA0-0xBF) pass: the engine stores its own
        // texts that way.
        need = 2;
        cp = b & 0x0F;
        // The narrowed range of the second byte refuses overlong forms here and for 0xF0; for 0xF4
        // it refuses code points above 0x10FFFF.
        if (b == 0xE0) lo = 0xA0;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, -1};
    }
    for (size_t j = 1; j <= need; j++) {
        if (j >= left) return {j, -1};
        unsigned char c = p[j];
        // The offending byte is not counted in the length, so the next step decodes it afresh: E2
        // 41 yields one invalid byte and then "A".
        if (j == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {j, -1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {need + 1, need == 3 ? cp : 0};
}

void putThreeBytes(std::string& out, long cp) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
}

// Index of the first byte that the engine's text form changes; len if none.
size_t firstChange(const unsigned char* p, size_t len) {
    size_t i = 0;
    while (i < len) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        Step s = decodeStep(p + i, len - i);
        // Nonzero covers both cases that need rewriting, invalid (-1) and 4-byte sequences.
        if (s.cp != 0) return i;
        i += s.len;
    }
    return len;
}

} // namespace

std::string validText(const char* data, size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = firstChange(p, len);
    std::string out(data, i);
    if (i == len) return out;
    // Covers text made of 4-byte sequences, which grow from 4 to 6 bytes; many lone invalid bytes,
    // at 3 bytes each, can still make it grow.
    out.reserve(len + len / 2);
    while (i < len) {
        if (p[i] < 0x80) {
            out += char(p[i++]);
            continue;
        }
        Step s = decodeStep(p + i, len - i);
        if (s.cp < 0) {
            out += "\xEF\xBF\xBD";
        } else if (s.cp >= 0x10000) {
            // 0x1F600 leaves 0xF600, which splits into the surrogates 0xD83D and 0xDE00, written
            // as ED A0 BD ED B8 80.
            long v = s.cp - 0x10000;
            putThreeBytes(out, 0xD800 + (v >> 10));
            putThreeBytes(out, 0xDC00 + (v & 0x3FF));
        } else {
            out.append(data + i, s.len);
        }
        i += s.len;
    }
    return out;
}

bool tryPushOutsideText(duk_context* ctx, const char* data, size_t len) {
    if (!data) len = 0;
    std::string repaired;
    const char* text = data ? data : "";
    if (firstChange(reinterpret_cast<const unsigned char*>(text), len) != len) {
        try {
            repaired = validText(data, len);
        } catch (const std::bad_alloc&) {
            return false;
        }
        text = repaired.data();
        len = repaired.size();
    }
    auto fill = [&](duk_context* c) { duk_push_lstring(c, text, len); };
    if (!jsbind::protectedPush(ctx, fill)) {
        // A failed protected push leaves one value behind; it is removed to keep the promise that
        // nothing is pushed.
        duk_pop(ctx);
        return false;
    }
    return true;
}

void pushOutsideText(duk_context* ctx, const char* data, size_t len) {
    if (!tryPushOutsideText(ctx, data, len)) throw std::bad_alloc();
}

bool scriptText(duk_context* ctx, duk_idx_t idx, std::string* out) {
    // Duktape counts symbols as strings, hence the second test.
    if (!duk_is_string(ctx, idx) || duk_is_symbol(ctx, idx)) return false;
    if (out) {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, idx, &len);
        out->assign(s ? s : "", s ? len : 0);
    }
    return true;
}
