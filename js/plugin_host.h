// Where the runtime meets the plug-in libraries. The plug-in side lives
// above the runtime (it reaches script classes such as IQData) and installs
// itself before the first task starts, as the script classes do; without it
// loadPluginLib and ImportObject answer false.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>

class JSTask;

// A task's plug-in environment: made while the task is constructed,
// destroyed after the task's heap (whose finalizers still use it).
class TaskPluginEnv {
public:
    virtual ~TaskPluginEnv() = default;
};

class PluginHost {
public:
    virtual ~PluginHost() = default;
    // Loads directory + name + ".so" under the name; false when refused.
    virtual bool loadLibrary(const std::string& directory, const std::string& name) = 0;
    // Makes class_name of the library a constructor of the task of ctx.
    virtual bool importClass(duk_context* ctx, const std::string& library, const std::string& class_name) = 0;
    virtual std::unique_ptr<TaskPluginEnv> makeTaskEnv(JSTask* task, duk_context* ctx) = 0;
};
