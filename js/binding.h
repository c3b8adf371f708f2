// The one pattern by which native classes and modules become script classes
// and modules of a task.
//
// Errors cross one boundary: native code throws ScriptError (a plain text
// value for the script) or ScriptTypeError; guard() catches everything and
// rethrows it into the engine only after every C++ object of the call is
// gone, because the engine's long jumps skip C++ destructors.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class JSTask;

// Hidden global names: two 0xFF bytes keep them out of the way of script
// code. Text that reaches a script may start with those bytes too, so they
// never hold anything a script could misuse: native pointers of script
// objects live in the bindings, not on the objects.
#define TAVEX_HIDDEN(name) "\xFF\xFF" name

struct ScriptError {
    std::string text;  // thrown to the script as a plain text value
};
struct ScriptTypeError {
    std::string text;  // thrown to the script as a TypeError object
};
struct ScriptRangeError {
    std::string text;  // thrown to the script as a RangeError object
};

[[noreturn]] void throwScriptError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace jsbind {

namespace detail {

// The native part of one script object. While a guarded call runs, every
// object it has fetched is pinned: a release in between (close(), or a
// finalizer that a valueOf called) unbinds it at once but deletes it only
// when the last call that fetched it returns.
struct Slot {
    void* obj = nullptr;
    void (*destroy)(void*) = nullptr;
    int pins = 0;
    bool bound = true;
};

// Pins the slot until the innermost running guarded call of this thread
// returns; nothing outside a guarded call.
void pin(Slot* s);
// Unbinds the slot; deletes it and its object unless pinned.
void dispose(Slot* s);

// Runs body(ctx) as a protected call over the current arguments, then
// unpins what it fetched and rethrows its error, if any.
duk_ret_t guardedCall(duk_context* ctx, duk_safe_call_function body);
// True while a guarded call runs on this thread.
bool inGuardedCall();

// A pointer kept in the heap stash, out of reach of script code.
void* stashPointer(duk_context* ctx, const char* key);
void setStashPointer(duk_context* ctx, const char* key, void* p);

// Names of the classes and modules bound in this heap, in binding order.
void addRegistered(duk_context* ctx, bool is_class, const char* name);

// Throws "Task killed" when the task running on this thread has been asked
// to stop (and its last words are over); nothing on other threads (page
// scripts, tests).
// Every native call of a script object or module begins with it, so a loop
// of short native calls ends at once however it catches: the catch's next
// native call throws again, and the engine's own check ends pure script.
void checkTaskKill();

// Leaves the script value of a caught error on the stack, in place of the
// call's own values. It never jumps out: called from inside a C++ handler,
// a jump (the engine refusing memory, as it does for a stopping page) would
// skip the handler's end and leak the exception; the engine's own memory
// error is left then.
enum class Caught { Text, TypeError, RangeError, NoMemory };
void leaveCaught(duk_context* ctx, Caught kind, const char* text, size_t length);

template <duk_ret_t (*F)(duk_context*), bool kCheckKill = true>
duk_ret_t guardBody(duk_context* ctx, void*) {
    try {
        if (kCheckKill) checkTaskKill();
        return F(ctx);
    } catch (const ScriptError& e) {
        leaveCaught(ctx, Caught::Text, e.text.data(), e.text.size());
    } catch (const ScriptTypeError& e) {
        leaveCaught(ctx, Caught::TypeError, e.text.data(), e.text.size());
    } catch (const ScriptRangeError& e) {
        leaveCaught(ctx, Caught::RangeError, e.text.data(), e.text.size());
    } catch (const std::bad_alloc&) {
        leaveCaught(ctx, Caught::NoMemory, nullptr, 0);
    } catch (const std::exception& e) {
        leaveCaught(ctx, Caught::Text, e.what(), strlen(e.what()));
    } catch (...) {
        leaveCaught(ctx, Caught::Text, "native error", strlen("native error"));
    }
    // Outside the handlers: the engine's long jump skips C++ destructors.
    return duk_throw(ctx);
}

template <typename T>
void deleteAs(void* p) {
    delete static_cast<T*>(p);
}

// The declared length of a class's constructor: T::kConstructorArgs, else 0.
template <typename T, typename = void>
struct ConstructorArgs {
    static constexpr int value = 0;
};
template <typename T>
struct ConstructorArgs<T, decltype(void(T::kConstructorArgs))> {
    static constexpr int value = T::kConstructorArgs;
};

} // namespace detail

// Runs F(ctx); any exception becomes a script error. Objects that F fetches
// through a ClassBinding stay alive until F returns, whatever script code
// its argument conversions run. A task asked to stop gets "Task killed"
// instead of the call (detail::checkTaskKill).
template <duk_ret_t (*F)(duk_context*)>
duk_ret_t guard(duk_context* ctx) {
    return detail::guardedCall(ctx, &detail::guardBody<F>);
}

// The same without the stop check: for finalizers, which must release
// whatever the state, and for the task globals, which answer a stop their
// own way.
template <duk_ret_t (*F)(duk_context*)>
duk_ret_t guardAnyState(duk_context* ctx) {
    return detail::guardedCall(ctx, &detail::guardBody<F, false>);
}

// The task that owns a context, or null; kept where script code cannot reach.
JSTask* taskOf(duk_context* ctx);
void setTask(duk_context* ctx, JSTask* task);

// Reads a required argument; a wrong type is the engine's TypeError.
std::string requireString(duk_context* ctx, duk_idx_t idx);
int64_t requireInteger(duk_context* ctx, duk_idx_t idx);

// ---- Argument translation, for method bodies ----------------------------
// Conversions run the engine's ToNumber (a valueOf may run script code; the
// objects a guarded call has fetched stay pinned meanwhile).

// A script number as a 64-bit integer, truncated; NaN gives 0.
int64_t toInt64(double v);
// Argument idx as toInt64(ToNumber(value)).
int64_t argInt64(duk_context* ctx, duk_idx_t idx);
// The same, limited to the int range.
int argInt(duk_context* ctx, duk_idx_t idx);

// Throws "Runtime Error <cls>::<method>() needs parameters." unless the call
// has min..max arguments.
void needArgs(duk_context* ctx, const char* cls, const char* method, duk_idx_t min, duk_idx_t max = 0x7fffffff);

// Runs fill(ctx), which only pushes values, in a protected call; false
// leaves the engine's error on the stack for the caller to throw once its
// C++ objects are gone (duk_throw).
template <typename F>
bool protectedPush(duk_context* ctx, F& fill) {
    auto call = [](duk_context* c, void* udata) -> duk_ret_t {
        (*static_cast<F*>(udata))(c);
        return 1;
    };
    return duk_safe_call(ctx, call, &fill, 0, 1) == DUK_EXEC_SUCCESS;
}

// What a method answers when `this` has no native part (an object made
// with arguments its constructor refuses, or released): undefined, false,
// 0, -1, "", or an Error without a text of its own.
enum class Unbound { Undefined, False, Zero, MinusOne, EmptyText, Throw };

// Leaves that answer as a method's result.
duk_ret_t answerUnbound(duk_context* ctx, Unbound u);

// Puts `fn` on the object at obj_idx under `name`.
void putFunction(duk_context* ctx, duk_idx_t obj_idx, const char* name, duk_c_function fn, duk_idx_t nargs);

struct Method {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;  // DUK_VARARGS for any
};

// The classes and modules bound in the heap of ctx, in binding order.
struct Registered {
    std::vector<std::string> classes, modules;
};
Registered registered(duk_context* ctx);

// Per-task binding of one class or module; the task thread keeps them for
// its run and destroys them in reverse order.
//
// Most tasks use few of the classes: a binding's global is an accessor until
// the script first reads it, and its script objects are built then (or when
// native code first makes one of its objects). The read turns the global
// into the plain data property it would have been; an assignment before any
// read does the same with the assigned value.
class Binding {
public:
    Binding() = default;
    virtual ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Builds the script objects unless built, and pushes the global's value.
    // May throw an engine error (out of memory): no C++ object may be live
    // in the caller's frame across it.
    virtual void pushGlobalValue(duk_context* ctx) = 0;

protected:
    // Makes the global `name` stand for this binding until it is first read
    // or assigned.
    void deferGlobal(duk_context* ctx, const std::string& name);

private:
    duk_context* deferred_ctx_ = nullptr;
    std::vector<std::string> deferred_;
};

// One native class bound to scripts. T provides:
//   static constexpr const char* kScriptName, kFactoryTag;
//   static constexpr int kConstructorArgs;    optional, the constructor's length
//   static const Method* methods();           terminated by {nullptr}
//   static T* construct(duk_context*, JSTask*, bool from_native);
//       with from_native false the script's arguments are at 0..n-1 and a
//       null result leaves the object without a native part; with
//       from_native true a default instance is wanted
//
// The binding keeps the native objects in a table keyed by the engine's heap
// pointer of their script objects; nothing on a script object leads to its
// native part, so script code can neither read, copy nor forge it. The table
// entry goes when the object is released or finalized; each instance carries
// its own finalizer, which script code cannot replace or remove.
template <typename T>
class ClassBinding : public Binding {
public:
    ClassBinding(JSTask* task, duk_context* ctx) : task_(task), ctx_(ctx) {
        detail::setStashPointer(ctx, factoryKey().c_str(), this);
        detail::addRegistered(ctx, true, T::kScriptName);
        deferGlobal(ctx, T::kScriptName);
    }
    ~ClassBinding() override {
        // Script objects may outlive us in the heap: their finalizers then
        // find no binding and do nothing.
        detail::setStashPointer(ctx_, factoryKey().c_str(), nullptr);
        for (auto& kv : live_) detail::dispose(kv.second);
        live_.clear();
    }
    ClassBinding(const ClassBinding&) = delete;
    ClassBinding& operator=(const ClassBinding&) = delete;

    JSTask* task() const { return task_; }

    // Heap stash keys of the class; built once, so that no temporary lives
    // across an engine call.
    static const std::string& factoryKey() { return keys().factory; }
    static const std::string& protoKey() { return keys().proto; }
    static const std::string& finalizerKey() { return keys().finalizer; }
    static const std::string& constructorKey() { return keys().constructor; }

    void pushGlobalValue(duk_context* ctx) override {
        build(ctx);
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, constructorKey().c_str());
        duk_remove(ctx, -2);
    }

    // The native object behind `this`, or null.
    static T* self(duk_context* ctx) {
        duk_push_this(ctx);
        T* p = fromObject(ctx, -1);
        duk_pop(ctx);
        return p;
    }

    // The native object of the script object at idx, or null.
    static T* popfromstack(duk_context* ctx, duk_idx_t idx) { return fromObject(ctx, idx); }

    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx) { return popfromstack(ctx, idx) != nullptr; }

    // Wraps `obj` (or a new default instance when null) in a new script
    // object left on top of the stack; returns the native object, or null
    // (nothing pushed and obj deleted) when the class is not registered here.
    // No script code runs on the way.
    static T* createonstack(duk_context* ctx, T* obj) {
        ClassBinding* f = factory(ctx);
        if (!f) {
            delete obj;
            return nullptr;
        }
        if (!obj) obj = T::construct(ctx, f->task_, true);
        if (!obj) return nullptr;
        Adopt a{f, obj};
        if (duk_safe_call(ctx, &ClassBinding::pushInstance, &a, 0, 1) != DUK_EXEC_SUCCESS) {
            delete obj;  // never bound
            duk_throw(ctx);
        }
        f->bind(ctx, -1, obj);
        return obj;
    }

    // Deletes the native object of the script object at idx (at once, or
    // when the calls that use it return) and unbinds it, so a second
    // release (close(), then the finalizer) is harmless.
    static void release(duk_context* ctx, duk_idx_t idx) {
        ClassBinding* f = factory(ctx);
        if (!f || !duk_is_object(ctx, idx)) return;
        auto it = f->live_.find(duk_get_heapptr(ctx, idx));
        if (it == f->live_.end()) return;
        detail::Slot* s = it->second;
        f->live_.erase(it);
        detail::dispose(s);
    }

private:
    struct Adopt {
        ClassBinding* f;
        T* obj;
    };

    struct Keys {
        std::string factory, proto, finalizer, constructor;
    };
    static const Keys& keys() {
        // Never destroyed: task threads may still use them while the process exits.
        static const Keys& k = *new Keys{makeKey(".binding"), makeKey(".prototype"), makeKey(".finalizer"),
                                         makeKey(".constructor")};
        return k;
    }
    static std::string makeKey(const char* what) { return std::string("jsbind.") + T::kFactoryTag + what; }

    // The constructor, its prototype with the methods, and the finalizer,
    // kept in the heap stash; nothing is put on the global object here.
    void build(duk_context* ctx) {
        if (built_) return;
        duk_push_heap_stash(ctx);  // [stash]
        duk_push_c_function(ctx, &guard<&ClassBinding::constructor>, DUK_VARARGS);  // [stash ctor]
        duk_push_string(ctx, "length");
        duk_push_int(ctx, detail::ConstructorArgs<T>::value);
        duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
        duk_push_object(ctx);  // [stash ctor proto]
        for (const Method* m = T::methods(); m && m->name; m++) putFunction(ctx, -1, m->name, m->fn, m->nargs);
        duk_push_c_function(ctx, &guardAnyState<&ClassBinding::finalizer>, 1);  // [stash ctor proto fin]
        duk_dup(ctx, -1);
        duk_put_prop_string(ctx, -5, finalizerKey().c_str());
        duk_dup(ctx, -2);
        duk_put_prop_string(ctx, -5, protoKey().c_str());
        duk_set_finalizer(ctx, -2);  // [stash ctor proto]
        duk_put_prop_string(ctx, -2, "prototype");  // [stash ctor]
        duk_put_prop_string(ctx, -2, constructorKey().c_str());  // [stash]
        duk_pop(ctx);
        built_ = true;
    }

    static ClassBinding* factory(duk_context* ctx) {
        return static_cast<ClassBinding*>(detail::stashPointer(ctx, factoryKey().c_str()));
    }

    static T* fromObject(duk_context* ctx, duk_idx_t idx) {
        if (!duk_is_object(ctx, idx)) return nullptr;
        ClassBinding* f = factory(ctx);
        if (!f) return nullptr;
        auto it = f->live_.find(duk_get_heapptr(ctx, idx));
        if (it == f->live_.end()) return nullptr;
        detail::pin(it->second);
        return static_cast<T*>(it->second->obj);
    }

    // [] -> [obj]: a plain object on the class's own prototype.
    static duk_ret_t pushInstance(duk_context* ctx, void* udata) {
        static_cast<Adopt*>(udata)->f->build(ctx);
        duk_push_object(ctx);
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, protoKey().c_str());
        duk_remove(ctx, -2);
        duk_set_prototype(ctx, -2);
        lockFinalizer(ctx, -1);
        return 1;
    }

    // The instance's own finalizer, neither writable nor configurable:
    // Duktape.fin(obj, other) then throws instead of letting the object go
    // unnoticed.
    static void lockFinalizer(duk_context* ctx, duk_idx_t idx) {
        idx = duk_normalize_index(ctx, idx);
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, finalizerKey().c_str());
        duk_remove(ctx, -2);
        duk_set_finalizer(ctx, idx);
        duk_push_string(ctx, "\x82" "Finalizer");
        duk_def_prop(ctx, idx,
                     DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE | DUK_DEFPROP_CLEAR_ENUMERABLE);
    }

    // Records obj as the native part of the script object at idx, which has
    // its finalizer already.
    void bind(duk_context* ctx, duk_idx_t idx, T* obj) {
        void* key = duk_get_heapptr(ctx, idx);
        detail::Slot* s = nullptr;
        try {
            s = new detail::Slot{obj, &detail::deleteAs<T>};
            if (!live_.emplace(key, s).second) throw ScriptTypeError{"object is bound already"};
        } catch (...) {
            delete s;
            delete obj;
            throw;
        }
    }

    static duk_ret_t constructor(duk_context* ctx) {
        if (!duk_is_constructor_call(ctx)) return DUK_RET_TYPE_ERROR;
        ClassBinding* f = factory(ctx);
        if (!f) return DUK_RET_TYPE_ERROR;
        // No argument is ever taken as a native object: only createonstack
        // wraps existing ones.
        T* obj = T::construct(ctx, f->task_, false);
        if (obj) {
            duk_push_this(ctx);
            Adopt a{f, obj};
            if (duk_safe_call(ctx, &ClassBinding::lockThis, &a, 1, 1) != DUK_EXEC_SUCCESS) {
                delete obj;
                return duk_throw(ctx);
            }
            f->bind(ctx, -1, obj);
            duk_pop(ctx);
        }
        return 0;
    }

    static duk_ret_t lockThis(duk_context* ctx, void*) {
        lockFinalizer(ctx, -1);
        return 1;
    }

    static duk_ret_t finalizer(duk_context* ctx) {
        release(ctx, 0);
        return 0;
    }

    JSTask* task_;
    duk_context* ctx_;
    bool built_ = false;
    std::unordered_map<void*, detail::Slot*> live_;
};

// The base of every script class T (class T : public ScriptClass<T>), which
// provides:
//   static constexpr const char* kScriptName, kFactoryTag;
//   static constexpr int kConstructorArgs;    optional, the constructor's length
//   static const Method* methods();           terminated by {nullptr}
//   static T* construct(duk_context*, JSTask*, bool from_native);
// (see ClassBinding). A method table names each method once:
//   method<F, Unbound::Zero>("name", nargs)   F(ctx, T& self): an object
//                                             without native part answers 0
//   method<F>("name", nargs)                  F(ctx, T* self): F sees null
//                                             there, for the methods that
//                                             check their arguments first
//   method<F>("name", nargs)                  F(ctx): F finds `this` itself
// nargs is the engine's: DUK_VARARGS (the default) passes the arguments as
// given, a count pads or cuts them to it.
template <typename T>
class ScriptClass {
public:
    // Wraps obj (a new default instance when null) in a new script object
    // on top of the stack; null when the class is not bound in this heap.
    static T* createonstack(duk_context* ctx, T* obj) { return ClassBinding<T>::createonstack(ctx, obj); }
    // The native object of the script object at idx, or null.
    static T* popfromstack(duk_context* ctx, duk_idx_t idx) { return ClassBinding<T>::popfromstack(ctx, idx); }
    static bool isInstanceOf(duk_context* ctx, duk_idx_t idx) { return ClassBinding<T>::isInstanceOf(ctx, idx); }

    template <duk_ret_t (*F)(duk_context*, T&), Unbound U = Unbound::Undefined>
    static constexpr Method method(const char* name, duk_idx_t nargs = DUK_VARARGS) {
        return Method{name, &guard<&onSelf<F, U>>, nargs};
    }
    template <duk_ret_t (*F)(duk_context*, T*)>
    static constexpr Method method(const char* name, duk_idx_t nargs = DUK_VARARGS) {
        return Method{name, &guard<&onMaybeSelf<F>>, nargs};
    }
    template <duk_ret_t (*F)(duk_context*)>
    static constexpr Method method(const char* name, duk_idx_t nargs = DUK_VARARGS) {
        return Method{name, &guard<F>, nargs};
    }

protected:
    ScriptClass() = default;
    ~ScriptClass() = default;

private:
    template <duk_ret_t (*F)(duk_context*, T&), Unbound U>
    static duk_ret_t onSelf(duk_context* ctx) {
        if (T* obj = ClassBinding<T>::self(ctx)) return F(ctx, *obj);
        return answerUnbound(ctx, U);
    }
    template <duk_ret_t (*F)(duk_context*, T*)>
    static duk_ret_t onMaybeSelf(duk_context* ctx) {
        return F(ctx, ClassBinding<T>::self(ctx));
    }
};

// One native module: a global object filled from a function list, carrying
// FLAG_VERSION = 0.1. M provides kScriptName, kWrapperName and methods().
template <typename M>
class ModuleBinding : public Binding {
public:
    explicit ModuleBinding(JSTask* task) : task_(task) {}
    void registerWrapper(duk_context* ctx) {
        detail::addRegistered(ctx, false, M::kScriptName);
        deferGlobal(ctx, M::kScriptName);
        // The hidden global keeps the module object reachable for native code.
        deferGlobal(ctx, std::string(TAVEX_HIDDEN("")) + M::kWrapperName);
    }
    void pushGlobalValue(duk_context* ctx) override {
        pushModuleObject(ctx, task_, M::kWrapperName, M::methods());
    }

private:
    JSTask* task_;
};

// Pushes the module object named after wrapper_name, building it first
// when there is none.
void pushModuleObject(duk_context* ctx, JSTask* task, const char* wrapper_name, const Method* methods);

} // namespace jsbind

// What builds one class or module for a task.
using BindingMaker = std::unique_ptr<jsbind::Binding> (*)(JSTask*, duk_context*);

template <typename T>
std::unique_ptr<jsbind::Binding> makeClassBinding(JSTask* task, duk_context* ctx) {
    return std::make_unique<jsbind::ClassBinding<T>>(task, ctx);
}

template <typename M>
std::unique_ptr<jsbind::Binding> makeModuleBinding(JSTask* task, duk_context* ctx) {
    auto m = std::make_unique<jsbind::ModuleBinding<M>>(task);
    m->registerWrapper(ctx);
    return m;
}

// A maker under its script name. Each class or module above the runtime
// defines its own beside its code, where the binding's templates are built:
//   TAVEX_BINDING(IQData, makeClassBinding<IQData>);
// and the folder's list installs it by that name.
struct NamedMaker {
    const char* script_name;
    BindingMaker make;
};
#define TAVEX_BINDING(name, maker)               \
    extern const NamedMaker tavexBinding_##name; \
    const NamedMaker tavexBinding_##name{#name, maker}
#define TAVEX_BINDING_DECLARE(name) extern const NamedMaker tavexBinding_##name;
#define TAVEX_BINDING_ADDRESS(name) &tavexBinding_##name,
