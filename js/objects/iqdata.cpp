#include "js/objects/iqdata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>


#include "js/jstask.h"
#include "js/objects/samples.h"
#include "js/script_values.h"
#include "base/clock.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are written in host byte order");

std::atomic<int32_t> IQData::seq_gen{0};

// ===========================================================================
// Helpers on blocks
// ===========================================================================

namespace {

bool validChannels(int channels) { return channels >= 1 && channels <= IQData::kMaxChannels; }

// A block whose header can be trusted: 1..16 channels of a known type.
bool sane(const CpxBlock* b) { return b && validChannels(b->channels) && iqSampleWidth(b->type) != 0; }

// A sane block with samples to read.
bool readable(const CpxBlock* b) { return sane(b) && (b->data || b->length == 0); }

// Channel arguments below 1 select channel 0.
size_t channelOf(int channel) { return channel > 0 ? size_t(channel) : 0; }

float intFactor(const CpxBlock* b) { return b->scale < 1.0f ? 1.0f : 1.0f / b->scale; }

// n samples of channel ch starting at element `first`, as CF32, whatever the
// block's type. The caller has checked the range.
void readCF32(const CpxBlock* b, size_t ch, size_t first, size_t n, TYPECPX* out) {
    if (n == 0) return;
    size_t pos = ch * size_t(b->length) + first;
    float* f = reinterpret_cast<float*>(out);
    switch (b->type) {
    case CF32: memcpy(out, static_cast<const TYPECPX*>(b->data) + pos, n * sizeof(TYPECPX)); break;
    case CS16T: intToFloat(static_cast<const int16_t*>(b->data) + 2 * pos, 2 * n, b->offset, intFactor(b), f); break;
    case CS8T: intToFloat(static_cast<const int8_t*>(b->data) + 2 * pos, 2 * n, b->offset, intFactor(b), f); break;
    default: memset(out, 0, n * sizeof(TYPECPX)); break;
    }
}

// CF32 value to int16 as x * 32767 limited to +-32767, truncated toward
// zero; NaN gives 0. The limit is an exact clamp: the branch-free
// (|v + a| - |v - a|) / 2 loses v's low bits in single precision once |v|
// passes 2^24 and then gives 0, or 32768, which wraps.
int16_t toCS16Value(float x) {
    float v = x * 32767.0f;
    if (v != v) return 0;
    v = std::min(32767.0f, std::max(-32767.0f, v));
    return int16_t(v);
}

void copyMetadata(CpxBlock* dst, const CpxBlock* src) {
    dst->center_freq = src->center_freq;
    dst->samplerate = src->samplerate;
    dst->timestamp = src->timestamp;
    dst->gps_fix = src->gps_fix;
    dst->latitude = src->latitude;
    dst->longitude = src->longitude;
    dst->altitude = src->altitude;
    dst->scale = src->scale;
    dst->offset = src->offset;
    dst->attributes = src->attributes ? strdup(src->attributes) : nullptr;
}

// An empty one-channel CF32 block without buffer, for attribute texts.
CpxBlock* emptyBlock() { return CpxBlockAlloc(0, 1, CF32); }

} // namespace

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
    if (mdata_ && to_cf32 && !convertIDataFloat(0)) return nullptr;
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
    if (!mdata_ && !(mdata_ = emptyBlock())) {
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
// Block operations
// ===========================================================================

void IQData::setFromIQData(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    setFromLocked(src, first, count, src_channel, dst_channel);
}

void IQData::setFromLocked(const CpxBlock* src, unsigned first, unsigned count, int src_channel, int dst_channel) {
    if (!src || src->length < first || !sane(src)) return;
    // Never read past the source: the count is what the source still holds.
    count = std::min<uint64_t>(count, uint64_t(src->length) - first);
    if (count > uint64_t(INT32_MAX)) return;
    if (count > 0 && !src->data) return;
    const size_t width = iqSampleWidth(src->type);
    const size_t s_ch = channelOf(src_channel);
    if (s_ch >= src->channels) return;

    if (!mdata_) {
        const int channels = src_channel > 0 ? 1 : src->channels;
        CpxBlock* b = CpxBlockAlloc(int(count), channels, src->type);
        if (!b) return;
        const char* in = static_cast<const char*>(src->data);
        char* out = static_cast<char*>(b->data);
        for (int c = 0; c < channels && count > 0; c++) {
            size_t from = (src_channel > 0 ? s_ch : size_t(c)) * src->length + first;
            memcpy(out + size_t(c) * count * width, in + from * width, size_t(count) * width);
        }
        b->length = count;
        copyMetadata(b, src);
        mdata_ = b;
        return;
    }

    CpxBlock* held = mdata_;
    if (!validChannels(held->channels)) return;
    const size_t d_ch = channelOf(dst_channel);
    if (d_ch >= held->channels || count == 0) return;
    // The source may be the held block itself: read it before anything moves.
    TYPECPX* tmp = static_cast<TYPECPX*>(alignedZeroAlloc(size_t(count) * sizeof(TYPECPX)));
    if (!tmp) return;
    readCF32(src, s_ch, first, count, tmp);
    // A held block too short for `count` samples per channel gets a new
    // buffer; writing into the old one would run into the next channel.
    if (!held->data || held->length < count) {
        void* fresh = alignedZeroAlloc(size_t(count) * held->channels * sizeof(TYPECPX));
        if (!fresh) {
            free(tmp);
            return;
        }
        free(held->data);
        held->data = fresh;
        held->type = CF32;
        held->capacity = int32_t(count);
        held->length = count;
    } else if (held->type != CF32 && !convertIDataFloat(0)) {
        free(tmp);
        return;
    }
    memcpy(static_cast<TYPECPX*>(held->data) + d_ch * held->length, tmp, size_t(count) * sizeof(TYPECPX));
    free(tmp);
}

bool IQData::convertIDataFloat(unsigned keep) {
    CpxBlock* b = mdata_;
    if (!b) return false;
    if (b->type == CF32) return true;
    if (!sane(b)) return false;
    const size_t e = (keep == 0 || keep >= b->length) ? b->length : keep;
    const size_t ch = b->channels;
    TYPECPX* out = nullptr;
    if (e > 0) {
        if (!b->data) return false;
        out = static_cast<TYPECPX*>(alignedAlloc(e * ch * sizeof(TYPECPX)));
        if (!out) return false;
        for (size_t c = 0; c < ch; c++) readCF32(b, c, 0, e, out + c * e);
    }
    free(b->data);
    b->data = out;
    b->type = CF32;
    b->length = uint32_t(e);
    b->capacity = int32_t(e);
    return true;
}

void IQData::forceCS16() {
    std::lock_guard<std::mutex> lock(mutex_);
    CpxBlock* b = mdata_;
    if (!b || b->type != CF32 || !b->data || !validChannels(b->channels)) return;
    const size_t values = 2 * size_t(b->length) * b->channels;
    const size_t room = std::max<size_t>(b->capacity > 0 ? size_t(b->capacity) : 0, b->length);
    int16_t* out = static_cast<int16_t*>(alignedZeroAlloc(room * b->channels * sizeof(CS16)));
    if (!out) return;
    const float* in = static_cast<const float*>(b->data);
    for (size_t k = 0; k < values; k++) out[k] = toCS16Value(in[k]);
    free(b->data);
    b->data = out;
    b->type = CS16T;
}

// Resize:
//   held block, n = 0        -> freed
//   held CS16/CS8            -> converted to CF32 keeping at most n samples
//   held CF32, n < length    -> each channel cut to n, moved to element c * n
//   held CF32, n >= length   -> new zero-filled buffer, channels at c * n
//   no block, n > 0          -> new zero-filled CF32 block stamped now
bool IQData::setLength(long n, int channels) {
    if (n < 0 || n > INT32_MAX) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_) {
        if (n == 0) return true;
        if (!validChannels(channels)) return false;
        CpxBlock* b = CpxBlockAlloc(int(n), channels, CF32);
        if (!b) return false;
        b->length = uint32_t(n);
        b->timestamp = getTimeStamp();
        mdata_ = b;
        return true;
    }
    CpxBlock* b = mdata_;
    if (!validChannels(b->channels)) return false;
    if (n == 0) {
        CpxBlockFree(b);
        mdata_ = nullptr;
        return true;
    }
    if (b->type != CF32) return convertIDataFloat(unsigned(n));
    const size_t ch = b->channels;
    const size_t len = b->length;
    const size_t nn = size_t(n);
    if (b->data && nn < len) {
        TYPECPX* d = static_cast<TYPECPX*>(b->data);
        for (size_t c = 1; c < ch; c++) memmove(d + c * nn, d + c * len, nn * sizeof(TYPECPX));
        b->length = uint32_t(nn);
        return true;
    }
    TYPECPX* fresh = static_cast<TYPECPX*>(alignedZeroAlloc(nn * ch * sizeof(TYPECPX)));
    if (!fresh) return false;
    if (b->data) {
        const TYPECPX* d = static_cast<const TYPECPX*>(b->data);
        for (size_t c = 0; c < ch; c++) memcpy(fresh + c * nn, d + c * len, len * sizeof(TYPECPX));
    }
    free(b->data);
    b->data = fresh;
    b->length = uint32_t(nn);
    b->capacity = int32_t(nn);
    return true;
}

TYPECPX IQData::get(unsigned index, int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!convertIDataFloat(0) || !mdata_->data) return TYPECPX{0, 0};
    size_t ch = channelOf(channel);
    if (ch >= mdata_->channels || index >= mdata_->length) return TYPECPX{0, 0};
    return static_cast<const TYPECPX*>(mdata_->data)[ch * mdata_->length + index];
}

void IQData::set(unsigned index, TYPECPX value, int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!convertIDataFloat(0) || !mdata_->data) return;
    size_t ch = channelOf(channel);
    if (ch >= mdata_->channels || index >= mdata_->length) return;
    static_cast<TYPECPX*>(mdata_->data)[ch * mdata_->length + index] = value;
}

FloatBlock* IQData::getReal(int channel) { return component(channel, false); }
FloatBlock* IQData::getImag(int channel) { return component(channel, true); }

FloatBlock* IQData::component(int channel, bool imag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_ || !validChannels(mdata_->channels)) return nullptr;
    size_t ch = channelOf(channel);
    if (ch >= mdata_->channels || !convertIDataFloat(0)) return nullptr;
    const CpxBlock* b = mdata_;
    if (!b->data && b->length > 0) return nullptr;
    FloatBlock* f = FloatBlockAlloc(b->length);
    if (!f) return nullptr;
    f->id = b->id;
    f->length = b->length;
    f->timestamp = b->timestamp;
    f->samplerate = double(b->samplerate);
    const TYPECPX* in = static_cast<const TYPECPX*>(b->data) + ch * b->length;
    for (size_t i = 0; i < b->length; i++) f->data[i] = imag ? in[i].im : in[i].re;
    return f;
}

void IQData::transferToQueue(ConsumerProducerQueue<CpxBlock*>* queue) {
    if (!queue) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mdata_) return;
    if (queue->isFull()) {
        if (task_) task_->markState(DukThread::tsWaiting);
        if (ctx_) duk_gc(ctx_, 0);
    }
    CpxBlock* b = mdata_;
    mdata_ = nullptr;
    // Bounded steps, so a kill request ends the wait; the block then stays here.
    while (!queue->addTimed(b, 100)) {
        if (task_ && task_->hasKillPending()) {
            mdata_ = b;
            break;
        }
    }
    if (task_) task_->markState(DukThread::tsRunning);
}

// ===========================================================================
// The serialised record
// ===========================================================================

namespace {

template <typename T>
void put(char* rec, size_t off, T v) {
    memcpy(rec + off, &v, sizeof v);
}

template <typename T>
T take(const char* rec, size_t off) {
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

} // namespace

SerializedBlock* IQData::serialize(const CpxBlock* block) {
    if (!sane(block)) return nullptr;
    const uint64_t payload = uint64_t(block->length) * block->channels * iqSampleWidth(block->type);
    if (payload > 0 && !block->data) return nullptr;
    const uint64_t text = block->attributes ? strlen(block->attributes) : 0;
    if (text > UINT32_MAX) return nullptr;
    const uint64_t size = kRecordHeaderBytes + payload + 4 + (text > 0 ? text + 1 : 0);
    auto* s = static_cast<SerializedBlock*>(malloc(sizeof(SerializedBlock)));
    if (!s) return nullptr;
    char* rec = static_cast<char*>(calloc(1, size_t(size)));
    if (!rec) {
        free(s);
        return nullptr;
    }
    put<int32_t>(rec, 0, 1);
    put<int64_t>(rec, 4, block->center_freq);
    put<int64_t>(rec, 12, block->timestamp);
    put<int64_t>(rec, 20, block->samplerate);
    put<uint32_t>(rec, 28, block->length);
    put<uint16_t>(rec, 32, block->channels);
    put<uint8_t>(rec, 34, uint8_t(block->type));
    put<float>(rec, 35, block->scale);
    put<float>(rec, 39, block->offset);
    put<uint8_t>(rec, 43, block->gps_fix);
    put<double>(rec, 44, block->latitude);
    put<double>(rec, 52, block->longitude);
    put<double>(rec, 60, block->altitude);
    put<int32_t>(rec, 68, 2);
    if (payload > 0) memcpy(rec + kRecordHeaderBytes, block->data, size_t(payload));
    put<uint32_t>(rec, size_t(kRecordHeaderBytes + payload), uint32_t(text));
    if (text > 0) memcpy(rec + kRecordHeaderBytes + payload + 4, block->attributes, size_t(text));
    s->size = size;
    s->data = rec;
    return s;
}

CpxBlock* IQData::deserialize(const char* rec, uint64_t size, bool copy) {
    static const char* const kFn = "static CpxBlock* IQData::deserialize(char*, uint64_t, bool)";
    auto refuse = [](const char* fmt, uint64_t value = 0) -> CpxBlock* {
        fputs(kFn, stderr);
        fputc(' ', stderr);
        fprintf(stderr, fmt, (unsigned long long)value);
        fflush(stderr);
        return nullptr;
    };
    if (!rec) size = 0;
    if (size < 4) return refuse("data too short #1\n");
    if (take<int32_t>(rec, 0) != 1) return refuse("Version magic not valid\n");
    // Each field must be there before it is read; the numbers say which.
    static const struct {
        uint64_t end;
        int number;
    } kFields[] = {{12, 1}, {20, 2}, {28, 3}, {32, 4}, {34, 5}, {35, 6}, {39, 7},
                   {43, 8}, {44, 9}, {52, 10}, {60, 11}, {68, 12}, {72, 10}};
    for (const auto& f : kFields)
        if (size < f.end) return refuse("data too short #%llu\n", uint64_t(f.number));
    if (take<int32_t>(rec, 68) != 2) return refuse("Version magic #2 not valid\n");

    const uint32_t length = take<uint32_t>(rec, 28);
    const uint16_t channels = take<uint16_t>(rec, 32);
    const uint8_t type = take<uint8_t>(rec, 34);
    if (!validChannels(channels)) return refuse("channel count %llu not valid (1 to 16)\n", channels);
    if (iqSampleWidth(type) == 0) return refuse("sample type %llu not valid (0 CF32, 1 CS16, 2 CS8)\n", type);
    if (length > uint32_t(INT32_MAX)) return refuse("length %llu not valid\n", length);
    const uint64_t payload = uint64_t(length) * channels * iqSampleWidth(type);
    if (size - kRecordHeaderBytes < payload) return refuse("data too short #13\n");
    const uint64_t rest = size - kRecordHeaderBytes - payload;
    if (rest < 4) return refuse("data too short #1\n");
    const uint32_t text_len = take<uint32_t>(rec, size_t(kRecordHeaderBytes + payload));
    if (text_len > rest - 4) return refuse("attribute text of %llu bytes runs past the record\n", text_len);

    CpxBlock* b = static_cast<CpxBlock*>(calloc(1, sizeof(CpxBlock)));
    if (!b) return refuse("out of memory\n");
    b->type = IQSampleType(type);
    b->channels = channels;
    b->length = length;
    b->capacity = int32_t(length);
    b->center_freq = take<int64_t>(rec, 4);
    b->timestamp = take<int64_t>(rec, 12);
    b->samplerate = take<int64_t>(rec, 20);
    b->scale = take<float>(rec, 35);
    b->offset = take<float>(rec, 39);
    b->gps_fix = take<uint8_t>(rec, 43) ? 1 : 0;
    b->latitude = take<double>(rec, 44);
    b->longitude = take<double>(rec, 52);
    b->altitude = take<double>(rec, 60);
    if (copy && payload > 0) {
        b->data = alignedZeroAlloc(size_t(payload));
        if (!b->data) {
            free(b);
            return refuse("out of memory\n");
        }
        memcpy(b->data, rec + kRecordHeaderBytes, size_t(payload));
    }
    if (text_len > 0) {
        b->attributes = strndup(rec + kRecordHeaderBytes + payload + 4, text_len);
        if (!b->attributes) {
            CpxBlockFree(b);
            return refuse("out of memory\n");
        }
    }
    return b;
}

// ===========================================================================
// Script glue
//
// Engine calls may long-jump (a full heap, a throwing valueOf), skipping C++
// destructors: arguments are read before any C++ object lives, the block is
// read under the mutex into plain values, and results that need the heap are
// pushed inside a protected call.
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

// A script number as a 64-bit integer, truncated; NaN gives 0.
int64_t toInt64(double v) {
    if (v != v) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(std::trunc(v));
}

// A sample block that cannot be had: n samples of `channels` channels.
[[noreturn]] void throwRangeError(const char* method, int64_t n, int channels) {
    char text[160];
    snprintf(text, sizeof text, "%s: no memory for %lld samples of %d channel(s)", method, (long long)n, channels);
    throw ScriptRangeError{text};
}

int argInt(duk_context* ctx, duk_idx_t idx) {
    int64_t v = toInt64(duk_to_number(ctx, idx));
    return int(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
}

// Runs fill(ctx) in a protected call; false leaves the engine's error on the
// stack for the caller to throw once its C++ objects are gone. The fill
// functions only push values: they never throw C++ exceptions.
template <typename F>
bool protectedPush(duk_context* ctx, F& fill) {
    auto call = [](duk_context* c, void* udata) -> duk_ret_t {
        (*static_cast<F*>(udata))(c);
        return 1;
    };
    return duk_safe_call(ctx, call, &fill, 0, 1) == DUK_EXEC_SUCCESS;
}

void pushPosition(duk_context* ctx, bool fix, double lat, double lon, double alt) {
    duk_push_object(ctx);
    duk_push_boolean(ctx, fix);
    duk_put_prop_string(ctx, -2, "gps_fix");
    duk_push_number(ctx, lat);
    duk_put_prop_string(ctx, -2, "latitude_N");
    duk_push_number(ctx, lon);
    duk_put_prop_string(ctx, -2, "longitude_E");
    duk_push_number(ctx, alt);
    duk_put_prop_string(ctx, -2, "altitude");
}

struct Position {
    bool fix = false;
    double lat = 0, lon = 0, alt = 0;
};

} // namespace

struct IQDataScript {
    using Lock = std::lock_guard<std::mutex>;

    static duk_ret_t dump(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        std::vector<std::string> lines = describe(self);
        for (const std::string& l : lines) {
            if (self->task_) {
                self->task_->sendConsole(l.c_str());
            } else {
                printf("%s\n", l.c_str());
                fflush(stdout);
            }
        }
        return 0;
    }

    static std::vector<std::string> describe(IQData* self) {
        std::vector<std::string> out;
        char buf[1024];
        auto line = [&](const char* fmt, auto... args) {
            snprintf(buf, sizeof buf, fmt, args...);
            out.emplace_back(buf);
        };
        Lock lock(self->mutex_);
        const CpxBlock* b = self->mdata_;
        const int64_t rate = b ? b->samplerate : 0;
        const int64_t ts = b ? b->timestamp : 0;
        const uint32_t length = b ? b->length : 0;
        const int64_t centre = b ? b->center_freq : 0;
        line("%s", "IQData object dump:");
        line(" name       : %s", self->name_.c_str());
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

    static duk_ret_t getLength(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        duk_push_uint(ctx, self->getLength());
        return 1;
    }

    static duk_ret_t forceFloat(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        Lock lock(self->mutex_);
        self->convertIDataFloat(0);
        return 0;
    }

    static duk_ret_t getChannelCount(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        duk_push_int(ctx, self->getChannelCount());
        return 1;
    }

    static duk_ret_t setLength(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const duk_idx_t argc = duk_get_top(ctx);
        if (argc == 0) throw ScriptError{"Runtime Error IQData::setLength() needs parameters."};
        const int64_t n = toInt64(duk_to_number(ctx, 0));
        const int channels = argc > 1 ? argInt(ctx, 1) : 1;
        if (channels > IQData::kMaxChannels)
            throw ScriptError{"Runtime Error IQData::setLength() maximum number of channels is 16."};
        // Negative or channel-less requests are refused: nothing changes. A
        // block that cannot be had is the script's error.
        if (n > int64_t(INT32_MAX) || (n >= 0 && channels >= 1 && !self->setLength(long(n), channels)))
            throwRangeError("IQData::setLength()", n, channels);
        duk_push_uint(ctx, self->getLength());
        return 1;
    }

    static duk_ret_t getSampleRate(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        duk_push_number(ctx, double(self->getSampleRate()));
        return 1;
    }

    static duk_ret_t getCenterFrequency(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        duk_push_number(ctx, double(self->getCenterFrequency()) / 1e6);
        return 1;
    }

    static duk_ret_t setSampleRate(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        if (duk_get_top(ctx) != 1) throw ScriptError{"Runtime Error IQData::setSampleRate() needs parameters."};
        self->setSampleRate(toInt64(std::fabs(duk_to_number(ctx, 0))));
        return 0;
    }

    static duk_ret_t setCenterFrequency(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        if (duk_get_top(ctx) != 1)
            throw ScriptError{"Runtime Error IQData::setCenterFrequency() needs parameters."};
        double mhz = duk_to_number(ctx, 0);
        if (mhz < 0) mhz = 0;
        self->setCenterFrequency(toInt64(mhz * 1e6));
        return 0;
    }

    static duk_ret_t getTimestamp(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        duk_push_number(ctx, double(self ? self->getDataTimestamp() : getTimeStamp()));
        return 1;
    }

    static duk_ret_t getDuration(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        double seconds = 0;
        {
            Lock lock(self->mutex_);
            const CpxBlock* b = self->mdata_;
            if (b && b->samplerate > 0) {
                float q = float(double(b->length) / double(b->samplerate));
                seconds = double(std::trunc(q * 1000.0f)) / 1000.0;
            }
        }
        duk_push_number(ctx, seconds);
        return 1;
    }

    static duk_ret_t getGPS(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        Position p;
        {
            Lock lock(self->mutex_);
            if (const CpxBlock* b = self->mdata_) p = Position{b->gps_fix != 0, b->latitude, b->longitude, b->altitude};
        }
        pushPosition(ctx, p.fix, p.lat, p.lon, p.alt);
        return 1;
    }

    static duk_ret_t rms(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
        double level = 0;
        {
            Lock lock(self->mutex_);
            CpxBlock* b = self->mdata_;
            if (b && b->length > 0 && channel >= 0 && channel < b->channels && self->convertIDataFloat(0) &&
                b->data) {
                const TYPECPX* x = static_cast<const TYPECPX*>(b->data) + size_t(channel) * b->length;
                double sum = 0;
                for (uint32_t i = 0; i < b->length; i++) sum += double(x[i].re * x[i].re + x[i].im * x[i].im);
                level = 20.0 * std::log10(std::sqrt(sum / double(b->length)));
            }
        }
        duk_push_number(ctx, level);
        return 1;
    }

    static duk_ret_t toCS16(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        self->forceCS16();
        duk_push_int(ctx, 1);
        return 1;
    }

    // getSamples / setSamples: float32 I/Q pairs of channel 0 to or from a
    // buffer of n = byte length / 8 samples.
    static duk_ret_t samples(duk_context* ctx, bool write) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const int64_t start = toInt64(duk_to_number(ctx, 0));
        duk_size_t bytes = 0;
        void* buf = duk_get_buffer_data(ctx, 1, &bytes);
        const uint64_t n = buf ? bytes / sizeof(TYPECPX) : 0;
        uint64_t done = 0;
        {
            Lock lock(self->mutex_);
            CpxBlock* b = self->mdata_;
            if (b && n >= 1 && start >= 0 && uint64_t(start) + n <= b->length && self->convertIDataFloat(0) &&
                b->data) {
                TYPECPX* d = static_cast<TYPECPX*>(b->data) + start;
                if (write)
                    memcpy(d, buf, size_t(n) * sizeof(TYPECPX));
                else
                    memcpy(buf, d, size_t(n) * sizeof(TYPECPX));
                done = n;
            }
        }
        duk_push_number(ctx, double(done));
        return 1;
    }
    static duk_ret_t getSamples(duk_context* ctx) { return samples(ctx, false); }
    static duk_ret_t setSamples(duk_context* ctx) { return samples(ctx, true); }

    static duk_ret_t part(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const duk_idx_t argc = duk_get_top(ctx);
        if (argc < 2) throw ScriptError{"Runtime Error IQData::part() needs parameters."};
        const uint64_t start = uint64_t(toInt64(std::fabs(duk_to_number(ctx, 0))));
        uint64_t count = uint64_t(toInt64(std::fabs(duk_to_number(ctx, 1))));
        const int channel = argc == 3 ? argInt(ctx, 2) : 0;
        {
            Lock lock(self->mutex_);
            self->convertIDataFloat(0);
            const int channels = self->mdata_ ? self->mdata_->channels : 1;
            if (channel < -1 || channel >= channels)
                throwScriptError("IQData::part( channel = %d ) This channel number does not exist.", channel);
        }
        IQData* piece = IQData::createonstack(ctx, self->task_);
        if (!piece) return 0;
        Lock lock(self->mutex_);
        const CpxBlock* b = self->mdata_;
        const uint64_t length = b ? b->length : 0;
        if (count == 0) count = length;
        if (start + count > length) throw ScriptError{"Runtime Error IQData::part() not enough samples, check parameters"};
        if (b) piece->setFromIQData(b, unsigned(start), unsigned(count), channel > 0 ? channel : 0, 0);
        return 1;
    }

    // Time-domain excerpt of one channel, samples scaled to +-1000.
    struct TimeDomain {
        int channel = 0;
        uint64_t start = 0;
        int64_t rate = 0, centre = 0, ts = 0;
        Position pos;
        float i_scale = 1000, q_scale = 1000;
        std::vector<int32_t> si, sq;

        void operator()(duk_context* ctx) const {
            duk_push_object(ctx);
            duk_push_string(ctx, "timedomain");
            duk_put_prop_string(ctx, -2, "data_type");
            duk_push_int(ctx, channel);
            duk_put_prop_string(ctx, -2, "channel");
            duk_push_number(ctx, double(start));
            duk_put_prop_string(ctx, -2, "start_pos");
            duk_push_number(ctx, double(rate));
            duk_put_prop_string(ctx, -2, "sample_rate");
            duk_push_number(ctx, double(centre) / 1e6);
            duk_put_prop_string(ctx, -2, "cente_frequency_mhz");
            duk_push_number(ctx, double(ts));
            duk_put_prop_string(ctx, -2, "timestamp");
            pushPosition(ctx, pos.fix, pos.lat, pos.lon, pos.alt);
            duk_put_prop_string(ctx, -2, "position");
            duk_push_number(ctx, i_scale);
            duk_put_prop_string(ctx, -2, "i_scale");
            duk_push_number(ctx, q_scale);
            duk_put_prop_string(ctx, -2, "q_scale");
            pushArray(ctx, si);
            duk_put_prop_string(ctx, -2, "samples_i");
            pushArray(ctx, sq);
            duk_put_prop_string(ctx, -2, "samples_q");
        }
        static void pushArray(duk_context* ctx, const std::vector<int32_t>& v) {
            duk_push_array(ctx);
            for (size_t k = 0; k < v.size(); k++) {
                duk_push_int(ctx, v[k]);
                duk_put_prop_index(ctx, -2, duk_uarridx_t(k));
            }
        }
    };

    static void scaleComponent(const TYPECPX* x, size_t n, bool imag, float& scale, std::vector<int32_t>& out) {
        float m = 0;
        for (size_t k = 0; k < n; k++) m = std::max(m, std::fabs(imag ? x[k].im : x[k].re));
        const bool tiny = m < 1e-9f;
        scale = tiny ? 1000.0f : 1000.0f * m;
        const float div = tiny ? 1.0f : m;
        out.resize(n);
        for (size_t k = 0; k < n; k++) out[k] = int32_t(std::trunc((imag ? x[k].im : x[k].re) / div * 1000.0f));
    }

    static bool collectTimeDomain(duk_context* ctx, IQData* self, uint64_t start, uint64_t count, int channel) {
        TimeDomain td;
        {
            Lock lock(self->mutex_);
            CpxBlock* b = self->mdata_;
            const int channels = b ? b->channels : 1;
            if (channel < 0 || channel >= channels) throw ScriptError{"IQData.toJSON() wrong channel number"};
            const uint64_t length = b ? b->length : 0;
            if (count == 0) count = std::min<uint64_t>(length, 65536);
            if (b) self->convertIDataFloat(0);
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
                    const TYPECPX* x = static_cast<const TYPECPX*>(b->data) + size_t(channel) * b->length + start;
                    scaleComponent(x, size_t(count), false, td.i_scale, td.si);
                    scaleComponent(x, size_t(count), true, td.q_scale, td.sq);
                }
            }
        }
        return protectedPush(ctx, td);
    }

    static duk_ret_t toJSON(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const duk_idx_t argc = duk_get_top(ctx);
        if (argc < 2) throw ScriptError{"Runtime Error IQData::toJSON() needs parameters."};
        const uint64_t start = uint64_t(toInt64(std::fabs(duk_to_number(ctx, 0))));
        const uint64_t count = uint64_t(toInt64(std::fabs(duk_to_number(ctx, 1))));
        const int channel = argc == 3 ? argInt(ctx, 2) : 0;
        if (!collectTimeDomain(ctx, self, start, count, channel)) return duk_throw(ctx);
        return 1;
    }

    static duk_ret_t append(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        IQData* other = IQData::popfromstack(ctx, 0);
        if (!other) throw ScriptError{"IQData::append() error check parameters, only IQData can be added"};
        duk_push_boolean(ctx, appendBlock(self, other));
        return 1;
    }

    static bool appendBlock(IQData* self, IQData* other) {
        std::unique_lock<std::mutex> la(self->mutex_, std::defer_lock);
        std::unique_lock<std::mutex> lb(other->mutex_, std::defer_lock);
        if (self == other)
            la.lock();
        else
            std::lock(la, lb);
        const CpxBlock* b = other->mdata_;
        if (!b || b->length == 0) return true;
        if (!readable(b)) return false;
        CpxBlock* a = self->mdata_;
        if (!a) {
            self->setFromLocked(b, 0, b->length, 0, 0);
            return self->mdata_ != nullptr;
        }
        if (!readable(a)) return false;
        if (a->channels != b->channels)
            throw ScriptError{"IQData::append() operation not allowed, different number of IQ channels"};
        const uint64_t total = uint64_t(a->length) + b->length;
        if (total > uint64_t(INT32_MAX)) return false;
        CpxBlock* joined = CpxBlockAlloc(int(total), a->channels, CF32);
        if (!joined) return false;
        TYPECPX* out = static_cast<TYPECPX*>(joined->data);
        for (size_t c = 0; c < a->channels; c++) {
            readCF32(a, c, 0, a->length, out + c * total);
            readCF32(b, c, 0, b->length, out + c * total + a->length);
        }
        joined->length = uint32_t(total);
        joined->center_freq = a->center_freq;
        joined->samplerate = a->samplerate;
        joined->timestamp = a->timestamp;
        joined->from_stream = a->from_stream;
        joined->gps_fix = a->gps_fix;
        joined->latitude = a->latitude;
        joined->longitude = a->longitude;
        joined->altitude = a->altitude;
        joined->attributes = a->attributes;
        self->mdata_->attributes = nullptr;
        CpxBlockFree(self->mdata_);
        self->mdata_ = joined;
        return true;
    }

    static duk_ret_t component(duk_context* ctx, bool imag) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        const int channel = duk_get_top(ctx) == 1 ? argInt(ctx, 0) : 0;
        Samples* out = Samples::createonstack(ctx, self->task_);
        if (!out) return 0;
        FloatBlock* f = imag ? self->getImag(channel) : self->getReal(channel);
        if (f) out->setFloatData(f);
        return 1;
    }
    static duk_ret_t getReal(duk_context* ctx) { return component(ctx, false); }
    static duk_ret_t getImag(duk_context* ctx) { return component(ctx, true); }

    // 1: the text is pushed; 0: there is none; -1: the engine's error is pushed.
    static int pushAttributeText(duk_context* ctx, IQData* self) {
        std::string text;
        if (!self->loadJSON(text)) return 0;
        text = validText(text.data(), text.size());  // attributes may come with a file
        auto push = [&text](duk_context* c) { duk_push_lstring(c, text.data(), text.size()); };
        return protectedPush(ctx, push) ? 1 : -1;
    }

    static duk_ret_t getAttribute(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        if (!self) return 0;
        int pushed = pushAttributeText(ctx, self);
        if (pushed < 0) return duk_throw(ctx);
        if (pushed == 0) {
            duk_push_object(ctx);
            return 1;
        }
        duk_json_decode(ctx, -1);  // a text that is not JSON: the engine's SyntaxError
        return 1;
    }

    static duk_ret_t setAttribute(duk_context* ctx) {
        IQData* self = IQBinding::self(ctx);
        bool ok = false;
        if (self) {
            // Values without a JSON form (undefined, functions, cycles) store nothing.
            std::string text;
            ok = jsonEncode(ctx, 0, text) && self->storeJSON(text.c_str());
        }
        duk_push_boolean(ctx, ok);
        return 1;
    }
};

namespace {

const jsbind::Method kMethods[] = {
    {"dump", jsbind::guard<IQDataScript::dump>, 0},
    {"getLength", jsbind::guard<IQDataScript::getLength>, 0},
    {"forceFloat", jsbind::guard<IQDataScript::forceFloat>, 0},
    {"getChannelCount", jsbind::guard<IQDataScript::getChannelCount>, 0},
    {"setLength", jsbind::guard<IQDataScript::setLength>, DUK_VARARGS},
    {"getSampleRate", jsbind::guard<IQDataScript::getSampleRate>, 0},
    {"getCenterFrequency", jsbind::guard<IQDataScript::getCenterFrequency>, 0},
    {"setSampleRate", jsbind::guard<IQDataScript::setSampleRate>, DUK_VARARGS},
    {"setCenterFrequency", jsbind::guard<IQDataScript::setCenterFrequency>, DUK_VARARGS},
    {"getTimestamp", jsbind::guard<IQDataScript::getTimestamp>, 0},
    {"getDuration", jsbind::guard<IQDataScript::getDuration>, 0},
    {"getGPS", jsbind::guard<IQDataScript::getGPS>, 0},
    {"rms", jsbind::guard<IQDataScript::rms>, DUK_VARARGS},
    {"toCS16", jsbind::guard<IQDataScript::toCS16>, 0},
    {"getSamples", jsbind::guard<IQDataScript::getSamples>, 2},
    {"setSamples", jsbind::guard<IQDataScript::setSamples>, 2},
    {"part", jsbind::guard<IQDataScript::part>, DUK_VARARGS},
    {"toJSON", jsbind::guard<IQDataScript::toJSON>, DUK_VARARGS},
    {"append", jsbind::guard<IQDataScript::append>, 1},
    {"getReal", jsbind::guard<IQDataScript::getReal>, DUK_VARARGS},
    {"getImag", jsbind::guard<IQDataScript::getImag>, DUK_VARARGS},
    {"getAttribute", jsbind::guard<IQDataScript::getAttribute>, 0},
    {"setAttribute", jsbind::guard<IQDataScript::setAttribute>, 1},
    {nullptr, nullptr, 0},
};

} // namespace

const jsbind::Method* IQData::methods() { return kMethods; }
