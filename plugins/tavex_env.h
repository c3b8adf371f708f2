// A task's plug-in environment: turns imported plug-in classes into script
// constructors of the task and keeps the native instances of their objects.
//
// As with the built-in classes, nothing on a script object leads to its
// native part: the environment records, per object, the instance and the
// class object that made it, so the finalizer releases an instance through
// the class that made it and a method only ever sees an instance of its own
// class. The "className" property of a prototype is for scripts to read;
// changing it changes nothing.
#pragma once

#include <duktape.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "js/binding.h"
#include "js/plugin_host.h"
#include "plugins/tavex_plugin.h"

class TavexEnv : public ITavexEnv, public TaskPluginEnv {
public:
    // Limits of the engine's 16-bit function tags, which select a method or
    // class per task.
    static constexpr size_t kMaxClasses = 32768;
    static constexpr size_t kMaxMethods = 32767;

    explicit TavexEnv(duk_context* ctx);
    // Releases the instances of objects the heap's finalizers did not reach.
    ~TavexEnv() override;
    TavexEnv(const TavexEnv&) = delete;
    TavexEnv& operator=(const TavexEnv&) = delete;

    // The environment of the task owning ctx, or null.
    static TavexEnv* getEnv(duk_context* ctx);

    // Makes the class a global constructor in ctx (this environment's task)
    // and the process-wide entry of its name. False when the engine refused
    // (for instance a global of that name that cannot be written).
    bool vmRegister(duk_context* ctx, IJSClass* cls);

    // ITavexEnv
    void* getInstance(const char* className) override;
    void pushInstance(void* instance) override;
    void addMethod(const char* name, TavexMethod function, bool variableArguments) override;

    // StackTools::getObject: pushes `this` and a pointer value; the instance
    // when `this` is an object of the running method's class, else null.
    void* objectOfThis(duk_context* ctx);

    // Keeps a class object a factory made for the rest of the process,
    // whether or not it gets imported: the system never deletes one.
    static void keepClass(IJSClass* cls);
    // The class object last imported under the name by any task, or null.
    static IJSClass* registeredClass(const std::string& name);

    // Objects of this task that still hold a native part.
    size_t liveObjects() const { return live_.size(); }

private:
    struct Held;
    struct ClassEntry {
        IJSClass* cls;
        std::string name;
    };
    struct MethodEntry {
        TavexMethod fn;
        IJSClass* cls;
    };
    // What a plug-in call runs in: set while a method or constructor runs.
    struct Running {
        duk_context* ctx = nullptr;
        IJSClass* cls = nullptr;
        TavexMethod fn = nullptr;  // null while a constructor runs
    };
    // The class being imported: where addMethod puts methods.
    struct Registering {
        duk_context* ctx = nullptr;
        duk_idx_t proto = 0;
        IJSClass* cls = nullptr;
    };

    static duk_ret_t methodEntry(duk_context* ctx);
    static duk_ret_t constructorEntry(duk_context* ctx);
    static duk_ret_t callMethod(duk_context* ctx);
    static duk_ret_t construct(duk_context* ctx);
    static duk_ret_t finalize(duk_context* ctx);
    static duk_ret_t runGuarded(duk_context* ctx, void* udata);
    static duk_ret_t pushClass(duk_context* ctx, void* udata);
    static duk_ret_t publishClass(duk_context* ctx, void* udata);
    static duk_ret_t putMethod(duk_context* ctx, void* udata);
    static duk_ret_t lockFinalizer(duk_context* ctx, void* udata);
    static void releaseHeld(const Held& held);
    static void destroyHeld(void* held);

    // Runs body (a guarded call) with `running` as the current plug-in call.
    static duk_ret_t runAs(duk_context* ctx, TavexEnv* env, const Running& running, duk_safe_call_function body);

    // The record of the object at idx (bound or not), or null.
    jsbind::detail::Slot* slotOf(duk_context* ctx, duk_idx_t idx);
    // The instance behind the object at idx for the running method's class
    // (and, when class_name is set, that class's name), pinned for the
    // running call; null otherwise.
    void* instanceFor(duk_context* ctx, duk_idx_t idx, const char* class_name);
    void bind(void* key, IJSClass* cls, void* instance);
    void unbind(void* key);

    std::vector<ClassEntry> classes_;
    std::vector<MethodEntry> methods_;
    std::unordered_map<void*, jsbind::detail::Slot*> live_;
    Running running_;
    Registering registering_;
};
