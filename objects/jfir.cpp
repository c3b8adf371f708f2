// Script class "JFir": translates between scripts and OverlapSaveFir.
#include "objects/jfir.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <new>

#include "js/jstask.h"
#include "objects/iqdata.h"
#include "dsp/dsp_functions.h"
#include "objects/object_methods.h"

// Lets scripts low-pass or match-filter blocks of IQ samples through an overlap-save FIR filter. A
// script object starts with no filter: configure stores sizes, and the first cutoff or set of taps
// builds one, filling in defaults for sizes still at zero. After that, write feeds samples in and
// read takes out what has been filtered as a new IQData, stamped with the time, centre and rate of
// the last block written. A filter is described either by a cutoff or by taps, and a non-empty
// taps_ marks the second kind. The class methods lock one mutex around the filter and its
// settings, and the glue functions below them check script arguments first.
TAVEX_BINDING(JFir, makeClassBinding<JFir>);

namespace {

// Sizes a script may configure: beyond them the buffers would not be had.
constexpr int kMaxConfiguredFFTSize = 1 << 20;
constexpr int kMaxConfiguredSize = 1 << 24;

} // namespace

// ---------------------------------------------------------------------------
// Set-up

JFir::JFir(duk_context* ctx, JSTask* task, const char* name) : ctx_(ctx), task_(task), name_(name ? name : "") {}

// Builds no filter yet, only the named object. A script must pass a string as first argument;
// Duktape counts symbols as strings, hence the second test. Null refuses the construction.
JFir* JFir::construct(duk_context* ctx, JSTask* task, bool from_native) {
    if (from_native) return new JFir(ctx, task, "no_name");
    if (duk_get_top(ctx) >= 1 && duk_is_string(ctx, 0) && !duk_is_symbol(ctx, 0))
        return new JFir(ctx, task, duk_get_string(ctx, 0));
    return nullptr;
}

void JFir::setName(const char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

// Returns a copy made under the lock, so a later setName cannot change the text a caller is still
// using.
std::string JFir::getName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

// ---------------------------------------------------------------------------
// Building

std::unique_ptr<OverlapSaveFir> JFir::makeFilter(int max_in, int max_out, int fft_size) {
    // Taps win over the cutoff, the same rule the other methods use to tell the two kinds apart.
    // Takes no lock itself: configure calls it with mutex_ held, and locking a std::mutex twice
    // from one thread is not allowed.
    if (!taps_.empty())
        return std::make_unique<OverlapSaveFir>(taps_.data(), int(taps_.size()), unsigned(max_in), unsigned(max_out),
                                                fft_size);
    return std::make_unique<OverlapSaveFir>(cutoff_, unsigned(max_in), unsigned(max_out), fft_size);
}

// A null pointer means "keep the stored value", so only the sizes actually given are
// range-checked; a stored 0 stands for "not set yet". For example fft_size 4 is refused, 8 and
// 1048576 are accepted.
bool JFir::configure(const int* max_in, const int* max_out, const int* fft_size) {
    const int in = max_in ? *max_in : max_in_;
    const int out = max_out ? *max_out : max_out_;
    const int fft = fft_size ? *fft_size : fft_size_;
    if ((max_in && (in < 1 || in > kMaxConfiguredSize)) || (max_out && (out < 1 || out > kMaxConfiguredSize)) ||
        (fft_size && (fft < 8 || fft > kMaxConfiguredFFTSize)))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing changed: return before the rebuild, which would replace the running filter and the
    // samples it holds.
    if (in == max_in_ && out == max_out_ && fft == fft_size_) return true;
    if (fir_ && in > 0 && out > 0 && fft > 0) {
        try {
            // Assigned only once the new filter exists. When the constructor rejects the
            // combination, the old filter and the old sizes both stay, since the members are
            // stored after this block.
            fir_ = makeFilter(in, out, fft);
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    max_in_ = in;
    max_out_ = out;
    fft_size_ = fft;
    return true;
}

// Replaces sizes still at 0 just before a build; values set through configure are left alone.
// Expects the caller to hold mutex_. The FFT size is defaulted silently, the two buffer sizes with
// a warning.
void JFir::defaultSizes(const char* warn_prefix) {
    if (fft_size_ == 0) fft_size_ = kDefaultFFTSize;
    if (max_in_ == 0) {
        fprintf(stderr, "%s maximum in size not specified via configure(), using default\n", warn_prefix);
        fflush(stderr);
        max_in_ = kDefaultMaxSize;
    }
    if (max_out_ == 0) {
        fprintf(stderr, "%s maximum out size not specified via configure(), using default\n", warn_prefix);
        fflush(stderr);
        max_out_ = kDefaultMaxSize;
    }
}

void JFir::buildWithCutoff(double cutoff, const char* caller) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A filter already made from a cutoff is retuned in place, without a new object. One made from
    // taps falls through and is replaced.
    if (fir_ && taps_.empty() && fir_->getCutoff() > 0) {
        fir_->updateCutoff(cutoff);
        cutoff_ = float(cutoff);
        return;
    }
    char prefix[160];
    snprintf(prefix, sizeof prefix, "%s::%s(%.4f) Warning :", kScriptName, caller, cutoff);
    defaultSizes(prefix);
    // Built into a local first: if the constructor throws, fir_, taps_ and cutoff_ still describe
    // the previous filter.
    auto fir = std::make_unique<OverlapSaveFir>(float(cutoff), unsigned(max_in_), unsigned(max_out_), fft_size_);
    fir_ = std::move(fir);
    taps_.clear();
    cutoff_ = float(cutoff);
}

// Takes the taps by value and keeps them in taps_, because a later configure needs them to rebuild
// the filter at other sizes. An empty set is refused and leaves the current filter as it is.
bool JFir::buildWithTaps(std::vector<TYPECPX> taps, const char* caller) {
    if (taps.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    char prefix[160];
    snprintf(prefix, sizeof prefix, "%s::%s() Warning :", kScriptName, caller);
    defaultSizes(prefix);
    auto fir = std::make_unique<OverlapSaveFir>(taps.data(), int(taps.size()), unsigned(max_in_),
                                                unsigned(max_out_), fft_size_);
    fir_ = std::move(fir);
    taps_ = std::move(taps);
    // The cutoff has no meaning for a filter made from taps, and getCutoff answers 0 for one.
    cutoff_ = 0.0f;
    return true;
}

// Does nothing without a filter or with one made from taps; unlike buildWithCutoff it never
// builds.
void JFir::updateCutoff(double cutoff) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fir_ || !taps_.empty()) return;
    fir_->updateCutoff(cutoff);
    cutoff_ = float(cutoff);
}

float JFir::getCutoff() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ && taps_.empty() ? fir_->getCutoff() : 0.0f;
}

int JFir::getFFTSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->getFFTSize() : 0;
}

bool JFir::hasFilter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ != nullptr;
}

// ---------------------------------------------------------------------------
// Filtering

void JFir::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fir_) fir_->reset();
}

void JFir::setLO(double offset_hz, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fir_) fir_->setLO(offset_hz, rate);
}

void JFir::clearLO() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fir_) fir_->clearLO();
}

float JFir::getLO() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->getLO() : 0.0f;
}

int JFir::missingSamplesBeforeOuput() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->missingSamplesBeforeOuput() : 0;
}

int JFir::append(TYPECPX* in, unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->append(in, n) : -1;
}

int JFir::appendcs16(const CS16* in, unsigned n, int full_scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->appendcs16(in, n, full_scale) : 0;
}

int JFir::get(TYPECPX* out, unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->get(out, n) : 0;
}

int JFir::getAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fir_ ? fir_->getAvailable() : 0;
}

// Each write overwrites these, so after several writes read stamps its output with the values of
// the latest block only.
void JFir::remember(const CpxBlock* b) {
    last_ts_ = b->timestamp;
    last_center_ = b->center_freq;
    last_rate_ = b->samplerate;
}

// ---------------------------------------------------------------------------
// Script glue

namespace {

using jsbind::Unbound;

using objmethods::argc;

using objmethods::intOption;

duk_ret_t configure(duk_context* ctx, JFir& self) {
    if (argc(ctx) != 1 || !duk_is_object(ctx, 0) || duk_is_function(ctx, 0))
        throwScriptError("%s::configure() error check parameters.", JFir::kScriptName);
    int in = 0, out = 0, fft = 0;
    const bool has_in = intOption(ctx, "max_insize", &in);
    const bool has_out = intOption(ctx, "max_outsize", &out);
    const bool has_fft = intOption(ctx, "fft_size", &fft);
    // An option the script left out goes in as null and keeps its earlier value, so sizes can be
    // set in separate calls.
    if (!self.configure(has_in ? &in : nullptr, has_out ? &out : nullptr, has_fft ? &fft : nullptr))
        throwScriptError("%s::configure() error check parameters.", JFir::kScriptName);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t setCutoff(duk_context* ctx, JFir* self) {
    if (argc(ctx) != 1) throwScriptError("%s::setCutoff() error check parameters.", JFir::kScriptName);
    const double c = duk_to_number(ctx, 0);
    if (!self) return DUK_RET_ERROR;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. Both
    // ends are excluded: 0.25 passes, 0 and 0.5 throw.
    if (!(c > 0.0 && c < 0.5))
        throwScriptError("%s::setCutoff(%f) cutoff value must be in ]0, .5[", JFir::kScriptName, c);
    self->buildWithCutoff(c);
    duk_push_true(ctx);
    return 1;
}

// The complex values of a Float32Array-like buffer argument; false for an
// empty one. Throws the method's messages.
bool complexArgument(duk_context* ctx, const char* method, std::vector<TYPECPX>& out) {
    if (argc(ctx) != 1) throwScriptError("%s::%s() error check parameters.", JFir::kScriptName, method);
    duk_size_t bytes = 0;
    void* data = duk_get_buffer_data(ctx, 0, &bytes);
    // A zero-length buffer may give a null pointer as well, so only an argument that is no buffer
    // at all is an error here.
    if (!data && !duk_is_buffer_data(ctx, 0))
        throwScriptError("%s.%s() we expect a Float32Array of complex numbers (real,imag, real, imag...)",
                         JFir::kScriptName, method);
    // Whole 4-byte floats only: 16 bytes give 4 floats and 2 complex values, 20 bytes give 5
    // floats and throw, 3 bytes give none and count as empty.
    const size_t floats = bytes / 4;
    if (floats == 0) return false;
    if (floats % 2 != 0)
        throwScriptError("%s.%s() we expect complex numbers (real,imag, real, imag...)", JFir::kScriptName, method);
    out.resize(floats / 2);
    memcpy(out.data(), data, out.size() * sizeof(TYPECPX));
    return true;
}

duk_ret_t setTaps(duk_context* ctx, JFir& self) {
    std::vector<TYPECPX> taps;
    const bool any = complexArgument(ctx, "setTaps", taps);
    // The && keeps an empty buffer from reaching buildWithTaps; the script then gets false and the
    // current filter stays.
    duk_push_boolean(ctx, any && self.buildWithTaps(std::move(taps), "setTaps"));
    return 1;
}

duk_ret_t makeMatchedFilter(duk_context* ctx, JFir& self) {
    std::vector<TYPECPX> ref;
    if (!complexArgument(ctx, "makeMatchedFilter", ref)) {
        duk_push_false(ctx);
        return 1;
    }
    std::vector<TYPECPX> taps = dspfn::matchedTaps(ref);
    duk_push_boolean(ctx, self.buildWithTaps(std::move(taps), "makeMatchedFilter"));
    return 1;
}

duk_ret_t setLO(duk_context* ctx, JFir* self) {
    if (argc(ctx) != 2) throwScriptError("%s::setLO( offset, samplerate ) error check parameters.", JFir::kScriptName);
    const double offset = duk_to_number(ctx, 0);
    const double rate = duk_to_number(ctx, 1);
    if (!self) return DUK_RET_ERROR;
    // Strict on both sides: at a rate of 48000 the offset must lie between -24000 and 24000, ends
    // excluded. A zero, negative or NaN rate leaves no valid offset, so it is refused here as
    // well.
    if (!(offset > -0.5 * rate && offset < 0.5 * rate))
        throwScriptError("%s::setLO(%f) offset value must be in ]-0.5, .5[ * %f", JFir::kScriptName, offset, rate);
    self->setLO(offset, rate);
    duk_push_true(ctx);
    return 1;
}

duk_ret_t write(duk_context* ctx, JFir& self) {
    IQData* iq = argc(ctx) == 1 ? IQData::popfromstack(ctx, 0) : nullptr;
    if (!iq) return DUK_RET_ERROR;
    CpxBlock* b = iq->getDataRef(false);
    // An empty block only reports the samples ready to read; it must not reach remember, which
    // would overwrite the stamps of real data.
    if (!b || b->length == 0) {
        duk_push_int(ctx, self.getAvailable());
        return 1;
    }
    self.remember(b);
    int r;
    switch (b->type) {
    case CF32:
        r = self.append(static_cast<TYPECPX*>(b->data), b->length);
        break;
    case CS16T:
        // 16-bit samples go in with the block's own scale as their full-scale value, so the caller
        // need not convert them first.
        r = self.appendcs16(static_cast<const CS16*>(b->data), b->length, int(b->scale));
        break;
    default:
        throwScriptError("%s[%s]::write() CS8 type not supported", JFir::kScriptName, self.getName().c_str());
    }
    if (r < 0)
        throwScriptError("%s[%s]::write() data does not fit in buffer, consider a larger 'in size' in configure",
                         JFir::kScriptName, self.getName().c_str());
    duk_push_int(ctx, r);
    return 1;
}

duk_ret_t read(duk_context* ctx, JFir& self) {
    JSTask* task = jsbind::taskOf(ctx);
    if (!task) return DUK_RET_ERROR;
    CpxBlock* out = nullptr;
    const int n = self.getAvailable();
    if (n > 0) {
        out = CpxBlockAlloc(n, 1, CF32);
        if (!out) throw std::bad_alloc();
        const int got = self.get(static_cast<TYPECPX*>(out->data), unsigned(n));
        // The count and the fetch lock separately, so the length comes from what get really
        // delivered, not from n. The max stops a negative result from turning into a huge unsigned
        // length.
        out->length = uint32_t(std::max(0, got));
        out->timestamp = self.lastTimestamp();
        out->center_freq = self.lastCenter();
        out->samplerate = self.lastRate();
        out->from_stream = 0;
    }
    // With nothing available the script still gets an IQData, just one given no block.
    IQData* iq = IQData::createonstack(ctx, task);
    if (!iq) {
        // Until setIQData takes the block, out is a bare pointer that this exit has to free.
        CpxBlockFree(out);
        return 0;
    }
    if (out) {
        iq->setIQData(out);
        iq->setName(self.getName().c_str());
    }
    return 1;
}

duk_ret_t getAvailable(duk_context* ctx, JFir& self) {
    duk_push_int(ctx, self.getAvailable());
    return 1;
}

// The second template argument picks the answer for a call without a bound object, such as 0 for
// getAvailable. setCutoff and setLO take a pointer instead and test it themselves, after reading
// their arguments. The null entry ends the table.
const jsbind::Method kFirMethods[] = {
    JFir::method<configure>("configure"),
    JFir::method<setCutoff>("setCutoff"),
    JFir::method<setTaps>("setTaps"),
    JFir::method<makeMatchedFilter>("makeMatchedFilter"),
    JFir::method<setLO>("setLO"),
    JFir::method<write, Unbound::Throw>("write"),
    JFir::method<read, Unbound::Throw>("read"),
    JFir::method<getAvailable, Unbound::Zero>("getAvailable"),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* JFir::methods() { return kFirMethods; }
