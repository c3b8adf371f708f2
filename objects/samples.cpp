/*
 * Holds one block of real float samples and offers it to scripts as the class FloatData. The
 * object owns its FloatBlock: setFloatData() replaces it, setLength() makes or resizes it, and the
 * destructor frees it, while the script functions read it through a lent pointer. Those functions
 * turn Duktape arguments into calls on the object and push the result. Having no block is a normal
 * state in which getters give 0 and writes of a sample or rate do nothing. Conversion to IQData
 * copies the samples, so the two objects share no memory.
 */
#include "objects/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/dsp_functions.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "js/sourceloader.h"
#include "radio/iq_block_files.h"

// Both constructors draw their id with an atomic increment, so objects made on different threads
// get different ids until the 32-bit counter wraps.
std::atomic<int32_t> Samples::seq_gen{0};

// ===========================================================================
// Set-up and samples
// ===========================================================================

Samples::Samples() : id_(seq_gen++) {}

Samples::Samples(duk_context* ctx, JSTask* task, const char* name)
    : id_(seq_gen++), ctx_(ctx), name_(name ? name : ""), task_(task) {}

Samples::~Samples() { FloatBlockFree(block_); }

void Samples::setName(const char* name) {
    if (name) name_ = name;
}

void Samples::printName() const {
    if (name_.empty()) return;
    printf("my name is : %s\n", name_.c_str());
    fflush(stdout);
}

void Samples::setFloatData(FloatBlock* block) {
    // Handing in the block that is already held must not free it; without this test block_ would
    // point at freed memory.
    if (block == block_) return;
    FloatBlockFree(block_);
    block_ = block;
}

int Samples::getLength() const { return block_ ? int(block_->length) : 0; }

bool Samples::setLength(long n) {
    // The upper bound keeps a length set here within the int that getLength() returns.
    if (n < 0 || n > INT32_MAX) return false;
    if (!block_) {
        FloatBlock* b = FloatBlockAlloc(uint32_t(n));
        if (!b) return false;
        b->length = uint32_t(n);
        block_ = b;
        return true;
    }
    // Shrinking lowers only the length; buffer and capacity stay. Going from 1000 samples to 10
    // and back to 1000 keeps the first 10 and gives 990 zeros, because growing copies just the
    // current length into a new buffer.
    if (uint32_t(n) < block_->length) {
        block_->length = uint32_t(n);
        return true;
    }
    if (!sampleBytesFit(size_t(n) * sizeof(float))) return false;
    // calloc() zeroes the part behind the copied samples. At least one element is requested
    // because calloc() of zero bytes may return null, which would look like a lack of memory; n =
    // 0 on an empty block gets here, as 0 < 0 is false.
    float* fresh = static_cast<float*>(calloc(std::max<size_t>(size_t(n), 1), sizeof(float)));
    if (!fresh) return false;
    if (block_->data) memcpy(fresh, block_->data, size_t(block_->length) * sizeof(float));
    // The old buffer goes only after the new one is filled, so a refused growth leaves the block
    // unchanged. Since free() is used, the block's data must come from the malloc family.
    free(block_->data);
    block_->data = fresh;
    block_->length = uint32_t(n);
    block_->capacity = uint32_t(n);
    return true;
}

float Samples::getSampleRate() const { return block_ ? float(block_->samplerate) : 0.0f; }

void Samples::setSampleRate(float hz) {
    if (block_) block_->samplerate = hz;
}

int64_t Samples::getTimestamp() const { return block_ ? block_->timestamp : 0; }

float Samples::get(unsigned index) const {
    // The index is unsigned, so one comparison covers both ends: a caller's -1 arrives as a huge
    // value and reads as 0.
    if (!block_ || !block_->data || index >= block_->length) return 0.0f;
    return block_->data[index];
}

void Samples::set(unsigned index, float value) {
    if (!block_ || !block_->data || index >= block_->length) return;
    block_->data[index] = value;
}

bool Samples::saveToFile(const char* path) {
    if (!block_ || !block_->data || !path || !*path) return false;
    SourceLoader* loader = task_ ? task_->getSourceLoader() : nullptr;
    // A loader that cannot store files is replaced by null before the path is mapped.
    const std::string mapped = mapScriptPath(loader && loader->canStoreFiles() ? loader : nullptr, path);
    ThreadStopScope stop(task_);  // a wait for another save of the file ends on the task's kill
    return iqfiles::saveMonoWav(block_, mapped.c_str());
}

// ===========================================================================
// Script glue
// ===========================================================================

using FloatBinding = jsbind::ClassBinding<Samples>;

TAVEX_BINDING(FloatData, makeClassBinding<Samples>);

Samples* Samples::createonstack(duk_context* ctx, JSTask* task) {
    return FloatBinding::createonstack(ctx, new Samples(ctx, task));
}

Samples* Samples::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new Samples(ctx, task);
    // Only a name makes an object with samples to come; anything else
    // (also no argument) leaves the script object without native part.
    if (duk_get_top(ctx) > 0 && duk_is_string(ctx, 0)) return new Samples(ctx, task, duk_get_string(ctx, 0));
    return nullptr;
}

namespace {

using jsbind::argInt64;

duk_ret_t fd_getLength(duk_context* ctx, Samples& self) {
    duk_push_int(ctx, self.getLength());
    return 1;
}

duk_ret_t fd_setLength(duk_context* ctx, Samples& self) {
    const int64_t n = argInt64(ctx, 0);
    // Negative counts are refused: the length stays. A block that cannot be
    // had is the script's error.
    if (n > int64_t(INT32_MAX) || (n >= 0 && !self.setLength(long(n)))) {
        char text[120];
        snprintf(text, sizeof text, "FloatData::setLength(): no memory for %lld samples", (long long)n);
        throw ScriptRangeError{text};
    }
    duk_push_int(ctx, self.getLength());
    return 1;
}

duk_ret_t fd_getSampleRate(duk_context* ctx, Samples& self) {
    // Cut to whole hertz: a rate of 44100.7 is reported as 44100.
    duk_push_number(ctx, std::trunc(double(self.getSampleRate())));
    return 1;
}

// Mean and unbiased standard deviation in double precision; 0 without samples.
void moments(const Samples& self, double& mean, double& sd) {
    mean = sd = 0;
    const FloatBlock* b = self.getFloatData();
    if (!b || b->length == 0 || !b->data) return;
    dspfn::moments(b->data, b->length, mean, sd);
}

duk_ret_t fd_mean(duk_context* ctx, Samples& self) {
    double mean, sd;
    moments(self, mean, sd);
    duk_push_number(ctx, mean);
    return 1;
}

duk_ret_t fd_std(duk_context* ctx, Samples& self) {
    double mean, sd;
    moments(self, mean, sd);
    duk_push_number(ctx, sd);
    return 1;
}

duk_ret_t fd_setSampleRate(duk_context* ctx, Samples& self) {
    self.setSampleRate(float(duk_to_number(ctx, 0)));
    return 0;
}

duk_ret_t fd_getDuration(duk_context* ctx, Samples& self) {
    const float rate = self.getSampleRate();
    double seconds = 0;
    // Cut, not rounded, to milliseconds: 1000 samples at 48000 Hz last 0.020833 s and give 0.02.
    // The test rate > 0 also keeps out NaN and a division by zero.
    if (rate > 0) seconds = std::trunc(double(self.getLength()) / double(rate) * 1000.0) / 1000.0;
    duk_push_number(ctx, seconds);
    return 1;
}

// getSamples / setSamples: float32 values to or from a buffer of byte length / 4.
duk_ret_t samplesIO(duk_context* ctx, Samples& self, bool write) {
    // Far beyond any block either way; keeps start + n from overflowing.
    const int64_t start = std::max<int64_t>(-(int64_t(1) << 53), std::min<int64_t>(int64_t(1) << 53, argInt64(ctx, 0)));
    duk_size_t bytes = 0;
    void* buf = duk_get_buffer_data(ctx, 1, &bytes);
    // Counts whole floats only: a buffer of 10 bytes holds 2 values and its last 2 bytes are not
    // used.
    const int64_t n = buf ? int64_t(bytes / sizeof(float)) : 0;
    const FloatBlock* b = self.getFloatData();
    const int64_t length = b && b->data ? int64_t(b->length) : 0;
    if (length == 0 || n == 0) {
        duk_push_int(ctx, 0);
        return 1;
    }
    char* raw = static_cast<char*>(buf);
    if (write) {
        // A write that would pass the end is refused as a whole, before any sample changes: with
        // length 100, start 98 and n 4, 102 > 100 gives 0. A negative start is not refused; the
        // values that would fall before sample 0 are skipped.
        if (start + n > length) {
            duk_push_int(ctx, 0);
            return 1;
        }
        for (int64_t k = 0; k < n; k++) {
            if (start + k < 0) continue;
            float v;
            // Copied as bytes because a script's view may begin at an address that is not aligned
            // for float.
            memcpy(&v, raw + k * sizeof(float), sizeof v);
            b->data[start + k] = v;
        }
    } else {
        for (int64_t k = 0; k < n; k++) {
            const int64_t pos = start + k;
            if (pos >= length) break;
            // Positions before the first sample read as 0: start -2 with room for 4 values gives
            // 0, 0, data[0], data[1].
            const float v = pos < 0 ? 0.0f : b->data[pos];
            memcpy(raw + k * sizeof(float), &v, sizeof v);
        }
    }
    duk_push_number(ctx, double(n));
    return 1;
}

duk_ret_t fd_getSamples(duk_context* ctx, Samples& self) { return samplesIO(ctx, self, false); }
duk_ret_t fd_setSamples(duk_context* ctx, Samples& self) { return samplesIO(ctx, self, true); }

duk_ret_t fd_saveToFile(duk_context* ctx, Samples& self) {
    // A missing, non-text or empty path gives undefined, which a script can tell from the false of
    // a failed save.
    if (duk_get_top(ctx) == 0 || !duk_is_string(ctx, 0)) return 0;
    const char* path = duk_get_string(ctx, 0);
    if (!*path) return 0;
    duk_push_boolean(ctx, self.saveToFile(path));
    return 1;
}

duk_ret_t fd_toIQ(duk_context* ctx, Samples& self) {
    IQData* iq = IQData::createonstack(ctx, self.getTask());
    if (!iq) return 0;
    const FloatBlock* f = self.getFloatData();
    // The new IQData is already on the stack, so returning 1 hands it over without samples. The
    // length limit is there for the int conversion in the CpxBlockAlloc() call.
    if (!f || (f->length > 0 && !f->data) || f->length > uint32_t(INT32_MAX)) return 1;  // an empty IQData
    CpxBlock* b = CpxBlockAlloc(int(f->length), 1, CF32);
    if (!b) return 1;
    TYPECPX* out = static_cast<TYPECPX*>(b->data);
    // Each real sample fills both parts of the complex one: 0.5 becomes (0.5, 0.5).
    for (uint32_t i = 0; i < f->length; i++) out[i] = TYPECPX{f->data[i], f->data[i]};
    b->length = f->length;
    const double rate = std::trunc(f->samplerate);
    // rate == rate fails only for NaN, and the bound lies just below 2^63 (about 9.22e18), beyond
    // which the conversion to int64_t is undefined. Either case stores rate 0.
    b->samplerate = rate == rate && std::fabs(rate) < 9.2e18 ? int64_t(rate) : 0;
    iq->setIQData(b);
    return 1;
}

const jsbind::Method kSamplesMethods[] = {
    Samples::method<fd_getLength>("getLength", 0),
    Samples::method<fd_setLength>("setLength", 1),
    Samples::method<fd_getSampleRate>("getSampleRate", 0),
    Samples::method<fd_mean>("mean", 0),
    Samples::method<fd_std>("std", 0),
    Samples::method<fd_setSampleRate>("setSampleRate", 1),
    Samples::method<fd_getDuration>("getDuration", 0),
    Samples::method<fd_getSamples>("getSamples", 2),
    Samples::method<fd_setSamples>("setSamples", 2),
    Samples::method<fd_saveToFile>("saveToFile"),
    Samples::method<fd_toIQ>("toIQ", 0),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* Samples::methods() { return kSamplesMethods; }
