// The one pattern by which native classes and modules become script classes
// and modules of a task.
//
// Errors cross one boundary: native code throws ScriptError (a plain text
// value for the script) or ScriptTypeError; guard() catches everything and
// rethrows it into the engine only after every C++ object of the call is
// gone, because the engine's long jumps skip C++ destructors.
#pragma once

#include <duktape.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

class JSTask;

// Hidden property and global names: two 0xFF bytes make them unreachable
// (and unforgeable) from script code.
#define TAVEX_HIDDEN(name) "\xFF\xFF" name

struct ScriptError {
    std::string text;  // thrown to the script as a plain text value
};
struct ScriptTypeError {
    std::string text;  // thrown to the script as a TypeError object
};

[[noreturn]] void throwScriptError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace jsbind {

// Runs f(ctx); any exception becomes a script error.
template <duk_ret_t (*F)(duk_context*)>
duk_ret_t guard(duk_context* ctx) {
    int kind = 0;
    try {
        return F(ctx);
    } catch (const ScriptError& e) {
        duk_push_lstring(ctx, e.text.data(), e.text.size());
        kind = 1;
    } catch (const ScriptTypeError& e) {
        duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", e.text.c_str());
        kind = 1;
    } catch (const std::bad_alloc&) {
        kind = 2;
    } catch (const std::exception& e) {
        duk_push_string(ctx, e.what());
        kind = 1;
    } catch (...) {
        duk_push_string(ctx, "native error");
        kind = 1;
    }
    if (kind == 2) return DUK_RET_RANGE_ERROR;
    return duk_throw(ctx);
}

// The task that owns a context (through the hidden global "JSContainer"), or null.
JSTask* taskOf(duk_context* ctx);

// Reads a required argument; a wrong type is the engine's TypeError.
std::string requireString(duk_context* ctx, duk_idx_t idx);
int64_t requireInteger(duk_context* ctx, duk_idx_t idx);

// Puts `fn` on the object at obj_idx under `name`.
void putFunction(duk_context* ctx, duk_idx_t obj_idx, const char* name, duk_c_function fn, duk_idx_t nargs);

struct Method {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;  // DUK_VARARGS for any
};

// Per-task binding of one class or module; the task thread keeps them for
// its run and destroys them in reverse order.
class Binding {
public:
    virtual ~Binding() = default;
};

// One native class bound to scripts. T provides:
//   static constexpr const char* kScriptName, kFactoryTag, kRefKey;
//   static const Method* methods();           terminated by {nullptr}
//   static T* construct(duk_context*, JSTask*, bool from_native);
//       with from_native false the script's arguments are at 0..n-1 and a
//       null result leaves the object without a native part; with
//       from_native true a default instance is wanted
template <typename T>
class ClassBinding : public Binding {
public:
    ClassBinding(JSTask* task, duk_context* ctx) : task_(task), ctx_(ctx) {
        duk_push_c_function(ctx, &guard<&ClassBinding::constructor>, DUK_VARARGS);  // [ctor]
        duk_push_object(ctx);                                                     // [ctor proto]
        for (const Method* m = T::methods(); m && m->name; m++) putFunction(ctx, -1, m->name, m->fn, m->nargs);
        duk_push_c_function(ctx, &guard<&ClassBinding::finalizer>, 1);
        duk_set_finalizer(ctx, -2);
        duk_put_prop_string(ctx, -2, "prototype");  // [ctor]
        duk_put_global_string(ctx, T::kScriptName);  // []
        duk_push_pointer(ctx, this);
        duk_put_global_string(ctx, factoryKey().c_str());
    }
    ~ClassBinding() override {
        // The factory global may outlive us in the heap; make it harmless.
        duk_push_undefined(ctx_);
        duk_put_global_string(ctx_, factoryKey().c_str());
    }

    JSTask* task() const { return task_; }

    static std::string factoryKey() { return std::string(TAVEX_HIDDEN("")) + T::kFactoryTag + "_factory"; }
    static std::string refKey() { return std::string(TAVEX_HIDDEN("")) + T::kRefKey; }

    // The native object behind `this`, or null.
    static T* self(duk_context* ctx) {
        duk_push_this(ctx);
        T* p = fromObject(ctx, -1);
        duk_pop(ctx);
        return p;
    }

    // The native object of the script object at idx, or null.
    static T* popfromstack(duk_context* ctx, duk_idx_t idx) {
        if (!duk_is_object(ctx, idx)) return nullptr;
        return fromObject(ctx, idx);
    }

    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx) { return popfromstack(ctx, idx) != nullptr; }

    // Wraps `obj` (or a new default instance when null) in a new script
    // object left on top of the stack; returns the native object, or null
    // (nothing pushed and obj deleted) when the class is not registered here.
    static T* createonstack(duk_context* ctx, T* obj) {
        ClassBinding* f = factory(ctx);
        if (!f) {
            delete obj;
            return nullptr;
        }
        if (!duk_get_global_string(ctx, T::kScriptName)) {
            duk_pop(ctx);
            delete obj;
            return nullptr;
        }
        if (!obj) obj = T::construct(ctx, f->task_, true);
        f->pending_adopt_ = obj;
        duk_push_pointer(ctx, obj);
        duk_new(ctx, 1);
        f->pending_adopt_ = nullptr;
        return obj;
    }

    // Deletes the native object of the script object at idx and clears the
    // pointer, so a second release (close(), then the finalizer) is harmless.
    static void release(duk_context* ctx, duk_idx_t idx) {
        idx = duk_normalize_index(ctx, idx);
        T* p = fromObject(ctx, idx);
        if (!p) return;
        duk_push_undefined(ctx);
        duk_put_prop_string(ctx, idx, refKey().c_str());
        delete p;
    }

private:
    static ClassBinding* factory(duk_context* ctx) {
        duk_get_global_string(ctx, factoryKey().c_str());
        auto* f = static_cast<ClassBinding*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
        return f;
    }

    static T* fromObject(duk_context* ctx, duk_idx_t idx) {
        duk_get_prop_string(ctx, idx, refKey().c_str());
        T* p = static_cast<T*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
        return p;
    }

    static duk_ret_t constructor(duk_context* ctx) {
        if (!duk_is_constructor_call(ctx)) return DUK_RET_TYPE_ERROR;
        ClassBinding* f = factory(ctx);
        if (!f) return DUK_RET_TYPE_ERROR;
        T* obj = nullptr;
        // Only a pointer that createonstack is handing over right now is
        // adopted: script code can never make the object wrap its own pointer.
        if (duk_is_pointer(ctx, 0) && f->pending_adopt_ && duk_get_pointer(ctx, 0) == f->pending_adopt_) {
            obj = static_cast<T*>(f->pending_adopt_);
            f->pending_adopt_ = nullptr;
        } else {
            obj = T::construct(ctx, f->task_, false);
        }
        if (obj) {
            duk_push_this(ctx);
            duk_push_pointer(ctx, obj);
            duk_put_prop_string(ctx, -2, refKey().c_str());
            duk_pop(ctx);
        }
        return 0;
    }

    static duk_ret_t finalizer(duk_context* ctx) {
        release(ctx, 0);
        return 0;
    }

    JSTask* task_;
    duk_context* ctx_;
    void* pending_adopt_ = nullptr;
};

// One native module: a global object filled from a function list, carrying
// FLAG_VERSION = 0.1. M provides kScriptName, kWrapperName and methods().
template <typename M>
class ModuleBinding : public Binding {
public:
    explicit ModuleBinding(JSTask* task) : task_(task) {}
    void registerWrapper(duk_context* ctx);

private:
    JSTask* task_;
};

void registerModuleObject(duk_context* ctx, JSTask* task, const char* script_name, const char* wrapper_name,
                          const Method* methods);

template <typename M>
void ModuleBinding<M>::registerWrapper(duk_context* ctx) {
    registerModuleObject(ctx, task_, M::kScriptName, M::kWrapperName, M::methods());
}

} // namespace jsbind
