// The script classes "NBFM" and "AMPModem": analogue modems over the native
// modems of dsp/analog_modems.h. A "DDC" shares their demodulator, which
// therefore lives as long as either holds it.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>

#include "dsp/analog_modems.h"
#include "js/binding.h"

class JSTask;

class JNbfm : public jsbind::ScriptClass<JNbfm> {
public:
    static constexpr const char* kScriptName = "NBFM";
    static constexpr const char* kFactoryTag = "NBFM_ref";
    static constexpr int kConstructorArgs = 1;  // new NBFM(name)

    JNbfm(duk_context* ctx, JSTask* task, const char* name);
    JNbfm(const JNbfm&) = delete;
    JNbfm& operator=(const JNbfm&) = delete;

    static const jsbind::Method* methods();
    // Only a name gives a native part.
    static JNbfm* construct(duk_context* ctx, JSTask* task, bool from_native);

    const std::shared_ptr<NbfmModem>& modem() const { return modem_; }
    const std::string& getName() const { return name_; }
    void setName(const char* name) {
        if (name) name_ = name;
    }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    std::shared_ptr<NbfmModem> modem_;
};

class AMPModem : public jsbind::ScriptClass<AMPModem> {
public:
    static constexpr const char* kScriptName = "AMPModem";
    static constexpr const char* kFactoryTag = "AMPModem_ref";
    static constexpr int kConstructorArgs = 1;  // new AMPModem(name)

    AMPModem(duk_context* ctx, JSTask* task, const char* name);
    AMPModem(const AMPModem&) = delete;
    AMPModem& operator=(const AMPModem&) = delete;

    static const jsbind::Method* methods();
    static AMPModem* construct(duk_context* ctx, JSTask* task, bool from_native);

    const std::shared_ptr<AmModem>& modem() const { return modem_; }
    const std::string& getName() const { return name_; }
    void setName(const char* name) {
        if (name) name_ = name;
    }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    std::shared_ptr<AmModem> modem_;
};
