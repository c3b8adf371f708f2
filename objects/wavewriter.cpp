// Script class "WaveWriter": argument translation over WavFileWriter.
#include "objects/wavewriter.h"

#include <climits>
#include <cstdint>
#include <string>

#include "base/log_limit.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/samples.h"
#include "js/script_values.h"

using WaveBinding = jsbind::ClassBinding<JWaveFileWriter>;

TAVEX_BINDING(WaveWriter, makeClassBinding<JWaveFileWriter>);

JWaveFileWriter::~JWaveFileWriter() {
    // The finalizer's close, on whichever thread ends the task: bounded
    // as the task's ending bounds its waits.
    ThreadStopScope stop(task_);
    // Closed here and not left to the member's own destructor, which would run only after the stop
    // scope above has ended.
    writer_.closeWavFile();
}

JWaveFileWriter* JWaveFileWriter::construct(duk_context* ctx, JSTask* task, bool) {
    return new JWaveFileWriter(ctx, task);  // arguments are ignored
}

namespace {

constexpr const char* kCreateError = "WaveWriter::createWavFile( file, sampleRate ) error check parameters.";
constexpr const char* kAddError = "WaveWriter::addSamples( data ) error check parameters.";

// Receives the context alone and looks the object up itself, after the argument checks: a call
// with wrong arguments gets the parameter error even if the object has no native part.
duk_ret_t createWavFile(duk_context* ctx) {
    const duk_idx_t top = duk_get_top(ctx);
    if (top < 2 || !scriptText(ctx, 0)) throw ScriptError{kCreateError};
    const int64_t rate = jsbind::argInt64(ctx, 1);
    // Without a third argument the file is mono, which suits Samples; IQData needs a 2 here.
    const int64_t channels = top > 2 ? jsbind::argInt64(ctx, 2) : 1;
    std::string path;
    scriptText(ctx, 0, &path);
    // The rate is checked in 64 bits because openWavFile takes an int: 2147483648 is refused
    // instead of wrapping. A path that begins with a zero byte would be empty as a C string.
    if (path.empty() || path[0] == 0 || rate <= 0 || rate > INT_MAX) throw ScriptError{kCreateError};
    if (channels < 0 || channels > 2)
        throw ScriptError{"WaveWriter::createWavFile( file, sampleRate, channels ) error check parameters."};
    JWaveFileWriter* self = WaveBinding::self(ctx);
    if (!self) throw ScriptError{"WaveWriter::createWavFile( file, sampleRate ) internal error"};
    // Declared outside the block so that the stop scope has ended before the engine is called to
    // push the result.
    bool ok;
    {
        ThreadStopScope stop(currentStop());  // a wait for a save of the file ends on the task's kill
        // 0 channels closes the file open before and makes none.
        ok = self->writer().openWavFile(path.c_str(), int(rate), int(channels));
    }
    if (channels == 0)
        TAVEX_LOG_LIMITED(stderr, "WaveWriter::createWavFile( file, sampleRate, channels ) 0 channels: no file "
                                  "made\n");
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t addSamples(duk_context* ctx, JWaveFileWriter& self) {
    if (duk_get_top(ctx) != 1) throw ScriptError{kAddError};
    WavFileWriter& w = self.writer();
    if (Samples* f = Samples::popfromstack(ctx, 0)) {
        // The argument's type must match the channel count of the file, and a mismatch throws
        // before the block is looked at, even for an empty one.
        if (w.getChannelCount() != 1) throw ScriptError{"WaveWriter::addSamples( data ) a MONO wav file has to be created first"};
        const FloatBlock* b = f->getFloatData();
        // No block, or one without samples, counts as success and writes nothing.
        const bool ok = !b || b->length == 0 || !b->data || w.addSamples(b->data, b->length);
        duk_push_boolean(ctx, ok);
        return 1;
    }
    if (IQData* iq = IQData::popfromstack(ctx, 0)) {
        if (w.getChannelCount() != 2)
            throw ScriptError{"WaveWriter::addSamples( data ) a STEREO wav file has to be created first"};
        const CpxBlock* b = iq->getDataRef(true);
        // The cast presents real and imaginary parts as consecutive floats, one pair for each
        // stereo frame. The length passed stays the block's own and is not doubled.
        const bool ok = !b || b->length == 0 || !b->data ||
                        w.addSamples(reinterpret_cast<const float*>(b->data), b->length);
        duk_push_boolean(ctx, ok);
        return 1;
    }
    throw ScriptError{kAddError};
}

duk_ret_t close(duk_context* ctx, JWaveFileWriter& self) {
    ThreadStopScope stop(currentStop());  // a disk that does not answer the header's write holds no killed task
    // The script sees the result of the close here; the destructor drops it, so a script that must
    // know whether the file was completed has to call close.
    duk_push_boolean(ctx, self.writer().closeWavFile());
    return 1;
}

const jsbind::Method kWaveMethods[] = {
    JWaveFileWriter::method<createWavFile>("createWavFile"),
    JWaveFileWriter::method<addSamples>("addSamples"),
    JWaveFileWriter::method<close, jsbind::Unbound::False>("close", 0),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JWaveFileWriter::methods() { return kWaveMethods; }
