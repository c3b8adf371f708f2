// The built-in functions of the template language, one function each in a
// table by name. A function gets its arguments evaluated, unless the table
// marks it lazy (default() must not evaluate a missing variable).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

namespace {

using Args = std::vector<Val>;

// Functions that return a value end on this call without a return of their own, so it must stay
// [[noreturn]].
[[noreturn]] void badArg(Renderer& r, const Expr& e, const char* wants, const json& got) {
    r.fail(e.pos, e.text + " needs " + wants + ", not a " + typeName(got));
}

// Charges one step per 64 bytes, so long texts count against the step limit. The reference points
// into v, so the argument must stay alive while it is used.
const std::string& argText(Renderer& r, const Expr& e, const json& v) {
    if (!v.is_string()) badArg(r, e, "a text", v);
    r.step(e.pos, v.get_ref<const std::string&>().size() / 64);
    return v.get_ref<const std::string&>();
}

// Takes floats without a fraction too: 3.0 gives 3, 3.5 is refused. NaN fails the comparison with
// itself; infinity equals its own trunc, so it is the 9e18 bound, just under 2^63, that refuses it
// and keeps the cast in range.
int64_t argWhole(Renderer& r, const Expr& e, const json& v) {
    int64_t i;
    if (asInt(v, &i)) return i;
    if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 9e18)
        return int64_t(v.get<double>());
    badArg(r, e, "a whole number", v);
}

// Charges a step per element before the caller walks the list. Functions that return an element
// pass non_empty, because front(), back() and the end iterator of an empty list must not be read.
const json& argList(Renderer& r, const Expr& e, const json& v, bool non_empty) {
    if (!v.is_array()) badArg(r, e, "a list", v);
    if (non_empty && v.empty()) r.fail(e.pos, e.text + " of an empty list");
    r.step(e.pos, v.size());
    return v;
}

// std::sort needs a strict order: equal values must give false, so <= would break it.
bool lessValue(const json& a, const json& b) { return compare(a, b) < 0; }

// ---- texts ----

Val changeCase(Renderer& r, const Expr& e, const Args& a, int mode) { // 0 upper, 1 lower, 2 capitalize
    std::string s = argText(r, e, *a[0]);
    for (size_t i = 0; i < s.size(); i++) {
        // Bytes from 0x80 up stay as they are, which keeps multi-byte UTF-8 characters whole. Mode
        // 2 also lowers what follows the first byte: "hELLO" gives "Hello".
        unsigned char c = uc(s[i]);
        bool up = mode == 0 || (mode == 2 && i == 0);
        if (c < 0x80) s[i] = char(up ? std::toupper(c) : std::tolower(c));
    }
    return made(json(std::move(s)));
}
Val fnUpper(Renderer& r, const Expr& e, Args& a) { return changeCase(r, e, a, 0); }
Val fnLower(Renderer& r, const Expr& e, Args& a) { return changeCase(r, e, a, 1); }
Val fnCapitalize(Renderer& r, const Expr& e, Args& a) { return changeCase(r, e, a, 2); }

Val fnReplace(Renderer& r, const Expr& e, Args& a) {
    const std::string &s = argText(r, e, *a[0]), &from = argText(r, e, *a[1]), &to = argText(r, e, *a[2]);
    // An empty search text would match without moving forward, and the loop below would make no
    // headway.
    if (from.empty()) return a[0];
    std::string out;
    for (size_t at = 0;;) {
        size_t hit = s.find(from, at);
        // Copies the stretch before the hit, or the tail when there is none. The search goes on
        // behind the hit in the source, so inserted text is not searched again: "a" to "aa" in
        // "aba" gives "aabaa".
        out.append(s, at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        out += to;
        // Checked per hit, since a long replacement can make a short text grow fast.
        r.checkSize(out.size(), e.pos);
        at = hit + from.size();
    }
    r.checkSize(out.size(), e.pos);
    r.step(e.pos, out.size() / 64);
    return made(json(std::move(out)));
}

Val fnJoin(Renderer& r, const Expr& e, Args& a) {
    const json& l = argList(r, e, *a[0], false);
    const std::string& sep = argText(r, e, *a[1]);
    std::string out;
    for (size_t i = 0; i < l.size(); i++) {
        if (i) out += sep;
        if (l[i].is_string()) {
            out += l[i].get_ref<const std::string&>();
        } else {
            // dump() recurses into nested values, so their depth is bounded first. Texts are
            // joined without quotes, the rest as JSON: ["a", 1, null] with "," gives a,1,null.
            r.measure(l[i], e.pos);
            out += l[i].dump(-1, ' ', false, json::error_handler_t::replace);
        }
        r.checkSize(out.size(), e.pos);
    }
    return made(json(std::move(out)));
}

// ---- lists ----

Val fnLength(Renderer& r, const Expr& e, Args& a) {
    const json& x = *a[0];
    // Counts bytes, not characters: a two-byte UTF-8 letter has length 2.
    if (x.is_string()) return made(json(x.get_ref<const std::string&>().size()));
    if (!x.is_structured()) badArg(r, e, "a text, a list or an object", x);
    return made(json(x.size()));
}
// partOf passes on the list's owner with the pointer, so the element outlives the argument vector
// without being copied.
Val fnFirst(Renderer& r, const Expr& e, Args& a) { return partOf(a[0], argList(r, e, *a[0], true).front()); }
Val fnLast(Renderer& r, const Expr& e, Args& a) { return partOf(a[0], argList(r, e, *a[0], true).back()); }

Val extreme(Renderer& r, const Expr& e, const Args& a, bool max) {
    const json& l = argList(r, e, *a[0], true);
    // Comparing goes into nested elements, so their depth is checked first. Among equal elements
    // both searches return the first.
    r.measure(l, e.pos);
    auto it = max ? std::max_element(l.begin(), l.end(), lessValue) : std::min_element(l.begin(), l.end(), lessValue);
    return partOf(a[0], *it);
}
Val fnMin(Renderer& r, const Expr& e, Args& a) { return extreme(r, e, a, false); }
Val fnMax(Renderer& r, const Expr& e, Args& a) { return extreme(r, e, a, true); }

Val fnSort(Renderer& r, const Expr& e, Args& a) {
    const json& l = argList(r, e, *a[0], false);
    r.measure(l, e.pos);
    // About n log n steps, charged before the work: 1000 elements cost 1000 * uint64_t(9.97 + 1) =
    // 10000. The 1 added inside log2 makes an empty list log2(1) = 0 instead of minus infinity.
    r.step(e.pos, l.size() * uint64_t(std::log2(double(l.size()) + 1) + 1));
    // The list may belong to a variable or to the data, so a copy is sorted. std::sort is not
    // stable: equal elements may change places.
    json sorted = l;
    std::sort(sorted.begin(), sorted.end(), lessValue);
    return made(std::move(sorted));
}

Val fnRange(Renderer& r, const Expr& e, Args& a) {
    int64_t n = std::max<int64_t>(argWhole(r, e, *a[0]), 0);
    // Charged before the list is built, so a huge count fails before it takes memory. range(3)
    // gives [0, 1, 2], a negative count an empty list.
    r.step(e.pos, uint64_t(n));
    json out = json::array();
    for (int64_t i = 0; i < n; i++) out.push_back(i);
    return made(std::move(out));
}

Val fnAt(Renderer& r, const Expr& e, Args& a) {
    const json &x = *a[0], &key = *a[1];
    if (x.is_array()) {
        int64_t i;
        if (!asInt(key, &i)) badArg(r, e, "a whole number to index a list", key);
        // With the sign tested first, the cast to uint64_t is exact, and the index is compared in
        // full before it is narrowed to size_t.
        if (i < 0 || uint64_t(i) >= x.size())
            r.fail(e.pos, "index " + std::to_string(i) + " outside a list of " + std::to_string(x.size()));
        return partOf(a[0], x[size_t(i)]);
    }
    if (x.is_object()) {
        const std::string& k = argText(r, e, key);
        auto it = x.find(k);
        if (it == x.end()) r.fail(e.pos, "no key \"" + excerpt(k) + "\"");
        return partOf(a[0], *it);
    }
    badArg(r, e, "a list or an object", x);
}

// ---- numbers ----

Val fnRound(Renderer& r, const Expr& e, Args& a) {
    const json& x = *a[0];
    if (!x.is_number()) badArg(r, e, "a number", x);
    int64_t digits = argWhole(r, e, *a[1]);
    // Within these bounds pow(10, digits) stays finite and above zero, so the division by scale is
    // sound.
    if (digits < -300 || digits > 300) r.fail(e.pos, "round to at most 300 digits");
    double scale = std::pow(10.0, double(digits));
    // round(2.346, 2) goes 234.6, 235, 2.35. Negative digits round left of the point: 1234 with -2
    // goes 12.34, 12, 1200. Halves go away from zero.
    double v = std::round(x.get<double>() * scale) / scale;
    if (!std::isfinite(v)) v = x.get<double>(); // too fine a scale changes nothing
    // With no digits the result becomes an integer, 2.5 giving 3, unless it is too large for the
    // cast.
    if (digits == 0 && std::fabs(v) < 9e18) return made(json(int64_t(v)));
    return r.number(v, e.pos);
}

// Compared with 0 and not with 1, because -3 % 2 is -1 in C++.
Val fnOdd(Renderer& r, const Expr& e, Args& a) { return boolean(argWhole(r, e, *a[0]) % 2 != 0); }
Val fnEven(Renderer& r, const Expr& e, Args& a) { return boolean(argWhole(r, e, *a[0]) % 2 == 0); }
Val fnDivisibleBy(Renderer& r, const Expr& e, Args& a) {
    int64_t x = argWhole(r, e, *a[0]), d = argWhole(r, e, *a[1]);
    // A divisor of 0 answers false. -1 divides any whole number and skips the %, because INT64_MIN
    // % -1 overflows.
    return boolean(d != 0 && (d == -1 || x % d == 0));
}

// The text's leading blanks and '+' skipped.
size_t numberStart(const std::string& s) {
    // std::from_chars accepts neither leading blanks nor a '+', so both are passed over here.
    size_t b = 0;
    while (b < s.size() && isBlank(s[b])) b++;
    if (b < s.size() && s[b] == '+') b++;
    return b;
}

Val fnInt(Renderer& r, const Expr& e, Args& a) {
    const json& x = *a[0];
    if (x.is_number()) {
        int64_t i;
        if (asInt(x, &i)) return a[0];
        double d = std::trunc(x.get<double>());
        // Written as a negation so that NaN fails as well. The fraction is cut toward zero: -2.7
        // gives -2.
        if (!(std::fabs(d) < 9.2e18)) r.fail(e.pos, "number too large for int");
        return made(json(int64_t(d)));
    }
    const std::string& s = argText(r, e, x);
    int64_t v;
    // Reading stops at the first character that is no digit, and the rest is ignored: "12px" gives
    // 12. No digits, or a value beyond int64_t, sets res.ec.
    auto res = std::from_chars(s.data() + numberStart(s), s.data() + s.size(), v);
    if (res.ec != std::errc()) r.fail(e.pos, "no whole number in \"" + excerpt(s) + "\"");
    return made(json(v));
}

Val fnFloat(Renderer& r, const Expr& e, Args& a) {
    const json& x = *a[0];
    if (x.is_number()) return made(json(x.get<double>()));
    const std::string& s = argText(r, e, x);
    double v;
    auto res = std::from_chars(s.data() + numberStart(s), s.data() + s.size(), v);
    // std::from_chars also reads "inf" and "nan", which JSON has no number for.
    if (res.ec != std::errc() || !std::isfinite(v)) r.fail(e.pos, "no number in \"" + excerpt(s) + "\"");
    return made(json(v));
}

// ---- names and types ----

// The first argument when it is found, else the second; a missing variable
// as first argument is no error.
Val fnDefault(Renderer& r, const Expr& e, Args&) {
    const Expr& x = *e.args[0];
    // Only a plain variable may be missing; another kind of expression is evaluated as usual and
    // its errors end the render.
    if (x.kind != Expr::kPath) return r.eval(x);
    Val v = r.lookup(x.path, x.path.size());
    return v.p ? v : r.eval(*e.args[1]);
}

Val fnExists(Renderer& r, const Expr& e, Args& a) {
    // The name as a variable in an expression reads it: exists("list/0")
    // guards {{ list/0 }}.
    const std::vector<std::string> path = splitName(argText(r, e, *a[0]));
    for (const std::string& seg : path)
        if (seg.empty()) return boolean(false);
    return boolean(r.lookup(path, path.size()).p != nullptr);
}

Val fnExistsIn(Renderer& r, const Expr& e, Args& a) {
    const std::string& key = argText(r, e, *a[1]);
    // A first argument that is not an object gives false, but a key that is not a text fails.
    return boolean(a[0]->is_object() && a[0]->contains(key));
}

Val fnIsString(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_string()); }
Val fnIsNumber(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_number()); }
Val fnIsInteger(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_number_integer()); }
Val fnIsFloat(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_number_float()); }
Val fnIsBoolean(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_boolean()); }
Val fnIsArray(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_array()); }
Val fnIsObject(Renderer&, const Expr&, Args& a) { return boolean(a[0]->is_object()); }

// ---- template inheritance ----

// Renders the block being rendered as the file extended (or that many
// files up) has it; prints nothing itself.
Val fnSuper(Renderer& r, const Expr& e, Args& a) {
    // The block's text goes straight to the output while the call is being evaluated; the null
    // returned then prints as nothing.
    r.renderSuper(e.pos, a.empty() ? 1 : argWhole(r, e, *a[0]));
    return Val{&e.value, nullptr}; // the call's own value: null
}

// The two numbers are the fewest and most arguments. The functions index their arguments without
// checking the count, so these must cover what each reads; super, with 0 to 1, tests for none
// itself.
const Builtin kBuiltins[] = {
    {"at", 2, 2, false, fnAt},
    {"capitalize", 1, 1, false, fnCapitalize},
    {"default", 2, 2, true, fnDefault},
    {"divisibleBy", 2, 2, false, fnDivisibleBy},
    {"even", 1, 1, false, fnEven},
    {"exists", 1, 1, false, fnExists},
    {"existsIn", 2, 2, false, fnExistsIn},
    {"first", 1, 1, false, fnFirst},
    {"float", 1, 1, false, fnFloat},
    {"int", 1, 1, false, fnInt},
    {"isArray", 1, 1, false, fnIsArray},
    {"isBoolean", 1, 1, false, fnIsBoolean},
    {"isFloat", 1, 1, false, fnIsFloat},
    {"isInteger", 1, 1, false, fnIsInteger},
    {"isNumber", 1, 1, false, fnIsNumber},
    {"isObject", 1, 1, false, fnIsObject},
    {"isString", 1, 1, false, fnIsString},
    {"join", 2, 2, false, fnJoin},
    {"last", 1, 1, false, fnLast},
    {"length", 1, 1, false, fnLength},
    {"lower", 1, 1, false, fnLower},
    {"max", 1, 1, false, fnMax},
    {"min", 1, 1, false, fnMin},
    {"odd", 1, 1, false, fnOdd},
    {"range", 1, 1, false, fnRange},
    {"replace", 3, 3, false, fnReplace},
    {"round", 2, 2, false, fnRound},
    {"sort", 1, 1, false, fnSort},
    {"super", 0, 1, false, fnSuper},
    {"upper", 1, 1, false, fnUpper},
};

} // namespace

// The match is exact, case included; an unknown name gives null. The pointer leads into a static
// table and stays valid.
const Builtin* findBuiltin(const std::string& name) {
    for (const Builtin& b : kBuiltins)
        if (name == b.name) return &b;
    return nullptr;
}

} // namespace parts
} // namespace tpl
