#include "base/url_mask.h"

#include <algorithm>
#include <cstring>

namespace {

// Where a URL's authority ends: its path, query or fragment, or whatever
// cannot be part of a URL in a text (blanks, quotes, brackets of prose).
bool endsAuthority(char c) { return c == '\0' || strchr("/?#\\ \t\r\n\"'<>`", c) != nullptr; }

} // namespace

std::string maskUrlCredentials(const std::string& text) {
    static const char kMask[] = "***";
    size_t scan = text.find("://");
    if (scan == std::string::npos) return text;
    std::string out;
    size_t copied = 0;
    while (scan != std::string::npos) {
        const size_t start = scan + 3;
        size_t end = start;
        while (end < text.size() && !endsAuthority(text[end])) end++;
        // The last '@' of the authority ends the user information.
        const size_t at = text.rfind('@', end == start ? start : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            const size_t colon = text.find(':', start);
            if (colon < at && colon + 1 < at) {
                out.append(text, copied, colon + 1 - copied);
                out += kMask;
                copied = at;
            }
        }
        scan = text.find("://", std::max(end, start));
    }
    out.append(text, copied, std::string::npos);
    return out;
}
