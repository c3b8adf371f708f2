// What the source files of the template engine share; nothing outside them
// includes this. The engine reads a template in three steps (the tag
// splitter, the parser, the loader that brings in included and extended
// files) into the syntax tree below, and the renderer walks that tree with
// the built-in functions of a name-to-function table.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/web/template_render.h"

namespace tpl {
namespace parts {

using nlohmann::json;

// Deeper values than this are refused: comparing, printing and destroying a
// value recurse through it.
constexpr int kMaxDepth = 256;

// ---- the stack guard (set by template_render.cpp) ----

// Thrown where the thread's stack runs short: the whole render starts again
// on a thread with a big stack. No std::exception, so that nothing in the
// engine catches it; a render is a pure function of its template and data,
// so the attempt abandoned leaves nothing behind.
struct StackShort {};

// The lowest frame address a render on this thread may reach; 0: unchecked.
inline thread_local uintptr_t t_stack_floor = 0;

// Bytes a value copy, print or destruction may take per level of the value
// below the frame that starts it, beyond the floor's margin.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackPerValueLevel = 4096;
#else
constexpr size_t kStackPerValueLevel = 256;
#endif

// At each point where parsing or rendering recurses: `reserve` more bytes
// are wanted below this frame than the floor keeps.
inline void checkStack(size_t reserve = 0) {
    if (uintptr_t(__builtin_frame_address(0)) < t_stack_floor + reserve) throw StackShort{};
}

// ---- values (template_values.cpp) ----

// The data of a render: the JSON value of the text, else the text itself.
json parseData(const std::string& text);
const char* typeName(const json& v);
// A total order of values: types order null < boolean < number < object <
// list < text, numbers by value whatever their kind.
int compare(const json& a, const json& b);
bool truthy(const json& v);
// A whole number that fits int64.
bool asInt(const json& v, int64_t* out);

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
// Names: a letter, '_', '@' or '$', then letters, digits and "_-./"; the
// dots and slashes part a path (a.b.c, list/0).
inline bool isNameStart(char c) { return std::isalpha(uc(c)) || c == '_' || c == '@' || c == '$'; }
inline bool isNameChar(char c) { return std::isalnum(uc(c)) || c == '_' || c == '-' || c == '.' || c == '/'; }
// The segments of a name's path: a.b.c, list.0 and list/0 (empty ones kept).
std::vector<std::string> splitName(const std::string& name);

// ---- the syntax tree ----

struct Template;

enum Op { kOr, kAnd, kIn, kEq, kNe, kLt, kLe, kGt, kGe, kAdd, kSub, kMul, kDiv, kMod, kPow };

struct Builtin;

struct Expr {
    enum Kind { kLiteral, kPath, kList, kObject, kNot, kNeg, kChain, kPow, kCall, kField } kind = kLiteral;
    size_t pos = 0;
    json value;                    // kLiteral
    std::vector<std::string> path; // kPath, kField: the segments
    std::string text;              // kPath, kField: as written; kCall: the function's name
    std::vector<std::string> keys; // kObject
    // kChain: args[0] then args[i] joined by ops[i - 1], all of one
    // precedence, taken from the left without recursing down the chain.
    std::vector<Op> ops;
    std::vector<size_t> op_pos;       // kChain: where each operator is
    const Builtin* fn = nullptr;      // kCall
    std::vector<std::unique_ptr<Expr>> args;
};
using ExprP = std::unique_ptr<Expr>;

struct Stmt;
using Block = std::vector<Stmt>;

struct Branch {
    ExprP cond; // null: else
    Block body;
};

struct Stmt {
    enum Kind { kText, kPrint, kIf, kFor, kSet, kInclude, kExtends, kBlock } kind = kText;
    size_t pos = 0;
    std::string text;                  // kText
    ExprP expr;                        // kPrint, kSet; kFor: the list
    std::vector<Branch> branches;      // kIf
    std::string key, value;            // kFor: the names (key empty for a list); kBlock: value is the name
    Block body;                        // kFor
    std::unique_ptr<Block> block;      // kBlock (its place does not move; the template points at it)
    std::vector<std::string> target;   // kSet
    const Template* file = nullptr;    // kInclude, kExtends
};

struct Template {
    std::string name; // the file as messages show it and its includes resolve against; "template" for text
    bool is_file = false;
    int depth = 0;    // includes between it and the first template
    std::string text;
    Block body;
    std::map<std::string, const Block*> blocks; // its blocks by name
};

// An error at a place of a template; thrown inside, caught at the top.
struct Failure {
    const Template* where;
    size_t pos;
    std::string message;
};

[[noreturn]] void failAt(const Template* t, size_t pos, std::string message);
// "<name>:<line>:<column>: <message>"
std::string describe(const Failure& f);
// Up to 40 bytes of template text for a message.
std::string excerpt(const std::string& s);

// ---- tags (template_lexer.cpp) ----

// One piece of template text: literal text or a tag's inner range.
struct Piece {
    enum Kind { kText, kExpr, kStmt, kComment } kind;
    size_t pos;        // where the piece (or its tag) starts
    size_t begin, end; // literal text, or the text between the delimiters
};

// The text and tags of a template, with the blanks that '-' in a delimiter
// strips already cut from the text pieces.
std::vector<Piece> splitPieces(const Template& t);

// ---- parsing (template_parser.cpp) ----

// Brings in the file an include or extends names, relative to the file that
// names it; the file is parsed later, not inside its includer.
class FileSource {
public:
    virtual ~FileSource() = default;
    virtual const Template* load(const Template& from, size_t pos, const std::string& name, const char* what) = 0;
};

void parseTemplate(Template& t, FileSource& files, const Limits& limits);

// ---- files (template_loader.cpp) ----

// Reads template files with the files they include or extend, and owns
// every parsed template of one render. A name in an include or extends is
// relative to the folder of the file that names it, wherever that leads:
// templates are their author's own files.
class Loader : public FileSource {
public:
    explicit Loader(const Limits& limits) : limits_(limits) {}

    // The template at path (relative to the working folder, or absolute).
    const Template* top(const std::string& path);
    // Template text given directly: no file, so no includes.
    const Template* text(const std::string& text);

    const Template* load(const Template& from, size_t pos, const std::string& name, const char* what) override;

private:
    bool readFile(const std::string& path, std::string* text, std::string* why);
    Template* adopt(const std::string& name);
    void parseAll(Template* first);

    const Limits& limits_;
    std::vector<std::unique_ptr<Template>> owned_;
    std::map<std::string, const Template*> files_; // by real path
    std::vector<Template*> pending_;               // read, not parsed yet
    // The top file, until the first include resolves its real path (most
    // pages include nothing and never need it).
    Template* top_unresolved_ = nullptr;
    off_t read_bytes_ = 0;
};

// ---- rendering (template_eval.cpp) ----

// A value met while rendering: in the data or the template, or kept alive by
// keep (a value made while rendering).
struct Val {
    const json* p = nullptr;
    std::shared_ptr<const json> keep;
    const json& operator*() const { return *p; }
    const json* operator->() const { return p; }
};

Val made(json v);
Val partOf(const Val& whole, const json& part);
Val boolean(bool b);

class Renderer {
public:
    Renderer(const json& data, const Limits& limits) : data_(data), limits_(limits) {}

    void run(const Template& t);

    std::string out;

    // ---- for the built-in functions ----
    Val eval(const Expr& e);
    [[noreturn]] void fail(size_t pos, const std::string& why);
    // Charges n steps of work.
    void step(size_t pos, uint64_t n = 1) {
        steps_ += n;
        if (__builtin_expect(steps_ > limits_.max_steps, 0)) tooMuchWork(pos);
    }
    // Refuses a text longer than the output may be.
    void checkSize(size_t bytes, size_t pos) {
        if (__builtin_expect(bytes > limits_.max_output_bytes, 0)) tooLong(pos);
    }
    // Charges the nodes of v (copied, compared or printed) and gives its depth.
    int measure(const json& v, size_t pos, int level = 0);
    // The value at the first n segments of path: the innermost loop's names,
    // then what set made, then the data. p is null when there is none.
    Val lookup(const std::vector<std::string>& path, size_t n) const;
    Val number(double d, size_t pos);
    // Renders the same block of the template `levels` above the one whose
    // block is being rendered.
    void renderSuper(size_t pos, int64_t levels);

private:
    struct Frame {
        std::string name;
        Val value;
    };

    [[noreturn]] void tooMuchWork(size_t pos);
    [[noreturn]] void tooLong(size_t pos);
    void enter(size_t pos);
    void block(const Block& b, size_t pos);
    void blockBody(const Block& b);
    void write(const std::string& text, size_t pos);
    void print(const json& v, size_t pos);
    void loop(const Stmt& s);
    void assign(const Stmt& s);
    void include(const Stmt& s);
    void extend(const Stmt& s);
    void namedBlock(const Stmt& s);
    void renderBlockOf(const Template* t, size_t level, const std::string& name, const Block& b, size_t pos);
    Val keepCopy(const Val& v, size_t pos);
    Val chain(const Expr& e);
    Val binary(Op op, size_t pos, const json& l, const json& r);
    Val field(const Expr& e);
    Val call(const Expr& e);

    const json& data_;
    const Limits& limits_;
    const Template* cur_ = nullptr;
    uint64_t steps_ = 0;
    int includes_ = 0;
    int depth_ = 0;
    std::vector<Frame> frames_;
    std::map<std::string, Val> sets_;
    // Template inheritance: the first template, then those it extends; the
    // level whose block is being rendered, and the names of the blocks open.
    std::vector<const Template*> inheritance_;
    size_t level_ = 0;
    std::vector<const std::string*> open_blocks_;
    bool extended_ = false; // an extends has rendered its parent: the rest is not rendered
};

// ---- built-in functions (template_builtins.cpp) ----

// The arguments of one call, evaluated (all of them unless the function
// takes its arguments unevaluated).
using BuiltinFn = Val (*)(Renderer& r, const Expr& call, std::vector<Val>& args);

struct Builtin {
    const char* name;
    int min_args, max_args;
    bool lazy; // given no values: evaluates (or not) the arguments itself
    BuiltinFn fn;
};

// The built-in function of that name, or null.
const Builtin* findBuiltin(const std::string& name);

} // namespace parts
} // namespace tpl
