// Script class "AFSKModem": audio two-tone FSK on "FloatData" over the
// native AfskModem.
#pragma once

#include <duktape.h>

#include <string>

#include "dsp/afsk_modem.h"
#include "js/binding.h"

class JSTask;

class JAFSK : public jsbind::ScriptClass<JAFSK> {
public:
    static constexpr const char* kScriptName = "AFSKModem";
    static constexpr const char* kFactoryTag = "AFSK_factory";
    static constexpr int kConstructorArgs = 1;  // new AFSKModem(name)

    JAFSK(duk_context* ctx, JSTask* task, const char* name) : ctx_(ctx), task_(task), name_(name) {}

    static const jsbind::Method* methods();
    // Only a name gives a native part.
    static JAFSK* construct(duk_context* ctx, JSTask* task, bool from_native);

    AfskModem& modem() { return modem_; }
    JSTask* task() const { return task_; }
    const std::string& getName() const { return name_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    AfskModem modem_;
};
