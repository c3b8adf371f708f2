// JFFTAccumulator: the script class "JFFTAccumulator", averaged power
// spectra (FFTAccumulator) copied into the script's Float32Arrays.
//
// Used from its task's thread only.
#pragma once

#include <duktape.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/cpxblock.h"
#include "dsp/fft_accumulator.h"
#include "js/binding.h"

class JSTask;

class JFFTAccumulator : public jsbind::ScriptClass<JFFTAccumulator> {
public:
    static constexpr const char* kScriptName = "JFFTAccumulator";
    static constexpr const char* kFactoryTag = "JFFTA";
    static constexpr int kConstructorArgs = 1;  // new JFFTAccumulator(name)
    // Largest FFT size a script may configure.
    static constexpr int kMaxFFTSize = 1 << 22;

    JFFTAccumulator(duk_context* ctx, JSTask* task, const char* name);
    virtual ~JFFTAccumulator() = default;
    JFFTAccumulator(const JFFTAccumulator&) = delete;
    JFFTAccumulator& operator=(const JFFTAccumulator&) = delete;

    // ---- script glue ------------------------------------------------------
    static const jsbind::Method* methods();
    // A name makes an unconfigured accumulator object; anything else none.
    static JFFTAccumulator* construct(duk_context* ctx, JSTask* task, bool from_native);

    // ---- native use ---------------------------------------------------------
    void setName(const char* name);  // null is ignored
    const std::string& getName() const { return name_; }

    enum class Config { Ok, BadFFTSize, BadAccumulate };
    // Sets the values given (null: unchanged); a change, or no accumulator
    // yet, makes a new accumulator once both are above 0 (waiting results
    // are lost). A value <= 0 that differs from the stored one is refused
    // and nothing changes.
    Config configure(const int* fft_size, const int* accumulate);
    bool isConfigured() const { return acc_ != nullptr; }
    // Feeds the block's first channel (CF32); results waiting, -1 when not
    // configured, 0 for no samples.
    int push(const CpxBlock* block);
    // Oldest result: its first min(count, N) levels into out, its centre,
    // rate and time stamp kept; 1 when one was copied, else 0.
    int getData(float* out, int count);
    // The running average while a result waits (the results stay); 1 when copied.
    int getAccumulatorData(float* out, int count);
    bool hasData();
    // Reference level [dB] of bins 0..count-1.
    void setRef(const float* levels, int count);

    int64_t getCenterFrequency() const { return center_; }
    int64_t getSampleRate() const { return rate_; }
    int64_t getTimestamp() const { return ts_; }

private:
    int copyOut(DVector* v, float* out, int count);

    duk_context* ctx_;
    JSTask* task_;
    std::string name_;
    int64_t center_ = 0;
    int64_t rate_ = 0;
    int64_t ts_ = 0;
    std::unique_ptr<FFTAccumulator> acc_;
    int fft_size_ = 0;
    int accumulate_ = 0;
};
