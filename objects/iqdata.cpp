// Script class "IQData": argument translation over the native IQData
// (iqdata_holder.cpp).
#include "objects/iqdata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "js/jstask.h"
#include "objects/iqqueue.h"
#include "objects/samples.h"
#include "js/script_values.h"

// ===========================================================================
// Script glue: each method translates its arguments and makes one call.
//
// Engine calls may long-jump (a full heap, a throwing valueOf), skipping C++
// destructors: arguments are read before any C++ object lives, and results
// that need the heap are pushed inside a protected call.
// ===========================================================================

using IQBinding = jsbind::ClassBinding<IQData>;

// Lets scripts create, inspect, cut, join, filter, analyse, load and save blocks of IQ samples. A
// typical call arrives through kIQDataMethods with the native object as self, converts its
// arguments, makes its native call and pushes the result. Large results are first gathered in a
// C++ struct, then pushed by a small functor under protectedPush; an engine error is thrown on
// only after the struct's scope has closed. New objects made here come from createonstack, which
// leaves the script object on the stack as the return value. getTimestamp and freqShift take the
// bare context and look up the native object themselves, so they also answer without one.
TAVEX_BINDING(IQData, makeClassBinding<IQData>);

// Makes the native object first and hands it to the binding, which puts a script object on the
// stack. Nothing here deletes it. Callers test the returned pointer for null before they fill the
// object.
IQData* IQData::createonstack(duk_context* ctx, JSTask* task) {
    return IQBinding::createonstack(ctx, new IQData(ctx, task));
}

// With from_native set the stack is not looked at, so whatever lies there is not taken for
// constructor arguments. A script's call without arguments gives the same empty object, and a
// string is passed on to the native constructor.
IQData* IQData::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native || duk_get_top(ctx) == 0) return new IQData(ctx, task);
    if (duk_is_string(ctx, 0)) return new IQData(ctx, task, duk_get_string(ctx, 0));
    return nullptr;  // any other argument: an object without native part
}

namespace {

using jsbind::argInt;
using jsbind::argInt64;
using jsbind::needArgs;
using jsbind::protectedPush;

constexpr const char* kIQData = IQData::kScriptName;

// A sample block that cannot be had: n samples of `channels` channels.
[[noreturn]] void throwRangeError(const char* method, int64_t n, int channels) {
    char text[160];
    // int64_t is cast because %lld expects long long, a different type on 64-bit Linux. snprintf
    // keeps the text within 159 characters and its final zero.
    snprintf(text, sizeof text, "%s: no memory for %lld samples of %d channel(s)", method, (long long)n, channels);
    throw ScriptRangeError{text};
}

// A non-negative count or position: the magnitude of the argument.
uint64_t argMagnitude(duk_context* ctx, duk_idx_t idx) {
    // The sign is dropped before the cast to unsigned, which would otherwise turn -1 into a huge
    // number. part(-100, 50) therefore starts at sample 100.
    return uint64_t(jsbind::toInt64(std::fabs(duk_to_number(ctx, idx))));
}

void pushPosition(duk_context* ctx, const IQData::Position& p) {
    duk_push_object(ctx);
    // The coordinates are pushed even without a fix, so a script has to read gps_fix before it
    // trusts them. The object stays on top of the stack for the caller to store under its own key.
    duk_push_boolean(ctx, p.fix);
    duk_put_prop_string(ctx, -2, "gps_fix");
    duk_push_number(ctx, p.lat);
    duk_put_prop_string(ctx, -2, "latitude_N");
    duk_push_number(ctx, p.lon);
    duk_put_prop_string(ctx, -2, "longitude_E");
    duk_push_number(ctx, p.alt);
    duk_put_prop_string(ctx, -2, "altitude");
}

void pushArray(duk_context* ctx, const std::vector<int32_t>& v) {
    // Leaves the finished array on top; the caller names it with the next put.
    duk_push_array(ctx);
    for (size_t k = 0; k < v.size(); k++) {
        duk_push_int(ctx, v[k]);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
}

// The toJSON() object of an excerpt.
struct PushExcerpt {
    // A reference, not a copy: the excerpt has to outlive the push, which toJSON ensures by
    // keeping both in one block.
    const IQData::Excerpt& td;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "timedomain");
        duk_put_prop_string(ctx, -2, "data_type");
        duk_push_int(ctx, td.channel);
        duk_put_prop_string(ctx, -2, "channel");
        // 64-bit values go to the script as doubles, which are exact up to 2^53.
        duk_push_number(ctx, double(td.start));
        duk_put_prop_string(ctx, -2, "start_pos");
        duk_push_number(ctx, double(td.rate));
        duk_put_prop_string(ctx, -2, "sample_rate");
        // Hz to MHz: 433920000 becomes 433.92.
        duk_push_number(ctx, double(td.centre) / 1e6);
        duk_put_prop_string(ctx, -2, "cente_frequency_mhz");
        duk_push_number(ctx, double(td.ts));
        duk_put_prop_string(ctx, -2, "timestamp");
        pushPosition(ctx, td.pos);
        duk_put_prop_string(ctx, -2, "position");
        duk_push_number(ctx, td.i_scale);
        duk_put_prop_string(ctx, -2, "i_scale");
        duk_push_number(ctx, td.q_scale);
        duk_put_prop_string(ctx, -2, "q_scale");
        pushArray(ctx, td.si);
        duk_put_prop_string(ctx, -2, "samples_i");
        pushArray(ctx, td.sq);
        duk_put_prop_string(ctx, -2, "samples_q");
    }
};

duk_ret_t dump(duk_context*, IQData& self) {
    for (const std::string& l : self.describe()) {
        // A block made by a task reports to that task's console. Without one the lines go to
        // standard output, flushed one by one so that they appear at once even when the output is
        // a pipe.
        if (self.getTask()) {
            self.getTask()->sendConsole(l.c_str());
        } else {
            printf("%s\n", l.c_str());
            fflush(stdout);
        }
    }
    return 0;
}

duk_ret_t getLength(duk_context* ctx, IQData& self) {
    duk_push_uint(ctx, self.getLength());
    return 1;
}

duk_ret_t forceFloat(duk_context*, IQData& self) {
    self.forceFloat();
    return 0;
}

duk_ret_t getChannelCount(duk_context* ctx, IQData& self) {
    duk_push_int(ctx, self.getChannelCount());
    return 1;
}

duk_ret_t setLength(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "setLength", 1);
    // Read as 64 bits so that 3000000000 arrives whole and is refused by the comparison with
    // INT32_MAX; as an int it could wrap to a small or negative length.
    const int64_t n = argInt64(ctx, 0);
    const int channels = duk_get_top(ctx) > 1 ? argInt(ctx, 1) : 1;
    // Tested ahead of the allocation, so too many channels leave the block as it was.
    if (channels > IQData::kMaxChannels)
        throw ScriptError{"Runtime Error IQData::setLength() maximum number of channels is 16."};
    // Negative or channel-less requests are refused: nothing changes. A
    // block that cannot be had is the script's error.
    if (n > int64_t(INT32_MAX) || (n >= 0 && channels >= 1 && !self.setLength(long(n), channels)))
        throwRangeError("IQData::setLength()", n, channels);
    // Pushes the length now in force, not the one asked for: setLength(-1) on a block of 1000
    // samples changes nothing and returns 1000.
    duk_push_uint(ctx, self.getLength());
    return 1;
}

duk_ret_t getSampleRate(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, double(self.getSampleRate()));
    return 1;
}

duk_ret_t getCenterFrequency(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, double(self.getCenterFrequency()) / 1e6);
    return 1;
}

duk_ret_t setSampleRate(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "setSampleRate", 1, 1);
    // The magnitude counts: -48000 sets a rate of 48000.
    self.setSampleRate(int64_t(argMagnitude(ctx, 0)));
    return 0;
}

duk_ret_t setCenterFrequency(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "setCenterFrequency", 1, 1);
    double mhz = duk_to_number(ctx, 0);
    // Unlike the sample rate, a negative frequency becomes 0 and not its magnitude. The argument
    // is in MHz and the block keeps Hz: 100.5 is stored as 100500000.
    if (mhz < 0) mhz = 0;
    self.setCenterFrequency(jsbind::toInt64(mhz * 1e6));
    return 0;
}

// Without native part: the time now.
duk_ret_t getTimestamp(duk_context* ctx) {
    IQData* self = IQBinding::self(ctx);
    duk_push_number(ctx, double(self ? self->getDataTimestamp() : getTimeStamp()));
    return 1;
}

duk_ret_t getDuration(duk_context* ctx, IQData& self) {
    duk_push_number(ctx, self.durationSeconds());
    return 1;
}

duk_ret_t getGPS(duk_context* ctx, IQData& self) {
    pushPosition(ctx, self.position());
    return 1;
}

duk_ret_t rms(duk_context* ctx, IQData& self) {
    // The channel is taken when exactly one argument came; otherwise channel 0 is measured.
    const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
    duk_push_number(ctx, self.rmsDb(channel));
    return 1;
}

duk_ret_t toCS16(duk_context* ctx, IQData& self) {
    self.forceCS16();
    duk_push_int(ctx, 1);
    return 1;
}

// getSamples / setSamples: float32 I/Q pairs of channel 0 to or from a
// buffer of n = byte length / 8 samples.
duk_ret_t samples(duk_context* ctx, IQData& self, bool write) {
    // Converted before the buffer pointer is taken: the conversion may run a script's valueOf,
    // which could resize the buffer and leave an earlier pointer stale.
    const int64_t start = argInt64(ctx, 0);
    duk_size_t bytes = 0;
    void* buf = duk_get_buffer_data(ctx, 1, &bytes);
    // Bytes that do not fill a pair are left out: 20 bytes make 2 samples and the last 4 are not
    // touched. An argument that is no buffer gives n = 0.
    const uint64_t n = buf ? bytes / sizeof(TYPECPX) : 0;
    // The script gets the count copySamples reports, so it can see when fewer samples were copied
    // than its buffer holds.
    duk_push_number(ctx, double(self.copySamples(start, buf, n, write)));
    return 1;
}
duk_ret_t getSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, false); }
duk_ret_t setSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, true); }

duk_ret_t part(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "part", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    // Converts the source block itself, not a copy, and does so before the channel is checked, so
    // a call refused for its channel has converted it too.
    self.forceFloat();
    // -1 is let through and handed to cutInto as it is. Otherwise the channel must exist: a block
    // with 2 channels accepts 0 and 1.
    if (channel < -1 || channel >= self.getChannelCount())
        throwScriptError("IQData::part( channel = %d ) This channel number does not exist.", channel);
    // The new object carries the task of its source and is on top of the stack from here on, so a
    // successful cut just returns 1.
    IQData* piece = IQData::createonstack(ctx, self.getTask());
    if (!piece) return 0;
    if (!self.cutInto(*piece, start, count, channel))
        throw ScriptError{"Runtime Error IQData::part() not enough samples, check parameters"};
    return 1;
}

duk_ret_t toJSON(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "toJSON", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    bool pushed;
    {
        // The excerpt lives in a block of its own so that its vectors are destroyed before
        // duk_throw below, which jumps past destructors. Only the flag leaves the block.
        IQData::Excerpt td;
        if (!self.excerpt(start, count, channel, td)) throw ScriptError{"IQData.toJSON() wrong channel number"};
        PushExcerpt push{td};
        pushed = protectedPush(ctx, push);
    }
    // On failure protectedPush has left the engine's error on the stack, and duk_throw raises that
    // one.
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t append(duk_context* ctx, IQData& self) {
    IQData* other = IQData::popfromstack(ctx, 0);
    if (!other) throw ScriptError{"IQData::append() error check parameters, only IQData can be added"};
    const iqblock::JoinResult r = self.append(*other);
    if (r == iqblock::JoinResult::ChannelsDiffer)
        throw ScriptError{"IQData::append() operation not allowed, different number of IQ channels"};
    // Three outcomes reach the script: differing channel counts throw, a finished join gives true,
    // and any other result gives false.
    duk_push_boolean(ctx, r == iqblock::JoinResult::Done);
    return 1;
}

duk_ret_t component(duk_context* ctx, IQData& self, bool imag) {
    const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
    // The Samples object is made before the float block is fetched: an engine error while making
    // it would jump away and could strand a block already in hand.
    Samples* out = Samples::createonstack(ctx, self.getTask());
    if (!out) return 0;
    FloatBlock* f = imag ? self.getImag(channel) : self.getReal(channel);
    // Without a float block the script still gets a Samples object, just one with no data set, and
    // not undefined.
    if (f) out->setFloatData(f);
    return 1;
}
duk_ret_t getReal(duk_context* ctx, IQData& self) { return component(ctx, self, false); }
duk_ret_t getImag(duk_context* ctx, IQData& self) { return component(ctx, self, true); }

// 1: the text is pushed; 0: there is none; -1: the engine's error is pushed.
int pushAttributeText(duk_context* ctx, IQData& self) {
    std::string text;
    if (!self.loadJSON(text)) return 0;
    text = validText(text.data(), text.size());  // attributes may come with a file
    auto push = [&text](duk_context* c) { duk_push_lstring(c, text.data(), text.size()); };
    // The error is reported as -1 and not thrown here, because text is still alive; getAttribute
    // throws once this function has returned.
    return protectedPush(ctx, push) ? 1 : -1;
}

duk_ret_t getAttribute(duk_context* ctx, IQData& self) {
    int pushed = pushAttributeText(ctx, self);
    if (pushed < 0) return duk_throw(ctx);
    // A block without attributes gives a fresh empty object, so a script can read properties
    // without testing first. Changes to it reach the block only through setAttribute.
    if (pushed == 0) {
        duk_push_object(ctx);
        return 1;
    }
    // Replaces the text on top of the stack with the decoded value. It may jump out on an error,
    // which is why no C++ object is alive here.
    duk_json_decode(ctx, -1);  // a text that is not JSON: the engine's SyntaxError
    return 1;
}

duk_ret_t setAttribute(duk_context* ctx, IQData& self) {
    // Values without a JSON form (undefined, functions, cycles) store nothing.
    std::string text;
    // storeJSON is not reached when the encoding fails, so attributes stored earlier stay in
    // place.
    const bool ok = jsonEncode(ctx, 0, text) && self.storeJSON(text.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

// ---- files, queues and upload ----------------------------------------------

// The text argument at idx as a C path (up to its first zero byte); false
// for anything but a non-empty string. No script code runs.
bool pathArg(duk_context* ctx, duk_idx_t idx, std::string& out) {
    if (!scriptText(ctx, idx, &out)) return false;
    // The search is bounded by the size and the cut comes before the emptiness test, so a text
    // that begins with a zero byte is refused as empty.
    out.resize(strnlen(out.c_str(), out.size()));
    return !out.empty();
}

duk_ret_t loadFromFile(duk_context* ctx, IQData& self) {
    std::string path;
    // A refused path gives false without a call to the loader, so the samples already in the block
    // stay.
    const bool ok = pathArg(ctx, 0, path) && self.loadFromFile(path.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t save(duk_context* ctx, IQData& self, bool append) {
    const duk_idx_t n = duk_get_top(ctx);
    // Without an output argument scriptText merely tests, so no string is alive while the channel
    // is converted next. pathArg then makes the copy and also refuses an empty path.
    if (n < 1 || !scriptText(ctx, 0)) return 0;
    const int channel = n == 2 ? argInt(ctx, 1) : 0;  // before any C++ object lives
    std::string path;
    if (!pathArg(ctx, 0, path)) return 0;
    // The script can tell the cases apart: undefined means there was no usable path, false that
    // the save itself failed.
    const bool ok = self.saveToFile(path.c_str(), append, channel);
    duk_push_boolean(ctx, ok);
    return 1;
}
duk_ret_t saveToFile(duk_context* ctx, IQData& self) { return save(ctx, self, false); }
duk_ret_t appendToFile(duk_context* ctx, IQData& self) { return save(ctx, self, true); }

duk_ret_t httpPost(duk_context* ctx, IQData& self) {
    // No argument at all returns undefined, while one that is no usable text throws.
    if (duk_get_top(ctx) < 1) return 0;
    std::string url;
    if (!pathArg(ctx, 0, url)) throw ScriptError{"IQData::httpPost() error check parameters."};
    const bool ok = self.httpUpload(url.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

duk_ret_t readFromQueue(duk_context* ctx, IQData& self) {
    JSIQQueue* jq = JSIQQueue::popfromstack(ctx, 0);
    // A shared reference held for the whole call, so the queue stays alive while setFromQueue
    // works on it. An argument that is no queue leaves this null and the result false.
    std::shared_ptr<IQQueue> q = jq ? jq->getIQQueue() : nullptr;
    bool ok = false;
    if (q) {
        // A feed that has run and ended (a reader at its end of file) will
        // bring nothing more.
        IQQueue* raw = q.get();
        auto ended = [raw] {
            // isStreaming() has to hold as well, so a queue whose feed has not begun does not
            // count as ended. The lambda's raw pointer stays valid because q outlives the call.
            return raw->isStreaming() && !raw->isFedByReader() && !raw->isFedByReceiver() &&
                   !raw->isSendingToWriter();
        };
        ok = self.setFromQueue(q->getQueue(), ended);
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

// ---- spectra and analysis ----------------------------------------------------

template <typename T, typename F>
void putArray(duk_context* ctx, const char* key, const std::vector<T>& v, F round) {
    duk_push_array(ctx);
    for (size_t k = 0; k < v.size(); k++) {
        // Widened to double before rounding: a value rounded as a float and widened afterwards
        // would show digits such as 0.10000000149011612 for 0.1.
        duk_push_number(ctx, round(double(v[k])));
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
    duk_put_prop_string(ctx, -2, key);
}

// Builds one of two shapes. After a failure the object keeps nearly the same keys with empty
// arrays and neutral numbers, so a script can read it without testing each key. It refers to the
// spectrum without copying it, so that must stay alive during the push.
struct PushSpectrum {
    const IQData::Spectrum& s;
    int n, channel;
    bool ok;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "power_spectrum");
        duk_put_prop_string(ctx, -2, "data_type");
        putNumber(ctx, "fft_size", n);
        if (!ok) {
            putNumber(ctx, "timestamp", double(s.ts));
            // A spectrum without a block has no position to report, so the key is left out.
            if (s.has_block) {
                pushPosition(ctx, s.pos);
                duk_put_prop_string(ctx, -2, "position");
            }
            putNumber(ctx, "sample_rate", double(s.rate));
            putNumber(ctx, "channel", channel);
            for (const char* key : {"spectrum", "max_hold", "min_hold", "frequencies"}) {
                duk_push_array(ctx);
                duk_put_prop_string(ctx, -2, key);
            }
            putNumber(ctx, "frequencies_factor_to_Hz", 1);
            // The failed shape has no peaks key, so a script should look at has_peaks before it
            // reads peaks.
            duk_push_false(ctx);
            duk_put_prop_string(ctx, -2, "has_peaks");
            putNumber(ctx, "minvalue", 0);
            putNumber(ctx, "maxvalue", 0);
            // -1 cannot be taken for an index; 0 would point at the first bin.
            putNumber(ctx, "maxpos", -1);
            putNumber(ctx, "average", 0);
            return;
        }
        putNumber(ctx, "sample_rate", double(s.rate));
        putNumber(ctx, "channel", channel);
        putNumber(ctx, "timestamp", double(s.ts));
        pushPosition(ctx, s.pos);
        duk_put_prop_string(ctx, -2, "position");
        putArray(ctx, "spectrum", s.average, iqanalysis::round3);
        putArray(ctx, "max_hold", s.max_hold, iqanalysis::round3);
        putArray(ctx, "min_hold", s.min_hold, iqanalysis::round3);
        // Takes n values from s.average, so a spectrum reported as ok must hold at least that
        // many. The frequencies are read back over the same n, which keeps them in step with the
        // spectrum array.
        const iqanalysis::SpectrumSummary sum = iqanalysis::summarizeSpectrum(s.average.data(), n, s.rate, s.centre);
        duk_push_array(ctx);
        for (int i = 0; i < n; i++) {
            duk_push_number(ctx, sum.frequencies[size_t(i)]);
            duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
        }
        duk_put_prop_string(ctx, -2, "frequencies");
        // An entry of frequencies times this factor gives Hz: with a factor of 1e6, 433.92 stands
        // for 433920000 Hz.
        putNumber(ctx, "frequencies_factor_to_Hz", sum.factor);
        duk_push_array(ctx);
        for (size_t k = 0; k < sum.peaks.size(); k++) {
            duk_push_object(ctx);
            putNumber(ctx, "frequency", sum.peaks[k].frequency);
            putNumber(ctx, "value", sum.peaks[k].value);
            putNumber(ctx, "index", sum.peaks[k].index);
            duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
        }
        duk_put_prop_string(ctx, -2, "peaks");
        duk_push_boolean(ctx, !sum.peaks.empty());
        duk_put_prop_string(ctx, -2, "has_peaks");
        putNumber(ctx, "minvalue", sum.min);
        putNumber(ctx, "maxvalue", sum.max);
        putNumber(ctx, "maxpos", sum.maxpos);
        putNumber(ctx, "average", sum.average);
    }
};

duk_ret_t getPowerSpectrum(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    if (top < 1) return 0;
    int n = argInt(ctx, 0);
    // 0 selects the default size. Other values go on unchanged, and the result's fft_size shows
    // the size that was used.
    if (n == 0) n = 1024;
    const int channel = top > 1 ? argInt(ctx, 1) : 0;
    const int64_t samples = top > 2 ? argInt64(ctx, 2) : 0;
    bool pushed;
    {
        IQData::Spectrum s;
        // A failed computation is no script error: ok selects the empty shape in PushSpectrum. The
        // call throws only when the engine cannot build the object.
        const bool ok = self.getPowerSpectrum(s, n, samples, channel, true);
        PushSpectrum push{s, n, channel, ok};
        pushed = protectedPush(ctx, push);
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t CSVSpectrum(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    const char* refused = "IQData::CSVSpectrum( fft_size, filename ) check parameters";
    // The file name is tested before the numbers are converted, and copied only afterwards, so no
    // string is alive while a conversion may jump out.
    if (top < 2 || !scriptText(ctx, 1)) throw ScriptError{refused};
    int n = argInt(ctx, 0);
    if (n == 0) n = 1024;
    const int channel = top > 2 ? argInt(ctx, 2) : 0;
    const int64_t samples = top > 3 ? argInt64(ctx, 3) : 0;
    std::string path;
    if (!pathArg(ctx, 1, path)) throw ScriptError{refused};
    IQData::Spectrum s;
    bool ok = self.getPowerSpectrum(s, n, samples, channel, false);
    // Nothing is added to the file unless the spectrum succeeded. The result then becomes that of
    // the append, so true means the data was also written.
    if (ok) {
        const IQData::Position p = s.pos;
        const iqanalysis::CSVMeta meta{s.centre, s.rate, s.ts, p.fix, p.lat, p.lon, p.alt};
        ok = iqanalysis::appendSpectrumCSV(path, meta, s.average.data(), n);
    }
    duk_push_boolean(ctx, ok);
    return 1;
}

struct PushAC {
    const IQData::Autocorrelation& a;
    int size, channel;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "autocorrelation");
        duk_put_prop_string(ctx, -2, "data_type");
        putNumber(ctx, "correlation_size", size);
        putNumber(ctx, "channel", channel);
        putNumber(ctx, "timestamp", double(a.ts));
        pushPosition(ctx, a.pos);
        duk_put_prop_string(ctx, -2, "position");
        putNumber(ctx, "iterations", a.iterations);
        // A block without rate has no time scale: 0 rather than a division by 0.
        const double res = a.rate != 0 ? 1e6 / double(a.rate) : 0.0;
        // Microseconds per sample step: a rate of 2000000 gives 0.5.
        putNumber(ctx, "time_res_usec", res);
        putNumber(ctx, "ac_factor", a.factor);
        putArray(ctx, "ac", a.ac, iqanalysis::round3);
        // Gets the same res as the field above, so the times of the peaks and time_res_usec rest
        // on one value.
        const auto peaks = iqanalysis::acPeaks(a.ac.data(), size, res);
        duk_push_array(ctx);
        for (size_t k = 0; k < peaks.size(); k++) {
            duk_push_object(ctx);
            putNumber(ctx, "time", peaks[k].time);
            putNumber(ctx, "value", peaks[k].value);
            putNumber(ctx, "index", peaks[k].index);
            duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
        }
        duk_put_prop_string(ctx, -2, "peaks");
    }
};

duk_ret_t getAC(duk_context* ctx, IQData& self) {
    const duk_idx_t top = duk_get_top(ctx);
    if (top < 1) return 0;
    const int size = argInt(ctx, 0);
    const int channel = top > 1 ? argInt(ctx, 1) : 0;
    int state = 0;  // 0: failed, 1: pushed, -1: the engine's error is pushed
    {
        IQData::Autocorrelation a;
        // A failed computation leaves state at 0 and the script gets the number 0 where an object
        // would stand, so it can test the result directly.
        if (self.getAC(a, size, channel)) {
            PushAC push{a, size, channel};
            state = protectedPush(ctx, push) ? 1 : -1;
        }
    }
    // Thrown here, after the block above has ended, so that the vectors in a are already destroyed
    // when the engine jumps.
    if (state < 0) return duk_throw(ctx);
    if (state == 0) duk_push_int(ctx, 0);
    return 1;
}

duk_ret_t filter(duk_context* ctx, IQData& self) {
    needArgs(ctx, kIQData, "filter", 1, 1);
    duk_size_t bytes = 0;
    const void* buf = duk_get_buffer_data(ctx, 0, &bytes);
    int ok = 0;
    // At least one whole float is needed, and the count must fit the int that filter takes. 10
    // bytes give 2 taps and the last 2 bytes are ignored; an argument that is no buffer returns 0.
    if (buf && bytes >= 4 && bytes / 4 <= size_t(INT32_MAX)) {
        std::vector<float> taps(bytes / 4);
        // Copied, not cast: a view into a larger buffer may start at an address that is not
        // aligned for float.
        memcpy(taps.data(), buf, taps.size() * sizeof(float));
        ok = self.filter(taps.data(), int(taps.size())) ? 1 : 0;
    }
    duk_push_int(ctx, ok);
    return 1;
}

// Without native part: 0.
duk_ret_t freqShift(duk_context* ctx) {
    // Throws for anything but a number, and does so before the native part is looked up, so an
    // object without one throws as well.
    const double hz = duk_require_number(ctx, 0);
    IQData* self = IQBinding::self(ctx);
    if (!self) {
        duk_push_int(ctx, 0);
        return 1;
    }
    // NaN reads as 0; a shift without a finite value would turn every sample to NaN.
    float shift = float(hz);
    // Tested after the narrowing to float, so a number such as 1e39, finite as a double but beyond
    // float, is caught here too.
    if (!std::isfinite(shift)) shift = 0;
    // An empty block or a shift of 0 leaves the samples untouched.
    if (self->getLength() > 0 && shift != 0) self->shiftBy(shift, 0);
    // Returns the shift in float precision, so 0.1 comes back as 0.10000000149011612. An empty
    // block returns it too, though nothing was shifted.
    duk_push_number(ctx, double(shift));
    return 1;
}

// Methods with optional arguments are listed without a count and ask duk_get_top how many came;
// where a count is given, the function reads its slots directly. The null row ends the table.
const jsbind::Method kIQDataMethods[] = {
    IQData::method<dump>("dump", 0),
    IQData::method<getLength>("getLength", 0),
    IQData::method<forceFloat>("forceFloat", 0),
    IQData::method<getChannelCount>("getChannelCount", 0),
    IQData::method<setLength>("setLength"),
    IQData::method<getSampleRate>("getSampleRate", 0),
    IQData::method<getCenterFrequency>("getCenterFrequency", 0),
    IQData::method<setSampleRate>("setSampleRate"),
    IQData::method<setCenterFrequency>("setCenterFrequency"),
    IQData::method<getTimestamp>("getTimestamp", 0),
    IQData::method<getDuration>("getDuration", 0),
    IQData::method<getGPS>("getGPS", 0),
    IQData::method<rms>("rms"),
    IQData::method<loadFromFile>("loadFromFile", 1),
    IQData::method<saveToFile>("saveToFile"),
    IQData::method<appendToFile>("appendToFile"),
    IQData::method<httpPost>("httpPost"),
    IQData::method<getPowerSpectrum>("getPowerSpectrum"),
    IQData::method<CSVSpectrum>("CSVSpectrum"),
    IQData::method<getAC>("getAC"),
    IQData::method<filter>("filter"),
    IQData::method<toCS16>("toCS16", 0),
    IQData::method<getSamples>("getSamples", 2),
    IQData::method<setSamples>("setSamples", 2),
    IQData::method<part>("part"),
    IQData::method<toJSON>("toJSON"),
    IQData::method<append>("append", 1),
    IQData::method<getReal>("getReal"),
    IQData::method<getImag>("getImag"),
    IQData::method<freqShift>("freqShift"),
    IQData::method<readFromQueue, jsbind::Unbound::False>("readFromQueue", 1),
    IQData::method<getAttribute>("getAttribute", 0),
    IQData::method<setAttribute, jsbind::Unbound::False>("setAttribute", 1),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* IQData::methods() { return kIQDataMethods; }
