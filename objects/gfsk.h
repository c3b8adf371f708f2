// Script class "GFSK" over the native GfskModem.
#pragma once

#include <duktape.h>

#include <string>

#include "dsp/gfsk_modem.h"
#include "js/binding.h"

class JSTask;

class GFSKModem : public jsbind::ScriptClass<GFSKModem> {
public:
    static constexpr const char* kScriptName = "GFSK";
    static constexpr const char* kFactoryTag = "GFSK_ref";
    static constexpr int kConstructorArgs = 1;  // new GFSK(name)

    GFSKModem(JSTask* task, const char* name) : task_(task), modem_(name) {}

    static const jsbind::Method* methods();
    // No argument or a name gives a native part.
    static GFSKModem* construct(duk_context* ctx, JSTask* task, bool from_native);

    GfskModem& modem() { return modem_; }
    JSTask* task() const { return task_; }

private:
    JSTask* task_;
    GfskModem modem_;
};
