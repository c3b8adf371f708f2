#include "system/web/template_render.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace tpl {
namespace {

using nlohmann::json;

// Deeper data than this is refused before parsing: destroying or walking a
// deeply nested value recurses.
constexpr int kMaxDepth = 256;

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

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits a dotted path; false for anything that is not one.
bool splitPath(const std::string& expr, std::vector<std::string>& parts) {
    size_t start = 0;
    for (;;) {
        size_t dot = expr.find('.', start);
        std::string seg = expr.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (seg.empty()) return false;
        bool digits = true;
        for (char c : seg) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (parts.empty() ? !isNameStart(seg[0]) : !(digits || isNameStart(seg[0]))) return false;
        for (char c : seg)
            if (!isNameChar(c)) return false;
        parts.push_back(seg);
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

const json* lookUp(const json& data, const std::vector<std::string>& parts) {
    const json* v = &data;
    for (const std::string& seg : parts) {
        if (v->is_object()) {
            auto it = v->find(seg);
            if (it == v->end()) return nullptr;
            v = &*it;
        } else if (v->is_array() && std::isdigit(static_cast<unsigned char>(seg[0]))) {
            if (seg.size() > 9) return nullptr;
            size_t i = std::stoul(seg);
            if (i >= v->size()) return nullptr;
            v = &(*v)[i];
        } else {
            return nullptr;
        }
    }
    return v;
}

// Literal text: the constructs of richer engines are refused.
bool checkLiteral(const std::string& text, size_t from, size_t to, bool at_line_start, std::string* error) {
    for (size_t i = from; i < to; i++) {
        char c = text[i];
        bool line_start = (i == from) ? at_line_start : text[i - 1] == '\n';
        if (c == '{' && i + 1 < to && (text[i + 1] == '%' || text[i + 1] == '#'))
            return fail(error, std::string("unsupported construct '{") + text[i + 1] + "'");
        if (line_start && c == '#' && i + 1 < to && text[i + 1] == '#')
            return fail(error, "unsupported line statement '##'");
    }
    return true;
}

} // namespace

bool render(const std::string& text, const std::string& data_text, std::string* out, std::string* error) {
    json data = parseData(data_text);
    std::string result;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find("{{", pos);
        size_t lit_end = open == std::string::npos ? text.size() : open;
        if (!checkLiteral(text, pos, lit_end, pos == 0 || text[pos - 1] == '\n', error)) return false;
        result.append(text, pos, lit_end - pos);
        if (open == std::string::npos) break;
        size_t close = text.find("}}", open + 2);
        if (close == std::string::npos) return fail(error, "unclosed tag");
        std::string expr = text.substr(open + 2, close - open - 2);
        const char* blanks = " \t\r\n";
        size_t b = expr.find_first_not_of(blanks);
        if (b == std::string::npos) return fail(error, "empty tag");
        expr = expr.substr(b, expr.find_last_not_of(blanks) - b + 1);
        std::vector<std::string> parts;
        if (!splitPath(expr, parts)) return fail(error, "unsupported expression '" + expr + "'");
        const json* v = lookUp(data, parts);
        if (!v) return fail(error, "unknown variable '" + expr + "'");
        if (v->is_string()) result += v->get_ref<const std::string&>();
        else result += v->dump(-1, ' ', false, json::error_handler_t::replace);
        pos = close + 2;
    }
    if (out) *out = std::move(result);
    return true;
}

bool renderFile(const std::string& path, const std::string& data, std::string* out, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(error, "no template file '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot read template '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(error, "cannot read template '" + path + "'");
    return render(text.str(), data, out, error);
}

} // namespace tpl
