// Script class "JFFTAccumulator": translates between scripts and FFTAccumulator.
#include "objects/fft_accumulator_obj.h"

#include <algorithm>
#include <cstring>

#include "objects/iqdata.h"
#include "objects/object_methods.h"

TAVEX_BINDING(JFFTAccumulator, makeClassBinding<JFFTAccumulator>);

// ---------------------------------------------------------------------------
// Set-up

JFFTAccumulator::JFFTAccumulator(duk_context* ctx, JSTask* task, const char* name)
    : ctx_(ctx), task_(task), name_(name ? name : "") {}

// Null here means a script object without a native part. Native callers get the fixed name
// "no_name" whatever lies on the stack.
JFFTAccumulator* JFFTAccumulator::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JFFTAccumulator(ctx, task, "no_name");
    // Duktape counts symbols as strings, so they are ruled out by a test of their own.
    if (duk_get_top(ctx) >= 1 && duk_is_string(ctx, 0) && !duk_is_symbol(ctx, 0))
        return new JFFTAccumulator(ctx, task, duk_get_string(ctx, 0));
    return nullptr;
}

void JFFTAccumulator::setName(const char* name) {
    if (name) name_ = name;
}

// ---------------------------------------------------------------------------
// Native use

JFFTAccumulator::Config JFFTAccumulator::configure(const int* fft_size, const int* accumulate) {
    // Both flags compare with the stored value, and only a value that differs is range-checked or
    // stored. Passing the current size again is therefore no change.
    const bool new_size = fft_size && *fft_size != fft_size_;
    const bool new_count = accumulate && *accumulate != accumulate_;
    // Both checks run before either value is stored, so a good size paired with a bad count leaves
    // the object as it was.
    if (new_size && (*fft_size <= 0 || *fft_size > kMaxFFTSize)) return Config::BadFFTSize;
    if (new_count && *accumulate <= 0) return Config::BadAccumulate;
    if (new_size) fft_size_ = *fft_size;
    if (new_count) accumulate_ = *accumulate;
    // The two values may arrive in separate calls. configure with only a size of 1024 stores it
    // and builds nothing, since accumulate_ is still 0; a later call with a count of 10 builds the
    // accumulator from 1024 and 10. Repeating the same values keeps the present accumulator and
    // its waiting results.
    if (new_size || new_count || !acc_) {
        acc_.reset();
        if (fft_size_ > 0 && accumulate_ > 0) acc_ = std::make_unique<FFTAccumulator>(fft_size_, accumulate_);
    }
    return Config::Ok;
}

int JFFTAccumulator::push(const CpxBlock* block) {
    // Tested before the block, so an unconfigured object answers -1 even for a null or empty
    // block.
    if (!acc_) return -1;
    if (!block || block->length == 0) return 0;
    return acc_->pushIQ(block);
}

// Takes over v and deletes it after copying, so callers must not touch it again. A null v returns
// 0 and leaves centre, rate and time stamp as they were.
int JFFTAccumulator::copyOut(DVector* v, float* out, int count) {
    if (!v) return 0;
    // A negative count is taken as 0. With 1024 levels and room for 2048 floats, 1024 are written
    // and the rest of out is left alone; with room for 100, only the first 100 are written.
    const size_t n = std::min(size_t(std::max(0, count)), v->levels.size());
    std::copy(v->levels.begin(), v->levels.begin() + long(n), out);
    center_ = v->center_freq;
    rate_ = v->samplerate;
    ts_ = v->timestamp;
    delete v;
    return 1;
}

int JFFTAccumulator::getData(float* out, int count) {
    // Without a waiting result nothing is taken, and the getters go on describing the last result
    // that was copied.
    if (!acc_ || acc_->waiting() == 0) return 0;
    return copyOut(acc_->pop(false), out, count);
}

int JFFTAccumulator::getAccumulatorData(float* out, int count) {
    if (!acc_ || acc_->waiting() == 0) return 0;
    return copyOut(acc_->getAccumulatorValues(), out, count);
}

bool JFFTAccumulator::hasData() { return acc_ && acc_->waiting() > 0; }

void JFFTAccumulator::setRef(const float* levels, int count) {
    if (!acc_) return;
    // Levels past the FFT size are ignored, and bins past count are not touched. The references go
    // to the present accumulator only, so they have to be set again after a configure that builds
    // a new one.
    for (int i = 0; i < count && i < acc_->getSize(); i++) acc_->setRef(i, levels[i]);
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

using jsbind::Unbound;

constexpr const char* kAccumulator = JFFTAccumulator::kScriptName;

using objmethods::argc;

using objmethods::intOption;

// The floats of a buffer argument; null and 0 for anything else.
float* floatBuffer(duk_context* ctx, duk_idx_t idx, int* count) {
    duk_size_t bytes = 0;
    void* data = duk_get_buffer_data(ctx, idx, &bytes);
    // A trailing part of a float is dropped: 10 bytes give 2 floats, 3 bytes give none and so a
    // null pointer. The element type is not looked at; the bytes of whatever typed array comes in
    // are taken as floats.
    const size_t n = data ? bytes / sizeof(float) : 0;
    *count = int(std::min<size_t>(n, size_t(INT32_MAX)));
    return *count > 0 ? static_cast<float*>(data) : nullptr;
}

duk_ret_t configure(duk_context* ctx, JFFTAccumulator& self) {
    // A function is an object to Duktape as well, hence the separate test.
    if (argc(ctx) != 1 || !duk_is_object(ctx, 0) || duk_is_function(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", kAccumulator);
    int fft = 0, count = 0;
    const bool has_fft = intOption(ctx, "fft_size", &fft);
    const bool has_count = intOption(ctx, "accumulate", &count);
    // An option the script left out is passed as null, which keeps the stored value.
    switch (self.configure(has_fft ? &fft : nullptr, has_count ? &count : nullptr)) {
    case JFFTAccumulator::Config::BadFFTSize:
        // BadFFTSize covers both ends of the range, so the value is looked at again to choose the
        // text. throwScriptError does not return, so no case runs on into the next.
        if (fft <= 0) throwScriptError("%s::configure(fft_size<=0 !) error check parameters.", kAccumulator);
        throwScriptError("%s::configure() error check parameters.", kAccumulator);
    case JFFTAccumulator::Config::BadAccumulate:
        throwScriptError("%s::configure(accumulate<=0 !) error check parameters.", kAccumulator);
    case JFFTAccumulator::Config::Ok:
        break;
    }
    duk_push_true(ctx);
    return 1;
}

duk_ret_t push(duk_context* ctx, JFFTAccumulator& self) {
    IQData* iq = argc(ctx) == 1 ? IQData::popfromstack(ctx, 0) : nullptr;
    // A negative return makes Duktape throw an Error in the script.
    if (!iq) return DUK_RET_ERROR;
    if (!self.isConfigured()) {
        duk_push_int(ctx, -1);
        return 1;
    }
    duk_push_int(ctx, self.push(iq->getDataRef(true)));
    return 1;
}

duk_ret_t setRef(duk_context* ctx, JFFTAccumulator& self) {
    if (argc(ctx) < 1) throwScriptError("%s::setRef() error check parameters.", kAccumulator);
    int n = 0;
    const float* levels = floatBuffer(ctx, 0, &n);
    // The answer tells whether the argument held any floats, not whether an accumulator was there
    // to take them.
    if (levels) self.setRef(levels, n);
    duk_push_boolean(ctx, levels != nullptr);
    return 1;
}

duk_ret_t hasData(duk_context* ctx, JFFTAccumulator& self) {
    duk_push_boolean(ctx, self.hasData());
    return 1;
}

duk_ret_t getData(duk_context* ctx, JFFTAccumulator& self) {
    if (argc(ctx) < 1) throwScriptError("%s::getData() error check parameters.", kAccumulator);
    int n = 0;
    float* out = floatBuffer(ctx, 0, &n);
    // True means that the argument was a usable buffer. Whether a result is there to be copied is
    // what hasData answers, so a script asks that first.
    if (out) self.getData(out, n);
    duk_push_boolean(ctx, out != nullptr);
    return 1;
}

duk_ret_t getAccumulatorData(duk_context* ctx, JFFTAccumulator& self) {
    if (argc(ctx) < 1) throwScriptError("%s::getAccumulatorData() error check parameters.", kAccumulator);
    int n = 0;
    float* out = floatBuffer(ctx, 0, &n);
    if (out) self.getAccumulatorData(out, n);
    duk_push_boolean(ctx, out != nullptr);
    return 1;
}

duk_ret_t getCenterFrequency(duk_context* ctx, JFFTAccumulator& self) {
    // Scaled down by a million: a stored 433920000 reaches the script as 433.92.
    duk_push_number(ctx, double(self.getCenterFrequency()) / 1e6);
    return 1;
}

duk_ret_t getSampleRate(duk_context* ctx, JFFTAccumulator& self) {
    duk_push_number(ctx, double(self.getSampleRate()));
    return 1;
}

duk_ret_t getTimestamp(duk_context* ctx, JFFTAccumulator& self) {
    // A script number holds integers exactly only up to 2^53.
    duk_push_number(ctx, double(self.getTimestamp()));
    return 1;
}

using A = JFFTAccumulator;
// The null row ends the table, so new methods go above it.
const jsbind::Method kAccumulatorMethods[] = {
    A::method<configure>("configure"),
    A::method<push, Unbound::Throw>("push"),
    A::method<setRef, Unbound::False>("setRef"),
    A::method<hasData, Unbound::False>("hasData"),
    A::method<getData, Unbound::False>("getData"),
    A::method<getAccumulatorData, Unbound::False>("getAccumulatorData"),
    A::method<getCenterFrequency, Unbound::Zero>("getCenterFrequency"),
    A::method<getSampleRate, Unbound::Zero>("getSampleRate"),
    A::method<getTimestamp, Unbound::Zero>("getTimestamp"),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JFFTAccumulator::methods() { return kAccumulatorMethods; }
