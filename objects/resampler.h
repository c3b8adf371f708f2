// JResampler: the script class "Resampler", arbitrary-ratio resampling of
// IQData blocks into a bounded queue (see dsp/block_resampler.h).
#pragma once

#include <duktape.h>

#include "dsp/block_resampler.h"
#include "js/binding.h"

class JSTask;

class JResampler : public jsbind::ScriptClass<JResampler> {
public:
    static constexpr const char* kScriptName = "Resampler";
    static constexpr const char* kFactoryTag = "RSPL_ref";
    // Compared as doubles: 0.001f lies above 0.001, which would refuse it.
    static constexpr double kMinRatio = 0.001;
    static constexpr double kMaxRatio = 1000.0;

    JResampler(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    JResampler(const JResampler&) = delete;
    JResampler& operator=(const JResampler&) = delete;

    static const jsbind::Method* methods();
    static JResampler* construct(duk_context* ctx, JSTask* task, bool from_native);

    bool push(const CpxBlock* block, float ratio) { return resampler_.push(block, ratio); }
    CpxBlock* pop() { return resampler_.pop(); }
    JSTask* task() const { return task_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    BlockResampler resampler_;
};
