// IQFile: the script class that reads recordings at any position without
// loading them (see radio/iq_file.h); every read comes back as an IQData.
#pragma once

#include <duktape.h>

#include "js/binding.h"
#include "radio/iq_file.h"

class JSTask;

class JIQFile : public jsbind::ScriptClass<JIQFile> {
public:
    static constexpr const char* kScriptName = "IQFile";
    static constexpr const char* kFactoryTag = "IQFile";

    JIQFile(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}

    static const jsbind::Method* methods();
    static JIQFile* construct(duk_context* ctx, JSTask* task, bool from_native);
    static JIQFile* createonstack(duk_context* ctx, JSTask* task);

    // False for a null or empty path, else as IQRecording::open.
    bool openFile(const char* path);
    IQRecording& recording() { return file_; }
    JSTask* getTask() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    IQRecording file_;
};
