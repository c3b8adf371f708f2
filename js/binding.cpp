/*
 * Carries native calls, errors and globals between C++ and a Duktape heap. A native method runs
 * inside guardedCall, which counts nesting per thread, keeps the slots the call fetched alive
 * until it ends, and rethrows errors only after that cleanup. Per-heap state (task pointer,
 * bindings, module objects, name lists) sits in the heap stash under string keys, while call depth
 * and pins are thread-local. A global starts as an accessor set up by deferGlobal; its first read
 * goes through lazyGet to the binding's pushGlobalValue and leaves a plain property behind.
 * Destroying a binding clears its stash keys, so the heap must still exist then.
 */
#include "js/binding.h"

#include "js/jstask.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// The formatted text is cut to 1023 characters. It is copied into the exception's string, so
// nothing refers to buf once the stack unwinds.
void throwScriptError(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw ScriptError{buf};
}

namespace jsbind {

namespace detail {

namespace {

// Guarded calls running on this thread, and the slots they have pinned, the
// innermost call's last.
struct CallState {
    int depth = 0;
    std::vector<Slot*> pins;
};
thread_local CallState t_calls;

// Drops the pins taken since mark, newest first. An object is deleted here only if it was unbound
// while pinned. Say an outer call fetched it (pins 1) and a nested call fetched and closed it
// (pins 2, bound false): the nested return leaves 1, the outer return reaches 0 and deletes it.
void unpinTo(size_t mark) {
    while (t_calls.pins.size() > mark) {
        Slot* s = t_calls.pins.back();
        t_calls.pins.pop_back();
        if (--s->pins == 0 && !s->bound) {
            s->destroy(s->obj);
            delete s;
        }
    }
}

constexpr const char* kClassList = "jsbind.classes";
constexpr const char* kModuleList = "jsbind.modules";

std::vector<std::string> readList(duk_context* ctx, const char* key) {
    std::vector<std::string> out;
    duk_push_heap_stash(ctx);
    if (duk_get_prop_string(ctx, -1, key)) {
        const duk_size_t n = duk_get_length(ctx, -1);
        for (duk_size_t i = 0; i < n; i++) {
            duk_get_prop_index(ctx, -1, duk_uarridx_t(i));
            if (const char* name = duk_get_string(ctx, -1)) out.emplace_back(name);
            duk_pop(ctx);
        }
    }
    // A missing key still pushes undefined, so there are two values to drop whether or not the
    // list exists.
    duk_pop_2(ctx);
    return out;
}

} // namespace

// A slot fetched twice is listed and counted twice, which keeps its count equal to its entries in
// the list that unpinTo walks.
void pin(Slot* s) {
    if (t_calls.depth == 0) return;
    t_calls.pins.push_back(s);
    s->pins++;
}

// The slot must already be out of its binding's table, since it may be gone on return. With pins
// left, clearing bound hands the deletion over to unpinTo.
void dispose(Slot* s) {
    s->bound = false;
    if (s->pins > 0) return;
    s->destroy(s->obj);
    delete s;
}

namespace {

struct CaughtValue {
    Caught kind;
    const char* text;
    size_t length;
};

duk_ret_t pushCaught(duk_context* ctx, void* udata) {
    const auto* c = static_cast<const CaughtValue*>(udata);
    switch (c->kind) {
    case Caught::Text: duk_push_lstring(ctx, c->text, c->length); break;
    case Caught::TypeError:
    case Caught::RangeError:
        duk_push_lstring(ctx, c->text, c->length);
        // The text goes in as an argument, not as the format, so a percent sign in a message stays
        // literal.
        duk_push_error_object(ctx, c->kind == Caught::TypeError ? DUK_ERR_TYPE_ERROR : DUK_ERR_RANGE_ERROR, "%s",
                              duk_get_string(ctx, -1));
        duk_remove(ctx, -2);
        break;
    case Caught::NoMemory: duk_push_error_object(ctx, DUK_ERR_RANGE_ERROR, "not enough memory"); break;
    }
    return 1;
}

} // namespace

void leaveCaught(duk_context* ctx, Caught kind, const char* text, size_t length) {
    // Dropping values frees room and cannot fail; the call's entry reserve
    // then holds the safe call's one result.
    duk_set_top(ctx, 0);
    CaughtValue c{kind, text, length};
    // Success leaves the wanted value and failure leaves the engine's error, one value either way,
    // so the result code needs no check before guardBody throws the top.
    duk_safe_call(ctx, pushCaught, &c, 0, 1);
}

bool inGuardedCall() { return t_calls.depth > 0; }

void checkTaskKill() {
    // The text a blocking operation's state change gives, so a kill reads
    // the same whether it lands before a native call or inside its wait.
    JSTask* task = JSTask::current();
    if (task && task->killEnforced()) throw ScriptError{"Task killed"};
}

duk_ret_t guardedCall(duk_context* ctx, duk_safe_call_function body) {
    // This may throw, so it comes before the depth and the pins change. Without arguments to
    // replace, the result needs a slot of its own.
    duk_require_stack(ctx, 1);
    const size_t mark = t_calls.pins.size();
    t_calls.depth++;
    const duk_int_t rc = duk_safe_call(ctx, body, nullptr, duk_get_top(ctx), 1);
    // Depth and pins are restored before duk_throw, whose long jump would skip anything placed
    // after it and leave the thread counted as inside a call.
    t_calls.depth--;
    unpinTo(mark);
    if (rc != DUK_EXEC_SUCCESS) return duk_throw(ctx);
    return 1;
}

// A key that was not set, or was cleared, reads as undefined, which duk_get_pointer turns into
// null.
void* stashPointer(duk_context* ctx, const char* key) {
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, key);
    void* p = duk_get_pointer(ctx, -1);
    duk_pop_2(ctx);
    return p;
}

void setStashPointer(duk_context* ctx, const char* key, void* p) {
    duk_push_heap_stash(ctx);
    if (p)
        duk_push_pointer(ctx, p);
    else
        duk_push_undefined(ctx);
    duk_put_prop_string(ctx, -2, key);
    duk_pop(ctx);
}

void addRegistered(duk_context* ctx, bool is_class, const char* name) {
    const char* key = is_class ? kClassList : kModuleList;
    duk_push_heap_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, key)) {
        duk_pop(ctx);
        duk_push_array(ctx);
        // One copy goes into the stash, the other stays on the stack for the append below, as it
        // would if the list had been found.
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, key);
    }
    duk_push_string(ctx, name);
    duk_put_prop_index(ctx, -2, duk_uarridx_t(duk_get_length(ctx, -2)));
    duk_pop_2(ctx);
}

} // namespace detail

// The return value follows the engine's convention: 0 means undefined, 1 means the value on top,
// and DUK_RET_ERROR makes the engine throw.
duk_ret_t answerUnbound(duk_context* ctx, Unbound u) {
    switch (u) {
    case Unbound::Undefined: return 0;
    case Unbound::False: duk_push_false(ctx); break;
    case Unbound::Zero: duk_push_int(ctx, 0); break;
    case Unbound::MinusOne: duk_push_int(ctx, -1); break;
    case Unbound::EmptyText: duk_push_string(ctx, ""); break;
    case Unbound::Throw: return DUK_RET_ERROR;
    }
    return 1;
}

Registered registered(duk_context* ctx) {
    return Registered{detail::readList(ctx, detail::kClassList), detail::readList(ctx, detail::kModuleList)};
}

// The heap stash, unlike a global, is out of script code's reach.
static const char* const kTaskKey = "jsbind.task";

JSTask* taskOf(duk_context* ctx) { return static_cast<JSTask*>(detail::stashPointer(ctx, kTaskKey)); }

void setTask(duk_context* ctx, JSTask* task) { detail::setStashPointer(ctx, kTaskKey, task); }

static const char* typeName(duk_context* ctx, duk_idx_t idx) {
    switch (duk_get_type(ctx, idx)) {
    // An index past the last argument has this type, so a missing argument is reported as "none"
    // rather than "undefined".
    case DUK_TYPE_NONE: return "none";
    case DUK_TYPE_UNDEFINED: return "undefined";
    case DUK_TYPE_NULL: return "null";
    case DUK_TYPE_BOOLEAN: return "boolean";
    case DUK_TYPE_NUMBER: return "number";
    case DUK_TYPE_STRING: return "string";
    case DUK_TYPE_OBJECT: return "object";
    case DUK_TYPE_BUFFER: return "buffer";
    case DUK_TYPE_POINTER: return "pointer";
    default: return "value";
    }
}

// Nothing is converted: the number 5 is refused, not read as "5". Copying by length keeps inner
// NUL characters.
std::string requireString(duk_context* ctx, duk_idx_t idx) {
    if (!duk_is_string(ctx, idx))
        throw ScriptTypeError{std::string("string required, found ") + typeName(ctx, idx) + " (stack index " +
                              std::to_string(idx) + ")"};
    duk_size_t len = 0;
    const char* s = duk_get_lstring(ctx, idx, &len);
    return std::string(s, len);
}

int64_t requireInteger(duk_context* ctx, duk_idx_t idx) {
    if (!duk_is_number(ctx, idx))
        throw ScriptTypeError{std::string("number required, found ") + typeName(ctx, idx) + " (stack index " +
                              std::to_string(idx) + ")"};
    return toInt64(duk_get_number(ctx, idx));
}

// Converting a double outside the integer's range is undefined in C++, so values are limited
// first. The bounds lie just inside 2^63 (about 9.223e18); anything at or beyond them, infinities
// included, gives the extreme value. -2.7 becomes -2.
int64_t toInt64(double v) {
    if (v != v) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(std::trunc(v));
}

// duk_to_number also replaces the argument on the stack, so later reads of idx see the converted
// number.
int64_t argInt64(duk_context* ctx, duk_idx_t idx) { return toInt64(duk_to_number(ctx, idx)); }

// Limits instead of wrapping: 3000000000 gives 2147483647.
int argInt(duk_context* ctx, duk_idx_t idx) {
    const int64_t v = argInt64(ctx, idx);
    return int(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
}

// Counts the whole value stack, so call it before pushing anything, and from a function registered
// with DUK_VARARGS; a fixed count pads or cuts the arguments before they are counted.
void needArgs(duk_context* ctx, const char* cls, const char* method, duk_idx_t min, duk_idx_t max) {
    const duk_idx_t argc = duk_get_top(ctx);
    if (argc < min || argc > max) throwScriptError("Runtime Error %s::%s() needs parameters.", cls, method);
}

void putFunction(duk_context* ctx, duk_idx_t obj_idx, const char* name, duk_c_function fn, duk_idx_t nargs) {
    // A relative index such as -1 would mean the function itself once that is pushed.
    obj_idx = duk_normalize_index(ctx, obj_idx);
    duk_push_c_function(ctx, fn, nargs);
    duk_put_prop_string(ctx, obj_idx, name);
}

// The object is built once per heap and wrapper_name, so the module's two globals yield the same
// object. Later calls ignore methods and task.
void pushModuleObject(duk_context* ctx, JSTask* task, const char* wrapper_name, const Method* methods) {
    char key[128];
    snprintf(key, sizeof key, "jsbind.module.%s", wrapper_name);
    duk_push_heap_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, key)) {
        duk_pop(ctx);
        duk_push_object(ctx);
        for (const Method* m = methods; m && m->name; m++) putFunction(ctx, -1, m->name, m->fn, m->nargs);
        duk_push_number(ctx, 0.1);
        duk_put_prop_string(ctx, -2, "FLAG_VERSION");
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, key);
        if (task) setTask(ctx, task);
    }
    duk_remove(ctx, -2);
}

// ---------------------------------------------------------------------------
// Globals built on first use

namespace {

constexpr const char* kLazyGetter = "jsbind.lazy.get";
constexpr const char* kLazySetter = "jsbind.lazy.set";
constexpr char kLazyPrefix[] = "jsbind.lazy.";

// The stash key of the binding behind a global name; false for a name no
// binding can have (too long, inner NUL, not a string).
bool lazyKey(duk_context* ctx, duk_idx_t idx, char* out, size_t cap) {
    if (!duk_is_string(ctx, idx)) return false;
    duk_size_t len = 0;
    const char* name = duk_get_lstring(ctx, idx, &len);
    const size_t prefix = sizeof kLazyPrefix - 1;
    // The prefix takes 12 bytes and the end mark one, so a 160-byte buffer admits names of up to
    // 147 bytes. An inner NUL would cut the key short and could name another entry.
    if (!name || prefix + len + 1 > cap || memchr(name, 0, len)) return false;
    memcpy(out, kLazyPrefix, prefix);
    memcpy(out + prefix, name, len);
    out[prefix + len] = '\0';
    return true;
}

// [key value] -> []: the global key as a writable, enumerable, configurable
// data property holding value, as an assignment to a new global makes it.
duk_ret_t defineData(duk_context* ctx, void*) {
    // A safe call sees the caller's whole stack: indices from the top only.
    duk_push_global_object(ctx);
    // Turns [key value global] into [global key value], the order duk_def_prop expects.
    duk_insert(ctx, -3);
    duk_def_prop(ctx, -3,
                 DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
    return 0;
}

// key must be an index from the bottom, because it is used as given; value may be relative and is
// fixed before the first push shifts it.
void replaceByData(duk_context* ctx, duk_idx_t key, duk_idx_t value) {
    value = duk_normalize_index(ctx, value);
    duk_dup(ctx, key);
    duk_dup(ctx, value);
    // A script that froze the global object keeps the accessor: reads still
    // give the value.
    duk_safe_call(ctx, defineData, nullptr, 2, 1);
    duk_pop(ctx);
}

// Getter of every deferred global: [key] -> value.
duk_ret_t lazyGet(duk_context* ctx) {
    char key[160];
    Binding* b = lazyKey(ctx, 0, key, sizeof key) ? static_cast<Binding*>(detail::stashPointer(ctx, key)) : nullptr;
    if (!b) return 0;  // the task's bindings are gone: the script has ended
    b->pushGlobalValue(ctx);
    // Works on copies, so the value stays on top as the getter's result.
    replaceByData(ctx, 0, -1);
    return 1;
}

// Setter of every deferred global: [value key]. Called directly through
// the property's descriptor it does what an assignment does, never more.
duk_ret_t lazySet(duk_context* ctx) {
    if (duk_is_string(ctx, 1)) replaceByData(ctx, 1, 0);
    return 0;
}

// Each accessor function is created once per heap and then shared through the stash.
void pushAccessor(duk_context* ctx, const char* key, duk_c_function fn, duk_idx_t nargs) {
    duk_push_heap_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, key)) {
        duk_pop(ctx);
        duk_push_c_function(ctx, fn, nargs);
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, key);
    }
    duk_remove(ctx, -2);
}

} // namespace

// The accessors stay on the global object; with their pointers cleared, lazyGet answers undefined
// instead of reaching a destroyed binding.
Binding::~Binding() {
    for (const std::string& name : deferred_) detail::setStashPointer(deferred_ctx_, (kLazyPrefix + name).c_str(), nullptr);
}

void Binding::deferGlobal(duk_context* ctx, const std::string& name) {
    // Stored as a Binding pointer, the type lazyGet casts back to.
    detail::setStashPointer(ctx, (kLazyPrefix + name).c_str(), this);
    deferred_ctx_ = ctx;
    deferred_.push_back(name);
    duk_push_global_object(ctx);
    duk_push_lstring(ctx, name.data(), name.size());
    pushAccessor(ctx, kLazyGetter, lazyGet, 1);
    pushAccessor(ctx, kLazySetter, lazySet, 2);
    // The property must stay configurable, or defineData could not turn it into a data property
    // later.
    duk_def_prop(ctx, -4,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
    duk_pop(ctx);
}

} // namespace jsbind
