// Values of the template language: the data, the order of values, truth,
// and the places of errors.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <string>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

namespace {

// Nesting beyond what values may have, found before the JSON parser
// recurses into it.
bool dataTooDeep(const std::string& text) {
    // Brackets count only outside strings, so "[[[" inside a quoted text adds no depth.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            // A stray closer can take depth below zero. That does no harm: the parser gives up at
            // that closer, before anything nested behind it.
            depth--;
        }
    }
    return false;
}

// The rank of a type in the order of values of different types.
int typeRank(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return 0;
    case json::value_t::boolean: return 1;
    case json::value_t::object: return 3;
    case json::value_t::array: return 4;
    case json::value_t::string: return 5;
    // All number types share one rank, so 1 and 1.5 are compared by value and not by how they are
    // stored.
    default: return 2;
    }
}

} // namespace

json parseData(const std::string& text) {
    if (dataTooDeep(text)) return json(text);
    // No callback and no exceptions: a failed parse comes back as a discarded value, which the
    // next line turns into plain text.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return json(text);
    return v;
}

const char* typeName(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "text";
    case json::value_t::array: return "list";
    case json::value_t::object: return "object";
    default: return "number";
    }
}

// No NaN is ever made; long double holds every int64, uint64 and double
// exactly, so mixed numbers compare right.
int compare(const json& a, const json& b) {
    // Nested lists and objects recurse through here, so the stack is checked at each level.
    checkStack();
    int ra = typeRank(a), rb = typeRank(b);
    // From here on both values have the same type or are both numbers, which is why the switch
    // looks at a alone.
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (a.type()) {
    case json::value_t::null: return 0;
    case json::value_t::boolean: return int(a.get<bool>()) - int(b.get<bool>());
    case json::value_t::string: {
        int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : c > 0;
    }
    case json::value_t::array: {
        // The first differing element decides, and length only breaks a tie: [1,9] is below [2],
        // and [1] is below [1,0].
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; i++)
            if (int c = compare(a[i], b[i])) return c;
        return a.size() < b.size() ? -1 : a.size() > b.size();
    }
    case json::value_t::object: {
        auto i = a.begin(), j = b.begin();
        // At each place the key is compared before the value: {"b":0} is above {"a":9}, since "b"
        // follows "a".
        for (; i != a.end() && j != b.end(); ++i, ++j) {
            int c = i.key().compare(j.key());
            if (c) return c < 0 ? -1 : 1;
            if (int d = compare(*i, *j)) return d;
        }
        // One object ran out with all pairs equal so far: the one with pairs left is the greater.
        return i == a.end() ? (j == b.end() ? 0 : -1) : 1;
    }
    default: {
        auto num = [](const json& v) -> long double {
            // The unsigned test must come first: is_number_integer is also true for unsigned
            // values, and reading a large one as int64_t would make it negative.
            if (v.is_number_unsigned()) return (long double)v.get<uint64_t>();
            if (v.is_number_integer()) return (long double)v.get<int64_t>();
            return (long double)v.get<double>();
        };
        long double x = num(a), y = num(b);
        return x < y ? -1 : x > y;
    }
    }
}

bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// Only values stored as integers pass; 2.0 is refused although it is whole. On false, *out is left
// untouched.
bool asInt(const json& v, int64_t* out) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // 9223372036854775808 is one more than int64_t holds and would wrap to a negative number.
        if (u > uint64_t(INT64_MAX)) return false;
        *out = int64_t(u);
        return true;
    }
    if (v.is_number_integer()) {
        *out = v.get<int64_t>();
        return true;
    }
    return false;
}

// ============================================================================
// Errors
// ============================================================================

void failAt(const Template* t, size_t pos, std::string message) { throw Failure{t, pos, std::move(message)}; }

std::string describe(const Failure& f) {
    if (!f.where) return f.message;
    if (f.pos == std::string::npos) return f.where->name + ": " + f.message;
    const std::string& text = f.where->text;
    size_t line = 1, start = 0;
    for (size_t i = 0; i < f.pos && i < text.size(); i++)
        if (text[i] == '\n') {
            line++;
            start = i + 1;
        }
    return f.where->name + ":" + std::to_string(line) + ":" + std::to_string(f.pos - start + 1) + ": " + f.message;
}

std::string excerpt(const std::string& s) {
    std::string e = s.size() > 40 ? s.substr(0, 40) + "..." : s;
    // Line breaks and other control characters become blanks, so the excerpt cannot split a
    // message over several lines.
    for (char& c : e)
        if (std::iscntrl(uc(c))) c = ' ';
    return e;
}

} // namespace parts
} // namespace tpl
