// Splits template text into literal text and tags: {{ expression }},
// {% statement %}, {# comment #} and statement lines that begin with "##".
// A '-' just inside a delimiter strips blanks beside the tag, as the
// template language has it: "{{-", "{%-" and "{#-" strip the blanks that
// end the text before when its last line holds nothing else (the line break
// stays); "-}}" and "-%}" strip every blank and line break after; "-#}"
// strips the blanks after and one line break. "{%+" is "{%".
#include <string>
#include <vector>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

namespace {

// The end of a tag whose inner text starts at from: the offset of close (or
// of "-" + close, setting *strip), looked for where a token of the tag may
// start, so that it is not found inside a text literal or a name (names may
// hold '-'); npos when there is none.
size_t findTagClose(const std::string& s, size_t from, const char* close, bool* strip) {
    size_t i = from;
    while (i < s.size()) {
        char c = s[i];
        if (isBlank(c)) {
            i++;
            continue;
        }
        if (c == '-' && s.compare(i + 1, 2, close) == 0) {
            *strip = true;
            return i;
        }
        if (s.compare(i, 2, close) == 0) return i;
        if (c == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++)
                if (s[i] == '\\') i++;
            if (i >= s.size()) return std::string::npos;
            i++;
        } else if (isNameStart(c)) {
            while (++i < s.size() && isNameChar(s[i])) {
            }
        } else {
            i++;
        }
    }
    return std::string::npos;
}

// Blanks ending the text, when its last line holds nothing else.
void stripLastLine(const std::string& s, Piece& text) {
    size_t e = text.end;
    while (e > text.begin && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    if (e == text.begin || s[e - 1] == '\n' || s[e - 1] == '\r') text.end = e;
}

void stripBlanksAndLines(const std::string& s, Piece& text) {
    while (text.begin < text.end && (s[text.begin] == ' ' || s[text.begin] == '\t' || s[text.begin] == '\n' ||
                                     s[text.begin] == '\r'))
        text.begin++;
}

void stripBlanksAndOneLine(const std::string& s, Piece& text) {
    size_t& b = text.begin;
    while (b < text.end && (s[b] == ' ' || s[b] == '\t')) b++;
    if (b < text.end && s[b] == '\n') {
        b++;
    } else if (b < text.end && s[b] == '\r') {
        b++;
        if (b < text.end && s[b] == '\n') b++;
    }
}

} // namespace

std::vector<Piece> splitPieces(const Template& t) {
    const std::string& s = t.text;
    std::vector<Piece> pieces;
    enum Strip { kNone, kAll, kOneLine };
    std::vector<Strip> after; // per piece: what its close strips from the text after it
    size_t text_start = 0, i = 0;
    auto flushText = [&](size_t upto) {
        if (upto <= text_start) return;
        Piece text{Piece::kText, text_start, text_start, upto};
        if (!pieces.empty() && after.back() == kAll) stripBlanksAndLines(s, text);
        if (!pieces.empty() && after.back() == kOneLine) stripBlanksAndOneLine(s, text);
        pieces.push_back(text);
        after.push_back(kNone);
    };
    while (i < s.size()) {
        bool line_start = i == 0 || s[i - 1] == '\n';
        if (line_start && s.compare(i, 2, "##") == 0) {
            flushText(i);
            size_t eol = s.find('\n', i);
            size_t end = eol == std::string::npos ? s.size() : eol;
            pieces.push_back({Piece::kStmt, i, i + 2, end});
            after.push_back(kNone);
            i = text_start = eol == std::string::npos ? s.size() : eol + 1;
            continue;
        }
        if (s[i] != '{' || i + 1 >= s.size() || (s[i + 1] != '{' && s[i + 1] != '%' && s[i + 1] != '#')) {
            i++;
            continue;
        }
        Piece p{s[i + 1] == '{' ? Piece::kExpr : s[i + 1] == '%' ? Piece::kStmt : Piece::kComment, i, i + 2, 0};
        const bool strip_before = i + 2 < s.size() && s[i + 2] == '-';
        if (strip_before) p.begin++;
        else if (p.kind == Piece::kStmt && i + 2 < s.size() && s[i + 2] == '+') p.begin++;
        flushText(i);
        if (strip_before && !pieces.empty() && pieces.back().kind == Piece::kText && pieces.back().end == i)
            stripLastLine(s, pieces.back());
        bool strip_after = false;
        size_t close;
        if (p.kind == Piece::kComment) {
            close = s.find("#}", p.begin);
            if (close != std::string::npos && close > p.begin && s[close - 1] == '-') {
                strip_after = true;
                close--;
            }
        } else {
            close = findTagClose(s, p.begin, p.kind == Piece::kExpr ? "}}" : "%}", &strip_after);
        }
        if (close == std::string::npos)
            failAt(&t, i, p.kind == Piece::kExpr ? "unclosed '{{'" : p.kind == Piece::kStmt ? "unclosed '{%'"
                                                                                          : "unclosed '{#'");
        p.end = close;
        pieces.push_back(p);
        after.push_back(!strip_after ? kNone : p.kind == Piece::kComment ? kOneLine : kAll);
        i = text_start = close + (strip_after ? 3 : 2);
    }
    flushText(s.size());
    return pieces;
}

} // namespace parts
} // namespace tpl
