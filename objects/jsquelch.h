// JSquelch: the script class "JSquelch", IQData blocks through the level
// squelch (Squelch), whose worker thread passes the 20 ms pieces heard above
// the noise floor plus a threshold.
#pragma once

#include <duktape.h>

#include "base/cpxblock.h"
#include "dsp/squelch.h"
#include "js/binding.h"

class JSTask;

class JSquelch : public jsbind::ScriptClass<JSquelch> {
public:
    static constexpr const char* kScriptName = "JSquelch";
    static constexpr const char* kFactoryTag = "JSquelch";

    JSquelch(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    virtual ~JSquelch() = default;
    JSquelch(const JSquelch&) = delete;
    JSquelch& operator=(const JSquelch&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // Every `new JSquelch(...)` gets a squelch.
    static JSquelch* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    void setThreshold(float db) { squelch_.setThreshold(db); }
    void setHoldTime(int ms) { squelch_.setHoldTime(ms); }
    float getNoiseLevel() const { return squelch_.getNoiseLevel(); }
    float getAvgLevel() const { return squelch_.getAvgLevel(); }
    // The block stays the caller's; false for none or a refused one.
    bool write(const CpxBlock* block) { return squelch_.write(block); }
    // Oldest passed piece (the caller owns it), null when none.
    CpxBlock* read(bool wait) { return squelch_.read(wait); }
    bool hasData() { return squelch_.hasData(); }
    void reset() { squelch_.reset(); }

private:
    Squelch squelch_;
    duk_context* ctx_;
    JSTask* task_;
};
