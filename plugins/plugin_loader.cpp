#include "plugins/plugin_loader.h"

#include <dlfcn.h>

#include <cstdio>

#include "js/vmsystem.h"
#include "plugins/tavex_env.h"

PluginManager* PluginManager::getInstance() {
    static PluginManager* instance = new PluginManager();
    return instance;
}

IPluginFactory* PluginManager::addPlugin(const std::string& directory, const std::string& name) {
    const std::string path = directory + name + ".so";
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle) {
        const char* why = dlerror();
        fprintf(stderr, "Error loading plugin : %s\n", why ? why : path.c_str());
        fflush(stderr);
        return nullptr;
    }
    auto get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
    auto set_tools = reinterpret_cast<void (*)(StackTools*)>(dlsym(handle, "setTools"));
    if (!get_factory) {
        fprintf(stderr, "Error loading plugin : %s has no GetPluginFactory\n", path.c_str());
        fflush(stderr);
        dlclose(handle);
        return nullptr;
    }
    IPluginFactory* factory = get_factory();
    // The entry is built from a second opening of the library, which asks
    // for the factory once more and keeps that answer: libraries may count
    // on being asked twice per load.
    void* entry_handle = factory ? dlopen(path.c_str(), RTLD_LAZY) : nullptr;
    if (entry_handle) {
        dlclose(handle);  // the library stays loaded through entry_handle
        handle = entry_handle;
        get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
        set_tools = reinterpret_cast<void (*)(StackTools*)>(dlsym(handle, "setTools"));
        factory = get_factory ? get_factory() : nullptr;
    }
    if (!factory) {
        fprintf(stderr, "Error loading plugin : %s gave no factory\n", path.c_str());
        fflush(stderr);
        dlclose(handle);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = plugins_.find(name);
        if (it != plugins_.end()) replaced_.push_back(it->second);
        plugins_[name] = Plugin{handle, path, true, factory, set_tools};
    }
    if (set_tools) {
        try {
            set_tools(&tools_);
        } catch (...) {
            // the library's own trouble: it is loaded all the same
        }
    }
    return factory;
}

bool PluginManager::plugin(const std::string& name, Plugin* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = plugins_.find(name);
    if (it == plugins_.end()) return false;
    if (out) *out = it->second;
    return true;
}

IJSClass* PluginManager::allocInstance(const std::string& library, const std::string& class_name) {
    Plugin entry;
    if (!plugin(library, &entry) || !entry.factory) return nullptr;
    // Outside the lock: the factory is the library's code.
    return entry.factory->create(class_name.c_str());
}

bool PluginManager::loadLibrary(const std::string& directory, const std::string& name) {
    IPluginFactory* factory = addPlugin(directory, name);
    if (!factory) return false;
    if (VMSystem::getInstance()->getVerboseMode()) {
        auto text = [](const char* s) { return s ? s : "(null)"; };
        printf("[INFO] loadPluginLib() Name = %s\n This library contains the following objects:\n",
               text(factory->name()));
        for (uint64_t i = 0; i < factory->count(); i++)
            printf(" - plugin: %s / Version [%s]\n", text(factory->className(i)), text(factory->version()));
        fflush(stdout);
    }
    return true;
}

bool PluginManager::importClass(duk_context* ctx, const std::string& library, const std::string& class_name) {
    TavexEnv* env = TavexEnv::getEnv(ctx);
    if (!env) return false;
    IJSClass* cls = allocInstance(library, class_name);
    TavexEnv::keepClass(cls);
    return cls && env->vmRegister(ctx, cls);
}

std::unique_ptr<TaskPluginEnv> PluginManager::makeTaskEnv(JSTask*, duk_context* ctx) {
    return std::make_unique<TavexEnv>(ctx);
}

void installPlugins() { VMSystem::getInstance()->setPluginHost(PluginManager::getInstance()); }
