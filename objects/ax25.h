// Script class "AX25": one AX.25 UI frame (call signs, information bytes,
// speed, G3RUH option, sample rate) as AFSK audio ("FloatData") or baseband
// FSK (IQData). Every modulation uses a fresh Ax25Generator.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/ax25_generator.h"
#include "js/binding.h"

class JSTask;

class jAX25 : public jsbind::ScriptClass<jAX25> {
public:
    static constexpr const char* kScriptName = "AX25";
    static constexpr const char* kFactoryTag = "AX25ref";
    static constexpr int kConstructorArgs = 2;  // new AX25(speed, g3ruh)

    jAX25(duk_context* ctx, JSTask* task, ax25_mode_t mode, bool g3ruh);

    static const jsbind::Method* methods();
    // Throws the constructor messages for a missing or invalid speed.
    static jAX25* construct(duk_context* ctx, JSTask* task, bool from_native);

    void setBauds(int bauds);  // 300, 1200, 2400, 9600; others are ignored
    void setG3RUH(bool on) { g3ruh_ = on; }
    void setSampleRate(int hz) {
        if (hz > 0) rate_ = hz;
    }
    void setCallsign(const char* call, int ssid);
    void setDestination(const char* call, int ssid);
    void addRaw(const void* data, size_t n);
    FloatBlock* modulateAFSK() const;
    CpxBlock* modulateFSK() const;

    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    std::string source_, destination_;
    int source_ssid_ = 0, destination_ssid_ = 0;
    std::vector<uint8_t> info_;
    bool g3ruh_;
    ax25_mode_t mode_;
    int rate_ = 1000000;
};
