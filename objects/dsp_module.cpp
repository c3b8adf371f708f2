// Module "DSP": argument translation over dsp/dsp_functions.h and the
// matched filter and direction finder blocks.
//
// Every function converts its arguments first (a valueOf may run script
// code), then borrows the input block and computes into native blocks
// without touching the engine, and only then makes the script objects that
// take the results: nothing the engine runs meanwhile can pull the input
// block away.
#include "objects/dsp_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "base/clock.h"
#include "dsp/dsp_functions.h"
#include "dsp/matched_filter.h"
#include "dsp/music_doa.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/object_methods.h"
#include "objects/samples.h"

namespace {

using jsbind::argInt;
using jsbind::argInt64;
using jsbind::toInt64;

// ---------------------------------------------------------------------------
// Helpers

struct OwnedBlock {
    // Null is a normal state meaning no result; the destructor then passes null to CpxBlockFree.
    CpxBlock* b = nullptr;
    OwnedBlock() = default;
    explicit OwnedBlock(CpxBlock* block) : b(block) {}
    ~OwnedBlock() { CpxBlockFree(b); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    // Emptying the source leaves one owner, so the block is freed once when a vector of owners
    // moves its elements.
    OwnedBlock(OwnedBlock&& o) noexcept : b(o.b) { o.b = nullptr; }
    // Hands ownership to the caller; the destructor then has nothing left to free.
    CpxBlock* take() {
        CpxBlock* t = b;
        b = nullptr;
        return t;
    }
    // Needs a block to be present and its data to be CF32, as newResult() makes it.
    TYPECPX* samples() { return static_cast<TYPECPX*>(b->data); }
};

// Has no constructor, so it is filled with braces from newFloats(). Pass it by reference, because
// its destructor frees the block.
struct OwnedFloats {
    FloatBlock* b = nullptr;
    ~OwnedFloats() { FloatBlockFree(b); }
    FloatBlock* take() {
        FloatBlock* t = b;
        b = nullptr;
        return t;
    }
};

using objmethods::argc;

// An optional number: the default when missing or undefined.
double optNumber(duk_context* ctx, duk_idx_t idx, double def) {
    // Only undefined or a missing argument takes the default; null is converted and gives 0.
    if (idx >= argc(ctx) || duk_is_undefined(ctx, idx)) return def;
    return duk_to_number(ctx, idx);
}

// The input block as CF32 (converted in the caller's object), or null.
CpxBlock* inputOf(IQData* iq) { return iq ? iq->getDataRef(true) : nullptr; }

TYPECPX* channelOf(CpxBlock* b, int channel, const char* message) {
    // Checked before the pointer is formed, so a bad channel becomes a script error carrying the
    // calling function's own message.
    if (channel < 0 || channel >= int(b->channels)) throw ScriptError{message};
    return static_cast<TYPECPX*>(channelData(b, size_t(channel)));
}

// A new one-channel CF32 result block of the module's defaults.
CpxBlock* newResult(uint64_t capacity, int64_t rate, int64_t centre, int64_t ts) {
    // The allocator takes an int, so a larger capacity is reported as out of memory before the
    // cast could change it. The length is not set here: each caller sets it once it knows how many
    // samples are valid.
    if (capacity > uint64_t(INT32_MAX)) throw std::bad_alloc();
    CpxBlock* b = CpxBlockAlloc(int(capacity), 1, CF32);
    if (!b) throw std::bad_alloc();
    b->id = 0;
    b->from_stream = 0;
    b->samplerate = rate;
    b->center_freq = centre;
    b->timestamp = ts;
    return b;
}

FloatBlock* newFloats(uint64_t n) {
    // Keeps the narrowing to 32 bits exact. Unlike newResult(), this sets the length, while the
    // timestamp and rate are left to the caller.
    if (n > uint64_t(UINT32_MAX)) throw std::bad_alloc();
    FloatBlock* b = FloatBlockAlloc(uint32_t(n));
    if (!b) throw std::bad_alloc();
    b->length = uint32_t(n);
    return b;
}

// Pushes a new IQData holding the block (or none); undefined when the class
// is not bound in this task.
duk_ret_t pushIQData(duk_context* ctx, OwnedBlock& block, const char* name = nullptr) {
    IQData* r = IQData::createonstack(ctx, jsbind::taskOf(ctx));
    // The block has not been taken yet, so the caller's owner still frees it.
    if (!r) return 0;
    r->setIQData(block.take());
    if (name) r->setName(name);
    return 1;
}

duk_ret_t pushFloatData(duk_context* ctx, OwnedFloats& values) {
    Samples* r = Samples::createonstack(ctx, jsbind::taskOf(ctx));
    // As with IQData, the values stay with their owner when no object could be made.
    if (!r) return 0;
    r->setFloatData(values.take());
    return 1;
}

// ---------------------------------------------------------------------------
// Generation and sample transforms

duk_ret_t dspTone(duk_context* ctx) {
    if (argc(ctx) < 3) return 0;
    const float freq = float(duk_to_number(ctx, 0));
    // A negative count becomes 0 and yields an empty block; one beyond the int range fails in
    // newResult().
    const int64_t count = std::max<int64_t>(0, argInt64(ctx, 1));
    const double rate = duk_to_number(ctx, 2);
    const float amplitude = float(optNumber(ctx, 3, 1.0));
    // The script gives the phase in degrees: 90 becomes about 1.5708 radians.
    const double phase = optNumber(ctx, 4, 0.0) * M_PI / 180.0;
    OwnedBlock out(newResult(uint64_t(count), toInt64(rate), 0, getTimeStamp()));
    out.b->length = uint32_t(count);
    dspfn::tone(out.samples(), size_t(count), freq, rate, amplitude, phase);
    return pushIQData(ctx, out, "tone");
}

// shift, square and quadric: one block of the same length from one channel.
enum class Transform { Shift, Square, Quadric };

// Checks the channel even for an empty input, then returns an IQData without a block in that case.
// The result carries over the input's rate and centre frequency.
duk_ret_t transform(duk_context* ctx, Transform kind, int channel, float freq, const char* message) {
    IQData* iq = IQData::popfromstack(ctx, 0);
    CpxBlock* in = inputOf(iq);
    if (!in) return 0;
    const TYPECPX* x = channelOf(in, channel, message);
    OwnedBlock out;
    if (in->length > 0) {
        // A squared block gets timestamp 0; the other two kinds keep the input's.
        const int64_t ts = kind == Transform::Square ? 0 : in->timestamp;
        out.b = newResult(in->length, in->samplerate, in->center_freq, ts);
        out.b->length = in->length;
        switch (kind) {
        case Transform::Shift: {
            // The oscillator takes radians per sample: a shift of 1000 Hz at 48000 Hz is 2*pi/48,
            // about 0.131.
            dspfn::RecursiveOscillator osc(float(2.0 * M_PI * double(freq) / double(in->samplerate)));
            osc.rotate(x, out.samples(), in->length);
            break;
        }
        case Transform::Square:
            dspfn::square(x, out.samples(), in->length);
            break;
        case Transform::Quadric:
            dspfn::quadric(x, out.samples(), in->length);
            break;
        }
    }
    return pushIQData(ctx, out);
}

duk_ret_t dspShift(duk_context* ctx) {
    if (argc(ctx) < 2) return 0;
    const float freq = float(duk_to_number(ctx, 1));
    const int channel = argc(ctx) > 2 ? argInt(ctx, 2) : 0;
    return transform(ctx, Transform::Shift, channel, freq, "DSP.shift() wrong channel number");
}

duk_ret_t dspSquare(duk_context* ctx) {
    if (argc(ctx) < 1) return 0;
    const int channel = argc(ctx) > 1 ? argInt(ctx, 1) : 0;
    return transform(ctx, Transform::Square, channel, 0, "DSP.square() wrong channel number");
}

duk_ret_t dspQuadric(duk_context* ctx) {
    if (argc(ctx) < 1) return 0;
    // The channel is the third argument and is read only when exactly three are given; the second
    // is not read.
    const int channel = argc(ctx) == 3 ? argInt(ctx, 2) : 0;
    return transform(ctx, Transform::Quadric, channel, 0, "DSP.quadric() wrong channel number");
}

duk_ret_t dspFmdemod(duk_context* ctx) {
    if (argc(ctx) < 1) return 0;
    const int channel = argc(ctx) > 1 ? argInt(ctx, 1) : 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    if (!in) return 0;
    const TYPECPX* x = channelOf(in, channel, "DSP.fmdemod() wrong channel number");
    // One output value for each input sample, so both arrays share the input's length.
    OwnedFloats out{newFloats(in->length)};
    out.b->timestamp = in->timestamp;
    dspfn::fmdemod(x, out.b->data, in->length);
    return pushFloatData(ctx, out);
}

duk_ret_t dspOffset(duk_context* ctx) {
    if (argc(ctx) < 1) return 0;
    const int channel = argc(ctx) > 2 ? argInt(ctx, 2) : 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    // Stays 0 when there is no input block, so the script gets a number here where the other
    // functions return undefined.
    double f = 0.0;
    if (in) {
        const TYPECPX* x = channelOf(in, channel, "DSP.offset() wrong channel number");
        f = dspfn::offset(x, in->length, double(in->samplerate), currentStop());
    }
    duk_push_number(ctx, f);
    return 1;
}

duk_ret_t dspRmsprofile(duk_context* ctx) {
    if (argc(ctx) < 2) return 0;
    const int64_t window = argInt64(ctx, 1);
    const int channel = argc(ctx) > 2 ? argInt(ctx, 2) : 0;
    // Refused before the window is cast to an unsigned size and used as a divisor.
    if (window < 1) return 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    if (!in) return 0;
    const TYPECPX* x = channelOf(in, channel, "DSP.rmsprofile() wrong channel number");
    // The number of values is known only after the computation, so it goes through a vector that
    // then sizes the block. With a window of 480 at 48000 Hz, the profile's rate is 100.
    const std::vector<float> v = dspfn::rmsProfile(x, in->length, size_t(window));
    OwnedFloats out{newFloats(v.size())};
    std::copy(v.begin(), v.end(), out.b->data);
    // Each value stands for one window of the input.
    out.b->samplerate = double(in->samplerate) / double(window);
    out.b->timestamp = in->timestamp;
    return pushFloatData(ctx, out);
}

duk_ret_t dspResample(duk_context* ctx) {
    if (argc(ctx) < 2) throw ScriptError{"DSP.resample() at least 2 arguments required"};
    // The ratio must already be a number; unlike most arguments in this module, it is not
    // converted from a string or object.
    if (!duk_is_number(ctx, 1)) throw ScriptTypeError{"number required"};
    // The sign is ignored, so -0.5 resamples like 0.5.
    const double ratio = std::fabs(duk_get_number(ctx, 1));
    const int channel = argc(ctx) > 2 ? argInt(ctx, 2) : 0;
    // The negated test also turns away NaN, which fails every comparison.
    if (!(ratio >= 1e-6)) return 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    if (!in) return 0;
    const TYPECPX* x = channelOf(in, channel, "DSP.resample() wrong channel number");
    // Leaves room for one sample beyond the exact product: 1000 samples at ratio 0.5 give a
    // capacity of 501.
    const double capacity = std::floor(double(in->length) * ratio + 1.0);
    // An infinite ratio ends here too, including on an empty input, where zero times infinity
    // gives NaN.
    if (!(capacity <= double(INT32_MAX))) throw std::bad_alloc();
    // Computed in single precision, so large rates can round: 16777217 at ratio 1 becomes
    // 16777216.
    const int64_t rate = toInt64(double(float(in->samplerate) * float(ratio)));
    OwnedBlock out(newResult(uint64_t(capacity), rate, in->center_freq, in->timestamp));
    // The length is the count resample() reports, which need not fill the capacity passed as its
    // limit.
    out.b->length = uint32_t(dspfn::resample(x, in->length, ratio, out.samples(), size_t(capacity)));
    return pushIQData(ctx, out);
}

duk_ret_t dspNoiseTest(duk_context* ctx) {
    if (argc(ctx) < 1) return 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    // An empty block returns undefined, so the script can tell it from a measured value.
    if (!in || in->length == 0) return 0;
    duk_push_number(ctx, dspfn::noiseTest(static_cast<TYPECPX*>(in->data), in->length));
    return 1;
}

// ---------------------------------------------------------------------------
// Filtering, spectra and array analysis

duk_ret_t dspFilter(duk_context* ctx) {
    const duk_idx_t n = argc(ctx);
    if (n < 2) return 0;
    const float cutoff = float(duk_to_number(ctx, 1));
    int decimation = n > 2 ? argInt(ctx, 2) : 1;
    const float lo = n >= 4 ? float(duk_to_number(ctx, 3)) : 0.0f;
    const int channel = n >= 5 ? argInt(ctx, 4) : 0;
    IQData* iq = IQData::popfromstack(ctx, 0);
    // Tested before the cutoff, so a first argument that is not an IQData returns undefined even
    // when the cutoff is also invalid.
    if (!iq) return 0;
    // The negation makes NaN fail as well as values below 1 Hz.
    if (!(cutoff >= 1.0f))
        throwScriptError("DSP.filter() cutoff value not consistent (%.3f), this value is expected to be in Hz.\n",
                         double(cutoff));
    // Anything below 1 means no decimation, which also keeps zero out of the divisions below.
    decimation = std::max(1, decimation);
    CpxBlock* in = inputOf(iq);
    if (!in) return 0;
    TYPECPX* x = channelOf(in, channel, "DSP.filter() wrong channel number");
    // Whole output samples only: 1000 input samples decimated by 3 leave room for 333.
    const uint64_t capacity = in->length / uint32_t(decimation);
    // The result is labelled with the input centre moved by lo, the same offset that is given to
    // the filter.
    const int64_t centre = toInt64(double(float(in->center_freq) + lo));
    OwnedBlock out;
    // Allocated directly instead of through newResult(), so a failure returns an IQData without a
    // block and does not throw.
    out.b = CpxBlockAlloc(int(capacity), 1, CF32);
    if (out.b) {
        out.b->id = 0;
        out.b->from_stream = 0;
        // Integer division drops the fraction: 48000 decimated by 7 is recorded as 6857.
        out.b->samplerate = in->samplerate / decimation;
        out.b->center_freq = centre;
        out.b->timestamp = in->timestamp;
        out.b->length = uint32_t(dspfn::filter(x, in->length, double(in->samplerate), cutoff, decimation, lo,
                                               out.samples(), capacity));
    }
    return pushIQData(ctx, out);
}

duk_ret_t dspPowerFFT(duk_context* ctx) {
    const duk_idx_t n = argc(ctx);
    if (n < 4) throw ScriptError{"DSP.powerFFT() at least 4 arguments required"};
    const int size = argInt(ctx, 1);
    int64_t start = argInt64(ctx, 2);
    int overlap = argInt(ctx, 3);
    // Read only when exactly five arguments are given; any other count uses channel 0.
    const int channel = n == 5 ? argInt(ctx, 4) : 0;
    IQData* iq = IQData::popfromstack(ctx, 0);
    if (!iq) return 0;
    // The size is validated first because the overlap is then compared with it.
    if (size < 1) throw ScriptError{"DSP.powerFFT() fft size argument not valid"};
    if (size % 2 != 0) throw ScriptError{"DSP.powerFFT() fft size must be a multiple of two"};
    start = std::max<int64_t>(0, start);
    // An unusable overlap is replaced, not refused: for size 1024, 1023 is kept and 1024 becomes
    // 0.
    if (overlap < 0 || overlap >= size) overlap = 0;
    CpxBlock* in = inputOf(iq);
    if (!in) return 0;
    // Also catches an empty input, since start is at least 0 and the length is then 0. The value
    // is capped for the message because the format expects an int.
    if (start >= int64_t(in->length))
        throwScriptError("DSP.powerFFT(start_at=%d) cannot start after end of input IQData",
                         int(std::min<int64_t>(start, INT32_MAX)));
    const TYPECPX* x = channelOf(in, channel, "DSP.powerFFT() wrong channel number");
    const size_t spectra = dspfn::powerSpectrumCount(in->length, size, size_t(start), overlap);
    // Multiplied in 64 bits so an oversized request reaches the limit in newFloats() instead of
    // wrapping to a small block. Three spectra of size 1024 need 3072 values.
    const uint64_t values = uint64_t(spectra) * uint64_t(size);
    OwnedFloats out{newFloats(values)};
    out.b->samplerate = double(float(in->samplerate));
    out.b->timestamp = in->timestamp;
    // Must get the same length, size, start and overlap as powerSpectrumCount(), because that
    // count sized the destination.
    dspfn::powerSpectra(x, in->length, size, size_t(start), overlap, out.b->data);
    return pushFloatData(ctx, out);
}

duk_ret_t dspDecompose(duk_context* ctx) {
    const duk_idx_t n = argc(ctx);
    if (n < 2) return 0;
    const int m = argInt(ctx, 1);
    // Decided by the argument count alone, so an explicit undefined still turns mixing on, with a
    // shift of 0.
    const bool mix = n > 2;
    const float shift = mix ? float(optNumber(ctx, 2, 0.0)) : 0.0f;
    const int channel = n > 3 ? argInt(ctx, 3) : 0;
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    // m must be checked before the next line divides by it.
    if (!in || m < 1) return 0;
    const uint64_t frames = in->length / uint32_t(m);
    // At least 16 samples per output channel are needed; splitting into 8 channels takes 128 input
    // samples.
    if (frames <= 15) return 0;
    const TYPECPX* x = channelOf(in, channel, "DSP.decompose() wrong channel number");
    const int taps = dspfn::decomposeTaps(m);
    // Stops at zero because the unsigned subtraction would wrap when there are no more frames than
    // taps.
    const uint64_t capacity = frames > uint64_t(taps) ? frames - uint64_t(taps) : 0;
    const double rate = double(in->samplerate);
    const double spacing = rate / m;
    // Centre of the lowest channel. For 8 channels of an 8 MHz input at 100 MHz, the spacing is 1
    // MHz and the centres run from 96.5 to 103.5 MHz.
    const double first = double(in->center_freq) - rate / 2 + spacing / 2;
    // Owns every block until it is pushed, so a failed allocation partway frees those already
    // made. outs holds only borrowed sample pointers in the same order.
    std::vector<OwnedBlock> blocks;
    std::vector<TYPECPX*> outs;
    blocks.reserve(size_t(m));
    outs.reserve(size_t(m));
    for (int k = 0; k < m; k++) {
        blocks.emplace_back(newResult(capacity, toInt64(std::fabs(spacing)), toInt64(first + k * spacing),
                                      in->timestamp));
        outs.push_back(static_cast<TYPECPX*>(blocks.back().b->data));
    }
    const size_t written = dspfn::decompose(x, in->length, m, mix, shift, rate, outs.data());
    // decompose() returns one count, which applies to all the channels.
    for (auto& b : blocks) b.b->length = uint32_t(written);
    duk_push_array(ctx);
    for (int k = 0; k < m; k++) {
        // On failure nothing was pushed, so undefined takes the slot; the property store needs a
        // value on the stack and the later indexes must keep matching their channels.
        if (!pushIQData(ctx, blocks[size_t(k)])) duk_push_undefined(ctx);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
    return 1;
}

duk_ret_t dspMatchedfilter(duk_context* ctx) {
    const duk_idx_t n = argc(ctx);
    if (n < 2) return 0;
    // A search span is used only with exactly three arguments; otherwise bins stays 0.
    const double span = n == 3 ? duk_to_number(ctx, 2) : 0.0;
    IQData* searched = IQData::popfromstack(ctx, 0);
    IQData* reference = IQData::popfromstack(ctx, 1);
    if (!searched || !reference) return 0;
    CpxBlock* ref = inputOf(reference);
    CpxBlock* in = inputOf(searched);
    if (!ref || !in) return 0;
    int count;
    std::vector<int64_t> positions;
    {
        // Scoped so that the filter is finished before any script object is made; only the count
        // and the copied positions leave the block.
        MatchedFilter mf(ref);
        const int nfft = mf.getTransformSize();
        int bins = 0;
        if (n == 3 && nfft > 0) {
            // Half the whole-hertz bin width, rounded down. At 48000 Hz with a transform of 1024
            // the division gives 46, so this is 23, and a span of 230 asks for 11 bins. A zero
            // width selects half the transform instead.
            const float bin_hz = std::floor(float(in->samplerate / nfft) / 2.0f);
            // Past half the transform the bins wrap: nothing more to search.
            const double wanted = bin_hz > 0 ? std::fabs(span) / double(bin_hz) + 1 : double(nfft / 2);
            // The cap is applied in double before the conversion, so a huge span cannot overflow
            // the int.
            bins = int(std::min(wanted, double(nfft / 2)));
        }
        count = mf.search(in, bins, -2.0f);
        while (int(positions.size()) < count) {
            MatchedFilterDetection* d = mf.popDetection();
            // Guards against the filter yielding fewer detections than it counted; the reported
            // count stays the one from search().
            if (!d) break;
            positions.push_back(d->position);
            // Each popped detection belongs to the caller and is released with free(), not delete.
            free(d);
        }
    }
    printf("Matched filter gve %d detection(s).\n", count);
    fflush(stdout);
    duk_push_object(ctx);
    duk_push_int(ctx, count);
    duk_put_prop_string(ctx, -2, "detection_count");
    duk_push_array(ctx);
    for (size_t i = 0; i < positions.size(); i++) {
        // Positions are 64-bit, so they go out as doubles, which are exact up to 2^53.
        duk_push_number(ctx, double(positions[i]));
        duk_put_prop_index(ctx, -2, duk_uarridx_t(i));
    }
    duk_put_prop_string(ctx, -2, "detections");
    return 1;
}

duk_ret_t dspMusicDOA(duk_context* ctx) {
    if (argc(ctx) < 2) return 0;
    const double spacing = duk_to_number(ctx, 1);
    CpxBlock* in = inputOf(IQData::popfromstack(ctx, 0));
    // A missing input answers the number 0, while the inputs rejected below throw.
    if (!in) {
        duk_push_int(ctx, 0);
        return 1;
    }
    if (in->channels < 2) throw ScriptError{"DSP.musicDOA() a double channel IQ is required"};
    // The centre frequency is the divisor for the wavelength.
    if (in->center_freq == 0) throw ScriptError{"DSP.musicDOA() central frequency cannot be 0"};
    if (in->length == 0) throw ScriptError{"DSP.musicDOA() data cannot be empty"};
    if (!(spacing > 0)) throw ScriptError{"DSP.musicDOA() spacing between elements is required"};
    // Spacing is in metres and is turned into wavelengths: at 300 MHz the wavelength is 1 m, so
    // 0.5 m gives 0.5.
    const double wavelength = 3e8 / double(in->center_freq);
    MusicDOA music(float(spacing / wavelength));
    // Uses the first two channels and at most their first 4096 samples, however long the input is.
    const float doa = music.music(static_cast<const TYPECPX*>(channelData(in, 0)),
                                  static_cast<const TYPECPX*>(channelData(in, 1)),
                                  int(std::min<uint32_t>(in->length, 4096)));
    // The estimate is returned as an allocated vector; the unique_ptr takes it over and deletes it
    // on return.
    std::unique_ptr<std::vector<float>> estimate(music.getDOAEstimation());
    // Copied out now because building the result runs the engine, after which the input block may
    // no longer be there.
    const int64_t ts = in->timestamp, rate = in->samplerate, centre = in->center_freq;
    const bool fix = in->gps_fix != 0;
    const double lat = in->latitude, lon = in->longitude, alt = in->altitude;
    printf("Doa %.1f\n", double(doa));
    fflush(stdout);

    duk_push_object(ctx);
    duk_push_string(ctx, "music_doa");
    duk_put_prop_string(ctx, -2, "data_type");
    duk_push_number(ctx, double(ts));
    duk_put_prop_string(ctx, -2, "timestamp");
    duk_push_number(ctx, double(rate));
    duk_put_prop_string(ctx, -2, "sample_rate");
    duk_push_number(ctx, double(centre) / 1e6);
    duk_put_prop_string(ctx, -2, "center_frequency_mhz");
    duk_push_number(ctx, double(doa));
    duk_put_prop_string(ctx, -2, "doa_deg");
    duk_push_array(ctx);
    const double half_pi = double(float(M_PI / 2));
    for (int k = 0; k < MusicDOA::kAngles; k++) {
        duk_push_object(ctx);
        // A short estimate is filled with zeros, so the script gets kAngles entries in every case.
        duk_push_number(ctx, k < int(estimate->size()) ? double((*estimate)[size_t(k)]) : 0.0);
        duk_put_prop_string(ctx, -2, "value");
        // Index k is an angle in whole degrees counted from -90: 0 gives about -90 and 90 about 0,
        // with a tiny error from the single-precision half_pi.
        duk_push_number(ctx, (k * M_PI / 180.0 - half_pi) * 180.0 / M_PI);
        duk_put_prop_string(ctx, -2, "angle");
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
    duk_put_prop_string(ctx, -2, "doa_estimation");
    duk_push_object(ctx);
    duk_push_boolean(ctx, fix);
    duk_put_prop_string(ctx, -2, "gps_fix");
    duk_push_number(ctx, lat);
    duk_put_prop_string(ctx, -2, "latitude_N");
    duk_push_number(ctx, lon);
    duk_put_prop_string(ctx, -2, "longitude_E");
    duk_push_number(ctx, alt);
    duk_put_prop_string(ctx, -2, "altitude");
    duk_put_prop_string(ctx, -2, "position");
    return 1;
}

// Every entry accepts a variable number of arguments, which is why each function checks its own
// count. They must be registered through guard because they throw C++ exceptions. The null entry
// ends the table.
const jsbind::Method kDSPMethods[] = {
    {"tone", &jsbind::guard<dspTone>, DUK_VARARGS},
    {"shift", &jsbind::guard<dspShift>, DUK_VARARGS},
    {"square", &jsbind::guard<dspSquare>, DUK_VARARGS},
    {"quadric", &jsbind::guard<dspQuadric>, DUK_VARARGS},
    {"filter", &jsbind::guard<dspFilter>, DUK_VARARGS},
    {"powerFFT", &jsbind::guard<dspPowerFFT>, DUK_VARARGS},
    {"resample", &jsbind::guard<dspResample>, DUK_VARARGS},
    {"decompose", &jsbind::guard<dspDecompose>, DUK_VARARGS},
    {"fmdemod", &jsbind::guard<dspFmdemod>, DUK_VARARGS},
    {"rmsprofile", &jsbind::guard<dspRmsprofile>, DUK_VARARGS},
    {"matchedfilter", &jsbind::guard<dspMatchedfilter>, DUK_VARARGS},
    {"offset", &jsbind::guard<dspOffset>, DUK_VARARGS},
    {"noiseTest", &jsbind::guard<dspNoiseTest>, DUK_VARARGS},
    {"musicDOA", &jsbind::guard<dspMusicDOA>, DUK_VARARGS},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* DSPModule::methods() { return kDSPMethods; }

TAVEX_BINDING(DSP, makeModuleBinding<DSPModule>);
