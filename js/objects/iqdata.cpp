#include "js/objects/iqdata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "js/jstask.h"
#include "js/objects/samples.h"
#include "js/script_values.h"

std::atomic<int32_t> IQData::seq_gen{0};

// ===========================================================================
// Set-up and ownership
// ===========================================================================

IQData::IQData() : id_(seq_gen++) {}

IQData::IQData(duk_context* ctx, JSTask* task, const char* name)
    : id_(seq_gen++), ctx_(ctx), name_(name ? name : ""), task_(task) {}

IQData::~IQData() { CpxBlockFree(mdata_); }

std::string IQData::getName() const { return name_; }

void IQData::setName(const char* name) {
    if (name) name_ = name;
}

void IQData::setIQData(CpxBlock* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block == mdata_) return;
    CpxBlockFree(mdata_);
    mdata_ = block;
}

void IQData::clearIQData(bool free_block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_) return;
    if (free_block) CpxBlockFree(mdata_);
    mdata_ = nullptr;
}

CpxBlock* IQData::getDataRef(bool to_cf32) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A caller that asked for CF32 reads the buffer as CF32: a block that
    // could not be converted is not lent to it.
    if (mdata_ && to_cf32 && !iqblock::toCF32(mdata_, 0)) return nullptr;
    return mdata_;
}

uint32_t IQData::getLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->length : 0;
}

int IQData::getChannelCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->channels : 1;
}

int64_t IQData::getSampleRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->samplerate : 0;
}

int64_t IQData::getCenterFrequency() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->center_freq : 0;
}

int64_t IQData::getDataTimestamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mdata_ ? mdata_->timestamp : 0;
}

void IQData::setSampleRate(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->samplerate = hz;
}

void IQData::setCenterFrequency(int64_t hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mdata_) mdata_->center_freq = hz;
}

bool IQData::storeJSON(const char* text) {
    char* copy = strdup(text ? text : "");
    if (!copy) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_ && !(mdata_ = CpxBlockAlloc(0, 1, CF32))) {
        free(copy);
        return false;
    }
    free(mdata_->attributes);
    mdata_->attributes = copy;
    return true;
}

bool IQData::loadJSON(std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_ || !mdata_->attributes) return false;
    out = mdata_->attributes;
    return true;
}

// ===========================================================================
// Block operations: the held block under the mutex, handed to base/
// ===========================================================================

using Lock = std::lock_guard<std::mutex>;

void IQData::setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel) {
    Lock lock(mutex_);
    iqblock::copyFrom(mdata_, src, first, count, src_channel, dst_channel);
}

bool IQData::forceFloat() {
    Lock lock(mutex_);
    return iqblock::toCF32(mdata_, 0);
}

void IQData::forceCS16() {
    Lock lock(mutex_);
    iqblock::toCS16(mdata_);
}

bool IQData::setLength(long n, int channels) {
    Lock lock(mutex_);
    return iqblock::setLength(mdata_, n, channels);
}

TYPECPX IQData::get(unsigned index, int channel) {
    Lock lock(mutex_);
    return iqblock::getSample(mdata_, index, channel);
}

void IQData::set(unsigned index, TYPECPX value, int channel) {
    Lock lock(mutex_);
    iqblock::setSample(mdata_, index, value, channel);
}

FloatBlock* IQData::getReal(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, false);
}

FloatBlock* IQData::getImag(int channel) {
    Lock lock(mutex_);
    return iqblock::component(mdata_, channel, true);
}

iqblock::JoinResult IQData::append(IQData& other) {
    std::unique_lock<std::mutex> la(mutex_, std::defer_lock);
    std::unique_lock<std::mutex> lb(other.mutex_, std::defer_lock);
    if (this == &other)
        la.lock();
    else
        std::lock(la, lb);
    return iqblock::append(mdata_, other.mdata_);
}

bool IQData::cutInto(IQData& piece, uint64_t start, uint64_t count, int channel) {
    Lock lock(mutex_);
    const CpxBlock* b = mdata_;
    const uint64_t length = b ? b->length : 0;
    if (count == 0) count = length;
    if (start + count > length) return false;
    if (b) piece.setFromIQData(b, unsigned(start), unsigned(count), channel > 0 ? channel : 0, 0);
    return true;
}

double IQData::rmsDb(int channel) {
    Lock lock(mutex_);
    return iqblock::rmsDb(mdata_, channel);
}

uint64_t IQData::copySamples(int64_t start, void* buf, uint64_t n, bool write) {
    Lock lock(mutex_);
    return iqblock::copySamples(mdata_, start, buf, n, write);
}

double IQData::durationSeconds() {
    Lock lock(mutex_);
    return iqblock::durationSeconds(mdata_);
}

IQData::Position IQData::position() {
    Lock lock(mutex_);
    const CpxBlock* b = mdata_;
    return b ? Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude} : Position{};
}

namespace {

void scaleComponent(const TYPECPX* x, size_t n, bool imag, float& scale, std::vector<int32_t>& out) {
    float m = 0;
    for (size_t k = 0; k < n; k++) m = std::max(m, std::fabs(imag ? x[k].im : x[k].re));
    const bool tiny = m < 1e-9f;
    scale = tiny ? 1000.0f : 1000.0f * m;
    const float div = tiny ? 1.0f : m;
    out.resize(n);
    for (size_t k = 0; k < n; k++) out[k] = int32_t(std::trunc((imag ? x[k].im : x[k].re) / div * 1000.0f));
}

} // namespace

bool IQData::excerpt(uint64_t start, uint64_t count, int channel, Excerpt& td) {
    Lock lock(mutex_);
    CpxBlock* b = mdata_;
    const int channels = b ? b->channels : 1;
    if (channel < 0 || channel >= channels) return false;
    const uint64_t length = b ? b->length : 0;
    if (count == 0) count = std::min<uint64_t>(length, 65536);
    if (b) iqblock::toCF32(b, 0);
    count = std::min(count, length);
    if (start + count > length) start = 0;
    td.channel = channel;
    td.start = start;
    if (b) {
        td.rate = b->samplerate;
        td.centre = b->center_freq;
        td.ts = b->timestamp;
        td.pos = Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude};
        if (count > 0 && b->type == CF32 && b->data) {
            const TYPECPX* x = static_cast<const TYPECPX*>(channelData(b, size_t(channel))) + start;
            scaleComponent(x, size_t(count), false, td.i_scale, td.si);
            scaleComponent(x, size_t(count), true, td.q_scale, td.sq);
        }
    }
    return true;
}

std::vector<std::string> IQData::describe() {
    std::vector<std::string> out;
    char buf[1024];
    auto line = [&](const char* fmt, auto... args) {
        snprintf(buf, sizeof buf, fmt, args...);
        out.emplace_back(buf);
    };
    std::lock_guard<std::mutex> lock(mutex_);
    const CpxBlock* b = mdata_;
    const int64_t rate = b ? b->samplerate : 0;
    const int64_t ts = b ? b->timestamp : 0;
    const uint32_t length = b ? b->length : 0;
    const int64_t centre = b ? b->center_freq : 0;
    line("%s", "IQData object dump:");
    line(" name       : %s", name_.c_str());
    if (rate <= 1000000)
        line(" sample rate: %ld Hz", long(rate));
    else if (rate < 1000000000)
        line(" sample rate: %.3f MHz", double(rate) * 1e-6);
    else
        line(" sample rate: %.3f GHz", double(rate) * 1e-9);
    time_t secs = time_t(ts / 1000);
    struct tm tmv;
    char when[64] = "";
    if (localtime_r(&secs, &tmv)) strftime(when, sizeof when, "%d/%m/%Y - %H:%M:%S", &tmv);
    line(" Timestamp  : %s +%03d ms", when, int(ts % 1000));
    line(" length     : %d samples", int(length));
    if (centre >= 1000000000)
        line(" Center Frq : %.6f GHz", double(centre) / 1e9);
    else if (centre >= 1000000)
        line(" Center Frq : %.3f MHz", double(centre) / 1e6);
    else if (centre >= 1000)
        line(" Center Frq : %.3f kHz", double(centre) / 1000.0);
    else
        line(" Center Frq : %ld Hz", long(centre));
    line(" Channels   : %d", b ? int(b->channels) : 1);
    if (b && rate > 0)
        line(" duration   : %.3f secs. [%.1f msecs]", double(length) / double(rate),
             double(length) * 1000.0 / double(rate));
    else
        line("%s", " duration   : 0 secs.");
    if (b) {
        line(" From stream: %s", b->from_stream ? "Yes" : "No");
        switch (b->type) {
        case CF32: line("%s", " Internal format : CF32"); break;
        case CS16T: line("%s", " Internal format : CS16"); break;
        case CS8T: line("%s", " Internal format : CS8"); break;
        default: break;
        }
        if (b->gps_fix) {
            line("%s", " GPS status : FIX");
            line(" Latitude   : %.7f degs N", b->latitude);
            line(" Longitude  : %.7f degs E", b->longitude);
            line(" Altitude   : %.1f meters", b->altitude);
        } else {
            line("%s", " GPS status : NO fix");
        }
    }
    if (b && b->attributes) {
        line("%s", " Attribute  :");
        line("%s", b->attributes);
    } else {
        line("%s", " Attribute  : not set");
    }
    return out;
}

void IQData::transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue) {
    if (!queue) return;
    Lock lock(mutex_);
    if (!mdata_) return;
    if (queue->isFull()) {
        if (task_) task_->markState(DukThread::tsWaiting);
        if (ctx_) duk_gc(ctx_, 0);
    }
    // A kill ends the wait at once; the block then stays here.
    iqblock::enqueue(mdata_, queue, task_);
    if (task_) task_->markState(DukThread::tsRunning);
}

// ===========================================================================
// Script glue: each method translates its arguments and makes one call.
//
// Engine calls may long-jump (a full heap, a throwing valueOf), skipping C++
// destructors: arguments are read before any C++ object lives, and results
// that need the heap are pushed inside a protected call.
// ===========================================================================

using IQBinding = jsbind::ClassBinding<IQData>;

IQData* IQData::createonstack(duk_context* ctx, JSTask* task) {
    return IQBinding::createonstack(ctx, new IQData(ctx, task));
}

IQData* IQData::popfromstack(duk_context* ctx, duk_idx_t idx) { return IQBinding::popfromstack(ctx, idx); }

bool IQData::isInstanceOf(duk_context* ctx, duk_idx_t idx) { return IQBinding::isInstanceOf(ctx, idx); }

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

constexpr const char* kName = IQData::kScriptName;

// A sample block that cannot be had: n samples of `channels` channels.
[[noreturn]] void throwRangeError(const char* method, int64_t n, int channels) {
    char text[160];
    snprintf(text, sizeof text, "%s: no memory for %lld samples of %d channel(s)", method, (long long)n, channels);
    throw ScriptRangeError{text};
}

// A non-negative count or position: the magnitude of the argument.
uint64_t argMagnitude(duk_context* ctx, duk_idx_t idx) {
    return uint64_t(jsbind::toInt64(std::fabs(duk_to_number(ctx, idx))));
}

void pushPosition(duk_context* ctx, const IQData::Position& p) {
    duk_push_object(ctx);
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
    duk_push_array(ctx);
    for (size_t k = 0; k < v.size(); k++) {
        duk_push_int(ctx, v[k]);
        duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
    }
}

// The toJSON() object of an excerpt.
struct PushExcerpt {
    const IQData::Excerpt& td;
    void operator()(duk_context* ctx) const {
        duk_push_object(ctx);
        duk_push_string(ctx, "timedomain");
        duk_put_prop_string(ctx, -2, "data_type");
        duk_push_int(ctx, td.channel);
        duk_put_prop_string(ctx, -2, "channel");
        duk_push_number(ctx, double(td.start));
        duk_put_prop_string(ctx, -2, "start_pos");
        duk_push_number(ctx, double(td.rate));
        duk_put_prop_string(ctx, -2, "sample_rate");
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
    needArgs(ctx, kName, "setLength", 1);
    const int64_t n = argInt64(ctx, 0);
    const int channels = duk_get_top(ctx) > 1 ? argInt(ctx, 1) : 1;
    if (channels > IQData::kMaxChannels)
        throw ScriptError{"Runtime Error IQData::setLength() maximum number of channels is 16."};
    // Negative or channel-less requests are refused: nothing changes. A
    // block that cannot be had is the script's error.
    if (n > int64_t(INT32_MAX) || (n >= 0 && channels >= 1 && !self.setLength(long(n), channels)))
        throwRangeError("IQData::setLength()", n, channels);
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
    needArgs(ctx, kName, "setSampleRate", 1, 1);
    self.setSampleRate(int64_t(argMagnitude(ctx, 0)));
    return 0;
}

duk_ret_t setCenterFrequency(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "setCenterFrequency", 1, 1);
    double mhz = duk_to_number(ctx, 0);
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
    const int64_t start = argInt64(ctx, 0);
    duk_size_t bytes = 0;
    void* buf = duk_get_buffer_data(ctx, 1, &bytes);
    const uint64_t n = buf ? bytes / sizeof(TYPECPX) : 0;
    duk_push_number(ctx, double(self.copySamples(start, buf, n, write)));
    return 1;
}
duk_ret_t getSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, false); }
duk_ret_t setSamples(duk_context* ctx, IQData& self) { return samples(ctx, self, true); }

duk_ret_t part(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "part", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    self.forceFloat();
    if (channel < -1 || channel >= self.getChannelCount())
        throwScriptError("IQData::part( channel = %d ) This channel number does not exist.", channel);
    IQData* piece = IQData::createonstack(ctx, self.getTask());
    if (!piece) return 0;
    if (!self.cutInto(*piece, start, count, channel))
        throw ScriptError{"Runtime Error IQData::part() not enough samples, check parameters"};
    return 1;
}

duk_ret_t toJSON(duk_context* ctx, IQData& self) {
    needArgs(ctx, kName, "toJSON", 2);
    const uint64_t start = argMagnitude(ctx, 0);
    const uint64_t count = argMagnitude(ctx, 1);
    const int channel = duk_get_top(ctx) == 3 ? argInt(ctx, 2) : 0;
    bool pushed;
    {
        IQData::Excerpt td;
        if (!self.excerpt(start, count, channel, td)) throw ScriptError{"IQData.toJSON() wrong channel number"};
        PushExcerpt push{td};
        pushed = protectedPush(ctx, push);
    }
    return pushed ? 1 : duk_throw(ctx);
}

duk_ret_t append(duk_context* ctx, IQData& self) {
    IQData* other = IQData::popfromstack(ctx, 0);
    if (!other) throw ScriptError{"IQData::append() error check parameters, only IQData can be added"};
    const iqblock::JoinResult r = self.append(*other);
    if (r == iqblock::JoinResult::ChannelsDiffer)
        throw ScriptError{"IQData::append() operation not allowed, different number of IQ channels"};
    duk_push_boolean(ctx, r == iqblock::JoinResult::Done);
    return 1;
}

duk_ret_t component(duk_context* ctx, IQData& self, bool imag) {
    const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
    Samples* out = Samples::createonstack(ctx, self.getTask());
    if (!out) return 0;
    FloatBlock* f = imag ? self.getImag(channel) : self.getReal(channel);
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
    return protectedPush(ctx, push) ? 1 : -1;
}

duk_ret_t getAttribute(duk_context* ctx, IQData& self) {
    int pushed = pushAttributeText(ctx, self);
    if (pushed < 0) return duk_throw(ctx);
    if (pushed == 0) {
        duk_push_object(ctx);
        return 1;
    }
    duk_json_decode(ctx, -1);  // a text that is not JSON: the engine's SyntaxError
    return 1;
}

duk_ret_t setAttribute(duk_context* ctx, IQData& self) {
    // Values without a JSON form (undefined, functions, cycles) store nothing.
    std::string text;
    const bool ok = jsonEncode(ctx, 0, text) && self.storeJSON(text.c_str());
    duk_push_boolean(ctx, ok);
    return 1;
}

const jsbind::Method kMethods[] = {
    IQBinding::method<dump>("dump", 0),
    IQBinding::method<getLength>("getLength", 0),
    IQBinding::method<forceFloat>("forceFloat", 0),
    IQBinding::method<getChannelCount>("getChannelCount", 0),
    IQBinding::method<setLength>("setLength", DUK_VARARGS),
    IQBinding::method<getSampleRate>("getSampleRate", 0),
    IQBinding::method<getCenterFrequency>("getCenterFrequency", 0),
    IQBinding::method<setSampleRate>("setSampleRate", DUK_VARARGS),
    IQBinding::method<setCenterFrequency>("setCenterFrequency", DUK_VARARGS),
    {"getTimestamp", jsbind::guard<getTimestamp>, 0},
    IQBinding::method<getDuration>("getDuration", 0),
    IQBinding::method<getGPS>("getGPS", 0),
    IQBinding::method<rms>("rms", DUK_VARARGS),
    IQBinding::method<toCS16>("toCS16", 0),
    IQBinding::method<getSamples>("getSamples", 2),
    IQBinding::method<setSamples>("setSamples", 2),
    IQBinding::method<part>("part", DUK_VARARGS),
    IQBinding::method<toJSON>("toJSON", DUK_VARARGS),
    IQBinding::method<append>("append", 1),
    IQBinding::method<getReal>("getReal", DUK_VARARGS),
    IQBinding::method<getImag>("getImag", DUK_VARARGS),
    IQBinding::method<getAttribute>("getAttribute", 0),
    IQBinding::method<setAttribute, jsbind::Absent::False>("setAttribute", 1),
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* IQData::methods() { return kMethods; }
