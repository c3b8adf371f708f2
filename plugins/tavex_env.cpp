#include "plugins/tavex_env.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kEnvKey = "TAVEXEnv";
constexpr const char* kFinalizerKey = "tavex.plugins.finalizer";

} // namespace

// The native part of one plug-in object: its instance and the class object
// that made it.
struct TavexEnv::Held {
    IJSClass* cls;
    void* instance;
};

namespace {

// Process-wide: the class object last imported under each name, and every
// class object ever imported (they are never deleted, and objects made by a
// replaced one still release through it).
struct ClassTable {
    std::mutex mutex;
    std::map<std::string, IJSClass*> by_name;
    std::vector<IJSClass*> all;
};

ClassTable& classTable() {
    static ClassTable* table = new ClassTable();  // used by task threads until the process ends
    return *table;
}

struct BuildArgs {
    const std::string* name;
    size_t class_index;
};

struct MethodArgs {
    const char* name;
    duk_idx_t proto;
    int magic;
    bool varargs;
};

} // namespace

TavexEnv::TavexEnv(duk_context* ctx) {
    jsbind::detail::setStashPointer(ctx, kEnvKey, this);
}

TavexEnv::~TavexEnv() {
    // The heap is gone: only the records are left to release.
    for (auto& kv : live_) jsbind::detail::dispose(kv.second);
    live_.clear();
}

TavexEnv* TavexEnv::getEnv(duk_context* ctx) {
    return ctx ? static_cast<TavexEnv*>(jsbind::detail::stashPointer(ctx, kEnvKey)) : nullptr;
}

IJSClass* TavexEnv::registeredClass(const std::string& name) {
    ClassTable& t = classTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.by_name.find(name);
    return it == t.by_name.end() ? nullptr : it->second;
}

void TavexEnv::releaseHeld(const Held& held) {
    if (!held.instance) return;
    try {
        held.cls->release(held.instance);
    } catch (...) {
        // a plug-in's failure to release is its own; the object is gone
    }
}

void TavexEnv::destroyHeld(void* p) {
    auto* held = static_cast<Held*>(p);
    releaseHeld(*held);
    delete held;
}

// ---------------------------------------------------------------------------
// Import

// [] -> [ctor proto]
duk_ret_t TavexEnv::pushClass(duk_context* ctx, void* udata) {
    auto* a = static_cast<BuildArgs*>(udata);
    duk_push_heap_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, kFinalizerKey)) {
        duk_pop(ctx);
        duk_push_c_function(ctx, &jsbind::guardAnyState<&TavexEnv::finalize>, 1);
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, kFinalizerKey);
    }
    duk_remove(ctx, -2);  // [fin]
    // The arguments of `new` are not the plug-in's: it takes none.
    duk_push_c_function(ctx, &TavexEnv::constructorEntry, 0);
    duk_set_magic(ctx, -1, -int(a->class_index) - 1);
    duk_push_object(ctx);  // [fin ctor proto]
    duk_push_lstring(ctx, a->name->data(), a->name->size());
    duk_put_prop_string(ctx, -2, "className");
    duk_dup(ctx, -3);
    duk_set_finalizer(ctx, -2);
    duk_remove(ctx, -3);  // [ctor proto]
    return 2;
}

// [ctor proto] -> []
duk_ret_t TavexEnv::publishClass(duk_context* ctx, void* udata) {
    auto* a = static_cast<BuildArgs*>(udata);
    duk_put_prop_string(ctx, -2, "prototype");
    duk_put_global_lstring(ctx, a->name->data(), a->name->size());
    return 0;
}

duk_ret_t TavexEnv::putMethod(duk_context* ctx, void* udata) {
    auto* a = static_cast<MethodArgs*>(udata);
    duk_push_c_function(ctx, &TavexEnv::methodEntry, a->varargs ? DUK_VARARGS : 0);
    duk_set_magic(ctx, -1, a->magic);
    duk_put_prop_string(ctx, a->proto, a->name);
    return 0;
}

bool TavexEnv::vmRegister(duk_context* ctx, IJSClass* cls) {
    if (!cls || !ctx || classes_.size() >= kMaxClasses) return false;
    const char* n = cls->name();
    if (!n || !*n) return false;
    const size_t index = classes_.size();
    classes_.push_back(ClassEntry{cls, n});
    BuildArgs a{&classes_.back().name, index};
    // Engine work runs protected, so no engine error unwinds through the
    // plug-in's addMethods or through this frame.
    if (duk_safe_call(ctx, &TavexEnv::pushClass, &a, 0, 2) != DUK_EXEC_SUCCESS) {
        duk_pop_2(ctx);
        return false;
    }
    registering_ = Registering{ctx, duk_normalize_index(ctx, -1), cls};
    try {
        cls->addMethods(this);
    } catch (...) {
        registering_ = Registering{};
        duk_pop_2(ctx);
        throw;
    }
    registering_ = Registering{};
    a.name = &classes_[index].name;  // addMethods may not import, but stay exact
    if (duk_safe_call(ctx, &TavexEnv::publishClass, &a, 2, 1) != DUK_EXEC_SUCCESS) {
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    ClassTable& t = classTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.by_name[classes_[index].name] = cls;
    return true;
}

void TavexEnv::keepClass(IJSClass* cls) {
    if (!cls) return;
    ClassTable& t = classTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (IJSClass* c : t.all)
        if (c == cls) return;
    t.all.push_back(cls);
}

void TavexEnv::addMethod(const char* name, TavexMethod function, bool variableArguments) {
    // Only while a class of this environment is being imported.
    if (!registering_.ctx || !name || !function || methods_.size() >= kMaxMethods) return;
    methods_.push_back(MethodEntry{function, registering_.cls});
    MethodArgs a{name, registering_.proto, int(methods_.size()), variableArguments};
    duk_context* ctx = registering_.ctx;
    if (duk_safe_call(ctx, &TavexEnv::putMethod, &a, 0, 1) != DUK_EXEC_SUCCESS) methods_.pop_back();
    duk_pop(ctx);
}

// ---------------------------------------------------------------------------
// Calls

namespace {
struct GuardedBody {
    duk_safe_call_function body;
};
} // namespace

duk_ret_t TavexEnv::runGuarded(duk_context* ctx, void* udata) {
    return jsbind::detail::guardedCall(ctx, static_cast<GuardedBody*>(udata)->body);
}

duk_ret_t TavexEnv::runAs(duk_context* ctx, TavexEnv* env, const Running& running, duk_safe_call_function body) {
    // Restored whether the call returns or throws: a plug-in call may run
    // inside another (through a finalizer that script code calls).
    const Running saved = env->running_;
    env->running_ = running;
    GuardedBody guarded{body};
    const duk_int_t rc = duk_safe_call(ctx, &TavexEnv::runGuarded, &guarded, duk_get_top(ctx), 1);
    env->running_ = saved;
    if (rc != DUK_EXEC_SUCCESS) return duk_throw(ctx);
    return 1;
}

duk_ret_t TavexEnv::methodEntry(duk_context* ctx) {
    TavexEnv* env = getEnv(ctx);
    const int magic = duk_get_current_magic(ctx);
    if (!env || magic <= 0 || size_t(magic) > env->methods_.size()) return 0;
    const MethodEntry m = env->methods_[size_t(magic) - 1];
    return runAs(ctx, env, Running{ctx, m.cls, m.fn}, &jsbind::detail::guardBody<&TavexEnv::callMethod>);
}

duk_ret_t TavexEnv::constructorEntry(duk_context* ctx) {
    if (!duk_is_constructor_call(ctx)) return DUK_RET_TYPE_ERROR;
    TavexEnv* env = getEnv(ctx);
    const int magic = duk_get_current_magic(ctx);
    if (!env || magic >= 0 || size_t(-magic) > env->classes_.size()) return 0;
    IJSClass* cls = env->classes_[size_t(-magic) - 1].cls;
    return runAs(ctx, env, Running{ctx, cls, nullptr}, &jsbind::detail::guardBody<&TavexEnv::construct>);
}

duk_ret_t TavexEnv::callMethod(duk_context* ctx) {
    TavexEnv* env = getEnv(ctx);
    if (!env || !env->running_.fn) return 0;
    const int rc = env->running_.fn(ctx);
    if (rc > 0) return duk_get_top(ctx) > 0 ? 1 : 0;
    // A negative result is an engine error code, as for any native function.
    if (rc < 0) return rc >= DUK_RET_URI_ERROR ? rc : DUK_RET_ERROR;
    return 0;
}

duk_ret_t TavexEnv::lockFinalizer(duk_context* ctx, void*) {
    // The object's own finalizer, neither writable nor configurable: script
    // code can neither take it away nor replace it.
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kFinalizerKey);
    duk_remove(ctx, -2);
    duk_set_finalizer(ctx, -2);
    duk_push_string(ctx, "\x82" "Finalizer");
    duk_def_prop(ctx, -2, DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE | DUK_DEFPROP_CLEAR_ENUMERABLE);
    return 1;
}

duk_ret_t TavexEnv::construct(duk_context* ctx) {
    TavexEnv* env = getEnv(ctx);
    if (!env) return 0;
    // The class this constructor was made for, whatever "className" says now.
    IJSClass* cls = env->running_.cls;
    void* instance = cls->create(env);
    duk_push_this(ctx);
    if (duk_safe_call(ctx, &TavexEnv::lockFinalizer, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
        if (instance) destroyHeld(new Held{cls, instance});
        return duk_throw(ctx);
    }
    env->bind(duk_get_heapptr(ctx, -1), cls, instance);
    return 0;
}

duk_ret_t TavexEnv::finalize(duk_context* ctx) {
    TavexEnv* env = getEnv(ctx);
    if (env && duk_is_object(ctx, 0)) env->unbind(duk_get_heapptr(ctx, 0));
    return 0;
}

// ---------------------------------------------------------------------------
// Records

void TavexEnv::bind(void* key, IJSClass* cls, void* instance) {
    Held* held = nullptr;
    jsbind::detail::Slot* slot = nullptr;
    try {
        held = new Held{cls, instance};
        slot = new jsbind::detail::Slot{held, &TavexEnv::destroyHeld};
        auto res = live_.emplace(key, slot);
        if (!res.second) {
            // A record left by an object whose finalizer never ran.
            jsbind::detail::Slot* stale = res.first->second;
            res.first->second = slot;
            jsbind::detail::dispose(stale);
        }
    } catch (...) {
        delete slot;
        if (held) destroyHeld(held);
        else if (instance) destroyHeld(new Held{cls, instance});
        throw;
    }
}

void TavexEnv::unbind(void* key) {
    auto it = live_.find(key);
    if (it == live_.end()) return;
    jsbind::detail::Slot* slot = it->second;
    live_.erase(it);
    // Deleted at once, or when the calls that fetched its instance return.
    jsbind::detail::dispose(slot);
}

jsbind::detail::Slot* TavexEnv::slotOf(duk_context* ctx, duk_idx_t idx) {
    if (!duk_is_object(ctx, idx)) return nullptr;
    auto it = live_.find(duk_get_heapptr(ctx, idx));
    return it == live_.end() ? nullptr : it->second;
}

void* TavexEnv::instanceFor(duk_context* ctx, duk_idx_t idx, const char* class_name) {
    jsbind::detail::Slot* slot = slotOf(ctx, idx);
    if (!slot || !slot->bound || !running_.fn) return nullptr;
    auto* held = static_cast<Held*>(slot->obj);
    if (!held->instance || held->cls != running_.cls) return nullptr;
    if (class_name) {
        bool named = false;
        for (const ClassEntry& c : classes_) named = named || (c.cls == held->cls && c.name == class_name);
        if (!named) return nullptr;
    }
    jsbind::detail::pin(slot);
    return held->instance;
}

void* TavexEnv::objectOfThis(duk_context* ctx) {
    duk_push_this(ctx);
    void* p = instanceFor(ctx, -1, nullptr);
    duk_push_pointer(ctx, p);
    return p;
}

void* TavexEnv::getInstance(const char* className) {
    duk_context* ctx = running_.ctx;
    if (!ctx || !className) return nullptr;
    duk_push_this(ctx);
    void* p = instanceFor(ctx, -1, className);
    duk_push_pointer(ctx, p);
    return p;
}

void TavexEnv::pushInstance(void* instance) {
    duk_context* ctx = running_.ctx;
    if (!ctx || !instance) return;
    duk_push_this(ctx);
    jsbind::detail::Slot* slot = slotOf(ctx, -1);
    if (!slot || !slot->bound || !running_.fn) return;  // not ours to hold: the plug-in keeps it
    auto* held = static_cast<Held*>(slot->obj);
    if (held->cls != running_.cls) return;
    // The instance held before goes back to the plug-in, which released it
    // or keeps using it: tavex releases only what an object holds at its end.
    held->instance = instance;
}
