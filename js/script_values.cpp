#include "js/script_values.h"

#include <cmath>
#include <cstdio>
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
        int n = snprintf(nullptr, 0, "%f", value);
        std::string text(size_t(n > 0 ? n : 0), '\0');
        snprintf(&text[0], text.size() + 1, "%f", value);
        if (strtod(text.c_str(), nullptr) == value) return text;
    }
    return engineNumberText(ctx, value);
}

std::string exactNumberText(duk_context* ctx, double value) {
    if (std::isfinite(value) && value == std::floor(value)) {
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
    if (std::isfinite(value) && std::fabs(value - nearest) <= 1e-9) return exactNumberText(ctx, nearest);
    return exactNumberText(ctx, value);
}

int64_t requireTaskId(duk_context* ctx, duk_idx_t idx, const char* who) {
    if (!duk_is_number(ctx, idx)) throw ScriptTypeError{std::string(who) + ": task id must be a number"};
    double d = duk_get_number(ctx, idx);
    constexpr double kMax = 9007199254740992.0;  // 2^53: ids stay exact as script numbers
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
