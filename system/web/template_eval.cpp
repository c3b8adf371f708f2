// Renders a parsed template: statements write text, expressions give
// values. Every bound of one render (steps, output size, nesting, value
// depth) is checked here; a chain of operators is walked in a loop.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/web/template_parts.h"

namespace tpl {
namespace parts {

namespace {

// Shared by all boolean results, so these need no allocation and no owner.
const json kTrue = true, kFalse = false;

// Squares base once per bit of exp and multiplies in the bits that are set: 3^5 takes r = 3, then
// base 9, 81, then r = 243. Returns false on overflow, leaving *out untouched; exp must not be
// negative.
bool intPower(int64_t base, int64_t exp, int64_t* out) {
    int64_t r = 1;
    while (exp > 0) {
        if (exp & 1 && __builtin_mul_overflow(r, base, &r)) return false;
        exp >>= 1;
        // Squared only while bits remain: a last, unused square could overflow although the result
        // fits, as with 2^32 to the power 1.
        if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return false;
    }
    *out = r;
    return true;
}

// One step down a path: a key in an object or an index in a list. A missing key, an index past the
// end or a value without children gives null, and the caller decides whether that is an error.
const json* childOf(const json& v, const std::string& seg) {
    if (v.is_object()) {
        auto it = v.find(seg);
        return it == v.end() ? nullptr : &*it;
    }
    // The digit test keeps signs and blanks away from stoull, and at most 18 characters fit 64
    // bits, so it cannot throw.
    if (v.is_array() && !seg.empty() && std::isdigit(uc(seg[0])) && seg.size() < 19) {
        // Compared in 64 bits: in a 32-bit size_t 4294967297 would be 1.
        const uint64_t i = std::stoull(seg);
        return i < uint64_t(v.size()) ? &v[size_t(i)] : nullptr;
    }
    return nullptr;
}

} // namespace

// Moves the value into shared ownership, with p at the very object that keep owns; keepCopy
// recognizes whole values by that. The pointer is taken before s is moved from.
Val made(json v) {
    auto s = std::make_shared<const json>(std::move(v));
    Val r;
    r.p = s.get();
    r.keep = std::move(s);
    return r;
}

// Points into the whole and shares its owner, so no copy is made. Where the whole has no owner, as
// with values from data_ or literals, part must outlive the result by itself.
Val partOf(const Val& whole, const json& part) {
    Val r;
    r.p = &part;
    r.keep = whole.keep;
    return r;
}

Val boolean(bool b) { return Val{b ? &kTrue : &kFalse, nullptr}; }

void Renderer::run(const Template& t) {
    cur_ = &t;
    // Level 0 of the chain is the file being rendered; extend() appends the files above it.
    inheritance_.assign(1, &t);
    block(t.body, 0);
}

// The position is taken as one in cur_, so whatever switches to another file's statements must
// switch cur_ too, and set it back.
void Renderer::fail(size_t pos, const std::string& why) { failAt(cur_, pos, why); }

void Renderer::tooMuchWork(size_t pos) { fail(pos, "more work than " + std::to_string(limits_.max_steps) + " steps"); }

void Renderer::tooLong(size_t pos) {
    fail(pos, "text longer than " + std::to_string(limits_.max_output_bytes) + " bytes");
}

// Returns the nesting depth: 0 for a plain value, 1 for [], 2 for [1, [2]]. On the way it charges
// a step per value, plus one per 16 bytes of text, so the copying or printing that follows is paid
// for.
int Renderer::measure(const json& v, size_t pos, int level) {
    if (level > kMaxDepth) fail(pos, "value nested deeper than " + std::to_string(kMaxDepth));
    // What is measured is then copied, compared or printed, which recurses
    // as deep without checks of its own.
    checkStack(size_t(level) * kStackPerValueLevel);
    step(pos, 1 + (v.is_string() ? v.get_ref<const std::string&>().size() / 16 : 0));
    if (!v.is_structured()) return 0;
    int d = 0;
    for (const json& x : v) d = std::max(d, measure(x, pos, level + 1));
    return d + 1;
}

// A copy of v's value to keep; a value made while rendering is shared.
Val Renderer::keepCopy(const Val& v, size_t pos) {
    // Only a value that is the whole of what its owner holds is shared. Parts and values without
    // an owner are copied, after measure() has bounded the recursion.
    if (v.keep && v.p == v.keep.get()) return v;
    measure(*v, pos);
    return made(*v);
}

// ============================================================================
// Statements
// ============================================================================

// Blocks nest across includes and extends too: the stack stays small
// however the files are cut.
void Renderer::enter(size_t pos) {
    checkStack();
    // The 1 added leaves room for the file's own body, which run() enters as a block too.
    if (++depth_ > limits_.max_nesting + 1)
        fail(pos, "blocks nested deeper than " + std::to_string(limits_.max_nesting) + ", includes counted");
}

// include() and extend() call enter() themselves and then blockBody(), so a file's body counts as
// one level, not two.
void Renderer::block(const Block& b, size_t pos) {
    enter(pos);
    blockBody(b);
    depth_--;
}

void Renderer::blockBody(const Block& b) {
    for (const Stmt& s : b) {
        // Set once an extended file has been rendered. It ends the enclosing blocks one after the
        // other, up to the body of the file that extends.
        if (extended_) return;
        step(s.pos);
        switch (s.kind) {
        case Stmt::kText: write(s.text, s.pos); break;
        case Stmt::kPrint: print(*eval(*s.expr), s.pos); break;
        case Stmt::kIf:
            // The first branch that holds is rendered, and one without a condition is the else.
            // The inner break leaves this loop, the one after it the switch.
            for (const Branch& br : s.branches)
                if (!br.cond || truthy(*eval(*br.cond))) {
                    block(br.body, s.pos);
                    break;
                }
            break;
        case Stmt::kFor: loop(s); break;
        case Stmt::kSet: assign(s); break;
        case Stmt::kInclude: include(s); break;
        case Stmt::kExtends: extend(s); break;
        case Stmt::kBlock: namedBlock(s); break;
        }
    }
}

void Renderer::write(const std::string& text, size_t pos) {
    // Checked before appending, so the output does not grow past the limit first.
    checkSize(out.size() + text.size(), pos);
    out += text;
}

void Renderer::print(const json& v, size_t pos) {
    // Texts are written without quotes, null as nothing, the rest as compact JSON. Invalid UTF-8
    // is replaced, where dump() would otherwise throw.
    if (v.is_string()) return write(v.get_ref<const std::string&>(), pos);
    if (v.is_null()) return;
    if (v.is_structured()) measure(v, pos);
    write(v.dump(-1, ' ', false, json::error_handler_t::replace), pos);
}

void Renderer::loop(const Stmt& s) {
    // Held for the whole loop: the body may set the variable the list came from, and the iterators
    // must stay valid.
    Val list = eval(*s.expr);
    const bool pairs = !s.key.empty();
    if (pairs && !list->is_object())
        fail(s.expr->pos, std::string("'for k, v' needs an object, not a ") + typeName(*list));
    if (!pairs && !list->is_array()) fail(s.expr->pos, std::string("'for' needs a list, not a ") + typeName(*list));
    const json* parent = nullptr;
    size_t loops = 0; // the depth of the parent's copy
    // Runs from the innermost frame outward: the first "loop" is the parent, and the count of them
    // all bounds how deep its chain of parents nests.
    for (auto b = frames_.rbegin(); b != frames_.rend(); ++b)
        if (b->name == "loop" && loops++ == 0) parent = b->value.p;
    checkStack(loops * kStackPerValueLevel);
    // A snapshot, since the outer loop later changes its own state in place. One copy serves all
    // rounds, because the outer loop stands still meanwhile.
    json parent_copy = parent ? *parent : json();
    // The frames from base on are the value, the key if there is one, and "loop" last; the round
    // below fills them by these places before the body runs.
    const size_t base = frames_.size();
    frames_.push_back({s.value, Val{}});
    if (pairs) frames_.push_back({s.key, Val{}});
    frames_.push_back({"loop", Val{}});
    const size_t n = list->size();
    size_t i = 0;
    std::shared_ptr<json> state;
    for (auto it = list->begin(); it != list->end() && !extended_; ++it, ++i) {
        step(s.pos);
        // Changed in place, unless the body kept it (this and the frame hold it).
        if (!state || state.use_count() > 2) {
            // After {% set x = loop %} x is a third holder, so the next round starts a new object
            // and x keeps its index.
            state = std::make_shared<json>(json::object());
            if (parent) (*state)["parent"] = parent_copy;
        }
        json& st = *state;
        // For three elements index runs 0 to 2 and index1 1 to 3; is_last holds at i = 2, where i
        // + 1 == n.
        st["index"] = i;
        st["index1"] = i + 1;
        st["is_first"] = i == 0;
        st["is_last"] = i + 1 == n;
        frames_[base].value = partOf(list, *it);
        if (pairs) frames_[base + 1].value = made(json(it.key()));
        frames_.back().value = Val{state.get(), state};
        block(s.body, s.pos);
    }
    // Drops the loop's own names. Other names set in the body went to outer frames or sets_ and
    // stay.
    frames_.resize(base);
}

// A plain name is bound to the value. A longer path copies the variable's present value, changes
// the copy and binds that, so data_ and other holders of the old value see no change.
void Renderer::assign(const Stmt& s) {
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
            // operator[] adds a missing key as null, which becomes an object on the next round:
            // a/b/c = 1 with no a builds {"b": {"c": 1}}. In a list the index must exist already.
            if (at->is_null()) *at = json::object();
            if (at->is_object()) {
                at = &(*at)[seg];
            } else if (at->is_array() && !seg.empty() && std::isdigit(uc(seg[0])) && seg.size() < 10 &&
                       std::stoul(seg) < at->size()) {
                at = &(*at)[std::stoul(seg)];
            } else {
                fail(s.pos, "cannot set '" + seg + "' in a " + typeName(*at));
            }
        }
        measure(*v, pos);
        *at = *v;
        // The new value and the old root may each be within the depth limit and still exceed it
        // once joined.
        measure(root, pos); // the depth of the whole
        result = made(std::move(root));
    }
    // The innermost frame with the name is rebound, so a loop variable changes for the rest of its
    // round. Otherwise the name goes to sets_, which lookup() reads before data_.
    for (auto b = frames_.rbegin(); b != frames_.rend(); ++b)
        if (b->name == s.target[0]) {
            b->value = result;
            return;
        }
    sets_[s.target[0]] = result;
}

// An included file renders on its own: it sees the names set so far, but
// what it sets stays inside it, and its blocks are its own.
void Renderer::include(const Stmt& s) {
    // extend() counts on the same includes_, so files that include or extend each other in a
    // circle end here.
    if (++includes_ > limits_.max_include_depth)
        fail(s.pos, "includes nested deeper than " + std::to_string(limits_.max_include_depth));
    enter(s.pos);
    const Template* back = cur_;
    // Copies, as the file must see these names; the chain and the open blocks are swapped out for
    // empty ones instead. What is saved here must be put back below.
    std::vector<Frame> frames = frames_;
    std::map<std::string, Val> sets = sets_;
    std::vector<const Template*> chain;
    chain.swap(inheritance_);
    std::vector<const std::string*> open;
    open.swap(open_blocks_);
    const size_t level = level_;
    cur_ = s.file;
    inheritance_.assign(1, s.file);
    level_ = 0;
    blockBody(s.file->body);
    // An extends in the included file ends that file only; left set, the flag would stop the
    // including one too.
    extended_ = false;
    cur_ = back;
    frames_.swap(frames);
    sets_.swap(sets);
    inheritance_.swap(chain);
    open_blocks_.swap(open);
    level_ = level;
    depth_--;
    includes_--;
}

// The file extended renders in place of the rest of this one, with the
// blocks of the files below it in the chain.
void Renderer::extend(const Stmt& s) {
    if (++includes_ > limits_.max_include_depth)
        fail(s.pos, "includes nested deeper than " + std::to_string(limits_.max_include_depth));
    enter(s.pos);
    // Pushed before the body renders, so that namedBlock() and renderSuper() see the longer chain.
    // It stays there; run() and include() start the chain anew.
    inheritance_.push_back(s.file);
    const Template* back = cur_;
    cur_ = s.file;
    blockBody(s.file->body);
    cur_ = back;
    // Set after the body: set earlier, it would stop the extended file at its first statement.
    extended_ = true;
    depth_--;
    includes_--;
}

// A block renders as the lowest file of the chain that defines it has it.
void Renderer::namedBlock(const Stmt& s) {
    // Level 0 is the file that started the chain. If it and the file it extends both define
    // "title", the former's is found first; a block defined only above is found at its own level.
    for (size_t level = 0; level < inheritance_.size(); level++) {
        auto it = inheritance_[level]->blocks.find(s.value);
        if (it == inheritance_[level]->blocks.end()) continue;
        return renderBlockOf(inheritance_[level], level, s.value, *it->second, s.pos);
    }
    renderBlockOf(cur_, level_, s.value, *s.block, s.pos);
}

// cur_ makes errors point into the block's own file, level_ is where super() counts from, and
// open_blocks_ tells it the name. Only the name's address is stored, so the string must outlive
// the rendering.
void Renderer::renderBlockOf(const Template* t, size_t level, const std::string& name, const Block& b, size_t pos) {
    const Template* back = cur_;
    const size_t back_level = level_;
    cur_ = t;
    level_ = level;
    open_blocks_.push_back(&name);
    block(b, pos);
    open_blocks_.pop_back();
    cur_ = back;
    level_ = back_level;
}

void Renderer::renderSuper(size_t pos, int64_t levels) {
    if (open_blocks_.empty()) fail(pos, "super() outside a block");
    // With three files in the chain and a block from level 0, above is 2, so super(1) and super(2)
    // are allowed; from level 1 only super(1) is.
    const int64_t above = int64_t(inheritance_.size()) - 1 - int64_t(level_);
    if (levels < 1 || levels > above)
        fail(pos, "super(" + std::to_string(levels) + ") needs " + std::to_string(levels) +
                      " extended file" + (levels == 1 ? "" : "s") + " above this block, there " +
                      (above == 1 ? "is 1" : "are " + std::to_string(std::max<int64_t>(above, 0))));
    const size_t level = level_ + size_t(levels);
    // Refers to the string itself, not to the vector's slot, so the push_back in renderBlockOf()
    // cannot invalidate it.
    const std::string& name = *open_blocks_.back();
    auto it = inheritance_[level]->blocks.find(name);
    // Only the file exactly that many levels up is asked; the search does not go on to the next.
    if (it == inheritance_[level]->blocks.end())
        fail(pos, "no block '" + name + "' in " + inheritance_[level]->name);
    renderBlockOf(inheritance_[level], level, name, *it->second, pos);
}

// ============================================================================
// Values
// ============================================================================

Val Renderer::lookup(const std::vector<std::string>& path, size_t n) const {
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
    // Only the pointer moves down; the owner of the head stays in v and keeps the part alive.
    // assign() passes n = 1 to get the head alone.
    for (size_t i = 1; i < n && v.p; i++) v.p = childOf(*v.p, path[i]);
    return v;
}

// JSON has no infinity or NaN, so arithmetic whose floating result may overflow comes through
// here.
Val Renderer::number(double d, size_t pos) {
    if (!std::isfinite(d)) fail(pos, "result is not a finite number");
    return made(json(d));
}

Val Renderer::eval(const Expr& e) {
    checkStack();
    step(e.pos);
    switch (e.kind) {
    // Points into the parsed template, which must outlive the value.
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
            // Elements are copied into the new value, so each is measured first; the deepest plus
            // one is the depth of the result. A repeated key keeps the last value.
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
        // -INT64_MIN does not fit int64_t, so that one value is negated as a double.
        if (asInt(*x, &i) && i != INT64_MIN) return made(json(-i));
        if (!x->is_number()) fail(e.pos, std::string("cannot negate a ") + typeName(*x));
        return made(json(-x->get<double>()));
    }
    case Expr::kChain: return chain(e);
    case Expr::kPow: {
        Val l = eval(*e.args[0]), r = eval(*e.args[1]);
        return binary(kPow, e.pos, *l, *r);
    }
    case Expr::kField: return field(e);
    case Expr::kCall: return call(e);
    }
    fail(e.pos, "bad expression");
}

// and/or give true or false and skip the rest of their chain once decided.
Val Renderer::chain(const Expr& e) {
    Val acc = eval(*e.args[0]);
    // Works from left to right with one running value: 1 + 2 + 3 goes 1, 3, 6.
    for (size_t i = 0; i < e.ops.size(); i++) {
        const Op op = e.ops[i];
        if (op == kOr || op == kAnd) {
            bool l = truthy(*acc);
            // True decides an or, false decides an and; otherwise the next operand becomes the
            // running value as a boolean.
            if (l == (op == kOr)) return boolean(l);
            acc = boolean(truthy(*eval(*e.args[i + 1])));
            continue;
        }
        Val r = eval(*e.args[i + 1]);
        acc = binary(op, e.op_pos[i], *acc, *r);
    }
    return acc;
}

Val Renderer::binary(Op op, size_t pos, const json& l, const json& r) {
    switch (op) {
    case kEq:
    case kNe:
    case kLt:
    case kLe:
    case kGt:
    case kGe: {
        if (l.is_structured()) measure(l, pos);
        int c = compare(l, r);
        bool b = op == kEq ? c == 0 : op == kNe ? c != 0 : op == kLt ? c < 0 : op == kLe ? c <= 0 : op == kGt ? c > 0
                                                                                                        : c >= 0;
        return boolean(b);
    }
    case kIn: {
        // An element of a list, a value of an object, else the value itself.
        if (r.is_structured()) {
            step(pos, r.size());
            for (const json& x : r)
                if (compare(l, x) == 0) return boolean(true);
            return boolean(false);
        }
        // A text is compared as a whole, not searched: "a" in "abc" is false. Nothing is in null,
        // not even null.
        return boolean(!r.is_null() && compare(l, r) == 0);
    }
    case kAdd:
        if (l.is_string() && r.is_string()) {
            const std::string &a = l.get_ref<const std::string&>(), &b = r.get_ref<const std::string&>();
            checkSize(a.size() + b.size(), pos);
            step(pos, (a.size() + b.size()) / 16);
            return made(json(a + b));
        }
        break;
    default: break;
    }
    if (!l.is_number() || !r.is_number()) {
        // Indexed by Op, so it must follow the order of that enum: add stands at 9, power at 14.
        // The blank entries belong to operators that do not get this far.
        static const char* const names[] = {"", "", "", "", "", "", "", "", "", "add", "subtract", "multiply",
                                            "divide", "take the remainder of", "take the power of"};
        fail(pos, std::string("cannot ") + names[op] + " a " + typeName(l) + " and a " + typeName(r));
    }
    int64_t a, b, res;
    // a and b are both set only when whole is true, so they are read behind that test alone.
    const bool whole = asInt(l, &a) && asInt(r, &b);
    switch (op) {
    case kAdd:
        // A sum that overflows int64_t is computed again as a double, losing precision instead of
        // wrapping; subtract and multiply do the same.
        if (whole && !__builtin_add_overflow(a, b, &res)) return made(json(res));
        return number(l.get<double>() + r.get<double>(), pos);
    case kSub:
        if (whole && !__builtin_sub_overflow(a, b, &res)) return made(json(res));
        return number(l.get<double>() - r.get<double>(), pos);
    case kMul:
        if (whole && !__builtin_mul_overflow(a, b, &res)) return made(json(res));
        return number(l.get<double>() * r.get<double>(), pos);
    case kDiv:
        if (r.get<double>() == 0.0) fail(pos, "division by zero");
        // Division gives a float even for whole numbers: 6 / 2 is 3.0.
        return number(l.get<double>() / r.get<double>(), pos);
    case kMod:
        if (r.get<double>() == 0.0) fail(pos, "division by zero");
        // INT64_MIN % -1 overflows, and the remainder by -1 is 0 anyway. The sign follows the left
        // side: -7 % 3 is -1.
        if (whole) return made(json(b == -1 ? 0 : a % b));
        return number(std::fmod(l.get<double>(), r.get<double>()), pos);
    case kPow:
        // Negative exponents and overflowing results go to std::pow: 2 to the power -1 gives 0.5,
        // and 0 to the power -1 fails in number() as infinite.
        if (whole && b >= 0 && intPower(a, b, &res)) return made(json(res));
        return number(std::pow(l.get<double>(), r.get<double>()), pos);
    default: fail(pos, "bad operator");
    }
}

Val Renderer::field(const Expr& e) {
    Val v = eval(*e.args[0]);
    const json* p = v.p;
    for (const std::string& seg : e.path) {
        p = childOf(*p, seg);
        if (!p) fail(e.pos, "no field '" + excerpt(e.text) + "' in the " + typeName(*v));
    }
    // v goes out of scope here; partOf carries its owner on to the result.
    return partOf(v, *p);
}

Val Renderer::call(const Expr& e) {
    std::vector<Val> args;
    // A lazy function gets an empty vector and evaluates from e.args what it needs. For the others
    // args holds the values until the function returns, so references into them stay valid.
    if (!e.fn->lazy) {
        args.reserve(e.args.size());
        for (const ExprP& a : e.args) args.push_back(eval(*a));
    }
    return e.fn->fn(*this, e, args);
}

} // namespace parts
} // namespace tpl
