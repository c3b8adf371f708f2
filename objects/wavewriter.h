// WaveWriter: the script class that writes FloatData into one-channel and
// IQData into two-channel 16-bit WAV files (see radio/wav_writer.h).
#pragma once

#include <duktape.h>

#include "js/binding.h"
#include "radio/wav_writer.h"

class JSTask;

class JWaveFileWriter : public jsbind::ScriptClass<JWaveFileWriter> {
public:
    static constexpr const char* kScriptName = "WaveWriter";
    static constexpr const char* kFactoryTag = "JWAVF";

    JWaveFileWriter(duk_context* ctx, JSTask* task) : ctx_(ctx), task_(task) {}
    ~JWaveFileWriter();

    static const jsbind::Method* methods();
    static JWaveFileWriter* construct(duk_context* ctx, JSTask* task, bool from_native);

    WavFileWriter& writer() { return writer_; }

private:
    duk_context* ctx_;
    JSTask* task_;
    WavFileWriter writer_;
};
