// The template language of renderTemplate and the template pages (that of
// an inja environment with its default settings): literal text with
// {{ expression }}, {% statement %} and {# comment #} tags, and statement
// lines that begin with "##", over data given as JSON.
//
// Expressions
//   literals      1  -2  2.5  1e3  "text"  true  false  null  [1, x]  {"k": x}
//   data          name  a.b.c  list.0  list/0  (the innermost loop, then set,
//                 then data). A name is a letter, '_', '@' or '$' and then
//                 letters, digits and "_-./": x-1 is a name, x - 1 a difference.
//   fields        of a call's or a bracket's result: last(x).d  at(x, 1).b
//   operators     or; and; not; in == != < <= > >=; + -; * / %; unary -; ^
//                 (loosest first; ^ groups to the right, the rest to the left)
//   functions     upper lower capitalize replace length first last sort join
//                 round min max default exists existsIn isString isNumber
//                 isInteger isFloat isBoolean isArray isObject odd even
//                 divisibleBy range at int float super
// + joins two texts; whole numbers stay whole under + - * % ^ while they fit,
// / always gives a fraction. and/or give true or false and skip the right
// side when the left decides. false, 0, null, "" and empty lists and objects
// are false. `x in y`: an element of a list, a value of an object, else
// y itself ("a" in "abc" is false). Values of different types order
// null < boolean < number < object < list < text.
//
// Statements
//   if c / else if c / else / endif
//   for x in list / endfor, for k, v in object / endfor, with loop.index,
//     loop.index1, loop.is_first, loop.is_last and loop.parent
//   set a = e, set a.b = e (visible from there on, also after the loop)
//   include "name": a file relative to the including file's folder; it sees
//     the names set so far, what it sets stays inside it
//   extends "name": renders that file (relative like include) in place of
//     the rest of this one; its blocks render as the lowest file of the
//     chain that defines them has them
//   block name / endblock; super() or super(n) inside a block renders the
//     block as the file extended (n files up) has it
// Whitespace: "{{-", "{%-" and "{#-" strip the blanks before the tag when
// they are all its line holds (the line break stays); "-}}" and "-%}" strip
// every blank and line break after it, "-#}" the blanks and one line break.
// "{%+" is "{%".
//
// Output: texts are inserted as they are (no escaping), null as nothing,
// other values as compact JSON. Any error stops the render; the reason names
// the file, line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tpl {

// Bounds of one render, so that no template can hang, exhaust memory or
// overflow the stack; reaching one is an error.
struct Limits {
    // rendered text, and every text made on the way : > 0 [bytes]
    size_t max_output_bytes = size_t(16) << 20;
    // statements run, terms evaluated, loop passes, list elements walked and
    // value nodes copied : > 0 [steps]
    uint64_t max_steps = 5000000;
    // includes and extends inside each other : >= 0
    int max_include_depth = 16;
    // blocks, brackets, calls and prefix operators inside each other : > 0
    int max_nesting = 64;

    // The defaults with the settings http_server/template_max_output_kib and
    // http_server/template_max_steps applied (read once).
    static const Limits& configured();
};

// A render runs on the caller's thread; when its stack runs short (an HTTP
// worker has about 100 KiB) the render starts again on one of the process's
// threads with big stacks (StackPool::shared), which the call waits for.
// Any thread may call.
//
// Renders template text with data given as JSON text (parsed when it is
// valid JSON, else taken as one string). The text is no file, so it
// cannot include or extend one. False with "template:<line>:<column>: <reason>" in error.
bool render(const std::string& text, const std::string& data, std::string* out, std::string* error = nullptr,
            const Limits& limits = Limits::configured());

// The same with the template read from the file at path; the reason starts
// with the path of the file at fault.
bool renderFile(const std::string& path, const std::string& data, std::string* out, std::string* error = nullptr,
                const Limits& limits = Limits::configured());

// Renders so far that found their caller's stack too short and ran again on
// a thread with a big stack.
uint64_t movedRenders();

// Writes "<who>: <error>" as one line to standard error. Pages can fail on
// every request: after a burst of 20 lines, one a second at most.
void logError(const char* who, const std::string& error);

} // namespace tpl
