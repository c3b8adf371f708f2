#include "js/script_values.h"

#include <cmath>
#include <cstdio>

std::string formatNumber(double value, NumberStyle style) {
    char buf[512];
    double nearest = std::round(value);
    if (std::isfinite(value) && std::fabs(value - nearest) <= 1e-9) {
        if (style == NumberStyle::Int64) {
            long long v = nearest >= 9.2e18 ? INT64_MAX : nearest <= -9.2e18 ? INT64_MIN : (long long)nearest;
            snprintf(buf, sizeof buf, "%lld", v);
        } else {
            int v = nearest >= 2147483647.0 ? 2147483647 : nearest <= -2147483648.0 ? -2147483647 - 1 : int(nearest);
            snprintf(buf, sizeof buf, "%d", v);
        }
    } else {
        snprintf(buf, sizeof buf, "%f", value);
    }
    return buf;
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
