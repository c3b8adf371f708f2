// Reads the statements and expressions of one template into its syntax
// tree. Nesting (blocks, brackets, calls, prefix operators) is bounded; a
// run of operators of one precedence (1 + 1 + ... + 1) is read into one
// chain node, not a tree as deep as the run is long, so that neither this
// reader nor the renderer recurses along it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

// Fills t.body with statements and t.blocks with named blocks. splitPieces cuts the text, a
// StatementReader walks the pieces with one shared index, and each tag gets a TagReader whose
// cursor stays within that tag. An opening statement calls block() again for its body, and the
// word that ends the body travels back to that caller, which decides whether it fits. Expressions
// descend through one method per precedence, loosest first, down to primary(). Template errors
// leave through failAt, so a failed parse may leave the tree half filled.
std::vector<std::string> splitName(const std::string& name) {
    std::vector<std::string> segs;
    size_t at = 0;
    for (;;) {
        size_t cut = name.find_first_of("./", at);
        segs.push_back(name.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
        if (cut == std::string::npos) return segs;
        at = cut + 1;
    }
}

namespace {

// ---------------------------------------------------------------------------
// Tag expressions

// Reads the expressions and statement words of one tag.
class TagReader {
public:
    TagReader(const Template& t, const Piece& p, const Limits& limits)
        : t_(t), s_(t.text), p_(p.begin), end_(p.end), limits_(limits) {}

    // Blanks are skipped first, so a position taken before an operator or argument points at its
    // first character.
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
        // Trailing blanks are kept out of the message. The loop stops above p_ because atEnd() has
        // just left the cursor on a character that is not blank.
        size_t e = end_;
        while (e > p_ && isBlank(s_[e - 1])) e--;
        fail("unexpected '" + excerpt(s_.substr(p_, e - p_)) + "'");
    }
    [[noreturn]] void fail(const std::string& why) { failAt(&t_, std::min(p_, end_), why); }

    // A name at the reader, or "" (consumed only when taken).
    std::string peekWord() {
        // Name characters include '-', '.' and '/', so a-b and a/b are each one name, while a - b
        // and a / b are operators on two names.
        skip();
        size_t q = p_;
        if (q >= end_ || !isNameStart(s_[q])) return "";
        for (q++; q < end_ && isNameChar(s_[q]);) q++;
        return s_.substr(p_, q - p_);
    }
    bool eatWord(const char* w) {
        // Whole words are compared, so "or" is not taken from the front of "order".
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
        // The bound keeps a symbol from matching past the tag's end. Only a prefix is compared, so
        // a caller must try "<=" before "<".
        if (p_ + n > end_ || s_.compare(p_, n, sym) != 0) return false;
        p_ += n;
        return true;
    }
    void expect(const char* sym) {
        if (!eat(sym)) fail(std::string("expected '") + sym + "'");
    }

    std::vector<std::string> path() { return splitName(word("a name")); }

    std::string stringLiteral() {
        skip();
        size_t start = p_;
        // The scan only finds the closing quote, stepping over whatever follows a backslash so
        // that \" does not end the text. The JSON parser then gets the range with both quotes and
        // decodes the escapes.
        if (p_ >= end_ || s_[p_] != '"') fail("expected a text in double quotes");
        for (p_++; p_ < end_ && s_[p_] != '"'; p_++)
            if (s_[p_] == '\\') p_++;
        // The test is >= because a backslash as the tag's last character moves p_ one past end_.
        if (p_ >= end_) failAt(&t_, start, "unclosed text");
        p_++;
        // With exceptions turned off, a bad escape gives a discarded value, which is not a string
        // and fails on the next line.
        json v = json::parse(s_.begin() + long(start), s_.begin() + long(p_), nullptr, false);
        if (!v.is_string()) failAt(&t_, start, "bad text literal");
        return v.get<std::string>();
    }

    ExprP expression() {
        // Brackets, list items, object values and call arguments all come back through here, so
        // each level counts. With max_nesting 2, ((1)) is refused: the whole expression is level
        // 1, and the inside of the second bracket is level 3.
        Nest n(this);
        return orExpr();
    }

private:
    // Counts nesting while an inner expression is read.
    struct Nest {
        TagReader* r;
        explicit Nest(TagReader* reader) : r(reader) {
            checkStack();
            if (++r->depth_ > r->limits_.max_nesting) r->fail("expression nested too deep");
        }
        ~Nest() { r->depth_--; }
    };

    void skip() {
        while (p_ < end_ && isBlank(s_[p_])) p_++;
    }

    // Also starts kPow and kField nodes, whose first argument is the operand on the left; power()
    // then appends the exponent.
    static ExprP unary(Expr::Kind kind, size_t pos, ExprP x) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->pos = pos;
        e->args.push_back(std::move(x));
        return e;
    }

    // Operators of one precedence, taken from the left into one node.
    class Chain {
    public:
        // Without an operator the first operand comes back from done() unwrapped. For 1 - 2 + 3
        // the node holds args 1, 2, 3 and ops kSub, kAdd, so args stays one longer than ops.
        explicit Chain(ExprP first) : e_(std::move(first)) {}
        void add(Op op, size_t at, ExprP r) {
            // A flag is needed instead of a look at e_->kind: in 1 * 2 + 3 the first operand of
            // the sum is already a chain, and adding '+' to it would mix two precedences in one
            // node.
            if (!chained_) {
                auto c = std::make_unique<Expr>();
                c->kind = Expr::kChain;
                c->pos = at;
                c->args.push_back(std::move(e_));
                e_ = std::move(c);
                chained_ = true;
            }
            e_->ops.push_back(op);
            e_->op_pos.push_back(at);
            e_->args.push_back(std::move(r));
        }
        ExprP done() { return std::move(e_); }

    private:
        ExprP e_;
        bool chained_ = false;
    };

    ExprP orExpr() {
        Chain c(andExpr());
        // The position is taken before eatWord moves the cursor, so op_pos points at the operator
        // and not behind it.
        for (size_t at = pos(); eatWord("or"); at = pos()) c.add(kOr, at, andExpr());
        return c.done();
    }
    ExprP andExpr() {
        Chain c(notExpr());
        for (size_t at = pos(); eatWord("and"); at = pos()) c.add(kAnd, at, notExpr());
        return c.done();
    }
    ExprP notExpr() {
        size_t at = pos();
        // "not" binds looser than comparisons: not a == b is read as not (a == b).
        if (!eatWord("not")) return comparison();
        Nest n(this);
        return unary(Expr::kNot, at, notExpr());
    }
    ExprP comparison() {
        Chain c(sum());
        for (;;) {
            size_t at = pos();
            Op op;
            // Two-character operators come first; otherwise a <= b would be taken as '<' and then
            // fail on the '='.
            if (eat("==")) op = kEq;
            else if (eat("!=")) op = kNe;
            else if (eat("<=")) op = kLe;
            else if (eat(">=")) op = kGe;
            else if (eat("<")) op = kLt;
            else if (eat(">")) op = kGt;
            else if (eatWord("in")) op = kIn;
            else return c.done();
            c.add(op, at, sum());
        }
    }
    ExprP sum() {
        Chain c(product());
        for (;;) {
            size_t at = pos();
            if (eat("+")) c.add(kAdd, at, product());
            else if (eat("-")) c.add(kSub, at, product());
            else return c.done();
        }
    }
    ExprP product() {
        Chain c(negation());
        for (;;) {
            size_t at = pos();
            if (eat("*")) c.add(kMul, at, negation());
            else if (eat("/")) c.add(kDiv, at, negation());
            else if (eat("%")) c.add(kMod, at, negation());
            else return c.done();
        }
    }
    ExprP negation() {
        size_t at = pos();
        // The minus is taken before power() is tried, so -2^2 is -(2^2).
        if (!eat("-")) return power();
        Nest n(this);
        ExprP x = negation();
        // A negative literal stays a literal, so the smallest int64 can be written.
        if (x->kind == Expr::kLiteral && x->value.is_number_unsigned() &&
            x->value.get<uint64_t>() == uint64_t(INT64_MAX) + 1) {
            // 9223372036854775808 is one above INT64_MAX, so JSON holds it as unsigned; with the
            // minus in front it is exactly INT64_MIN. Other negatives, such as -1, become a kNeg
            // node.
            x->value = json(INT64_MIN);
            x->pos = at;
            return x;
        }
        return unary(Expr::kNeg, at, std::move(x));
    }
    ExprP power() {
        ExprP base = postfix();
        size_t at = pos();
        if (!eat("^")) return base;
        Nest n(this);
        ExprP p = unary(Expr::kPow, at, std::move(base));
        // Reading the exponent through negation() allows 2^-1 and groups to the right: 2^3^2 is
        // 2^(3^2). This recursion is why power() counts a nesting level.
        p->args.push_back(negation());
        return p;
    }

    // A field of a call's (or a bracket's) result: last(x).d, at(x, 1).b.c, sort(x).0
    ExprP postfix() {
        skip();
        // Must be noted before primary(), which returns a bracket's inner expression without a
        // trace of the bracket. That is how (a).b becomes a field of a, while a.b is one path.
        const bool bracket = p_ < end_ && s_[p_] == '(';
        ExprP e = primary();
        if (e->kind == Expr::kPath && !bracket) return e; // its dots are in its name
        skip();
        // The dot is consumed only if a name or digit follows; otherwise it is left for the
        // caller, where expectEnd() or expect() reports it.
        if (p_ + 1 >= end_ || s_[p_] != '.' || !(isNameStart(s_[p_ + 1]) || std::isdigit(uc(s_[p_ + 1])))) return e;
        size_t at = p_++, q = p_;
        while (q < end_ && (isNameChar(s_[q]) || isNameStart(s_[q]))) q++;
        ExprP f = unary(Expr::kField, at, std::move(e));
        f->text = s_.substr(p_, q - p_);
        f->path = splitName(f->text);
        p_ = q;
        return f;
    }

    ExprP primary() {
        skip();
        // A new Expr is a kLiteral by default, so the text, number and true/false/null cases set
        // only the value.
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
            // An expression must follow each comma, so [1,] is refused.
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
                // keys[i] belongs to args[i]. A repeated key is not checked here; both entries
                // stay in the node.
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
        // Operator words cannot be operands. This also refuses 1 + not x, since "not" is read only
        // above the comparison level; 1 + (not x) works.
        if (w == "and" || w == "or" || w == "not" || w == "in") fail("unexpected '" + w + "'");
        // Looks ahead without moving p_, because path() below reads the same word again. Blanks
        // before the bracket are allowed, so f (x) is a call.
        size_t after = p_ + w.size();
        while (after < end_ && isBlank(s_[after])) after++;
        if (after < end_ && s_[after] == '(') return call(std::move(e), w, after + 1);
        e->kind = Expr::kPath;
        e->text = w;
        e->path = path();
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
        // Name and argument count are checked while parsing, so a wrong call fails even in a
        // branch that would never be rendered. Errors inside the arguments are reported first, as
        // those have been read by now.
        e->fn = findBuiltin(name);
        if (!e->fn) failAt(&t_, e->pos, "unknown function '" + name + "'");
        const int n = int(e->args.size()), lo = e->fn->min_args, hi = e->fn->max_args;
        if (n < lo || n > hi)
            failAt(&t_, e->pos, name + " takes " + (lo == hi ? "" : std::to_string(lo) + " or ") + std::to_string(hi) +
                                    (lo == 1 && hi == 1 ? " argument" : " arguments"));
        return e;
    }

    json number() {
        size_t start = p_;
        auto digits = [&] {
            while (p_ < end_ && std::isdigit(uc(s_[p_]))) p_++;
        };
        digits();
        // The dot belongs to the number only when a digit follows it.
        if (p_ + 1 < end_ && s_[p_] == '.' && std::isdigit(uc(s_[p_ + 1]))) {
            p_++;
            digits();
        }
        if (p_ < end_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
            size_t q = p_ + 1;
            if (q < end_ && (s_[q] == '+' || s_[q] == '-')) q++;
            // The exponent is taken only when complete; in 1e the cursor stays on the 'e', which
            // is then reported as unexpected.
            if (q < end_ && std::isdigit(uc(s_[q]))) {
                p_ = q;
                digits();
            }
        }
        // JSON's rules decide what is a number, so a leading zero as in 007 is refused.
        json v = json::parse(s_.begin() + long(start), s_.begin() + long(p_), nullptr, false);
        if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>())))
            failAt(&t_, start, "bad number '" + s_.substr(start, p_ - start) + "'");
        return v;
    }

    const Template& t_;
    // Refers to the template's own text, which must not change while a reader is in use; pieces
    // hold offsets into it.
    const std::string& s_;
    size_t p_, end_;
    const Limits& limits_;
    int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Statements

// Reads the statements of one template.
class StatementReader {
public:
    StatementReader(Template& t, FileSource& files, const Limits& limits)
        : t_(t), files_(files), limits_(limits), pieces_(splitPieces(t)) {}

    void read() {
        Piece stop{};
        std::string word = block(t_.body, 0, &stop);
        // At the outermost level no statement is open, so any closing word that comes back is a
        // stray one.
        if (!word.empty()) failAt(&t_, stop.pos, "'" + word + "' without its opening statement");
    }

private:
    // Reads statements into out up to an else/endif/endfor/endblock or the
    // end; gives that word ("" at the end) and leaves k_ after its piece.
    std::string block(Block& out, int nesting, Piece* stop) {
        checkStack();
        // The template's own body is nesting 0, so a limit of N allows N blocks inside one
        // another. A deeper level is entered just after its opening tag was consumed, so k_ - 1 is
        // that tag (or the 'else' of an 'if').
        if (nesting > limits_.max_nesting) failAt(&t_, pieces_[k_ - 1].pos, "blocks nested too deep");
        while (k_ < pieces_.size()) {
            // k_ is shared by all levels: when a nested block() returns, this loop goes on after
            // the closing tag. The reference stays valid because pieces_ does not change after
            // construction.
            const Piece& p = pieces_[k_++];
            if (p.kind == Piece::kComment) continue;
            Stmt s;
            s.pos = p.pos;
            if (p.kind == Piece::kText) {
                // Stripping blanks can leave a text piece empty; it makes no statement.
                if (p.end == p.begin) continue;
                s.text = t_.text.substr(p.begin, p.end - p.begin);
                out.push_back(std::move(s));
                continue;
            }
            TagReader r(t_, p, limits_);
            if (p.kind == Piece::kExpr) {
                s.kind = Stmt::kPrint;
                s.expr = r.expression();
                r.expectEnd();
                out.push_back(std::move(s));
                continue;
            }
            std::string w = r.word("a statement");
            if (w == "else" || w == "endif" || w == "endfor" || w == "endblock") {
                *stop = p;
                return w;
            }
            if (w == "if") {
                readIf(r, p, s, nesting);
            } else if (w == "for") {
                s.kind = Stmt::kFor;
                s.value = r.word("a name after 'for'");
                if (r.eat(",")) {
                    // The first name turns out to be the key only once a comma follows: for k, v
                    // in x gives key k and value v, for v in x leaves key empty.
                    s.key = s.value;
                    s.value = r.word("a second name after ','");
                }
                if (!r.eatWord("in")) r.fail("expected 'in'");
                s.expr = r.expression();
                r.expectEnd();
                closeBlock(s.body, nesting, p, "for", "endfor");
            } else if (w == "set") {
                s.kind = Stmt::kSet;
                s.target = r.path();
                r.expect("=");
                s.expr = r.expression();
                r.expectEnd();
            } else if (w == "include" || w == "extends") {
                s.kind = w == "include" ? Stmt::kInclude : Stmt::kExtends;
                // Taken before the literal is read, so that a refusal by load() points at the file
                // name.
                size_t at = r.pos();
                std::string name = r.stringLiteral();
                r.expectEnd();
                // The loader may only have queued this file, with its body still empty, so nothing
                // here may look inside it.
                s.file = files_.load(t_, at, name, w == "include" ? "include" : "extends");
            } else if (w == "block") {
                s.kind = Stmt::kBlock;
                size_t at = r.pos();
                s.value = r.word("a block name");
                r.expectEnd();
                s.block = std::make_unique<Block>();
                // Registered before its body is read, so a block of the same name nested inside it
                // is refused too. The map keeps the Block's address, which survives the move of s
                // into out and any growth of that vector.
                if (!t_.blocks.emplace(s.value, s.block.get()).second)
                    failAt(&t_, at, "block '" + s.value + "' defined twice");
                closeBlock(*s.block, nesting, p, "block", "endblock");
            } else {
                failAt(&t_, p.pos, "unknown statement '" + w + "'");
            }
            out.push_back(std::move(s));
        }
        // For a nested call this means the pieces ran out before a closing word; the caller
        // reports that at its opening tag.
        return "";
    }

    void readIf(TagReader& r, const Piece& p, Stmt& s, int nesting) {
        s.kind = Stmt::kIf;
        s.branches.emplace_back();
        s.branches.back().cond = r.expression();
        r.expectEnd();
        for (;;) {
            Piece at{};
            std::string end = block(s.branches.back().body, nesting + 1, &at);
            if (end.empty()) failAt(&t_, p.pos, "'if' without 'endif'");
            TagReader er = closing(at);
            if (end == "endif") {
                er.expectEnd();
                return;
            }
            // A null condition marks a plain else, after which only endif may come.
            if (end != "else" || !s.branches.back().cond) failAt(&t_, at.pos, "'" + end + "' inside 'if'");
            s.branches.emplace_back();
            // An 'else if' adds a branch to the same statement, with no extra nesting and no endif
            // of its own. So if a, else if b, else, endif gives three branches, the last with a
            // null cond.
            if (er.eatWord("if")) s.branches.back().cond = er.expression();
            er.expectEnd();
        }
    }

    // Reads a body up to its closing word.
    void closeBlock(Block& body, int nesting, const Piece& p, const char* opening, const char* word) {
        Piece at{};
        std::string end = block(body, nesting + 1, &at);
        if (end.empty()) failAt(&t_, p.pos, std::string("'") + opening + "' without '" + word + "'");
        // Since block() returns at whichever closing word comes first, an 'else' or 'endif' inside
        // a 'for' ends up here.
        if (end != word) failAt(&t_, at.pos, "'" + end + "' inside '" + opening + "'");
        closing(at).expectEnd();
    }

    // A reader of the statement that closed a block, after its word.
    TagReader closing(const Piece& p) {
        // block() hands back only the piece, not its reader, so the tag is opened again and its
        // word skipped to reach what follows, such as the condition of an 'else if'.
        TagReader r(t_, p, limits_);
        r.word("a statement");
        return r;
    }

    Template& t_;
    FileSource& files_;
    const Limits& limits_;
    std::vector<Piece> pieces_;
    size_t k_ = 0;
};

} // namespace

// Call it once per template: a second run would append to the body again and find its named blocks
// already defined.
void parseTemplate(Template& t, FileSource& files, const Limits& limits) { StatementReader(t, files, limits).read(); }

} // namespace parts
} // namespace tpl
