// The template engine in one file on purpose: its tag reader, loader and
// renderer share the syntax tree and the failure path privately, and split
// they would need all of it in a header of its own.
#include "system/web/template_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config_file.h"

namespace tpl {
namespace {

using nlohmann::json;

// Deeper values than this are refused: comparing, printing and destroying a
// value recurse through it.
constexpr int kMaxDepth = 256;
// The template files of one render together; more is refused before it is read.
constexpr off_t kMaxFileBytes = off_t(16) << 20;
// Distinct files one render may include.
constexpr size_t kMaxFiles = 256;

// ============================================================================
// Data
// ============================================================================

bool tooDeep(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

json parseData(const std::string& text) {
    if (tooDeep(text)) return json(text);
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

// The rank of a type in the order of values of different types.
int typeRank(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return 0;
    case json::value_t::boolean: return 1;
    case json::value_t::object: return 3;
    case json::value_t::array: return 4;
    case json::value_t::string: return 5;
    default: return 2;
    }
}

// A total order of values without NaN (none is ever made): long double holds
// every int64, uint64 and double exactly, so mixed numbers compare right.
int compare(const json& a, const json& b) {
    int ra = typeRank(a), rb = typeRank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (a.type()) {
    case json::value_t::null: return 0;
    case json::value_t::boolean: return int(a.get<bool>()) - int(b.get<bool>());
    case json::value_t::string: {
        int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : c > 0;
    }
    case json::value_t::array: {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; i++)
            if (int c = compare(a[i], b[i])) return c;
        return a.size() < b.size() ? -1 : a.size() > b.size();
    }
    case json::value_t::object: {
        auto i = a.begin(), j = b.begin();
        for (; i != a.end() && j != b.end(); ++i, ++j) {
            int c = i.key().compare(j.key());
            if (c) return c < 0 ? -1 : 1;
            if (int d = compare(*i, *j)) return d;
        }
        return i == a.end() ? (j == b.end() ? 0 : -1) : 1;
    }
    default: {
        auto num = [](const json& v) -> long double {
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

// A whole number that fits int64.
bool asInt(const json& v, int64_t* out) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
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
// Templates
// ============================================================================

struct Template;

struct Expr {
    enum Kind { kLiteral, kPath, kList, kObject, kNot, kNeg, kBinary, kCall } kind = kLiteral;
    size_t pos = 0;
    json value;                       // kLiteral
    std::vector<std::string> path;    // kPath
    std::string text;                 // kPath: as written; kCall: the function's name
    std::vector<std::string> keys;    // kObject
    int op = 0;                       // kBinary: Op; kCall: Fn
    std::vector<std::unique_ptr<Expr>> args;
};
using ExprP = std::unique_ptr<Expr>;

enum Op { kOr, kAnd, kIn, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod, kPow };

enum Fn {
    fUpper, fLower, fCapitalize, fReplace, fLength, fFirst, fLast, fSort, fJoin, fRound, fMin, fMax, fDefault,
    fExists, fExistsIn, fIsString, fIsNumber, fIsInteger, fIsFloat, fIsBoolean, fIsArray, fIsObject, fOdd, fEven,
    fDivisibleBy, fRange, fAt, fInt, fFloat
};

struct FnInfo {
    const char* name;
    Fn fn;
    int args;
};

const FnInfo kFunctions[] = {
    {"upper", fUpper, 1},         {"lower", fLower, 1},           {"capitalize", fCapitalize, 1},
    {"replace", fReplace, 3},     {"length", fLength, 1},         {"first", fFirst, 1},
    {"last", fLast, 1},           {"sort", fSort, 1},             {"join", fJoin, 2},
    {"round", fRound, 2},         {"min", fMin, 1},               {"max", fMax, 1},
    {"default", fDefault, 2},     {"exists", fExists, 1},         {"existsIn", fExistsIn, 2},
    {"isString", fIsString, 1},   {"isNumber", fIsNumber, 1},     {"isInteger", fIsInteger, 1},
    {"isFloat", fIsFloat, 1},     {"isBoolean", fIsBoolean, 1},   {"isArray", fIsArray, 1},
    {"isObject", fIsObject, 1},   {"odd", fOdd, 1},               {"even", fEven, 1},
    {"divisibleBy", fDivisibleBy, 2}, {"range", fRange, 1},       {"at", fAt, 2},
    {"int", fInt, 1},             {"float", fFloat, 1},
};

struct Stmt;
using Block = std::vector<Stmt>;

struct Branch {
    ExprP cond; // null: else
    Block body;
};

struct Stmt {
    enum Kind { kText, kPrint, kIf, kFor, kSet, kInclude } kind = kText;
    size_t pos = 0;
    std::string text;                  // kText
    ExprP expr;                        // kPrint, kSet; kFor: the list
    std::vector<Branch> branches;      // kIf
    std::string key, value;            // kFor: the names (key empty for a list)
    Block body;                        // kFor
    std::vector<std::string> target;   // kSet
    const Template* include = nullptr; // kInclude
};

struct Template {
    std::string name; // as messages show it
    std::string dir;  // real folder its includes resolve against; empty: none
    int depth = 0;    // includes between it and the first template
    std::string text;
    Block body;
};

// An error at a place of a template; thrown inside, caught at the top.
struct Failure {
    const Template* where;
    size_t pos;
    std::string message;
};

[[noreturn]] void failAt(const Template* t, size_t pos, std::string message) {
    throw Failure{t, pos, std::move(message)};
}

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

// Up to 40 bytes of template text for a message.
std::string excerpt(const std::string& s) {
    std::string e = s.size() > 40 ? s.substr(0, 40) + "..." : s;
    for (char& c : e)
        if (std::iscntrl(static_cast<unsigned char>(c))) c = ' ';
    return e;
}

// ============================================================================
// Reading tags
// ============================================================================

// One piece of template text: literal text or a tag's inner range.
struct Piece {
    enum Kind { kText, kExpr, kStmt, kComment } kind;
    size_t pos;        // where the piece (or its tag) starts
    size_t begin, end; // literal text, or the text between the delimiters
    bool strip_before = false, strip_after = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The end of a tag whose inner text starts at from: the offset of close (or
// of "-" + close), skipping over string literals; npos when there is none.
size_t findClose(const std::string& s, size_t from, const char* close, bool* strip) {
    for (size_t i = from; i < s.size(); i++) {
        char c = s[i];
        if (c == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++)
                if (s[i] == '\\') i++;
            if (i >= s.size()) return std::string::npos;
            continue;
        }
        if (c == '-' && s.compare(i + 1, 2, close) == 0) {
            *strip = true;
            return i;
        }
        if (s.compare(i, 2, close) == 0) return i;
    }
    return std::string::npos;
}

std::vector<Piece> splitPieces(const Template& t) {
    const std::string& s = t.text;
    std::vector<Piece> pieces;
    size_t text_start = 0, i = 0;
    auto flushText = [&](size_t upto) {
        if (upto > text_start) pieces.push_back({Piece::kText, text_start, text_start, upto});
    };
    while (i < s.size()) {
        bool line_start = i == 0 || s[i - 1] == '\n';
        if (line_start && s.compare(i, 2, "##") == 0) {
            flushText(i);
            size_t eol = s.find('\n', i);
            size_t end = eol == std::string::npos ? s.size() : eol;
            pieces.push_back({Piece::kStmt, i, i + 2, end});
            i = text_start = eol == std::string::npos ? s.size() : eol + 1;
            continue;
        }
        if (s[i] != '{' || i + 1 >= s.size() || (s[i + 1] != '{' && s[i + 1] != '%' && s[i + 1] != '#')) {
            i++;
            continue;
        }
        flushText(i);
        Piece p{s[i + 1] == '{' ? Piece::kExpr : s[i + 1] == '%' ? Piece::kStmt : Piece::kComment, i, i + 2, 0};
        if (i + 2 < s.size() && s[i + 2] == '-') {
            p.strip_before = true;
            p.begin++;
        }
        size_t close;
        if (p.kind == Piece::kComment) {
            close = s.find("#}", p.begin);
            if (close != std::string::npos && close > p.begin && s[close - 1] == '-') {
                p.strip_after = true;
                close--;
            }
        } else {
            close = findClose(s, p.begin, p.kind == Piece::kExpr ? "}}" : "%}", &p.strip_after);
        }
        if (close == std::string::npos)
            failAt(&t, i, p.kind == Piece::kExpr ? "unclosed '{{'" : p.kind == Piece::kStmt ? "unclosed '{%'"
                                                                                          : "unclosed '{#'");
        p.end = close;
        pieces.push_back(p);
        i = text_start = close + (p.strip_after ? 3 : 2);
    }
    flushText(s.size());
    // A '-' in a delimiter eats the blanks of the neighbouring text.
    for (size_t k = 0; k < pieces.size(); k++) {
        if (pieces[k].kind == Piece::kText) continue;
        if (pieces[k].strip_before && k > 0 && pieces[k - 1].kind == Piece::kText) {
            Piece& prev = pieces[k - 1];
            while (prev.end > prev.begin && isBlank(s[prev.end - 1])) prev.end--;
        }
        if (pieces[k].strip_after && k + 1 < pieces.size() && pieces[k + 1].kind == Piece::kText) {
            Piece& next = pieces[k + 1];
            while (next.begin < next.end && isBlank(s[next.begin])) next.begin++;
        }
    }
    return pieces;
}

// ============================================================================
// Parsing
// ============================================================================

class Loader;

// Reads the expressions and statement words of one tag.
class TagReader {
public:
    TagReader(const Template& t, const Piece& p, const Limits& limits)
        : t_(t), s_(t.text), p_(p.begin), end_(p.end), limits_(limits) {}

    size_t pos() {
        skip();
        return p_;
    }
    bool atEnd() {
        skip();
        return p_ >= end_;
    }
    void expectEnd() {
        if (atEnd()) return;
        size_t e = end_;
        while (e > p_ && isBlank(s_[e - 1])) e--;
        fail("unexpected '" + excerpt(s_.substr(p_, e - p_)) + "'");
    }
    [[noreturn]] void fail(const std::string& why) { failAt(&t_, std::min(p_, end_), why); }

    // A name at the reader, or "" (consumed only when taken).
    std::string peekWord() {
        skip();
        size_t q = p_;
        if (q >= end_ || !(std::isalpha(uc(s_[q])) || s_[q] == '_')) return "";
        while (q < end_ && (std::isalnum(uc(s_[q])) || s_[q] == '_')) q++;
        return s_.substr(p_, q - p_);
    }
    bool eatWord(const char* w) {
        if (peekWord() != w) return false;
        p_ += strlen(w);
        return true;
    }
    std::string word(const char* what) {
        std::string w = peekWord();
        if (w.empty()) fail(std::string("expected ") + what);
        p_ += w.size();
        return w;
    }
    bool eat(const char* sym) {
        skip();
        size_t n = strlen(sym);
        if (p_ + n > end_ || s_.compare(p_, n, sym) != 0) return false;
        p_ += n;
        return true;
    }
    void expect(const char* sym) {
        if (!eat(sym)) fail(std::string("expected '") + sym + "'");
    }

    // A name with its dotted segments: a, a.b, list.0.
    std::vector<std::string> path() {
        std::vector<std::string> segs{word("a name")};
        while (p_ + 1 < end_ && s_[p_] == '.' && (std::isalnum(uc(s_[p_ + 1])) || s_[p_ + 1] == '_')) {
            size_t q = ++p_;
            bool digits = std::isdigit(uc(s_[q]));
            while (q < end_ && (digits ? std::isdigit(uc(s_[q])) : (std::isalnum(uc(s_[q])) || s_[q] == '_'))) q++;
            segs.push_back(s_.substr(p_, q - p_));
            p_ = q;
        }
        return segs;
    }

    std::string stringLiteral() {
        skip();
        size_t start = p_;
        if (p_ >= end_ || s_[p_] != '"') fail("expected a text in double quotes");
        for (p_++; p_ < end_ && s_[p_] != '"'; p_++)
            if (s_[p_] == '\\') p_++;
        if (p_ >= end_) failAt(&t_, start, "unclosed text");
        p_++;
        json v = json::parse(s_.begin() + long(start), s_.begin() + long(p_), nullptr, false);
        if (!v.is_string()) failAt(&t_, start, "bad text literal");
        return v.get<std::string>();
    }

    ExprP expression() {
        Nest n(this);
        return orExpr();
    }

private:
    // Counts nesting while an inner expression is read.
    struct Nest {
        TagReader* r;
        explicit Nest(TagReader* reader) : r(reader) {
            if (++r->depth_ > r->limits_.max_nesting) r->fail("expression nested too deep");
        }
        ~Nest() { r->depth_--; }
    };

    static unsigned char uc(char c) { return static_cast<unsigned char>(c); }
    void skip() {
        while (p_ < end_ && isBlank(s_[p_])) p_++;
    }

    static ExprP binary(int op, size_t pos, ExprP l, ExprP r) {
        auto e = std::make_unique<Expr>();
        e->kind = Expr::kBinary;
        e->op = op;
        e->pos = pos;
        e->args.push_back(std::move(l));
        e->args.push_back(std::move(r));
        return e;
    }
    static ExprP unary(Expr::Kind kind, size_t pos, ExprP x) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->pos = pos;
        e->args.push_back(std::move(x));
        return e;
    }

    ExprP orExpr() {
        ExprP l = andExpr();
        for (size_t at = pos(); eatWord("or"); at = pos()) l = binary(kOr, at, std::move(l), andExpr());
        return l;
    }
    ExprP andExpr() {
        ExprP l = notExpr();
        for (size_t at = pos(); eatWord("and"); at = pos()) l = binary(kAnd, at, std::move(l), notExpr());
        return l;
    }
    ExprP notExpr() {
        size_t at = pos();
        if (!eatWord("not")) return comparison();
        Nest n(this);
        return unary(Expr::kNot, at, notExpr());
    }
    ExprP comparison() {
        ExprP l = sum();
        for (;;) {
            size_t at = pos();
            int op;
            if (eat("==")) op = kEq;
            else if (eat("!=")) op = kNe;
            else if (eat("<=")) op = kLe;
            else if (eat(">=")) op = kGe;
            else if (eat("<")) op = kLt;
            else if (eat(">")) op = kGt;
            else if (eatWord("in")) op = kIn;
            else return l;
            l = binary(op, at, std::move(l), sum());
        }
    }
    ExprP sum() {
        ExprP l = product();
        for (;;) {
            size_t at = pos();
            if (eat("+")) l = binary(kAdd, at, std::move(l), product());
            else if (eat("-")) l = binary(kSub, at, std::move(l), product());
            else return l;
        }
    }
    ExprP product() {
        ExprP l = negation();
        for (;;) {
            size_t at = pos();
            if (eat("*")) l = binary(kMul, at, std::move(l), negation());
            else if (eat("/")) l = binary(kDiv, at, std::move(l), negation());
            else if (eat("%")) l = binary(kMod, at, std::move(l), negation());
            else return l;
        }
    }
    ExprP negation() {
        size_t at = pos();
        if (!eat("-")) return power();
        Nest n(this);
        ExprP x = negation();
        // A negative literal stays a literal, so the smallest int64 can be written.
        if (x->kind == Expr::kLiteral && x->value.is_number_unsigned() &&
            x->value.get<uint64_t>() == uint64_t(INT64_MAX) + 1) {
            x->value = json(INT64_MIN);
            x->pos = at;
            return x;
        }
        return unary(Expr::kNeg, at, std::move(x));
    }
    ExprP power() {
        ExprP base = primary();
        size_t at = pos();
        if (!eat("^")) return base;
        Nest n(this);
        return binary(kPow, at, std::move(base), negation());
    }

    ExprP primary() {
        skip();
        auto e = std::make_unique<Expr>();
        e->pos = p_;
        if (p_ >= end_) fail("expected an expression");
        char c = s_[p_];
        if (c == '(') {
            p_++;
            ExprP inner = expression();
            expect(")");
            return inner;
        }
        if (c == '[') {
            p_++;
            e->kind = Expr::kList;
            if (eat("]")) return e;
            do e->args.push_back(expression());
            while (eat(","));
            expect("]");
            return e;
        }
        if (c == '{') {
            p_++;
            e->kind = Expr::kObject;
            if (eat("}")) return e;
            do {
                e->keys.push_back(stringLiteral());
                expect(":");
                e->args.push_back(expression());
            } while (eat(","));
            expect("}");
            return e;
        }
        if (c == '"') {
            e->value = stringLiteral();
            return e;
        }
        if (std::isdigit(uc(c))) {
            e->value = number();
            return e;
        }
        std::string w = peekWord();
        if (w.empty()) fail("unexpected '" + excerpt(s_.substr(p_, end_ - p_)) + "'");
        if (w == "true" || w == "false" || w == "null") {
            p_ += w.size();
            e->value = w == "true" ? json(true) : w == "false" ? json(false) : json();
            return e;
        }
        if (w == "and" || w == "or" || w == "not" || w == "in") fail("unexpected '" + w + "'");
        size_t after = p_ + w.size();
        while (after < end_ && isBlank(s_[after])) after++;
        if (after < end_ && s_[after] == '(') return call(std::move(e), w, after + 1);
        e->kind = Expr::kPath;
        e->path = path();
        e->text = s_.substr(e->pos, p_ - e->pos);
        return e;
    }

    ExprP call(ExprP e, const std::string& name, size_t args_start) {
        p_ = args_start;
        e->kind = Expr::kCall;
        e->text = name;
        if (!eat(")")) {
            do e->args.push_back(expression());
            while (eat(","));
            expect(")");
        }
        for (const FnInfo& f : kFunctions) {
            if (name != f.name) continue;
            if (int(e->args.size()) != f.args)
                failAt(&t_, e->pos, name + " takes " + std::to_string(f.args) +
                                        (f.args == 1 ? " argument" : " arguments"));
            e->op = f.fn;
            return e;
        }
        failAt(&t_, e->pos, "unknown function '" + name + "'");
    }

    json number() {
        size_t start = p_;
        auto digits = [&] {
            while (p_ < end_ && std::isdigit(uc(s_[p_]))) p_++;
        };
        digits();
        if (p_ + 1 < end_ && s_[p_] == '.' && std::isdigit(uc(s_[p_ + 1]))) {
            p_++;
            digits();
        }
        if (p_ < end_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
            size_t q = p_ + 1;
            if (q < end_ && (s_[q] == '+' || s_[q] == '-')) q++;
            if (q < end_ && std::isdigit(uc(s_[q]))) {
                p_ = q;
                digits();
            }
        }
        json v = json::parse(s_.begin() + long(start), s_.begin() + long(p_), nullptr, false);
        if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>())))
            failAt(&t_, start, "bad number '" + s_.substr(start, p_ - start) + "'");
        return v;
    }

    const Template& t_;
    const std::string& s_;
    size_t p_, end_;
    const Limits& limits_;
    int depth_ = 0;
};

// Reads template files and their includes; owns every parsed template.
class Loader {
public:
    explicit Loader(const Limits& limits) : limits_(limits) {}

    // The template at path, its folder the root of its includes.
    const Template* top(const std::string& path) {
        Template* t = adopt(path);
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        char* real = realpath(folder.c_str(), nullptr);
        if (!real) failAt(t, std::string::npos, "no template file");
        root_ = real;
        free(real);
        t->dir = root_;
        std::string why;
        if (!readFile(path, true, &t->text, &why)) failAt(t, std::string::npos, why);
        parseAll(t);
        return t;
    }

    // Template text given directly: no folder, no includes.
    const Template* text(const std::string& text) {
        Template* t = adopt("template");
        t->text = text;
        parseAll(t);
        return t;
    }

private:
    // Reads a whole file into text, within what is left of the bytes all
    // files of one render may have. An include opens the real path it
    // checked, so a link put in its place afterwards is not followed.
    bool readFile(const std::string& path, bool follow, std::string* text, std::string* why) {
        // Non-blocking, so that a pipe in the folder cannot hold the render.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            *why = errno == ENOENT ? "no template file" : std::string("cannot open: ") + strerror(errno);
            return false;
        }
        struct stat st {};
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!ok) *why = "not a regular file";
        else if (st.st_size > kMaxFileBytes - read_bytes_)
            *why = "template files larger than " + std::to_string(kMaxFileBytes) + " bytes together", ok = false;
        if (ok) {
            text->resize(size_t(st.st_size));
            size_t got = 0;
            while (got < text->size()) {
                ssize_t n = read(fd, &(*text)[got], text->size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            text->resize(got);
            read_bytes_ += off_t(got);
        }
        close(fd);
        return ok;
    }

    const Template* include(const Template& from, size_t pos, const std::string& name, int depth) {
        auto refuse = [&](const std::string& why) { failAt(&from, pos, "include \"" + excerpt(name) + "\": " + why); };
        if (from.dir.empty()) refuse("only a template file can include");
        if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
            refuse("only names relative to the template's folder");
        if (depth > limits_.max_include_depth)
            refuse("includes nested deeper than " + std::to_string(limits_.max_include_depth));
        std::string joined = from.dir + "/" + name;
        char* real = realpath(joined.c_str(), nullptr);
        if (!real) refuse("no such file");
        std::string path = real;
        free(real);
        // Through "..", absolute links or links out: never above the folder.
        const std::string inside = root_ == "/" ? "/" : root_ + "/";
        if (path.compare(0, inside.size(), inside) != 0) refuse("outside the template folder");
        auto it = files_.find(path);
        if (it != files_.end()) return it->second;
        if (files_.size() >= kMaxFiles) refuse("more than " + std::to_string(kMaxFiles) + " files included");
        size_t slash = from.name.rfind('/');
        Template* t = adopt(slash == std::string::npos ? name : from.name.substr(0, slash + 1) + name);
        t->dir = path.substr(0, path.rfind('/'));
        if (t->dir.empty()) t->dir = "/";
        std::string why;
        if (!readFile(path, false, &t->text, &why)) refuse(why);
        t->depth = depth;
        files_[path] = t; // before its body: a file that includes itself finds it
        pending_.push_back(t);
        return t;
    }

    // A new template owned by the loader (failures point at it).
    Template* adopt(const std::string& name) {
        owned_.push_back(std::make_unique<Template>());
        owned_.back()->name = name;
        return owned_.back().get();
    }

    // Included files are parsed one after the other, not inside their
    // includer, so that the stack holds one file's nesting at a time.
    void parseAll(Template* first) {
        pending_.push_back(first);
        while (!pending_.empty()) {
            Template* t = pending_.back();
            pending_.pop_back();
            parse(*t);
        }
    }

    void parse(Template& t) {
        std::vector<Piece> pieces = splitPieces(t);
        size_t k = 0;
        Piece stop{};
        std::string word = block(t, pieces, k, t.body, 0, &stop);
        if (!word.empty()) failAt(&t, stop.pos, "'" + word + "' without its opening statement");
    }

    // Reads statements into out up to an else/endif/endfor or the end; gives
    // that word ("" at the end) and leaves k after its piece.
    std::string block(Template& t, const std::vector<Piece>& pieces, size_t& k, Block& out, int nesting,
                      Piece* stop) {
        if (nesting > limits_.max_nesting) failAt(&t, pieces[k - 1].pos, "blocks nested too deep");
        while (k < pieces.size()) {
            const Piece& p = pieces[k++];
            if (p.kind == Piece::kComment) continue;
            Stmt s;
            s.pos = p.pos;
            if (p.kind == Piece::kText) {
                if (p.end == p.begin) continue;
                s.text = t.text.substr(p.begin, p.end - p.begin);
                out.push_back(std::move(s));
                continue;
            }
            TagReader r(t, p, limits_);
            if (p.kind == Piece::kExpr) {
                s.kind = Stmt::kPrint;
                s.expr = r.expression();
                r.expectEnd();
                out.push_back(std::move(s));
                continue;
            }
            std::string w = r.word("a statement");
            if (w == "else" || w == "endif" || w == "endfor") {
                *stop = p;
                return w;
            }
            if (w == "if") {
                s.kind = Stmt::kIf;
                s.branches.emplace_back();
                s.branches.back().cond = r.expression();
                r.expectEnd();
                for (;;) {
                    Piece at{};
                    std::string end = block(t, pieces, k, s.branches.back().body, nesting + 1, &at);
                    if (end.empty()) failAt(&t, p.pos, "'if' without 'endif'");
                    TagReader er = closing(t, at);
                    if (end == "endif") {
                        er.expectEnd();
                        break;
                    }
                    if (end != "else" || !s.branches.back().cond) failAt(&t, at.pos, "'" + end + "' inside 'if'");
                    s.branches.emplace_back();
                    if (er.eatWord("if")) s.branches.back().cond = er.expression();
                    er.expectEnd();
                }
            } else if (w == "for") {
                s.kind = Stmt::kFor;
                s.value = r.word("a name after 'for'");
                if (r.eat(",")) {
                    s.key = s.value;
                    s.value = r.word("a second name after ','");
                }
                if (!r.eatWord("in")) r.fail("expected 'in'");
                s.expr = r.expression();
                r.expectEnd();
                Piece at{};
                std::string end = block(t, pieces, k, s.body, nesting + 1, &at);
                if (end.empty()) failAt(&t, p.pos, "'for' without 'endfor'");
                if (end != "endfor") failAt(&t, at.pos, "'" + end + "' inside 'for'");
                closing(t, at).expectEnd();
            } else if (w == "set") {
                s.kind = Stmt::kSet;
                s.target = r.path();
                r.expect("=");
                s.expr = r.expression();
                r.expectEnd();
            } else if (w == "include") {
                s.kind = Stmt::kInclude;
                size_t at = r.pos();
                std::string name = r.stringLiteral();
                r.expectEnd();
                s.include = include(t, at, name, t.depth + 1);
            } else {
                failAt(&t, p.pos, "unknown statement '" + w + "'");
            }
            out.push_back(std::move(s));
        }
        return "";
    }

    // A reader of the statement that closed a block, after its word.
    TagReader closing(const Template& t, const Piece& p) {
        TagReader r(t, p, limits_);
        r.word("a statement");
        return r;
    }

    const Limits& limits_;
    std::string root_;
    std::vector<std::unique_ptr<Template>> owned_;
    std::map<std::string, const Template*> files_;
    std::vector<Template*> pending_; // read, not parsed yet
    off_t read_bytes_ = 0;
};

// ============================================================================
// Rendering
// ============================================================================

// A value met while rendering: in the data or the template, or kept alive by
// keep (a value made while rendering).
struct Val {
    const json* p = nullptr;
    std::shared_ptr<const json> keep;
    const json& operator*() const { return *p; }
    const json* operator->() const { return p; }
};

Val made(json v) {
    auto s = std::make_shared<const json>(std::move(v));
    Val r;
    r.p = s.get();
    r.keep = std::move(s);
    return r;
}

Val partOf(const Val& whole, const json& part) {
    Val r;
    r.p = &part;
    r.keep = whole.keep;
    return r;
}

const json kTrue = true, kFalse = false;
Val boolean(bool b) { return Val{b ? &kTrue : &kFalse, nullptr}; }

class Renderer {
public:
    Renderer(const json& data, const Limits& limits) : data_(data), limits_(limits) {}

    void run(const Template& t) {
        cur_ = &t;
        block(t.body, 0);
    }

    std::string out;

private:
    [[noreturn]] void fail(size_t pos, const std::string& why) { failAt(cur_, pos, why); }

    void step(size_t pos, uint64_t n = 1) {
        steps_ += n;
        if (steps_ > limits_.max_steps)
            fail(pos, "more work than " + std::to_string(limits_.max_steps) + " steps");
    }

    void checkSize(size_t bytes, size_t pos) {
        if (bytes > limits_.max_output_bytes)
            fail(pos, "text longer than " + std::to_string(limits_.max_output_bytes) + " bytes");
    }

    // Charges the nodes of v (copied, compared or printed) and gives its depth.
    int measure(const json& v, size_t pos, int level = 0) {
        if (level > kMaxDepth) fail(pos, "value nested deeper than " + std::to_string(kMaxDepth));
        step(pos, 1 + (v.is_string() ? v.get_ref<const std::string&>().size() / 16 : 0));
        if (!v.is_structured()) return 0;
        int d = 0;
        for (const json& x : v) d = std::max(d, measure(x, pos, level + 1));
        return d + 1;
    }

    // A copy of v's value to keep; a value made while rendering is shared.
    Val keepCopy(const Val& v, size_t pos) {
        if (v.keep && v.p == v.keep.get()) return v;
        measure(*v, pos);
        return made(*v);
    }

    // ---- statements ----

    // Blocks nest across includes too: the stack stays small however the
    // files are cut.
    void enter(size_t pos) {
        if (++depth_ > limits_.max_nesting + 1)
            fail(pos, "blocks nested deeper than " + std::to_string(limits_.max_nesting) + ", includes counted");
    }

    void block(const Block& b, size_t pos) {
        enter(pos);
        blockBody(b);
        depth_--;
    }

    void blockBody(const Block& b) {
        for (const Stmt& s : b) {
            step(s.pos);
            switch (s.kind) {
            case Stmt::kText: write(s.text, s.pos); break;
            case Stmt::kPrint: print(*eval(*s.expr), s.pos); break;
            case Stmt::kIf:
                for (const Branch& br : s.branches)
                    if (!br.cond || truthy(*eval(*br.cond))) {
                        block(br.body, s.pos);
                        break;
                    }
                break;
            case Stmt::kFor: loop(s); break;
            case Stmt::kSet: assign(s); break;
            case Stmt::kInclude: include(s); break;
            }
        }
    }

    void write(const std::string& text, size_t pos) {
        checkSize(out.size() + text.size(), pos);
        out += text;
    }

    void print(const json& v, size_t pos) {
        if (v.is_string()) return write(v.get_ref<const std::string&>(), pos);
        if (v.is_null()) return;
        if (v.is_structured()) measure(v, pos);
        write(v.dump(-1, ' ', false, json::error_handler_t::replace), pos);
    }

    void loop(const Stmt& s) {
        Val list = eval(*s.expr);
        const bool pairs = !s.key.empty();
        if (pairs && !list->is_object())
            fail(s.expr->pos, std::string("'for k, v' needs an object, not a ") + typeName(*list));
        if (!pairs && !list->is_array())
            fail(s.expr->pos, std::string("'for' needs a list, not a ") + typeName(*list));
        const json* parent = nullptr;
        for (auto b = frames_.rbegin(); b != frames_.rend(); ++b)
            if (b->name == "loop") {
                parent = b->value.p;
                break;
            }
        json parent_copy = parent ? *parent : json();
        const size_t base = frames_.size();
        frames_.push_back({s.value, Val{}});
        if (pairs) frames_.push_back({s.key, Val{}});
        frames_.push_back({"loop", Val{}});
        const size_t n = list->size();
        size_t i = 0;
        std::shared_ptr<json> state;
        for (auto it = list->begin(); it != list->end(); ++it, ++i) {
            step(s.pos);
            // Changed in place, unless the body kept it (this and the frame hold it).
            if (!state || state.use_count() > 2) {
                state = std::make_shared<json>(json::object());
                if (parent) (*state)["parent"] = parent_copy;
            }
            json& st = *state;
            st["index"] = i;
            st["index1"] = i + 1;
            st["is_first"] = i == 0;
            st["is_last"] = i + 1 == n;
            frames_[base].value = partOf(list, *it);
            if (pairs) frames_[base + 1].value = made(json(it.key()));
            frames_.back().value = Val{state.get(), state};
            block(s.body, s.pos);
        }
        frames_.resize(base);
    }

    void assign(const Stmt& s) {
        Val v = eval(*s.expr);
        const size_t pos = s.expr->pos;
        Val result;
        if (s.target.size() == 1) {
            result = keepCopy(v, pos);
        } else {
            Val old = lookup(s.target, 1);
            json root = json::object();
            if (old.p) {
                measure(*old, pos);
                root = *old;
            }
            json* at = &root;
            for (size_t i = 1; i < s.target.size(); i++) {
                const std::string& seg = s.target[i];
                if (at->is_null()) *at = json::object();
                if (at->is_object()) {
                    at = &(*at)[seg];
                } else if (at->is_array() && std::isdigit(static_cast<unsigned char>(seg[0])) && seg.size() < 10 &&
                           std::stoul(seg) < at->size()) {
                    at = &(*at)[std::stoul(seg)];
                } else {
                    fail(s.pos, "cannot set '" + seg + "' in a " + typeName(*at));
                }
            }
            measure(*v, pos);
            *at = *v;
            measure(root, pos); // the depth of the whole
            result = made(std::move(root));
        }
        for (auto b = frames_.rbegin(); b != frames_.rend(); ++b)
            if (b->name == s.target[0]) {
                b->value = result;
                return;
            }
        sets_[s.target[0]] = result;
    }

    void include(const Stmt& s) {
        if (++includes_ > limits_.max_include_depth)
            fail(s.pos, "includes nested deeper than " + std::to_string(limits_.max_include_depth));
        enter(s.pos);
        const Template* back = cur_;
        cur_ = s.include;
        blockBody(s.include->body);
        cur_ = back;
        depth_--;
        includes_--;
    }

    // ---- values ----

    static const json* child(const json& v, const std::string& seg) {
        if (v.is_object()) {
            auto it = v.find(seg);
            return it == v.end() ? nullptr : &*it;
        }
        if (v.is_array() && std::isdigit(static_cast<unsigned char>(seg[0])) && seg.size() < 19) {
            size_t i = std::stoull(seg);
            return i < v.size() ? &v[i] : nullptr;
        }
        return nullptr;
    }

    // The value at the first n segments of path: the innermost loop's names,
    // then what set made, then the data. p is null when there is none.
    Val lookup(const std::vector<std::string>& path, size_t n) const {
        Val v;
        const std::string& head = path[0];
        for (auto b = frames_.rbegin(); b != frames_.rend() && !v.p; ++b)
            if (b->name == head) v = b->value;
        if (!v.p) {
            auto s = sets_.find(head);
            if (s != sets_.end()) v = s->second;
        }
        if (!v.p && data_.is_object()) {
            auto d = data_.find(head);
            if (d != data_.end()) v.p = &*d;
        }
        for (size_t i = 1; i < n && v.p; i++) v.p = child(*v.p, path[i]);
        return v;
    }

    Val number(double d, size_t pos) {
        if (!std::isfinite(d)) fail(pos, "result is not a finite number");
        return made(json(d));
    }

    Val eval(const Expr& e) {
        step(e.pos);
        switch (e.kind) {
        case Expr::kLiteral: return Val{&e.value, nullptr};
        case Expr::kPath: {
            Val v = lookup(e.path, e.path.size());
            if (!v.p) fail(e.pos, "variable '" + e.text + "' not found");
            return v;
        }
        case Expr::kList:
        case Expr::kObject: {
            json r = e.kind == Expr::kList ? json::array() : json::object();
            int depth = 0;
            for (size_t i = 0; i < e.args.size(); i++) {
                Val x = eval(*e.args[i]);
                depth = std::max(depth, measure(*x, e.pos));
                if (e.kind == Expr::kList) r.push_back(*x);
                else r[e.keys[i]] = *x;
            }
            if (depth + 1 > kMaxDepth) fail(e.pos, "value nested deeper than " + std::to_string(kMaxDepth));
            return made(std::move(r));
        }
        case Expr::kNot: return boolean(!truthy(*eval(*e.args[0])));
        case Expr::kNeg: {
            Val x = eval(*e.args[0]);
            int64_t i;
            if (asInt(*x, &i) && i != INT64_MIN) return made(json(-i));
            if (!x->is_number()) fail(e.pos, std::string("cannot negate a ") + typeName(*x));
            return made(json(-x->get<double>()));
        }
        case Expr::kBinary: return binary(e);
        case Expr::kCall: return call(e);
        }
        fail(e.pos, "bad expression");
    }

    Val binary(const Expr& e) {
        if (e.op == kOr || e.op == kAnd) {
            bool l = truthy(*eval(*e.args[0]));
            if (l == (e.op == kOr)) return boolean(l);
            return boolean(truthy(*eval(*e.args[1])));
        }
        Val lv = eval(*e.args[0]), rv = eval(*e.args[1]);
        const json &l = *lv, &r = *rv;
        switch (e.op) {
        case kEq:
        case kNe:
        case kLt:
        case kLe:
        case kGt:
        case kGe: {
            if (l.is_structured()) measure(l, e.pos);
            int c = compare(l, r);
            bool b = e.op == kEq ? c == 0 : e.op == kNe ? c != 0 : e.op == kLt ? c < 0 : e.op == kLe ? c <= 0
                                                             : e.op == kGt ? c > 0 : c >= 0;
            return boolean(b);
        }
        case kIn: {
            if (r.is_array()) {
                step(e.pos, r.size());
                for (const json& x : r)
                    if (compare(l, x) == 0) return boolean(true);
                return boolean(false);
            }
            if (r.is_object()) return boolean(l.is_string() && r.contains(l.get_ref<const std::string&>()));
            if (r.is_string() && l.is_string()) {
                step(e.pos, 1 + r.get_ref<const std::string&>().size() / 64);
                return boolean(r.get_ref<const std::string&>().find(l.get_ref<const std::string&>()) !=
                               std::string::npos);
            }
            fail(e.pos, std::string("'in' needs a list, an object or a text, not a ") + typeName(r));
        }
        case kAdd:
            if (l.is_string() && r.is_string()) {
                const std::string &a = l.get_ref<const std::string&>(), &b = r.get_ref<const std::string&>();
                checkSize(a.size() + b.size(), e.pos);
                step(e.pos, (a.size() + b.size()) / 16);
                return made(json(a + b));
            }
            break;
        default: break;
        }
        if (!l.is_number() || !r.is_number()) {
            static const char* const names[] = {"", "", "", "", "", "", "", "", "", "add", "subtract", "multiply",
                                                "divide", "take the remainder of", "take the power of"};
            fail(e.pos, std::string("cannot ") + names[e.op] + " a " + typeName(l) + " and a " + typeName(r));
        }
        int64_t a, b, res;
        const bool whole = asInt(l, &a) && asInt(r, &b);
        switch (e.op) {
        case kAdd:
            if (whole && !__builtin_add_overflow(a, b, &res)) return made(json(res));
            return number(l.get<double>() + r.get<double>(), e.pos);
        case kSub:
            if (whole && !__builtin_sub_overflow(a, b, &res)) return made(json(res));
            return number(l.get<double>() - r.get<double>(), e.pos);
        case kMul:
            if (whole && !__builtin_mul_overflow(a, b, &res)) return made(json(res));
            return number(l.get<double>() * r.get<double>(), e.pos);
        case kDiv:
            if (r.get<double>() == 0.0) fail(e.pos, "division by zero");
            return number(l.get<double>() / r.get<double>(), e.pos);
        case kMod:
            if (r.get<double>() == 0.0) fail(e.pos, "division by zero");
            if (whole) return made(json(b == -1 ? 0 : a % b));
            return number(std::fmod(l.get<double>(), r.get<double>()), e.pos);
        case kPow:
            if (whole && b >= 0 && intPower(a, b, &res)) return made(json(res));
            return number(std::pow(l.get<double>(), r.get<double>()), e.pos);
        default: fail(e.pos, "bad operator");
        }
    }

    static bool intPower(int64_t base, int64_t exp, int64_t* out) {
        int64_t r = 1;
        while (exp > 0) {
            if (exp & 1 && __builtin_mul_overflow(r, base, &r)) return false;
            exp >>= 1;
            if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return false;
        }
        *out = r;
        return true;
    }

    // ---- functions ----

    [[noreturn]] void badArg(const Expr& e, const char* wants, const json& got) {
        fail(e.pos, e.text + " needs " + wants + ", not a " + typeName(got));
    }

    const std::string& text(const Expr& e, const json& v) {
        if (!v.is_string()) badArg(e, "a text", v);
        step(e.pos, v.get_ref<const std::string&>().size() / 64);
        return v.get_ref<const std::string&>();
    }

    int64_t whole(const Expr& e, const json& v) {
        int64_t i;
        if (asInt(v, &i)) return i;
        if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() && std::fabs(v.get<double>()) < 9e18)
            return int64_t(v.get<double>());
        badArg(e, "a whole number", v);
    }

    const json& list(const Expr& e, const json& v, bool non_empty) {
        if (!v.is_array()) badArg(e, "a list", v);
        if (non_empty && v.empty()) fail(e.pos, e.text + " of an empty list");
        step(e.pos, v.size());
        return v;
    }

    Val call(const Expr& e) {
        if (e.op == fDefault) {
            const Expr& a = *e.args[0];
            if (a.kind != Expr::kPath) return eval(a);
            Val v = lookup(a.path, a.path.size());
            return v.p ? v : eval(*e.args[1]);
        }
        std::vector<Val> args;
        args.reserve(e.args.size());
        for (const ExprP& a : e.args) args.push_back(eval(*a));
        const json& x = *args[0];
        switch (Fn(e.op)) {
        case fUpper:
        case fLower:
        case fCapitalize: {
            std::string s = text(e, x);
            for (size_t i = 0; i < s.size(); i++) {
                unsigned char c = static_cast<unsigned char>(s[i]);
                bool up = e.op == fUpper || (e.op == fCapitalize && i == 0);
                if (c < 0x80) s[i] = char(up ? std::toupper(c) : std::tolower(c));
            }
            return made(json(std::move(s)));
        }
        case fReplace: {
            const std::string &s = text(e, x), &from = text(e, *args[1]), &to = text(e, *args[2]);
            if (from.empty()) return args[0];
            std::string r;
            for (size_t at = 0;;) {
                size_t hit = s.find(from, at);
                r.append(s, at, hit == std::string::npos ? std::string::npos : hit - at);
                if (hit == std::string::npos) break;
                r += to;
                checkSize(r.size(), e.pos);
                at = hit + from.size();
            }
            checkSize(r.size(), e.pos);
            step(e.pos, r.size() / 64);
            return made(json(std::move(r)));
        }
        case fLength:
            if (x.is_string()) return made(json(x.get_ref<const std::string&>().size()));
            if (!x.is_structured()) badArg(e, "a text, a list or an object", x);
            return made(json(x.size()));
        case fFirst: return partOf(args[0], list(e, x, true).front());
        case fLast: return partOf(args[0], list(e, x, true).back());
        case fMin:
        case fMax: {
            const json& l = list(e, x, true);
            measure(l, e.pos);
            auto less = [](const json& a, const json& b) { return compare(a, b) < 0; };
            auto it = e.op == fMin ? std::min_element(l.begin(), l.end(), less) : std::max_element(l.begin(), l.end(), less);
            return partOf(args[0], *it);
        }
        case fSort: {
            const json& l = list(e, x, false);
            measure(l, e.pos);
            step(e.pos, l.size() * uint64_t(std::log2(double(l.size()) + 1) + 1));
            json sorted = l;
            std::sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) { return compare(a, b) < 0; });
            return made(std::move(sorted));
        }
        case fJoin: {
            const json& l = list(e, x, false);
            const std::string& sep = text(e, *args[1]);
            std::string r;
            for (size_t i = 0; i < l.size(); i++) {
                if (i) r += sep;
                if (l[i].is_string()) {
                    r += l[i].get_ref<const std::string&>();
                } else {
                    measure(l[i], e.pos);
                    r += l[i].dump(-1, ' ', false, json::error_handler_t::replace);
                }
                checkSize(r.size(), e.pos);
            }
            return made(json(std::move(r)));
        }
        case fRound: {
            if (!x.is_number()) badArg(e, "a number", x);
            int64_t digits = whole(e, *args[1]);
            if (digits < -300 || digits > 300) fail(e.pos, "round to at most 300 digits");
            double scale = std::pow(10.0, double(digits));
            double r = std::round(x.get<double>() * scale) / scale;
            if (!std::isfinite(r)) r = x.get<double>(); // too fine a scale changes nothing
            if (digits == 0 && std::fabs(r) < 9e18) return made(json(int64_t(r)));
            return number(r, e.pos);
        }
        case fExists: {
            const std::string& name = text(e, x);
            std::vector<std::string> path;
            for (size_t at = 0;;) {
                size_t dot = name.find('.', at);
                path.push_back(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
                if (dot == std::string::npos) break;
                at = dot + 1;
            }
            for (const std::string& seg : path)
                if (seg.empty()) return boolean(false);
            return boolean(lookup(path, path.size()).p != nullptr);
        }
        case fExistsIn: {
            const std::string& key = text(e, *args[1]);
            return boolean(x.is_object() && x.contains(key));
        }
        case fIsString: return boolean(x.is_string());
        case fIsNumber: return boolean(x.is_number());
        case fIsInteger: return boolean(x.is_number_integer());
        case fIsFloat: return boolean(x.is_number_float());
        case fIsBoolean: return boolean(x.is_boolean());
        case fIsArray: return boolean(x.is_array());
        case fIsObject: return boolean(x.is_object());
        case fOdd: return boolean(whole(e, x) % 2 != 0);
        case fEven: return boolean(whole(e, x) % 2 == 0);
        case fDivisibleBy: {
            int64_t a = whole(e, x), b = whole(e, *args[1]);
            return boolean(b != 0 && (b == -1 || a % b == 0));
        }
        case fRange: {
            int64_t n = whole(e, x);
            if (n < 0) n = 0;
            step(e.pos, uint64_t(n));
            json r = json::array();
            for (int64_t i = 0; i < n; i++) r.push_back(i);
            return made(std::move(r));
        }
        case fAt: {
            const json& key = *args[1];
            if (x.is_array()) {
                int64_t i;
                if (!asInt(key, &i)) badArg(e, "a whole number to index a list", key);
                if (i < 0 || uint64_t(i) >= x.size())
                    fail(e.pos, "index " + std::to_string(i) + " outside a list of " + std::to_string(x.size()));
                return partOf(args[0], x[size_t(i)]);
            }
            if (x.is_object()) {
                const std::string& k = text(e, key);
                auto it = x.find(k);
                if (it == x.end()) fail(e.pos, "no key \"" + excerpt(k) + "\"");
                return partOf(args[0], *it);
            }
            badArg(e, "a list or an object", x);
        }
        case fInt: {
            if (x.is_number()) {
                int64_t i;
                if (asInt(x, &i)) return args[0];
                double d = std::trunc(x.get<double>());
                if (!(std::fabs(d) < 9.2e18)) fail(e.pos, "number too large for int");
                return made(json(int64_t(d)));
            }
            const std::string& s = text(e, x);
            size_t b = 0;
            while (b < s.size() && isBlank(s[b])) b++;
            if (b < s.size() && s[b] == '+') b++;
            int64_t v;
            auto r = std::from_chars(s.data() + b, s.data() + s.size(), v);
            if (r.ec != std::errc()) fail(e.pos, "no whole number in \"" + excerpt(s) + "\"");
            return made(json(v));
        }
        case fFloat: {
            if (x.is_number()) return made(json(x.get<double>()));
            const std::string& s = text(e, x);
            size_t b = 0;
            while (b < s.size() && isBlank(s[b])) b++;
            if (b < s.size() && s[b] == '+') b++;
            double v;
            auto r = std::from_chars(s.data() + b, s.data() + s.size(), v);
            if (r.ec != std::errc() || !std::isfinite(v)) fail(e.pos, "no number in \"" + excerpt(s) + "\"");
            return made(json(v));
        }
        case fDefault: break;
        }
        fail(e.pos, "bad function");
    }

    struct Frame {
        std::string name;
        Val value;
    };

    const json& data_;
    const Limits& limits_;
    const Template* cur_ = nullptr;
    uint64_t steps_ = 0;
    int includes_ = 0;
    int depth_ = 0;
    std::vector<Frame> frames_;
    std::map<std::string, Val> sets_;
};

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Parses with the loader's help, renders, and turns every failure into text.
template <class Load>
bool renderWith(Load load, const std::string& fallback_name, const std::string& data_text, std::string* out,
                std::string* error, const Limits& limits) {
    try {
        Loader loader(limits);
        try {
            const Template* t = load(loader);
            json data = parseData(data_text);
            Renderer r(data, limits);
            r.run(*t);
            if (out) *out = std::move(r.out);
            return true;
        } catch (const Failure& f) {
            return fail(error, describe(f));
        }
    } catch (const std::bad_alloc&) {
        return fail(error, fallback_name + ": out of memory");
    } catch (const std::exception& ex) {
        return fail(error, fallback_name + ": " + ex.what());
    }
}

} // namespace

const Limits& Limits::configured() {
    static const Limits limits = [] {
        Limits l;
        l.max_output_bytes = size_t(settings().getInt("http_server", "template_max_output_kib",
                                                       int64_t(l.max_output_bytes >> 10), 1, int64_t(1) << 22, "KiB"))
                             << 10;
        l.max_steps = uint64_t(settings().getInt("http_server", "template_max_steps", int64_t(l.max_steps), 1000,
                                                 int64_t(1) << 40, "steps"));
        return l;
    }();
    return limits;
}

bool render(const std::string& text, const std::string& data, std::string* out, std::string* error,
            const Limits& limits) {
    return renderWith([&](Loader& l) { return l.text(text); }, "template", data, out, error, limits);
}

bool renderFile(const std::string& path, const std::string& data, std::string* out, std::string* error,
                const Limits& limits) {
    return renderWith([&](Loader& l) { return l.top(path); }, path, data, out, error, limits);
}

void logError(const char* who, const std::string& error) {
    constexpr double kBurst = 20;
    static std::mutex mutex;
    static double tokens = kBurst;
    static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    static unsigned dropped = 0;
    std::string line = error;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard<std::mutex> lock(mutex);
    auto now = std::chrono::steady_clock::now();
    tokens = std::min(kBurst, tokens + std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) {
        dropped++;
        return;
    }
    tokens -= 1;
    if (dropped) fprintf(stderr, "%s: %s (%u template errors not shown before)\n", who, line.c_str(), dropped);
    else fprintf(stderr, "%s: %s\n", who, line.c_str());
    dropped = 0;
}

} // namespace tpl
