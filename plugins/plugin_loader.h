// The registry of loaded plug-in libraries, and the plug-in side of the
// runtime (loadPluginLib, ImportObject and each task's environment).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "js/plugin_host.h"
#include "plugins/stack_tools.h"
#include "plugins/tavex_plugin.h"

// One loaded library.
struct Plugin {
    void* handle = nullptr;  // from dlopen
    std::string path;
    bool loaded = false;
    IPluginFactory* factory = nullptr;       // GetPluginFactory's answer
    void (*set_tools)(StackTools*) = nullptr;  // the library's setTools, if any
};

class PluginManager : public PluginHost {
public:
    // Made on first use and kept until the process ends: libraries are
    // closed only by runExitCode(), since task threads may run their code
    // until the very end.
    static PluginManager* getInstance();

    // Opens directory + name + ".so" (no separator added) and enters it
    // under name, replacing an earlier entry (whose library stays loaded:
    // classes imported from it may still be in use). Gives the library the
    // tools once. The library's factory, or null when the library cannot be
    // opened or has no (or a null) GetPluginFactory. What the library's code
    // throws goes through.
    IPluginFactory* addPlugin(const std::string& directory, const std::string& name);
    // A new class object of the library registered under `library`; null
    // when the library is not loaded or does not offer the class.
    IJSClass* allocInstance(const std::string& library, const std::string& class_name);
    // The library entered under name (a copy), false when none.
    bool plugin(const std::string& name, Plugin* out);

    StackTools* tools() { return &tools_; }

    // Closes every library, so that their exit code runs (a lock file given
    // back) where the process ends without exit handlers (a stop signal).
    // Only once no task is left: none may run their code afterwards. Once.
    void runExitCode();

    // PluginHost: addPlugin, then the class listing when verbose; one line
    // for what the library threw. The program's signal handling is kept.
    bool loadLibrary(const std::string& directory, const std::string& name) override;
    bool importClass(duk_context* ctx, const std::string& library, const std::string& class_name) override;
    std::unique_ptr<TaskPluginEnv> makeTaskEnv(JSTask* task, duk_context* ctx) override;

private:
    PluginManager() = default;
    ~PluginManager() override = default;

    struct Library {
        Library(const std::string& directory, const std::string& name);
        std::string path;  // directory + name + ".so"
        bool absent;       // no such file when asked
    };
    // The file's checks and the check program's; false after one line.
    bool checked(const Library& lib);
    // Opens the checked library in the program and enters it under name
    // (addPlugin's second half). What the library's code throws goes
    // through; *in_loader (may be null) then says whether it came out of
    // the dynamic loader (its start-up code).
    IPluginFactory* open(const Library& lib, const std::string& name, bool* in_loader);

    SystemStackTools tools_;
    std::mutex mutex_;
    std::mutex load_mutex_;  // the program's own opening of a library
    std::map<std::string, Plugin> plugins_;
    std::vector<Plugin> replaced_;
    bool closed_ = false;  // under mutex_
};

// Whether path is a regular file (a pipe would block the loader) and, when
// it is a 64-bit ELF file, is built for this processor (the dynamic loader
// only says it cannot find it) and holds every segment its headers name (a
// cut file: the loader maps what the headers claim and faults on the
// missing part). What else is wrong the dynamic loader names itself. False
// with the reason in why.
bool libraryFileFits(const std::string& path, std::string* why);

// Makes the plug-in side the runtime's; call before the first task starts
// (again is harmless).
void installPlugins();
