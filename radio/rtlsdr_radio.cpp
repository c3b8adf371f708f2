/*
 * Drives an RTL-SDR receiver through librtlsdr, for single captures and for continuous streams.
 * Both start a thread that stays inside rtlsdr_read_async, whose callback either collects raw
 * bytes until a capture is complete or turns each buffer into a CS16 block for the consumer's
 * queue. A shared RtlReadContext links the operation with its thread and outlives whichever ends
 * first. device_mutex is held for a whole capture or stream, ctl_mutex_ only around control calls;
 * during a stream, gain and centre changes travel through its command queue. openRTLSDR opens a
 * device and hands out the driver that the Devices registry holds.
 */
#include "radio/rtlsdr_radio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log_limit.h"
#include "base/stop_query.h"
#include "radio/devices.h"

namespace {

constexpr int kStartAttempts = 3;          // asynchronous-read starts per capture or stream
constexpr int kRetryPauseMs = 100;         // between two failed starts
constexpr int64_t kCaptureMarginMs = 2000; // a capture's time-out beyond its own duration
constexpr int kCancelStepMs = 20;          // between two cancellations of a reading thread
constexpr int kStopLimitMs = 5000;         // longest wait for a reading thread to end
constexpr int kQueueLimitMs = 2000;        // longest wait for room in a stream's command queue
constexpr uint64_t kDefaultBufferSamples = 131072;  // librtlsdr's default buffer, 2 bytes a sample
constexpr size_t kNameBytes = 256;         // librtlsdr's USB string buffers

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Conversions

// The length is cut to a multiple of 32 so that -O2's cheap vectoriser takes
// the main loop (it refuses loops that need a scalar epilogue).
void rtlBytesToCS16(const uint8_t* __restrict in, size_t bytes, int16_t* __restrict out) {
    // For 68 bytes the first loop takes 64 and the second the last 4.
    const size_t whole = bytes & ~size_t(31);
    // Byte 127 is taken as zero, so the results run from -127 for 0 to 128 for 255.
    for (size_t i = 0; i < whole; i++) out[i] = int16_t(int(in[i]) - 127);
    for (size_t i = whole; i < bytes; i++) out[i] = int16_t(int(in[i]) - 127);
}

void rtlBytesToCF32(const uint8_t* __restrict in, size_t bytes, float* __restrict out) {
    const size_t whole = bytes & ~size_t(31);
    // Byte 255 gives 128 / 127, about 1.008, so a float sample can lie slightly above full scale.
    for (size_t i = 0; i < whole; i++) out[i] = float(int(in[i]) - 127) / 127.0f;
    for (size_t i = whole; i < bytes; i++) out[i] = float(int(in[i]) - 127) / 127.0f;
}

// ---------------------------------------------------------------------------
// Read context

struct RtlReadContext {
    // Capture mode: the raw bytes (2 per sample), owned here so that a reading
    // thread that outlives its operation never writes into freed memory.
    std::unique_ptr<uint8_t, FreeDeleter> dest;
    // Asks the reading side to stop: the callback sets it when a capture is full or fails,
    // stopReader when the operation ends. It does not mean that the thread has left the read;
    // finished does.
    std::atomic<bool> done{false};
    // Counted in I/Q pairs, not bytes, and used in capture mode only.
    uint64_t wanted = 0;
    std::atomic<uint64_t> delivered{0};
    CpxSampleQueue* queue = nullptr;      // stream mode when set
    RadioDevice* radio = nullptr;         // stream mode: counts the blocks dropped
    // When the first buffer that was not skipped arrived; 0 until then.
    std::atomic<int64_t> start_ms{0};
    // Turns a sample count into time: 1.0 at 1 MHz, 0.5 at 2 MHz.
    double us_per_sample = 1.0;
    int64_t samplerate = 0;
    // The centre written into stream blocks; a retune during the stream updates it through tune().
    std::atomic<int64_t> center_hz{0};
    // Buffers still to be thrown away before the first one is kept.
    std::atomic<int32_t> skip{0};
    LogLimit full_log;                    // a consumer that stopped misses every buffer

    rtlsdr_dev_t* dev = nullptr;
    std::thread thread;
    std::atomic<bool> finished{false};    // the reading thread stopped reading
    std::mutex mutex;                     // with wake: the operation waits on it
    std::condition_variable wake;

    void signal() {
        // The flags are atomic, yet the mutex is needed: without it a notification could fall
        // between a waiter's test of its condition and its going to sleep, and be lost.
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_all();
    }
    // Waits up to ms for pred, under the context mutex.
    template <class Pred>
    bool waitFor(int64_t ms, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives the value of pred at the end, so false means that the time ran out.
        return wake.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};

namespace {

// The reading thread: librtlsdr calls the callback from inside
// rtlsdr_read_async until the read is cancelled. A start that fails is tried
// again, three attempts in all.
void rtlReadThread(std::shared_ptr<RtlReadContext> ctx) {
    for (int attempt = 0; attempt < kStartAttempts && !ctx->done; attempt++) {
        // The pause ends early when the operation gives up, and then no further start is tried.
        if (attempt > 0 && ctx->waitFor(kRetryPauseMs, [&] { return ctx->done.load(); })) break;
        // Blocks for the whole read, so a result of 0 or more comes only after the read has ended.
        // The two zeros choose librtlsdr's default buffer count and size.
        if (rtlsdr_read_async(ctx->dev, RTLSDRRadio::rtlsdr_cb, ctx.get(), 0, 0) >= 0) break;
        fprintf(stderr, "%s could not start streaming ?\n", __PRETTY_FUNCTION__);
        fflush(stderr);
    }
    // Set before the signal, so that the woken waiter finds it true.
    ctx->finished = true;
    ctx->signal();
}

// A CS16 stream block of n samples whose buffer the caller fills.
CpxBlock* newStreamBlock(uint32_t n) {
    // CpxBlockAlloc takes an int, which a larger count would overflow.
    if (n > uint32_t(INT32_MAX)) return nullptr;
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CS16T, false);
    if (!b) return nullptr;
    b->length = n;
    // Matches rtlBytesToCS16, which leaves the samples in steps of the original byte.
    b->scale = 127.0f;
    return b;
}

}  // namespace

void RTLSDRRadio::rtlsdr_cb(unsigned char* buf, uint32_t len, void* arg) {
    RtlReadContext* ctx = static_cast<RtlReadContext*>(arg);
    if (!ctx) {
        fprintf(stderr, "%s caller null\n", __PRETTY_FUNCTION__);
        fflush(stderr);
        return;
    }
    // Comes before the start time is taken, so skipped buffers count neither in the stamps nor in
    // delivered.
    if (ctx->skip.load() > 0) {
        ctx->skip--;
        return;
    }
    // Buffers keep arriving until the cancellation takes effect; those after the end are ignored.
    if (ctx->done) return;
    if (ctx->start_ms.load() == 0) ctx->start_ms = getTimeStamp();

    if (!ctx->queue) {
        if (!buf) {
            fprintf(stderr, "%s buf null\n", __PRETTY_FUNCTION__);
            fflush(stderr);
            ctx->done = true;
            ctx->signal();
            return;
        }
        const uint64_t have = ctx->delivered.load();
        // The last buffer is cut to what is missing: for 200000 wanted and buffers of 131072
        // samples, the second one gives 68928.
        const uint64_t n = std::min<uint64_t>(len / 2, ctx->wanted - have);
        memcpy(ctx->dest.get() + 2 * have, buf, size_t(2 * n));
        // The count is stored before done, so a waiter that sees done also sees the full count.
        ctx->delivered = have + n;
        if (have + n >= ctx->wanted) {
            ctx->done = true;
            ctx->signal();
        }
        return;
    }

    // Stream mode: never wait for the consumer. A dropped buffer still counts
    // in delivered, so that later stamps keep to the time of their samples.
    const uint32_t n = len / 2;
    if (ctx->queue->isFull()) {
        ctx->full_log.print(stderr, "%s destination full\n", __PRETTY_FUNCTION__);
        ctx->radio->countDroppedBlock();
        ctx->delivered += n;
        return;
    }
    if (len == 0) {
        fprintf(stderr, "%s len full\n", __PRETTY_FUNCTION__);
        fflush(stderr);
        return;
    }
    if (n == 0 || !buf) return;
    CpxBlock* b = newStreamBlock(n);
    // fetch_add returns the count before this buffer, which places the stamp at its first sample.
    // It runs ahead of the null check, so a failed allocation does not shift later stamps.
    const uint64_t delivered = ctx->delivered.fetch_add(n);
    if (!b) return;
    b->center_freq = ctx->center_hz.load();
    b->samplerate = ctx->samplerate;
    // At 1 MHz, 131072 samples already delivered put this block 131 ms after start_ms.
    b->timestamp = ctx->start_ms.load() + int64_t(double(delivered) * ctx->us_per_sample / 1000.0);
    rtlBytesToCS16(buf, size_t(n) * 2, static_cast<int16_t*>(b->data));
    stampGPS(b);
    // tryAdd has the last word whatever isFull said; a refused block still belongs to this
    // function and is freed here.
    if (!ctx->queue->tryAdd(b)) {
        ctx->full_log.print(stderr, "%s destination full\n", __PRETTY_FUNCTION__);
        ctx->radio->countDroppedBlock();
        CpxBlockFree(b);
    }
}

// ---------------------------------------------------------------------------
// Set-up

RTLSDRRadio::RTLSDRRadio(const char* name, rtlsdr_dev_t* dev) {
    // A given name serves as the whole registry key. Without one, the base class joins "RTLSDR"
    // and the serial number when the key is first asked for.
    if (name && *name) {
        name_override_ = strdup(name);
        hardware_name = strdup(name);
        ukey.store(strdup(name));
    } else {
        hardware_name = strdup("RTLSDR");
    }
    serial_number = static_cast<char*>(calloc(kNameBytes, 1));
    conversion_scale = 127.0;
    conversion_offset = 127.0;
    if (!dev) return;

    char manufacturer[kNameBytes] = {0};
    char product[kNameBytes] = {0};
    // The serial has to be in place before anything asks for the key, because the key is kept once
    // it is made.
    rtlsdr_get_usb_strings(dev, manufacturer, product, serial_number);
    if (serial_number) serial_number[kNameBytes - 1] = 0;
    const int type = int(rtlsdr_get_tuner_type(dev));
    if (type == RTLSDR_TUNER_UNKNOWN) {
        // dev_ is still null here, so the destructor will not close the handle a second time.
        rtlsdr_close(dev);
        return;
    }
    dev_ = dev;
    tuner_type_ = type;
    switch (type) {
    case RTLSDR_TUNER_E4000:
        min_freq_ = 52000000;
        max_freq_ = 2200000000LL;
        break;
    case RTLSDR_TUNER_FC0012:
        min_freq_ = 22000000;
        max_freq_ = 1100000000;
        break;
    case RTLSDR_TUNER_FC0013:
        min_freq_ = 22000000;
        max_freq_ = 948600000;
        break;
    // Other tuners keep the limits that the class starts with.
    default:
        break;
    }
    rx_freq_ranges.push_back(new DRange{uint64_t(min_freq_), uint64_t(max_freq_), 1});
    // Rates between the two ranges, such as 500000, are refused by validateSampleRate.
    sample_rate_ranges.push_back(new DRange{230000, 300000, 10000});
    sample_rate_ranges.push_back(new DRange{1000000, 3200000, 100000});

    // With a null array the call only returns the number of gains; the second call fills the list.
    const int count = rtlsdr_get_tuner_gains(dev, nullptr);
    if (count > 0) {
        std::vector<int> gains(size_t(count), 0);
        const int got = std::min(rtlsdr_get_tuner_gains(dev, gains.data()), count);
        if (got > 0) {
            auto mm = std::minmax_element(gains.begin(), gains.begin() + got);
            // librtlsdr gives gains in tenths of a dB: 496 means 49.6 dB.
            min_gain_ = *mm.first / 10.0;
            max_gain_ = *mm.second / 10.0;
        }
    }

    // AGC goes off before the first setGain, which does nothing while agc_ is set.
    rtlsdr_set_agc_mode(dev, 0);
    agc_ = false;
    // Starts in the middle of the gain range: 0 to 49.6 dB gives 24.8.
    setGain((max_gain_ - min_gain_) * 0.5 + min_gain_, 0);

    // For the FC0012 limits this is 22 MHz + 1078 MHz / 2 = 561 MHz.
    const int64_t middle = min_freq_ + (max_freq_ - min_freq_) / 2;
    if (validateRXFrequency(uint64_t(middle)) && middle != center_hz_.load()) tune(clampFreq(middle));
    setRxSampleRate(1000000);

    // Registration comes last, when the settings are in place and other threads may find the
    // driver. Getting another object back means that the key was taken, and adopted_ stays false.
    adopted_ = Devices::getInstance()->addDevice(this, true).get() == this;
}

RTLSDRRadio::~RTLSDRRadio() {
    // A reading thread that would not end may still use the handle.
    if (dev_ && !lost_) rtlsdr_close(dev_);
    dev_ = nullptr;
    free(name_override_);
}

// ---------------------------------------------------------------------------
// Settings

std::unique_lock<std::mutex> RTLSDRRadio::lockUnlessStreaming() {
    // A stream holds the device mutex until it ends; a capture only for its
    // bounded duration.
    std::unique_lock<std::mutex> lock(device_mutex, std::defer_lock);
    // Polls instead of blocking, because a stream may take the mutex during the wait. The lock
    // then comes back unowned, and callers must test it before going on.
    while (!lock.try_lock()) {
        if (streaming()) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lock;
}

int64_t RTLSDRRadio::clampFreq(int64_t hz) const { return std::clamp(hz, min_freq_, max_freq_); }

bool RTLSDRRadio::tune(int64_t center_hz, std::atomic<int64_t>* stamp) {
    // librtlsdr takes the frequency as 32 bits, so a value outside that is refused here rather
    // than wrapped.
    if (center_hz < 0 || center_hz > int64_t(UINT32_MAX)) return false;
    int rc;
    {
        std::lock_guard<std::mutex> ctl(ctl_mutex_);
        rc = rtlsdr_set_center_freq(dev_, uint32_t(center_hz));
    }
    if (rc != 0) return false;
    // The blocks' stamp first: once the receiver answers the new centre, a
    // block read after that carries it too.
    if (stamp) *stamp = center_hz;
    center_hz_ = center_hz;
    return true;
}

void RTLSDRRadio::setAGC(bool on) {
    // During a stream the call is dropped silently, unlike gain and centre changes, which are
    // queued.
    if (!isValid() || agc_.load() == on || streaming()) return;
    std::unique_lock<std::mutex> lock = lockUnlessStreaming();
    if (!lock) return;
    agc_ = on;
    std::lock_guard<std::mutex> ctl(ctl_mutex_);
    rtlsdr_set_agc_mode(dev_, on ? 1 : 0);
}

double RTLSDRRadio::setGain(double gain_db, int stage) {
    if (!isValid()) return 0.0;
    std::unique_lock<std::mutex> lock;
    // Each round either queues the change to a running stream or tries for the device mutex. When
    // a stream starts between the two, the lock comes back empty and the next round looks for its
    // queue.
    while (!lock) {
        if (StreamControlQueue* q = stream_commands.load()) {
            if (agc_) return 0.0;
            tune_request* r = makeTuneRequest(TR_TYPE_SETGAINV);
            if (!r) return 0.0;
            r->gain_stage = stage;
            r->gain_value = gain_db;
            // The queue owns the request only if it took it; when no room appears in time, the
            // request is freed here.
            if (!q->addTimed(r, kQueueLimitMs)) {
                free(r);
                return 0.0;
            }
            // Says only that the request was queued; the direct path below returns the gain in dB.
            return 1.0;
        }
        lock = lockUnlessStreaming();
    }
    if (agc_) return 0.0;

    int rc = 0;
    {
        std::lock_guard<std::mutex> ctl(ctl_mutex_);
        if (stage == 1) {
            rc = rtlsdr_set_tuner_if_gain(dev_, 0, int(gain_db));
            if (tuner_type_ == RTLSDR_TUNER_E4000)
                for (int s = 1; s <= 5; s++) rc = std::min(rc, rtlsdr_set_tuner_if_gain(dev_, s, int(gain_db * 10)));
        } else {
            // Tenths of a dB again: 12.5 becomes 125.
            rc = rtlsdr_set_tuner_gain(dev_, int(gain_db * 10));
        }
    }
    if (rc < 0) {
        TAVEX_LOG_LIMITED(stderr, "RTLSDR error in setGain(%f,%d) rc = %d\n", gain_db, stage, rc);
        fflush(stderr);
        return 0.0;
    }
    return gain_db;
}

double RTLSDRRadio::getGain(int stage) {
    if (!isValid() || agc_) return 0.0;
    std::lock_guard<std::mutex> ctl(ctl_mutex_);
    return rtlsdr_get_tuner_gain(dev_) / 10.0;
}

RadioResult RTLSDRRadio::setRxSampleRate(uint64_t rate_hz) {
    if (!isValid()) return RADIO_FAILED;
    // The current rate counts as done even during a stream, since nothing has to change.
    if (rate_hz == rate_hz_.load()) return RADIO_DONE;
    if (!validateSampleRate(rate_hz)) return RADIO_REFUSED;
    // Refused at once while streaming: the stream's reads run at their rate.
    std::unique_lock<std::mutex> lock = lockUnlessStreaming();
    if (!lock) return RADIO_FAILED;
    int rc;
    {
        std::lock_guard<std::mutex> ctl(ctl_mutex_);
        rc = rtlsdr_set_sample_rate(dev_, uint32_t(rate_hz));
    }
    if (rc != 0) {
        TAVEX_LOG_LIMITED(stderr, "Failed to set samplerate = %lu \n", (unsigned long)rate_hz);
        fflush(stderr);
        return RADIO_FAILED;
    }
    // Stored only after the hardware agreed, so a failure leaves the old rate in force for stamps
    // and time-outs.
    rate_hz_ = rate_hz;
    return RADIO_DONE;
}

RadioResult RTLSDRRadio::setRxCenterFreq(int64_t center_hz) {
    if (!isValid() || !acceptRxFrequency(center_hz)) return RADIO_FAILED;
    if (center_hz == center_hz_.load()) return RADIO_DONE;
    if (StreamControlQueue* q = stream_commands.load()) {
        // The stream's control loop retunes, so that its blocks follow.
        tune_request* r = makeTuneRequest(TR_TYPE_SETRXCENTER);
        if (!r) return RADIO_FAILED;
        r->center_freq = uint64_t(clampFreq(center_hz));
        if (!q->addTimed(r, kQueueLimitMs)) {
            free(r);
            return RADIO_FAILED;
        }
        return RADIO_DONE;
    }
    return tune(clampFreq(center_hz)) ? RADIO_DONE : RADIO_FAILED;
}

// ---------------------------------------------------------------------------
// Reading

void RTLSDRRadio::startReader(const std::shared_ptr<RtlReadContext>& ctx) {
    ctx->dev = dev_;
    // The thread receives its own shared_ptr, so the context and its buffer last until both sides
    // have let go.
    ctx->thread = std::thread(rtlReadThread, ctx);
}

bool RTLSDRRadio::stopReader(const std::shared_ptr<RtlReadContext>& ctx) {
    // done goes first: it ends the retries of a thread whose start failed and makes the callback
    // ignore further buffers.
    ctx->done = true;
    ctx->signal();
    // A cancellation that comes before the read has started is lost: cancel
    // again until the thread has left the read.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
    while (!ctx->finished && std::chrono::steady_clock::now() < limit) {
        rtlsdr_cancel_async(dev_);
        ctx->waitFor(kCancelStepMs, [&] { return ctx->finished.load(); });
    }
    if (ctx->finished) {
        ctx->thread.join();
        return true;
    }
    fprintf(stderr, "RTLSDR %s: the reading thread does not end, the device is given up\n", registryKey().c_str());
    fflush(stderr);
    // From now on the destructor leaves the handle open. The detached thread may go on reading,
    // and its own reference keeps the context alive.
    lost_ = true;
    ctx->thread.detach();
    return false;
}

bool RTLSDRRadio::waitCaptured(RtlReadContext& ctx, int64_t timeout_ms) {
    // In steps: a stop of the caller ends the wait within one.
    constexpr int64_t kStopStepMs = 50;
    // A finished thread ends the wait as well, for instance after its last failed start, so such a
    // capture does not sit out the whole time-out.
    for (int64_t left = timeout_ms; left > 0 && !threadShouldStop(); left -= kStopStepMs)
        if (ctx.waitFor(std::min(left, kStopStepMs), [&] { return ctx.done.load() || ctx.finished.load(); })) break;
    // done alone proves nothing, since a null buffer sets it too; the sample count decides.
    return ctx.done && ctx.delivered.load() >= ctx.wanted;
}

uint8_t* RTLSDRRadio::readBytes(uint64_t count, int skip, uint64_t* received, int64_t* start_ms) {
    *received = 0;
    *start_ms = 0;
    auto ctx = std::make_shared<RtlReadContext>();
    ctx->dest.reset(static_cast<uint8_t*>(alignedAlloc(size_t(count) * 2)));
    if (!ctx->dest) return nullptr;
    ctx->wanted = count;
    const uint64_t rate = std::max<uint64_t>(rate_hz_.load(), 1);
    ctx->samplerate = int64_t(rate);
    ctx->us_per_sample = 1e6 / double(rate);
    ctx->center_hz = center_hz_.load();
    ctx->skip = skip;
    {
        std::lock_guard<std::mutex> ctl(ctl_mutex_);
        // librtlsdr needs this reset before each new read, or the transfers may not start.
        rtlsdr_reset_buffer(dev_);
    }
    startReader(ctx);
    // Bounded: a device that stops delivering fails the capture.
    const uint64_t samples = count + uint64_t(skip) * kDefaultBufferSamples;
    // 1000000 samples at 1 MHz with one skipped buffer give 1131 ms, plus the margin 3131 ms.
    const bool complete = waitCaptured(*ctx, int64_t(samples * 1000 / rate) + kCaptureMarginMs);
    // The thread must be gone before the buffer leaves the context; if it will not end, the buffer
    // stays with it.
    if (!stopReader(ctx)) return nullptr;
    if (!complete) {
        fprintf(stderr, "RTLSDR %s: capture failed, %lu of %lu samples\n", registryKey().c_str(),
                (unsigned long)ctx->delivered.load(), (unsigned long)count);
        fflush(stderr);
        return nullptr;
    }
    *received = ctx->delivered.load();
    *start_ms = ctx->start_ms.load();
    // Ownership passes to the caller, who releases the bytes with free().
    return ctx->dest.release();
}

CpxBlock* RTLSDRRadio::capture(unsigned count) {
    // A running stream is refused at once, while a capture in progress is waited for at the lock
    // below.
    if (!isValid() || streaming() || count == 0 || count > 0x7FFFFFFFu) return nullptr;
    std::unique_lock<std::mutex> lock = lockUnlessStreaming();
    if (!lock) return nullptr;
    setState(DEVICE_BUSY);
    uint64_t received = 0;
    int64_t start_ms = 0;
    std::unique_ptr<uint8_t, FreeDeleter> bytes(readBytes(count, 0, &received, &start_ms));
    setState(DEVICE_IDLE);
    if (!bytes) return nullptr;

    CpxBlock* b = CpxBlockAlloc(int(received), 1, CF32);
    if (!b) return nullptr;
    b->length = uint32_t(received);
    b->scale = 1.0f;
    b->offset = 0.0f;
    b->center_freq = center_hz_.load();
    b->samplerate = int64_t(rate_hz_.load());
    b->timestamp = start_ms;
    rtlBytesToCF32(bytes.get(), size_t(received) * 2, static_cast<float*>(b->data));
    stampGPS(b);
    return b;
}

CS16Block* RTLSDRRadio::captureCS16(tune_request request, CS16Block* block) {
    if (!isValid() || streaming() || request.samples <= 0 || request.samples > 0x7FFFFFFF) return nullptr;
    std::unique_lock<std::mutex> lock = lockUnlessStreaming();
    if (!lock) return nullptr;
    setState(DEVICE_BUSY);
    // A rate or centre of 0 keeps the current setting. Values that are applied stay in force after
    // the capture; nothing restores the former ones.
    if (request.samplerate != 0 && uint64_t(request.samplerate) != rate_hz_.load()) {
        int rc = -1;
        if (request.samplerate > 0 && request.samplerate <= int64_t(UINT32_MAX)) {
            std::lock_guard<std::mutex> ctl(ctl_mutex_);
            rc = rtlsdr_set_sample_rate(dev_, uint32_t(request.samplerate));
        }
        if (rc != 0) {
            setState(DEVICE_IDLE);
            fprintf(stderr, "Failed to set samplerate = %lu\n", (unsigned long)request.samplerate);
            fflush(stderr);
            return nullptr;
        }
        rate_hz_ = uint64_t(request.samplerate);
    }
    // A centre too large for int64_t is passed as -1, which tune() refuses, so the capture fails
    // instead of using another frequency.
    if (request.center_freq != 0 && !tune(request.center_freq > uint64_t(INT64_MAX) ? -1 : int64_t(request.center_freq))) {
        setState(DEVICE_IDLE);
        fprintf(stderr, "Failed to set center frequency = %lu \n", (unsigned long)request.center_freq);
        fflush(stderr);
        return nullptr;
    }

    uint64_t received = 0;
    int64_t start_ms = 0;
    // Drops the first buffer, about 131 ms at 1 MHz, before it collects the wanted samples.
    std::unique_ptr<uint8_t, FreeDeleter> bytes(readBytes(uint64_t(request.samples), 1, &received, &start_ms));
    setState(DEVICE_IDLE);
    if (!bytes) return nullptr;

    CS16Block* r = static_cast<CS16Block*>(calloc(1, sizeof(CS16Block)));
    if (!r) return nullptr;
    r->data = static_cast<int16_t*>(alignedAlloc(size_t(received) * sizeof(CS16)));
    if (!r->data) {
        free(r);
        return nullptr;
    }
    rtlBytesToCS16(bytes.get(), size_t(received) * 2, r->data);
    r->channels = 1;
    r->length = uint32_t(received);
    r->capacity = uint32_t(received);
    r->timestamp = start_ms;
    r->center_freq = center_hz_.load();
    r->samplerate = int64_t(rate_hz_.load());
    r->scale = 127.0f;
    r->offset = 0.0f;
    // The position source stamps sample blocks; the record takes the same fields.
    CpxBlock where{};
    stampGPS(&where);
    r->gps_fix = where.gps_fix;
    r->latitude = where.latitude;
    r->longitude = where.longitude;
    r->altitude = where.altitude;
    return r;
}

// ---------------------------------------------------------------------------
// Streaming

bool RTLSDRRadio::streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) {
    if (!isValid() || !samples || !commands) return false;

    // The wait comes before the mutex is taken, so captures and setters still work while no start
    // request has arrived.
    tune_request* start = awaitStart(commands, kEventWaitBoundMs);
    // A capture still running ends before the start request retunes.
    std::unique_lock<std::mutex> device(device_mutex);
    // A rate that cannot be set does not end the stream: it runs on at the old one, and the blocks
    // are stamped with that.
    if (start->samplerate > 0 && uint64_t(start->samplerate) != rate_hz_.load()) {
        int rc = -1;
        if (start->samplerate <= int64_t(UINT32_MAX)) {
            std::lock_guard<std::mutex> ctl(ctl_mutex_);
            rc = rtlsdr_set_sample_rate(dev_, uint32_t(start->samplerate));
        }
        if (rc == 0)
            rate_hz_ = uint64_t(start->samplerate);
        else {
            fprintf(stderr, "Failed to set samplerate = %lu \n", (unsigned long)start->samplerate);
            fflush(stderr);
        }
    }
    // Unlike in captureCS16, a centre outside the tuner's range is moved to the nearest limit.
    if (start->center_freq != 0)
        tune(clampFreq(start->center_freq > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(start->center_freq)));
    free(start);

    setState(DEVICE_BUSY);
    // From here setGain and setRxCenterFreq put their changes into this queue, which the loop
    // below empties.
    stream_commands = commands;

    auto ctx = std::make_shared<RtlReadContext>();
    ctx->queue = samples;
    ctx->radio = this;
    beginStreamStats();
    const uint64_t rate = std::max<uint64_t>(rate_hz_.load(), 1);
    ctx->samplerate = int64_t(rate);
    ctx->us_per_sample = 1e6 / double(rate);
    ctx->center_hz = center_hz_.load();
    ctx->skip = 1;
    {
        std::lock_guard<std::mutex> ctl(ctl_mutex_);
        rtlsdr_reset_buffer(dev_);
    }
    startReader(ctx);

    for (bool running = true; running;) {
        tune_request* r = commands->popTimed(kEventWaitBoundMs);
        if (!r) continue;
        // A further start request acts as a retune: its centre is used but its rate is not, as the
        // stream's stamps are computed from the rate it began with.
        if (isStartRequest(r) || (!isStopRequest(r) && (r->type & TR_TYPE_SETRXCENTER))) {
            if (r->center_freq != 0) {
                const int64_t hz = clampFreq(r->center_freq > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(r->center_freq));
                // Passing the context's centre makes the following blocks carry the new frequency.
                tune(hz, &ctx->center_hz);
            }
        } else if (isStopRequest(r)) {
            // Only the flag changes, so the stop request is still freed at the end of the round.
            running = false;
        } else if ((r->type & TR_TYPE_SETGAINV) && !agc_) {
            int rc;
            {
                std::lock_guard<std::mutex> ctl(ctl_mutex_);
                rc = rtlsdr_set_tuner_gain(dev_, int(r->gain_value * 10));
            }
            if (rc < 0) {
                fprintf(stderr, "RTLSDR error in setGain(%f,%d) rc = %d\n", r->gain_value, r->gain_stage, rc);
                fflush(stderr);
            }
        }
        free(r);
    }

    // Sets done before anything else, so a callback that begins later no longer touches the
    // consumer's queue.
    stopReader(ctx);
    // Cleared while the device mutex is still held, so whoever gets the mutex next does not find
    // the queue of an ended stream.
    stream_commands = nullptr;
    setState(DEVICE_IDLE);
    return true;
}

// ---------------------------------------------------------------------------
// Finding and opening devices

std::vector<RtlDeviceInfo> listRTLSDR() {
    std::vector<RtlDeviceInfo> list;
    const uint32_t count = rtlsdr_get_device_count();
    for (uint32_t i = 0; i < count; i++) {
        char manufacturer[kNameBytes] = {0};
        char product[kNameBytes] = {0};
        char serial[kNameBytes] = {0};
        // A device whose strings cannot be read is left out, yet the others keep librtlsdr's
        // index: without device 1 the list holds 0 and 2.
        if (rtlsdr_get_device_usb_strings(i, manufacturer, product, serial) != 0) continue;
        manufacturer[kNameBytes - 1] = product[kNameBytes - 1] = serial[kNameBytes - 1] = 0;
        list.push_back(RtlDeviceInfo{int(i), serial, manufacturer, product});
    }
    return list;
}

std::shared_ptr<RadioDevice> openRTLSDR(const char* name, const char* serial, int index, std::string* why) {
    if (name && !*name) name = nullptr;
    if (name) {
        // A registered name wins over serial and index, and nothing is opened for it.
        if (std::shared_ptr<RadioDevice> known = Devices::getInstance()->getDevice(name)) return known;
    }
    const uint32_t count = rtlsdr_get_device_count();
    auto fail = [&](const std::string& text) {
        // Gives texts such as "no device at index 3 (2 attached)"; a null why just drops the text.
        if (why) *why = text + " (" + (count ? std::to_string(count) : std::string("none")) + " attached)";
        return std::shared_ptr<RadioDevice>();
    };
    // The serial is looked up only when index is -1; any other index takes precedence.
    if (serial && index == -1) {
        index = rtlsdr_get_index_by_serial(serial);
        if (index < 0) return fail(std::string("no device with serial [") + serial + "]");
    }
    // Scripts count devices from 1.
    const std::string at = "device at index " + std::to_string(int64_t(index) + 1);
    if (index < 0) return fail("no device index (from 1) or serial given");
    if (uint32_t(index) >= count) return fail("no " + at);
    rtlsdr_dev_t* dev = nullptr;
    const int rc = rtlsdr_open(&dev, uint32_t(index));
    if (rc != 0 || !dev) {
        // librtlsdr answers with libusb's codes.
        if (rc == -3) return fail(at + ": no access (check its permissions, e.g. a udev rule)");
        if (rc == -6) return fail(at + " is busy (another program or kernel driver holds it)");
        return fail(at + " cannot be opened (error " + std::to_string(rc) + ")");
    }

    // The driver takes over the handle, including closing it when the tuner is unknown.
    RTLSDRRadio* driver = new RTLSDRRadio(name, dev);
    if (!driver->isValid() || driver->registryKey().empty()) {
        delete driver;
        return fail(at + ": its tuner is not known");
    }
    // Copied as text, because the driver may be deleted before the key is used.
    const std::string key = driver->registryKey();
    // A driver the registry did not adopt (its key was taken) is nobody's:
    // it goes now and closes its device.
    if (!driver->adopted()) delete driver;
    // Asking the registry gives either the new driver or the one that already held the key.
    return Devices::getInstance()->getDevice(key);
}
