/*
 * Turns a transition key into a small program of instructions and runs that program over the bytes
 * of an event name. Parser reads the key into a vector of Nodes that refer to each other by index,
 * Compiler writes that tree out as Inst records in a Program, and a Runner made for one match
 * executes them. A program without back-references runs as a set of parallel threads; one with
 * them runs depth-first with registers and an undo stack. Parser and Compiler reject a key by
 * throwing std::regex_error, and Runner uses the same exception when a match outgrows its step,
 * stack or memo limits. The finished Program is not changed by matching, since the working state
 * lives in the Runner.
 */
#include "fsm/event_pattern.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <deque>
#include <regex>
#include <utility>
#include <vector>

#include "base/stop_query.h"

namespace rc = std::regex_constants;

namespace {

// Being noreturn, this can end a branch of a function that must return a value, as the quantifier
// characters in atom() do.
[[noreturn]] void fail(rc::error_type e) { throw std::regex_error(e); }

// ---------------------------------------------------------------------------
// Character sets

using ByteSet = std::bitset<256>;

// Character kinds in ASCII, whatever the process's locale.
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool isLower(int c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(int c) { return isUpper(c) || isLower(c); }
bool isWord(int c) { return isAlpha(c) || isDigit(c) || c == '_'; }
// The range from '\t' to '\r' is the bytes 9 to 13: tab, newline, vertical tab, form feed and
// carriage return.
bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Returns -1 for a byte that is no hex digit; hex() and the xdigit class both test for a negative
// result.
int hexValue(int c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Asks the predicate about all 256 byte values. The ASCII kinds above reject 128 to 255, so those
// bytes are in none of these sets and in each of their complements.
template <typename F>
ByteSet setOf(F in) {
    ByteSet s;
    for (int c = 0; c < 256; c++)
        if (in(c)) s.set(size_t(c));
    return s;
}

// The set of a class escape (\d \D \w \W \s \S); false for another letter.
bool classEscape(int e, ByteSet& out) {
    switch (e) {
    case 'd': case 'D': out = setOf(isDigit); break;
    case 'w': case 'W': out = setOf(isWord); break;
    case 's': case 'S': out = setOf(isSpace); break;
    default: return false;
    }
    // The upper-case letter is the complement over all bytes, so \D also takes each single byte of
    // a multi-byte UTF-8 character.
    if (isUpper(e)) out.flip();
    return true;
}

// [:name:] inside a bracket.
bool posixClass(const std::string& name, ByteSet& out) {
    // Lambdas without captures convert to plain function pointers, so they share one table with
    // the named predicates. Names compare exactly, case included.
    static const std::pair<const char*, bool (*)(int)> kClasses[] = {
        {"alnum", [](int c) { return isAlpha(c) || isDigit(c); }},
        {"alpha", isAlpha},
        {"blank", [](int c) { return c == ' ' || c == '\t'; }},
        {"cntrl", [](int c) { return c < 32 || c == 127; }},
        {"digit", isDigit},
        {"d", isDigit},
        {"graph", [](int c) { return c > 32 && c < 127; }},
        {"lower", isLower},
        {"print", [](int c) { return c >= 32 && c < 127; }},
        {"punct", [](int c) { return c > 32 && c < 127 && !isAlpha(c) && !isDigit(c); }},
        {"space", isSpace},
        {"s", isSpace},
        {"upper", isUpper},
        {"w", isWord},
        {"xdigit", [](int c) { return hexValue(c) >= 0; }},
    };
    for (const auto& k : kClasses)
        if (name == k.first) {
            out = setOf(k.second);
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------
// Syntax tree and program

enum class Op : uint8_t {
    Char, Any, Class,                     // consume one byte
    Split, Jmp,                           // x first, y second
    Save, Mark, Check,                    // capture or loop register x
    Backref,                              // group x
    Begin, End, WordB, NotWordB,          // assertions
    Look, NotLook,                        // sub-program at x, lookahead number y
    Match,
};

// The meaning of x and y depends on op: instruction indices for Split and Jmp, a set index for
// Class, a register or group number elsewhere. Only Char uses c.
struct Inst {
    Op op;
    uint8_t c = 0;
    int x = 0;
    int y = 0;
};

// One tree node. kids holds indices into Parser::nodes instead of pointers, because that vector
// reallocates while the tree is still growing.
struct Node {
    enum Kind : uint8_t { Char, Any, Class, Cat, Alt, Repeat, Group, Look, Assert, Backref } kind;
    uint8_t ch = 0;
    bool flag = false;  // Repeat: greedy; Look: negative
    int value = 0;      // Class: set; Group: capture (0: none); Assert: op; Backref: group
    int min = 0, max = 0;  // Repeat; max -1: no bound
    std::vector<int> kids;
};

// ---------------------------------------------------------------------------
// Parsing

// Recursive descent over the key, at most kMaxDepth levels of groups deep.
class Parser {
public:
    // Keeps only a reference, so the key must outlive the parser.
    explicit Parser(const std::string& key) : s_(key) {}

    // Returns the index of the root node. alternation() stops at a ')' it did not open, so at this
    // level any text left over means an unmatched one.
    int parse() {
        const int root = alternation(0);
        if (pos_ < s_.size()) fail(rc::error_paren);  // a ')' without its '('
        return root;
    }

    // The results of parse(): EventPattern's constructor reads these members after it has
    // returned.
    std::vector<Node> nodes;
    std::vector<ByteSet> sets;
    int groups = 0;
    bool backrefs = false;

private:
    bool more() const { return pos_ < s_.size(); }
    // The cast keeps bytes from 0x80 up positive, so they can index a ByteSet. Both peek() and
    // take() need more() to hold first.
    int peek() const { return uint8_t(s_[pos_]); }
    int take() { return uint8_t(s_[pos_++]); }

    // Callers keep the returned index, which stays valid when a later push_back moves the nodes.
    int add(Node n) {
        nodes.push_back(std::move(n));
        return int(nodes.size()) - 1;
    }
    int leaf(Node::Kind kind, int value = 0, uint8_t ch = 0) {
        Node n{kind};
        n.value = value;
        n.ch = ch;
        return add(std::move(n));
    }
    int setNode(const ByteSet& set) {
        sets.push_back(set);
        return leaf(Node::Class, int(sets.size()) - 1);
    }

    // Reads sequences separated by '|'. A single one is returned without an Alt node around it; in
    // "a|" the second alternative is the empty sequence, which matches without taking a byte.
    int alternation(int depth) {
        std::vector<int> alts{sequence(depth)};
        while (more() && peek() == '|') {
            pos_++;
            alts.push_back(sequence(depth));
        }
        if (alts.size() == 1) return alts[0];
        Node n{Node::Alt};
        n.kids = std::move(alts);
        return add(std::move(n));
    }

    // Stops in front of '|' or ')' without taking it, leaving it to alternation(), close() or
    // parse().
    int sequence(int depth) {
        std::vector<int> items;
        while (more() && peek() != '|' && peek() != ')') items.push_back(quantified(depth));
        if (items.size() == 1) return items[0];
        Node n{Node::Cat};  // no items: the empty expression
        n.kids = std::move(items);
        return add(std::move(n));
    }

    // Wraps the atom in one Repeat per quantifier, so "a{2}{3}" is a Repeat of 3 around a Repeat
    // of 2. depth is a copy, so the levels added here do not count against the next atom in the
    // sequence.
    int quantified(int depth) {
        bool assertion = false;
        int atom = this->atom(depth, assertion);
        int min = 0, max = 0;
        while (more() && quantifier(min, max)) {
            // atom() sets the flag for ^, $, \b, \B and both lookaheads, none of which may be
            // repeated.
            if (assertion) fail(rc::error_badrepeat);
            // Each quantifier on a quantified atom is one more level to compile.
            if (++depth > EventPattern::kMaxDepth) fail(rc::error_stack);
            Node n{Node::Repeat};
            n.min = min;
            n.max = max;
            n.flag = true;
            if (more() && peek() == '?') {
                pos_++;
                n.flag = false;
            }
            n.kids = {atom};
            atom = add(std::move(n));
        }
        return atom;
    }

    // Reads a quantifier at the current position, if one starts there.
    bool quantifier(int& min, int& max) {
        switch (peek()) {
        case '*': pos_++; min = 0; max = -1; return true;
        case '+': pos_++; min = 1; max = -1; return true;
        case '?': pos_++; min = 0; max = 1; return true;
        case '{': break;
        default: return false;
        }
        // "{3}" gives min 3 and max 3, "{3,}" gives max -1 for no bound, and "{3,5}" gives 3 and
        // 5. "{,5}" fails in number(), which wants a digit first.
        pos_++;
        min = number();
        max = min;
        if (more() && peek() == ',') {
            pos_++;
            max = more() && isDigit(peek()) ? number() : -1;
        }
        // A key that ends inside the braces is error_brace; a wrong character, or a maximum below
        // the minimum as in "{5,3}", is error_badbrace.
        if (!more()) fail(rc::error_brace);
        if (take() != '}') fail(rc::error_badbrace);
        if (max >= 0 && max < min) fail(rc::error_badbrace);
        return true;
    }

    // Checking the limit after each digit keeps v small: it is at most 100000 before the next
    // digit, so a long run of digits cannot overflow it.
    int number() {
        if (!more() || !isDigit(peek())) fail(rc::error_badbrace);
        long v = 0;
        while (more() && isDigit(peek())) {
            v = v * 10 + (take() - '0');
            // More copies than a program may hold.
            if (v > long(EventPattern::kMaxProgram)) fail(rc::error_space);
        }
        return int(v);
    }

    void close() {
        if (!more() || peek() != ')') fail(rc::error_paren);
        pos_++;
    }

    // Takes one unit of the key and returns its node. sequence() has already made sure that a byte
    // is there and that it is neither '|' nor ')'.
    int atom(int depth, bool& assertion) {
        const int c = take();
        switch (c) {
        case '(': {
            // The top level has depth 0, so 64 groups inside one another pass and the 65th fails.
            // This bounds the recursion here and in Compiler::emit().
            if (depth + 1 > EventPattern::kMaxDepth) fail(rc::error_stack);
            if (more() && peek() == '?') {
                pos_++;
                // A key that ends after "(?" yields 0 here, which fails the test below like any
                // other unknown letter.
                const int k = more() ? take() : 0;
                if (k != ':' && k != '=' && k != '!') fail(rc::error_paren);
                Node n{k == ':' ? Node::Group : Node::Look};
                n.flag = k == '!';
                n.kids = {alternation(depth + 1)};
                close();
                assertion = k != ':';
                return add(std::move(n));
            }
            // The number is given at the opening parenthesis, before the contents are read, so in
            // "((a)b)" the outer group is 1 and the inner one 2. The group stays marked as open
            // until its ')' has been read.
            const int g = ++groups;
            closed_.resize(size_t(g) + 1, false);
            Node n{Node::Group};
            n.value = g;
            n.kids = {alternation(depth + 1)};
            close();
            closed_[size_t(g)] = true;
            return add(std::move(n));
        }
        case '*': case '+': case '?':
            fail(rc::error_badrepeat);
        case '{': {
            // A well-formed count repeats nothing; a malformed one is its own error.
            pos_--;
            int a = 0, b = 0;
            quantifier(a, b);
            fail(rc::error_badrepeat);
        }
        case '[': return bracket();
        case '.': return leaf(Node::Any);
        // The Op travels in the node's value, and emit() casts it back.
        case '^': assertion = true; return leaf(Node::Assert, int(Op::Begin));
        case '$': assertion = true; return leaf(Node::Assert, int(Op::End));
        case '\\': return escape(assertion);
        // A ']' or '}' with no opening partner ends up here and stands for itself.
        default: return leaf(Node::Char, 0, uint8_t(c));
        }
    }

    // The order of the tests matters: classes, word boundaries and back-references claim their
    // letters first, and charEscape() gets the rest, including \0.
    int escape(bool& assertion) {
        if (!more()) fail(rc::error_escape);
        const int e = take();
        ByteSet set;
        if (classEscape(e, set)) return setNode(set);
        if (e == 'b' || e == 'B') {
            assertion = true;
            return leaf(Node::Assert, int(e == 'b' ? Op::WordB : Op::NotWordB));
        }
        // All digits that follow belong to the number, so "(a)\12" asks for group 12 and fails,
        // and does not mean group 1 followed by a '2'.
        if (e >= '1' && e <= '9') {
            long g = e - '0';
            while (more() && isDigit(peek())) g = std::min(g * 10 + (take() - '0'), 1000000L);
            // Only a group already closed: a reference into its own group, or
            // to one not yet written, has nothing to repeat.
            if (g > groups || !closed_[size_t(g)]) fail(rc::error_backref);
            backrefs = true;
            return leaf(Node::Backref, int(g));
        }
        bool unicode = false;
        const unsigned cp = charEscape(e, unicode);
        if (!unicode || cp < 0x80) return leaf(Node::Char, 0, uint8_t(cp));
        // A code point stands for its UTF-8 bytes, as event names carry it.
        unsigned char bytes[3];
        int len;
        if (cp < 0x800) {
            bytes[0] = uint8_t(0xC0 | (cp >> 6));
            bytes[1] = uint8_t(0x80 | (cp & 0x3F));
            len = 2;
        } else {
            bytes[0] = uint8_t(0xE0 | (cp >> 12));
            bytes[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = uint8_t(0x80 | (cp & 0x3F));
            len = 3;
        }
        // One Cat node holds all the bytes, so a quantifier after the escape repeats the whole
        // character and not just its last byte.
        Node n{Node::Cat};
        for (int k = 0; k < len; k++) n.kids.push_back(leaf(Node::Char, 0, bytes[k]));
        return add(std::move(n));
    }

    // The character of an escape that is not a class, assertion or
    // back-reference; unicode is set for \uHHHH.
    unsigned charEscape(int e, bool& unicode) {
        switch (e) {
        case 't': return '\t';
        case 'n': return '\n';
        case 'v': return '\v';
        case 'f': return '\f';
        case 'r': return '\r';
        case '0': return 0;
        case 'c':
            if (!more() || !isAlpha(peek())) fail(rc::error_escape);
            // Upper and lower case give the same control character: 'J' is 74 and 'j' is 106, and
            // both leave 10, a newline.
            return unsigned(take() % 32);
        case 'x': return hex(2);
        case 'u': unicode = true; return hex(4);
        default: return unsigned(e);  // any other character stands for itself
        }
    }

    // Needs exactly this many hex digits; "\x4" followed by the end of the key or by a letter like
    // 'g' is an error_escape.
    unsigned hex(int digits) {
        unsigned v = 0;
        for (int k = 0; k < digits; k++) {
            const int h = more() ? hexValue(peek()) : -1;
            if (h < 0) fail(rc::error_escape);
            pos_++;
            v = v * 16 + unsigned(h);
        }
        return v;
    }

    // One member of a bracket: is_set tells whether set or ch holds its value.
    struct Item {
        bool is_set = false;
        int ch = 0;
        ByteSet set;
    };

    Item bracketItem() {
        Item it;
        const int c = take();
        // Here pos_ stands on the ':' after the inner '[', so the name starts one byte later, and
        // moving to end + 2 skips the closing ":]". In "[[:digit:]]" the last ']' is left for
        // bracket() to find.
        if (c == '[' && more() && peek() == ':') {
            const size_t end = s_.find(":]", pos_ + 1);
            if (end == std::string::npos) fail(rc::error_brack);
            if (!posixClass(s_.substr(pos_ + 1, end - pos_ - 1), it.set)) fail(rc::error_ctype);
            pos_ = end + 2;
            it.is_set = true;
            return it;
        }
        if (c != '\\') {
            it.ch = c;
            return it;
        }
        if (!more()) fail(rc::error_escape);
        const int e = take();
        if (classEscape(e, it.set)) {
            it.is_set = true;
            return it;
        }
        // Inside a bracket \b is a backspace, as a word boundary would make no sense there.
        if (e == 'b') {
            it.ch = '\b';
            return it;
        }
        bool unicode = false;
        const unsigned cp = charEscape(e, unicode);
        if (cp > 0xFF) fail(rc::error_escape);  // not one byte
        it.ch = int(cp);
        return it;
    }

    // The '[' is already taken. A ']' closes the bracket even as its first member, so "[]" is an
    // empty set that takes no byte and "[^]" takes any byte.
    int bracket() {
        bool negate = false;
        if (more() && peek() == '^') {
            pos_++;
            negate = true;
        }
        ByteSet set;
        for (;;) {
            if (!more()) fail(rc::error_brack);
            if (peek() == ']') {
                pos_++;
                break;
            }
            const Item a = bracketItem();
            // A '-' makes a range only when something other than ']' follows it: "[a-]" holds 'a'
            // and '-', while "[a-c]" sets the bytes 97, 98 and 99.
            if (pos_ + 1 < s_.size() && peek() == '-' && s_[pos_ + 1] != ']') {
                pos_++;
                if (!more()) fail(rc::error_brack);
                const Item b = bracketItem();
                // A class cannot be the end of a range, so "[a-\d]" fails just as the reversed
                // "[z-a]" does.
                if (a.is_set || b.is_set || a.ch > b.ch) fail(rc::error_range);
                for (int v = a.ch; v <= b.ch; v++) set.set(size_t(v));
            } else if (a.is_set) {
                set |= a.set;
            } else {
                set.set(size_t(a.ch));
            }
        }
        // The flip covers all 256 bytes, so "[^a]" takes a newline although '.' does not.
        if (negate) set.flip();
        return setNode(set);
    }

    const std::string& s_;
    size_t pos_ = 0;
    // Indexed by group number; slot 0 belongs to no group and keeps the numbering from 1.
    std::vector<bool> closed_{false};
};

} // namespace

// ---------------------------------------------------------------------------
// Compiling

struct EventPattern::Program {
    // The main program starts at index 0 and runs up to its Match.
    std::vector<Inst> code;
    std::vector<ByteSet> sets;
    int groups = 0;
    // Counts of loop marks and of lookaheads. Runner sizes its registers and its memo tables from
    // them.
    int marks = 0;
    int looks = 0;
    bool backrefs = false;
};

namespace {

// Writes the tree out as instructions; lookahead bodies follow the main
// program, each ending in its own Match.
class Compiler {
public:
    Compiler(const std::vector<Node>& nodes, EventPattern::Program& p) : nodes_(nodes), p_(p) {}

    // A lookahead body may itself hold lookaheads, which join the queue while it is written, so
    // this runs until the queue is empty. Each Look learns the start of its body only here,
    // through x.
    void run(int root) {
        emit(root);
        add({Op::Match});
        while (!pending_.empty()) {
            const auto [at, node] = pending_.front();
            pending_.pop_front();
            p_.code[size_t(at)].x = here();
            emit(nodes_[size_t(node)].kids[0]);
            add({Op::Match});
        }
    }

private:
    int here() const { return int(p_.code.size()); }
    // The limit is tested before each instruction is stored, so nested counts such as
    // "(a{1000}){1000}" stop at kMaxProgram instead of filling memory first.
    int add(Inst i) {
        if (p_.code.size() >= EventPattern::kMaxProgram) fail(rc::error_space);
        p_.code.push_back(i);
        return here() - 1;
    }

    // Writes the node so that success falls through to whatever instruction is added next;
    // sequences therefore need no jumps.
    void emit(int id) {
        const Node& n = nodes_[size_t(id)];
        switch (n.kind) {
        case Node::Char: add({Op::Char, n.ch}); break;
        case Node::Any: add({Op::Any}); break;
        case Node::Class: add({Op::Class, 0, n.value}); break;
        case Node::Assert: add({Op(n.value)}); break;
        case Node::Backref: add({Op::Backref, 0, n.value}); break;
        case Node::Cat:
            for (int k : n.kids) emit(k);
            break;
        case Node::Alt: {
            // "a|b|c" becomes 0 Split 1,3; 1 Char a; 2 Jmp 7; 3 Split 4,6; 4 Char b; 5 Jmp 7; 6
            // Char c. The jumps can be aimed only once the last alternative is written, so they
            // are collected here.
            std::vector<int> exits;
            for (size_t k = 0; k < n.kids.size(); k++) {
                if (k + 1 == n.kids.size()) {
                    emit(n.kids[k]);
                    break;
                }
                const int split = add({Op::Split});
                p_.code[size_t(split)].x = here();
                emit(n.kids[k]);
                exits.push_back(add({Op::Jmp}));
                p_.code[size_t(split)].y = here();
            }
            for (int j : exits) p_.code[size_t(j)].x = here();
            break;
        }
        case Node::Group:
            // Group g keeps its start in register 2g and its end in 2g + 1; registers 0 and 1 are
            // left unused.
            if (n.value) add({Op::Save, 0, 2 * n.value});
            emit(n.kids[0]);
            if (n.value) add({Op::Save, 0, 2 * n.value + 1});
            break;
        case Node::Look:
            // Each emitted copy gets its own number and body, so a lookahead inside a group
            // repeated twice yields two of each.
            pending_.emplace_back(add({n.flag ? Op::NotLook : Op::Look, 0, 0, p_.looks++}), id);
            break;
        case Node::Repeat: repeat(n); break;
        }
    }

    // Writes min plain copies of the body, then either a loop or max - min optional copies.
    // "a{2,4}" is two Chars followed by two pairs of Split and Char; "a{0}" writes nothing and so
    // matches the empty text.
    void repeat(const Node& n) {
        const int body = n.kids[0];
        for (int k = 0; k < n.min; k++) emit(body);
        if (n.max < 0) {
            // An iteration that takes nothing ends the loop (the mark and
            // check), so a loop over an empty body cannot spin.
            const int mark = p_.marks++;
            // For "a*" at index 0 the result is 0 Split 1,5; 1 Mark; 2 Char a; 3 Check; 4 Jmp 0,
            // and the code after the loop starts at 5.
            const int loop = add({Op::Split});
            add({Op::Mark, 0, mark});
            emit(body);
            add({Op::Check, 0, mark});
            add({Op::Jmp, 0, loop});
            branch(loop, loop + 1, here(), n.flag);
            return;
        }
        std::vector<int> splits;
        for (int k = n.min; k < n.max; k++) {
            splits.push_back(add({Op::Split}));
            emit(body);
        }
        // Declining one optional copy skips all the later ones too, so every split shares the same
        // exit.
        for (int s : splits) branch(s, s + 1, here(), n.flag);
    }

    // backtrack() follows x first, so a greedy repeat puts the body there and a lazy one the exit.
    // threads() explores both ways and only answers whether a match exists.
    void branch(int split, int take, int skip, bool greedy) {
        Inst& i = p_.code[size_t(split)];
        i.x = greedy ? take : skip;
        i.y = greedy ? skip : take;
    }

    const std::vector<Node>& nodes_;
    EventPattern::Program& p_;
    std::deque<std::pair<int, int>> pending_;  // Look instruction, its node
};

// ---------------------------------------------------------------------------
// Matching

// One match of a program against a name.
class Runner {
public:
    // Keeps references to the program and to the bytes of name, which must both outlive the
    // Runner. The memo tables start empty and are filled on first use.
    Runner(const EventPattern::Program& p, const std::string& name, const StopQuery* stop, uint64_t max_steps)
        : p_(p), s_(reinterpret_cast<const uint8_t*>(name.data())), n_(name.size()), stop_(stop),
          max_(max_steps), memo_(size_t(p.looks)) {}

    bool whole() {
        if (!p_.backrefs) return threads(0, 0, false);
        // Captures come first, then the loop marks, and -1 means not set. With one group and one
        // loop there are 5 registers, and the mark sits at index 4.
        std::vector<int> regs(size_t(2 * (p_.groups + 1) + p_.marks), -1);
        return backtrack(0, 0, false, regs);
    }

private:
    static constexpr uint64_t kCheckEvery = 4096;
    static constexpr size_t kMaxStack = size_t(1) << 20;

    void tick(uint64_t n = 1) {
        steps_ += n;
        if (steps_ >= next_check_) check();
    }
    // The stop request is asked before the budget is tested, so it wins when both apply. The next
    // check never lies beyond the budget: with 5000 steps allowed and single ticks, checks fall at
    // 1, 4097 and 5000, and the last one throws.
    void check() {
        if (stop_ && stop_->shouldStop()) throw PatternStopped();
        if (steps_ >= max_) throw std::regex_error(rc::error_complexity);
        next_check_ = std::min(steps_ + kCheckEvery, max_);
    }

    bool word(size_t i) const { return i < n_ && isWord(s_[i]); }
    bool holds(Op op, size_t pos) const {
        switch (op) {
        case Op::Begin: return pos == 0;
        case Op::End: return pos == n_;
        // A position past the end counts as no word character, and testing pos > 0 keeps pos - 1
        // from wrapping. In "ab" a boundary holds at 0 and 2 but not at 1.
        case Op::WordB: return (pos > 0 && word(pos - 1)) != word(pos);
        default: return (pos > 0 && word(pos - 1)) == word(pos);  // NotWordB
        }
    }
    bool takes(const Inst& in, uint8_t c) const {
        switch (in.op) {
        case Op::Char: return c == in.c;
        case Op::Any: return c != '\n' && c != '\r';
        default: return p_.sets[size_t(in.x)][c];  // Class
        }
    }

    // Whether the lookahead at instruction pc matches from pos; each
    // lookahead and position is worked out once.
    bool lookAt(int pc, size_t pos) {
        const Inst& in = p_.code[size_t(pc)];
        // The reference stays good through the nested run below, because memo_ gets its full size
        // in the constructor.
        std::vector<int8_t>& memo = memo_[in.y];
        if (memo.empty()) {
            tick(n_ / 64 + 1);
            // A key of many lookaheads against a long name: memory, not
            // steps, would run out first.
            memo_bytes_ += n_ + 1;
            // With a name of 1048575 bytes each table takes 1 MiB, so sixteen lookaheads fit and
            // the seventeenth fails.
            if (memo_bytes_ > kMaxMemoBytes) throw std::regex_error(rc::error_complexity);
            memo.assign(n_ + 1, -1);
        }
        // This recurses through threads(), but a body holds only lookaheads nested inside it, so
        // the depth is bounded by the nesting of the key and no entry waits for itself.
        if (memo[pos] < 0) memo[pos] = threads(in.x, pos, true) ? 1 : 0;
        return memo[pos] == 1;
    }

    // All threads of the program step through the name together, one byte
    // at a time. prefix: a Match anywhere ends it (a lookahead); otherwise
    // only a Match at the end of the name counts.
    bool threads(int start, size_t pos, bool prefix) {
        const size_t m = p_.code.size();
        // One visit table per lookahead depth, made once: a lookahead runs
        // at every position, and a table per run would cost more than the
        // run. Generations never repeat, so old marks never count.
        if (depth_ == seen_.size()) {
            // Clearing a table costs time in proportion to the program, so it is charged to the
            // budget as well.
            tick(m / 64 + 1);
            seen_.emplace_back(m, 0);
        }
        std::vector<uint64_t>& seen = seen_[depth_];
        // A guard object, so that the depth is restored on each return and also when tick()
        // throws.
        struct Deeper {
            size_t& d;
            explicit Deeper(size_t& depth) : d(depth) { d++; }
            ~Deeper() { d--; }
        } deeper(depth_);
        std::vector<int> cur, next, stack;
        // A local copy: a lookahead run inside closure() raises gen_ but marks its own table. The
        // count starts at 1, so the zeros of a new table never read as visited.
        uint64_t gen = ++gen_;
        // Adds the byte-taking instructions reached from pc without taking
        // a byte; true when the Match is among them.
        auto closure = [&](std::vector<int>& list, int pc0, size_t at) {
            bool matched = false;
            stack.push_back(pc0);
            while (!stack.empty()) {
                const int pc = stack.back();
                stack.pop_back();
                // Visiting an instruction once per position bounds the work per byte by the
                // program size, and it also ends loops whose body takes nothing.
                if (seen[size_t(pc)] == gen) continue;
                seen[size_t(pc)] = gen;
                tick();
                const Inst& in = p_.code[size_t(pc)];
                switch (in.op) {
                case Op::Jmp: stack.push_back(in.x); break;
                case Op::Split:
                    stack.push_back(in.y);
                    stack.push_back(in.x);
                    break;
                // Captures and loop marks have no effect here: no back-reference reads them, and
                // the visit table already stops empty loops.
                case Op::Save: case Op::Mark: case Op::Check: stack.push_back(pc + 1); break;
                case Op::Begin: case Op::End: case Op::WordB: case Op::NotWordB:
                    if (holds(in.op, at)) stack.push_back(pc + 1);
                    break;
                case Op::Look: case Op::NotLook:
                    // A negative lookahead goes on when the body did not match, since both sides
                    // of the comparison are then false.
                    if (lookAt(pc, at) == (in.op == Op::Look)) stack.push_back(pc + 1);
                    break;
                case Op::Match: matched = true; break;
                default: list.push_back(pc); break;
                }
            }
            return matched;
        };
        bool matched = closure(cur, start, pos);
        for (;;) {
            if (prefix && matched) return true;
            // At the end of the name, matched tells whether some thread arrived at Match exactly
            // here. Matches seen earlier were overwritten and do not count without prefix.
            if (pos == n_) return matched;
            if (cur.empty()) return false;
            const uint8_t c = s_[pos];
            next.clear();
            // A new position needs a new generation, or instructions visited for the previous byte
            // would be skipped.
            gen = ++gen_;
            matched = false;
            for (int pc : cur) {
                tick();
                // closure() stands on the left so that it always runs; the other way round, a
                // match already found would keep the remaining threads out of next.
                if (takes(p_.code[size_t(pc)], c)) matched = closure(next, pc + 1, pos + 1) || matched;
            }
            cur.swap(next);
            pos++;
        }
    }

    // The undo stack mixes two kinds of entry: a branch to resume at pc and pos, and a register to
    // put back to old.
    struct Entry {
        int pc;    // branch: where to go on
        int pos;
        int reg;   // >= 0: a register to restore instead
        int old;
    };

    // Caps the memory of a long backtracking run, which may fill the stack well before the step
    // budget ends.
    void push(std::vector<Entry>& stack, const Entry& e) {
        if (stack.size() >= kMaxStack) throw std::regex_error(rc::error_complexity);
        stack.push_back(e);
    }

    // Depth-first over the alternatives with the registers (captures and
    // loop marks); names are short here (kBacktrackNameLimit).
    bool backtrack(int pc, int pos, bool prefix, std::vector<int>& regs) {
        // The loop marks follow the two registers of each group, counting the unused group 0.
        const int mark_base = 2 * (p_.groups + 1);
        const int n = int(n_);
        std::vector<Entry> stack;
        for (;;) {
            tick();
            const Inst& in = p_.code[size_t(pc)];
            bool ok = true;
            switch (in.op) {
            case Op::Char: case Op::Any: case Op::Class:
                ok = pos < n && takes(in, s_[pos]);
                if (ok) {
                    pos++;
                    pc++;
                }
                break;
            case Op::Match: ok = prefix || pos == n; if (ok) return true; break;
            case Op::Jmp: pc = in.x; break;
            case Op::Split:
                // The registers are not copied with the branch. Changes made after it lie above it
                // on the stack and are undone before it is resumed.
                push(stack, {in.y, pos, -1, 0});
                pc = in.x;
                break;
            case Op::Save: case Op::Mark: {
                const int r = in.op == Op::Save ? in.x : mark_base + in.x;
                push(stack, {0, 0, r, regs[size_t(r)]});
                regs[size_t(r)] = pos;
                pc++;
                break;
            }
            // If the mark was set at position 3 and the loop body ends at 3, this iteration took
            // nothing; the path fails and the stack leads back to another way, such as the loop's
            // exit.
            case Op::Check: ok = regs[size_t(mark_base + in.x)] != pos; if (ok) pc++; break;
            case Op::Backref: {
                const int b = regs[size_t(2 * in.x)], e = regs[size_t(2 * in.x + 1)];
                // A group that took part in no match repeats as nothing.
                const int len = b >= 0 && e >= b ? e - b : 0;
                // Comparing the repeated text costs its length, so that is added to the one step
                // of the instruction.
                tick(uint64_t(len));
                ok = pos + len <= n && std::memcmp(s_ + b, s_ + pos, size_t(len)) == 0;
                if (ok) {
                    pos += len;
                    pc++;
                }
                break;
            }
            case Op::Begin: case Op::End: case Op::WordB: case Op::NotWordB:
                ok = holds(in.op, size_t(pos));
                if (ok) pc++;
                break;
            case Op::Look: case Op::NotLook: {
                // Taken once, as a whole: what matched inside is kept, no
                // other way through it is tried.
                std::vector<int> inner = regs;
                // Copying the registers is work too, charged by their number.
                tick(inner.size() / 16 + 1);
                const bool found = backtrack(in.x, pos, true, inner);
                ok = found == (in.op == Op::Look);
                // Captures made inside a positive lookahead are carried over, each with an undo
                // entry so that backing out past the lookahead restores them. A negative one that
                // succeeds found no match and so has nothing to carry over.
                if (ok && found)
                    for (size_t r = 0; r < regs.size(); r++)
                        if (inner[r] != regs[r]) {
                            push(stack, {0, 0, int(r), regs[r]});
                            regs[r] = inner[r];
                        }
                if (ok) pc++;
                break;
            }
            }
            if (ok) continue;
            // Unwinds from the newest entry down, so a register changed several times ends at its
            // oldest value before the branch below is resumed. An empty stack means that every way
            // was tried.
            for (;;) {
                if (stack.empty()) return false;
                const Entry e = stack.back();
                stack.pop_back();
                if (e.reg >= 0) {
                    regs[size_t(e.reg)] = e.old;
                    continue;
                }
                pc = e.pc;
                pos = e.pos;
                break;
            }
        }
    }

    const EventPattern::Program& p_;
    const uint8_t* s_;
    size_t n_;
    const StopQuery* stop_;
    uint64_t max_;
    static constexpr uint64_t kMaxMemoBytes = uint64_t(16) << 20;
    uint64_t memo_bytes_ = 0;
    std::deque<std::vector<uint64_t>> seen_;  // per depth of lookahead runs; stay put as it grows
    size_t depth_ = 0;
    uint64_t gen_ = 0;
    uint64_t steps_ = 0;
    uint64_t next_check_ = 0;  // the first step asks already
    std::vector<std::vector<int8_t>> memo_;  // per lookahead: -1 unknown, else whether it matches there
};

} // namespace

// ---------------------------------------------------------------------------
// EventPattern

int EventPattern::nesting(const std::string& key) {
    // Counts '(' of any form outside brackets and escapes: "(a(b)c)(d)" gives 2 and "[(]" gives 0.
    // A stray ')' is ignored, so depth never goes negative. Unlike the parser, this does not count
    // stacked quantifiers.
    int depth = 0, deepest = 0;
    bool bracket = false;
    for (size_t i = 0; i < key.size(); i++) {
        const char c = key[i];
        if (c == '\\') {
            i++;
        } else if (bracket) {
            bracket = c != ']';
        } else if (c == '[') {
            bracket = true;
            if (i + 1 < key.size() && key[i + 1] == '^') i++;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

EventPattern::EventPattern(const std::string& key) {
    // The parser must finish first: the group count and the back-reference flag are known only at
    // the end of the key. The nodes are dropped when the constructor ends, but the sets move into
    // the program, where Class instructions index them.
    Parser parser(key);
    const int root = parser.parse();
    auto p = std::make_unique<Program>();
    p->groups = parser.groups;
    p->backrefs = parser.backrefs;
    p->sets = std::move(parser.sets);
    Compiler(parser.nodes, *p).run(root);
    prog_ = std::move(p);
}

// Defined here because unique_ptr can delete a Program only where that type is complete.
EventPattern::~EventPattern() = default;

bool EventPattern::backtracks() const { return prog_->backrefs; }

bool EventPattern::matchesWhole(const std::string& name, const StopQuery* stop, uint64_t max_steps) const {
    // This holds even for a key such as "a*" that could match the empty text.
    if (name.empty()) return false;  // a match must take something
    // An over-long name is simply not matched instead of raising an error. The limit also keeps
    // the positions that backtrack() stores within an int.
    if (prog_->backrefs && name.size() > kBacktrackNameLimit) return false;
    return Runner(*prog_, name, stop, max_steps).whole();
}
