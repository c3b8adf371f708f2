// JSDDC: the script class "DDC", a down-converter that cuts one narrow
// channel out of wide-band IQData blocks (see dsp/ddc_chain.h). Everything
// runs in the calling task's thread; writes never wait.
#pragma once

#include <duktape.h>

#include <memory>

#include "base/cpxblock.h"
#include "dsp/ddc_chain.h"
#include "js/binding.h"

class AnalogDemodulator;
class JSTask;

class JSDDC : public jsbind::ScriptClass<JSDDC> {
public:
    static constexpr const char* kScriptName = "DDC";
    static constexpr const char* kFactoryTag = "DDC_ref";

    JSDDC(duk_context* ctx, JSTask* task, const char* name = "DDC");
    ~JSDDC() = default;
    JSDDC(const JSDDC&) = delete;
    JSDDC& operator=(const JSDDC&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    static JSDDC* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use (the script methods do the same) -----------------------
    void setName(const char* name);
    bool setOutBandwidth(int hz) { return chain_.setOutBandwidth(hz); }
    void setAGC(bool on) { chain_.setAGC(on); }
    bool setLO(float offset) { return chain_.setLO(offset); }
    void setDemodulator(std::shared_ptr<AnalogDemodulator> demod) { chain_.setDemodulator(std::move(demod)); }
    void setSquelch(float level, bool on) { chain_.setSquelch(level, on); }
    float getLastRMS() { return chain_.getLastRMS(); }
    void configureDSP() { chain_.configureDSP(); }
    bool push(CpxBlock* block, int channel) { return chain_.push(block, channel); }
    CpxBlock* pop() { return chain_.pop(); }
    void reset() { chain_.reset(); }
    static float rmslvl(const TYPECPX* x, int n) { return DDCChain::rmslvl(x, n); }

    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    DDCChain chain_;
};
