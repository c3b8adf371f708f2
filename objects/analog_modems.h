// The script classes "NBFM" and "AMPModem": analogue modems over the native
// modems of dsp/analog_modems.h. A "DDC" shares their demodulator, which
// therefore lives as long as either holds it.
#pragma once

#include <duktape.h>

#include <memory>
#include <string>

#include "dsp/analog_modems.h"
#include "js/binding.h"
#include "js/script_values.h"

class JSTask;

// What both classes keep: their name and a shared native modem. T adds only
// its script names (kScriptName, kFactoryTag) and methods(), so it is built
// as an aggregate over this base.
template <typename T, typename Modem>
class AnalogModemClass : public jsbind::ScriptClass<T> {
public:
    static constexpr int kConstructorArgs = 1;  // new T(name)

    AnalogModemClass(JSTask* task, const char* name)
        : task_(task), name_(name ? name : T::kScriptName), modem_(std::make_shared<Modem>()) {}
    AnalogModemClass(const AnalogModemClass&) = delete;
    AnalogModemClass& operator=(const AnalogModemClass&) = delete;

    // Only a name gives a native part.
    static T* construct(duk_context* ctx, JSTask* task, bool from_native) {
        if (from_native) return new T{{task, T::kScriptName}};
        std::string name;
        if (duk_get_top(ctx) < 1 || !scriptText(ctx, 0, &name)) return nullptr;
        return new T{{task, name.c_str()}};
    }

    const std::shared_ptr<Modem>& modem() const { return modem_; }
    const std::string& getName() const { return name_; }
    JSTask* task() const { return task_; }

private:
    JSTask* task_;
    std::string name_;
    std::shared_ptr<Modem> modem_;
};

struct JNbfm : AnalogModemClass<JNbfm, NbfmModem> {
    static constexpr const char* kScriptName = "NBFM";
    static constexpr const char* kFactoryTag = "NBFM_ref";
    static const jsbind::Method* methods();
};

struct AMPModem : AnalogModemClass<AMPModem, AmModem> {
    static constexpr const char* kScriptName = "AMPModem";
    static constexpr const char* kFactoryTag = "AMPModem_ref";
    static const jsbind::Method* methods();
};
