/*
 * Parses a leading number without regard to the global locale and cuts strings down to their
 * digits in place.
 */
#include "orbit/orbit_util.h"

#include <cctype>
#include <locale>
#include <sstream>

namespace Util {

bool FromString(const std::string& text, double& result) {
    std::istringstream ss(text);
    ss.imbue(std::locale::classic());
    double v;
    if (!(ss >> v)) return false;
    // Written on success only, so a failed read keeps the caller's value.
    result = v;
    return true;
}

namespace {
bool isDigit(char c) { return std::isdigit(c, std::locale::classic()); }
}  // namespace

void TrimLeft(std::string& text) {
    size_t i = 0;
    while (i < text.size() && !isDigit(text[i])) ++i;
    text.erase(0, i);
}

void TrimRight(std::string& text) {
    size_t n = text.size();
    while (n > 0 && !isDigit(text[n - 1])) --n;
    text.erase(n);
}

void Trim(std::string& text) {
    // "about 12.5 km" becomes "12.5 km", then "12.5".
    TrimLeft(text);
    TrimRight(text);
}

}  // namespace Util
