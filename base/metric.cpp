/*
 * Parses a decimal number, scales it by an optional suffix and rounds down to 32 bits. Failures
 * format their text into one buffer and leave the output untouched.
 */
#include "base/metric.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error) {
    char msg[512];
    auto fail = [&](void) {
        if (error) *error = msg;
        return false;
    };
    if (!text) {
        snprintf(msg, sizeof msg, "%smissing number argument\n", prefix);
        return fail();
    }
    if (!*text) {
        snprintf(msg, sizeof msg, "%sempty number argument\n", prefix);
        return fail();
    }
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) {
        snprintf(msg, sizeof msg, "%sinvalid number argument (%s)\n", prefix, text);
        return fail();
    }
    if (value < 0) {
        snprintf(msg, sizeof msg, "%snon-negative number argument expected (%f)\n", prefix, value);
        return fail();
    }
    while (*end == ' ' || *end == '\t') end++;
    switch (*end) {
    case '\0': break;
    case 'G': case 'g': value *= 1e9; break;
    case 'M': case 'm': value *= 1e6; break;
    case 'K': case 'k': value *= 1e3; break;
    default:
        snprintf(msg, sizeof msg, "%sunknown number suffix (%s)\n", prefix, end);
        return fail();
    }
    // Written as a negated comparison so that NaN, which strtod accepts and which passes the
    // negative check, is refused here too.
    if (!(value <= 4294967295.0)) {
        snprintf(msg, sizeof msg, "%snumber argument too big (%f)\n", prefix, value);
        return fail();
    }
    // Lifts products that land just below a whole number, so floor does not lose one. "2.4M"
    // leaves a fraction of about 0.00001, under the warning threshold; "1.5" leaves 0.50001, warns
    // and yields 1.
    value += 0.00001;
    double integral = std::floor(value);
    double fraction = value - integral;
    if (fraction > 0.00002)
        fprintf(stderr, "%sdecimal fraction (%f) did you forget k, M, or G suffix?\n", prefix, fraction);
    *out = uint32_t(integral);
    return true;
}
