// SoapySDR driver: settings, captures and streams. Opening and closing are
// in soapy_radio_open.cpp, the transmit side in soapy_radio_tx.cpp.
#include "radio/soapy_radio.h"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/log_limit.h"
#include "base/stop_query.h"
#include "radio/soapy_radio_parts.h"

using soapy_parts::Clock;
using soapy_parts::kSetterLockMs;
using soapy_parts::kRequestPollMs;
using soapy_parts::lastError;
using soapy_parts::freeRecord;

namespace {

// The longest one read blocks, 1 s. A stream that gets no samples therefore sees its end only when
// the current read returns.
constexpr long kReadTimeoutUs = 1000000;
constexpr int kCaptureMarginMs = 2000;   // a capture may take this much longer than its samples
constexpr int kMaxEmptyReads = 100;      // reads in a row without samples before a capture gives up
constexpr int kQueueWaitMs = 5000;       // longest wait for room in a consumer's queue
// A failing read is tried again after a pause that grows to the last value
// while the reads keep failing: a device gone bad must not spin a core.
constexpr int kReadRetryFirstMs = 10;
constexpr int kReadRetryMaxMs = 250;
constexpr int kReadRetryStepMs = 10;     // how soon a pause sees the stream's end
// A stream's blocks kept for reuse once consumed: as many as the queues up to
// a consumer hold (a hub's 20, its port's 20, a named queue's 25), which come
// back at once after the consumer paused. The pool's limit bounds the bytes.
constexpr size_t kPooledBlocks = 72;
constexpr size_t kWarmBlocks = 2;        // the block being read and the one its consumer holds
constexpr size_t kMaxRawRead = 131072;   // samples of one 16-bit read (512 KiB, an RTL-SDR's read)

const char* kStreamName = "virtual bool SoapyRadio::streamTo(CpxSampleQueue*, StreamControlQueue*, int)";
const char* kCS16Name = "virtual CS16Block* SoapyRadio::captureCS16(tune_request, CS16Block*)";
const char* kMultiName = "virtual bool SoapyRadio::multiCaptureCS16(CS16SampleQueue*, tune_request*, int)";

// Shared by streamTo and its control thread.
struct RadioControlTT {
    // Written by the control thread after a successful tune and read by the reading loop, which
    // stamps it on new blocks and copies it to center_hz_.
    std::atomic<uint64_t> center{0};
    SoapySDRDevice* device = nullptr;
    StreamControlQueue* control = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};  // ends the reading loop
    // Filled in before the control thread starts and not written afterwards, so it needs no
    // atomic.
    bool agc = false;
    // Points at the driver's gain_, so a gain set during a stream is the one that later captures
    // and streams apply again.
    std::atomic<double>* gain = nullptr;
};

bool setDeviceFrequency(SoapySDRDevice* dev, uint64_t hz) {
    if (SoapySDRDevice_setFrequency(dev, SOAPY_SDR_RX, 0, double(hz), nullptr) == 0) return true;
    fprintf(stderr, "%s() Error setting Soapy RX freq\n", "soapy_control_thread");
    fflush(stderr);
    return false;
}

// Wakes the control thread at the end of a stream; no client sends it.
constexpr int kWakeControl = 255;

// Applies requests in queue order while the reading loop runs on another thread. It must not take
// device_mutex: streamTo holds that from before this thread starts until after it is joined, so
// waiting for it here would hang the join.
void soapy_control_thread(RadioControlTT* c) {
    while (!c->stop) {
        // The stream's end sends kWakeControl.
        tune_request* r = c->control->popTimed(kEventWaitBoundMs);
        // A time-out gives null; going round again tests stop, so the thread ends even when no
        // wake request reached it.
        if (!r) continue;
        if (r->type & TR_TYPE_START_RX) {
            // A start that arrives during a stream can only retune it: its rate and sample count
            // are ignored, and the centre already in use is not set again.
            if (r->center_freq != 0 && r->center_freq != c->center && setDeviceFrequency(c->device, r->center_freq))
                c->center = r->center_freq;
        } else if (r->type & TR_TYPE_SHUTDOWN) {
            // Two flags for two loops: stop ends this one, done ends readLoop, which then leads
            // streamTo through the closing steps.
            c->stop = true;
            c->done = true;
        } else if (r->center_freq != 0 && (r->type & TR_TYPE_SETRXCENTER)) {
            if (setDeviceFrequency(c->device, r->center_freq)) c->center = r->center_freq;
        } else if ((r->type & TR_TYPE_SETGAINV) && !c->agc) {
            SoapySDRDevice_setGain(c->device, SOAPY_SDR_RX, 0, r->gain_value);
            *c->gain = r->gain_value;
        }
        free(r);
    }
    c->stop = true;
}

// Releases a stream on every path out of a capture.
struct StreamGuard {
    SoapySDRDevice* dev;
    SoapySDRStream* stream = nullptr;
    bool active = false;
    // A stream that was set up but not activated is only closed. The captures declare their guard
    // after the device lock, so this runs before the mutex is released.
    ~StreamGuard() {
        if (!stream) return;
        if (active) SoapySDRDevice_deactivateStream(dev, stream, 0, 0);
        SoapySDRDevice_closeStream(dev, stream);
    }
};

SoapySDRStream* setupRx(SoapySDRDevice* dev, const char* format) {
    const size_t channel = 0;
    return SoapySDRDevice_setupStream(dev, SOAPY_SDR_RX, format, &channel, 1, nullptr);
}

// A new CS16 record with room for `count` samples; null when memory runs out.
CS16Block* newRecord(uint64_t count) {
    // The count is bounded before it is multiplied, which keeps the byte size within 64 bits, and
    // capacity is a 32-bit field. Zero is refused, so a caller that may need no samples has to ask
    // for at least one.
    if (count == 0 || count > UINT32_MAX || !sampleBytesFit(count * sizeof(CS16))) return nullptr;
    CS16Block* r = static_cast<CS16Block*>(calloc(1, sizeof(CS16Block)));
    if (!r) return nullptr;
    r->data = static_cast<int16_t*>(alignedAlloc(count * sizeof(CS16)));
    if (!r->data) {
        free(r);
        return nullptr;
    }
    r->channels = 1;
    r->capacity = uint32_t(count);
    return r;
}

// A one-channel CF32 block like CpxBlockAlloc's, but not zero-filled: reads
// write every sample below its length, and clearing blocks of tens of
// megabytes would cost more than the stream itself.
CpxBlock* newStreamBlock(uint64_t capacity) {
    // CpxBlockAlloc takes an int, so a larger capacity has to be refused before the cast.
    if (capacity == 0 || capacity > uint64_t(INT_MAX)) return nullptr;
    return CpxBlockAlloc(int(capacity), 1, CF32, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

bool SoapyRadio::lockDevice(std::unique_lock<std::mutex>& lock, int timeout_ms) {
    // Polls because std::mutex has no timed lock. The first try comes before the deadline test, so
    // even a timeout of 0 gets a free mutex. A running stream keeps the mutex to its end, so calls
    // made then use up their whole timeout; on false the lock owns nothing.
    lock = std::unique_lock<std::mutex>(device_mutex, std::defer_lock);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!lock.try_lock()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Replaces the recorded rate and centre with what the device reports, dropping fractions of a
// hertz. The callers below hold the device mutex.
void SoapyRadio::readBack() {
    rate_hz_ = uint64_t(SoapySDRDevice_getSampleRate(device_, SOAPY_SDR_RX, 0));
    center_hz_ = int64_t(SoapySDRDevice_getFrequency(device_, SOAPY_SDR_RX, 0));
}

// Records the requested rate, not the one the device settled on; beginStream calls readBack
// afterwards for that. With false, rate_hz_ is unchanged, and the captures use this to detect the
// failure. The callers below hold the device mutex.
bool SoapyRadio::applyRate(uint64_t rate_hz, bool with_bandwidth) {
    if (SoapySDRDevice_setSampleRate(device_, SOAPY_SDR_RX, 0, double(rate_hz)) != 0) {
        TAVEX_LOG_LIMITED(stderr, "WARNING: set Rx samplerate failed: %s\n", lastError());
        fflush(stderr);
        return false;
    }
    rate_hz_ = rate_hz;
    if (!with_bandwidth) return true;
    // The filter follows the rate: the same width if the device accepts it, otherwise the proposed
    // one. A bandwidth that cannot be set leaves bandwidth_hz_ as it was and does not fail the
    // call, because the rate is already in force.
    uint64_t bw = rate_hz;
    if (!validateBandwidth(bw)) {
        bw = proposeBandwidth(rate_hz);
        TAVEX_LOG_LIMITED(stderr, "\nWARNING: for samplerate of %.3f MHZ, bandwidth is %.3f MHz\n", double(rate_hz) / 1e6,
                double(bw) / 1e6);
        fflush(stderr);
    }
    if (SoapySDRDevice_setBandwidth(device_, SOAPY_SDR_RX, 0, double(bw)) == 0) bandwidth_hz_ = bw;
    return true;
}

// ---------------------------------------------------------------------------
// Read faults

// The failed reads of one stream or capture: counted for getStreamStats and
// said at most once a second per kind, so that a device losing samples is
// seen without flooding the console.
class SoapyRadio::FaultReport {
public:
    // Clears the driver's counters, so getStreamStats covers the latest stream or capture only.
    // Starting said_ms_ at now makes the first line of each kind count from the beginning of this
    // run.
    explicit FaultReport(SoapyRadio& radio) : radio_(radio) {
        const int64_t now = getTimeStamp();
        radio_.overflows_ = 0;
        radio_.timeouts_ = 0;
        radio_.read_errors_ = 0;
        radio_.beginStreamStats();
        for (int64_t& t : said_ms_) t = now;
    }
    ~FaultReport() {
        // Faults held back since the last line would otherwise go unsaid when the stream ends.
        for (int k = 0; k < kKinds; k++)
            if (const uint64_t n = logs_[k].takeHeld()) say(k, n);
    }
    FaultReport(const FaultReport&) = delete;
    FaultReport& operator=(const FaultReport&) = delete;

    // A read that returned ret < 0.
    void count(int ret) {
        int kind = kError;
        if (ret == SOAPY_SDR_OVERFLOW) {
            kind = kOverflow;
            radio_.overflows_++;
        } else if (ret == SOAPY_SDR_TIMEOUT) {
            kind = kTimeout;
            radio_.timeouts_++;
        } else {
            radio_.read_errors_++;
            // Only the latest code is kept, so a read error line that sums several failures names
            // the last of them.
            last_error_ = ret;
        }
        uint64_t held = 0;
        // The admitted fault counts too: with 40 held back since the last line, this one says 41.
        if (logs_[kind].admit(&held)) say(kind, held + 1);
    }
    // Says what the last second held back.
    void tick() {
        // The reading loops call this after each read, good or bad, so a held count still comes
        // out once the faults have stopped.
        for (int k = 0; k < kKinds; k++)
            if (const uint64_t n = logs_[k].takeDue()) say(k, n);
    }

private:
    enum { kOverflow, kTimeout, kError, kKinds };
    static constexpr int64_t kReportMs = 1000;

    void say(int kind, uint64_t n) {
        const int64_t now = getTimeStamp();
        // Taken before said_ms_ is moved on below: the line covers the time since the previous
        // line of the same kind.
        const std::string since = logClockText(said_ms_[kind]);
        const std::string key = radio_.registryKey();
        if (kind == kOverflow)
            fprintf(stderr, "Soapy RX %s overflow: %llu since %s\n", key.c_str(), (unsigned long long)n, since.c_str());
        else if (kind == kTimeout)
            fprintf(stderr, "Soapy RX %s time-out: %llu since %s\n", key.c_str(), (unsigned long long)n, since.c_str());
        else
            fprintf(stderr, "Soapy RX %s read error (%s): %llu since %s\n", key.c_str(), SoapySDR_errToStr(last_error_),
                    (unsigned long long)n, since.c_str());
        fflush(stderr);
        said_ms_[kind] = now;
    }

    SoapyRadio& radio_;
    LogLimit logs_[kKinds] = {LogLimit(kReportMs), LogLimit(kReportMs), LogLimit(kReportMs)};
    int64_t said_ms_[kKinds];
    int last_error_ = 0;
};

StreamStats SoapyRadio::getStreamStats() {
    // The three counters are loaded one after another while a stream may be adding to them, so
    // they need not belong to the same instant.
    StreamStats s = RadioDevice::getStreamStats();
    s.overflows = overflows_.load();
    s.timeouts = timeouts_.load();
    s.errors = read_errors_.load();
    return s;
}

// Fills dst with exactly count samples or returns false: at the deadline, when the thread should
// stop, or after too many empty reads in a row. The deadline is the samples' own duration plus the
// margin: 2400000 samples at 2400000 S/s get 1000 + 2000 ms. A count of 0 succeeds without a read.
bool SoapyRadio::readFully(void* stream, void* dst, size_t sample_bytes, size_t count, size_t mtu,
                           FaultReport& faults) {
    const uint64_t rate = std::max<uint64_t>(rate_hz_.load(), 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(uint64_t(count) * 1000 / rate + kCaptureMarginMs);
    SoapySDRStream* s = static_cast<SoapySDRStream*>(stream);
    size_t got = 0;
    int empty = 0;
    while (got < count) {
        // The time left also caps the read's timeout below, so a blocking read does not run far
        // past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0 || threadShouldStop()) return false;
        const size_t want = std::min(mtu, count - got);
        void* buffs[] = {static_cast<char*>(dst) + got * sample_bytes};
        int flags = 0;
        long long time_ns = 0;
        int ret = SoapySDRDevice_readStream(device_, s, buffs, want, &flags, &time_ns,
                                            long(std::min<long long>(left, kReadTimeoutUs)));
        if (ret < 0) faults.count(ret);
        faults.tick();
        if (ret <= 0) {
            // Errors and zero-length reads count alike, and the 101st in a row gives up. A single
            // overflow does not end the capture; the samples after it are appended directly, so
            // the lost ones leave no mark in the data.
            if (++empty > kMaxEmptyReads) return false;
            continue;
        }
        empty = 0;
        // Clamped to what was asked for, so got cannot pass count and the next write position
        // stays inside dst.
        got += std::min(size_t(ret), want);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Settings

RadioResult SoapyRadio::setRxCenterFreq(int64_t center_hz) {
    if (!device_ || !acceptRxFrequency(center_hz)) return RADIO_FAILED;
    if (getState() != DEVICE_IDLE) {
        // Busy without a command queue means a capture, or a stream that is still being set up:
        // nobody would take the request, so the call fails at once instead of waiting for the
        // mutex.
        StreamControlQueue* q = stream_commands.load();
        if (!q) return RADIO_FAILED;
        tune_request* r = makeTuneRequest(TR_TYPE_SETRXCENTER);
        if (!r) return RADIO_FAILED;
        r->center_freq = uint64_t(center_hz);
        // Once queued, the request belongs to the control thread, which frees it; if the queue
        // stays full it is still ours. Done here means queued: center_hz_ changes only after the
        // control thread has tuned and the reading loop has gone round.
        if (q->addTimed(r, kQueueWaitMs)) return RADIO_DONE;
        free(r);
        return RADIO_FAILED;
    }
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return RADIO_FAILED;
    if (SoapySDRDevice_setFrequency(device_, SOAPY_SDR_RX, 0, double(center_hz), nullptr) != 0) {
        TAVEX_LOG_LIMITED(stderr, "%s() Error setting Soapy RX freq\n", "virtual int SoapyRadio::setRxCenterFreq(int64_t)");
        fflush(stderr);
        return RADIO_FAILED;
    }
    center_hz_ = center_hz;
    return RADIO_DONE;
}

// The result has two meanings: the gain itself when the device is idle, but 1.0 for a request
// queued to a running stream. 0.0 stands for failure and for AGC being on.
double SoapyRadio::setGain(double gain_db, int stage) {
    if (!device_ || !acceptGain(gain_db, stage)) return 0.0;
    if (getState() != DEVICE_IDLE) {
        StreamControlQueue* q = stream_commands.load();
        if (!q || agc_) return 0.0;
        tune_request* r = makeTuneRequest(TR_TYPE_SETGAINV);
        if (!r) return 0.0;
        r->gain_stage = stage;
        r->gain_value = gain_db;
        if (q->addTimed(r, kQueueWaitMs)) return 1.0;
        free(r);
        return 0.0;
    }
    if (agc_) return 0.0;
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return 0.0;
    // Kept because captures and streams set this gain again after setting up their own stream.
    gain_ = gain_db;
    SoapySDRDevice_setGain(device_, SOAPY_SDR_RX, 0, gain_db);
    return gain_db;
}

void SoapyRadio::setAGC(bool on) {
    // Without a gain mode the flag has to stay false, since a true one would make setGain refuse
    // every value.
    if (!has_gain_mode_) {
        agc_ = false;
        return;
    }
    if (agc_ == on || !device_) return;
    std::unique_lock<std::mutex> lock;
    // A stream holds the mutex while it runs, so a switch asked for then times out here and agc_
    // keeps its value, in step with the copy in the control thread.
    if (!lockDevice(lock, kSetterLockMs)) return;
    SoapySDRDevice_setGainMode(device_, SOAPY_SDR_RX, 0, on);
    agc_ = on;
}

RadioResult SoapyRadio::setRxSampleRate(uint64_t rate_hz) {
    if (!device_ || getState() != DEVICE_IDLE) return RADIO_FAILED;
    // Tested before validation, so asking for the rate in use succeeds without touching the
    // device.
    if (rate_hz == rate_hz_) return RADIO_DONE;
    if (!validateSampleRate(rate_hz)) {
        TAVEX_LOG_LIMITED(stderr, "WARNING: will not set sample rate to %.3f MHz, not valid\n", double(rate_hz) / 1e6);
        fflush(stderr);
        return RADIO_REFUSED;
    }
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return RADIO_FAILED;
    return applyRate(rate_hz, true) ? RADIO_DONE : RADIO_FAILED;
}

RadioResult SoapyRadio::setBandwidth(uint64_t bandwidth_hz) {
    if (!device_ || getState() != DEVICE_IDLE) return RADIO_FAILED;
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return RADIO_FAILED;
    // Compared under the mutex, because applyRate changes bandwidth_hz_ while its callers hold it.
    if (bandwidth_hz == bandwidth_hz_) return RADIO_DONE;
    uint64_t bw = bandwidth_hz;
    if (!validateBandwidth(bw)) {
        // A width the device does not offer is replaced, not refused: the call can return
        // RADIO_DONE with another bandwidth, and bandwidth_hz_ then holds the one actually set.
        bw = proposeBandwidth(bandwidth_hz);
        TAVEX_LOG_LIMITED(stderr, "\nWARNING: cannot set bandwidth to %.3f MHZ, bandwidth is %.3f MHz\n",
                double(bandwidth_hz) / 1e6, double(bw) / 1e6);
    }
    if (SoapySDRDevice_setBandwidth(device_, SOAPY_SDR_RX, 0, double(bw)) != 0) {
        TAVEX_LOG_LIMITED(stderr, "WARNING: set Rx bandwidth failed: %s\n", lastError());
        fflush(stderr);
        return RADIO_FAILED;
    }
    fflush(stderr);
    bandwidth_hz_ = bw;
    return RADIO_DONE;
}

// ---------------------------------------------------------------------------
// Captures

CpxBlock* SoapyRadio::capture(unsigned count) {
    if (!device_ || count == 0 || count > unsigned(INT_MAX)) return nullptr;
    CpxBlock* block = CpxBlockAlloc(int(count), 1, CF32);
    if (!block) return nullptr;
    std::unique_lock<std::mutex> lock;
    // The state is tested first so that a running stream turns the capture away at once; waiting
    // for its mutex would only use up the timeout. The block is allocated before the lock, which
    // keeps that work out of the locked time.
    if (getState() != DEVICE_IDLE || !lockDevice(lock, kSetterLockMs)) {
        CpxBlockFree(block);
        return nullptr;
    }
    readBack();
    block->from_stream = 0;
    block->timestamp = getTimeStamp();
    block->center_freq = center_hz_;
    block->samplerate = int64_t(rate_hz_.load());

    // From here other threads' setters see a busy device without a command queue and fail
    // immediately.
    setState(DEVICE_BUSY);
    StreamGuard guard{device_};
    guard.stream = setupRx(device_, SOAPY_SDR_CF32);
    if (!guard.stream) {
        CpxBlockFree(block);
        setState(DEVICE_IDLE);
        return nullptr;
    }
    if (!agc_) SoapySDRDevice_setGain(device_, SOAPY_SDR_RX, 0, gain_);
    // At least 1, because an MTU of 0 would make readFully ask for no samples at all.
    const size_t mtu = std::max<size_t>(SoapySDRDevice_getStreamMTU(device_, guard.stream), 1);
    stream_block_size_ = mtu;
    stampGPS(block);

    if (SoapySDRDevice_activateStream(device_, guard.stream, 0, 0, 0) != 0) {
        fprintf(stderr, "%s() : Stream activation error\n", "capture");
        fflush(stderr);
        // A failed activation returns a block of length 0, while failed reads return null, so a
        // caller has to test both.
        block->length = 0;
    } else {
        guard.active = true;
        FaultReport faults(*this);
        if (readFully(guard.stream, block->data, sizeof(TYPECPX), count, mtu, faults)) {
            block->length = count;
        } else {
            CpxBlockFree(block);
            block = nullptr;
        }
    }
    // The guard closes the stream only on return, after the state is idle again. The lock is
    // released after that, so a thread that already sees DEVICE_IDLE still waits for the close in
    // lockDevice.
    setState(DEVICE_IDLE);
    return block;
}

// Does not look at the state or change it; the device mutex alone keeps this apart from streams
// and other captures, so during a stream it returns null after the lock timeout.
CS16Block* SoapyRadio::captureCS16(tune_request request, CS16Block* given) {
    if (!device_) return nullptr;
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return nullptr;
    readBack();
    StreamGuard guard{device_};
    guard.stream = setupRx(device_, SOAPY_SDR_CS16);
    if (!guard.stream) return nullptr;
    const size_t mtu = std::max<size_t>(SoapySDRDevice_getStreamMTU(device_, guard.stream), 1);
    stream_block_size_ = mtu;

    // Whole MTUs: a given record up to its capacity, a new one up to the request.
    CS16Block* record = given;
    uint64_t target = 0;
    if (given) {
        if (!given->data) return nullptr;
        // Rounded down to whole MTUs: a capacity of 300000 with an MTU of 131072 gives 262144
        // samples.
        target = given->capacity / mtu * mtu;
    } else {
        const uint64_t wanted = request.samples > 0 ? uint64_t(request.samples) : 0;
        target = wanted / mtu * mtu;
        // The extra sample keeps the allocation valid when the request is shorter than one MTU and
        // target is 0.
        record = newRecord(target + 1);
        if (!record) {
            fprintf(stderr, "%s : Cannot alloc %lld samples.\n", kCS16Name, (long long)(target + 1));
            fflush(stderr);
            return nullptr;
        }
    }
    // Frees only a record made here; a given one stays its caller's on failure. The guard and the
    // lock release the stream and the device.
    auto fail = [&]() -> CS16Block* {
        if (record != given) freeRecord(record);
        return nullptr;
    };
    record->scale = float(conversion_scale);
    record->offset = float(conversion_offset);

    if (request.samplerate > 0 && uint64_t(request.samplerate) != rate_hz_) {
        applyRate(uint64_t(request.samplerate), true);
        // applyRate changes rate_hz_ only when the device took the rate, so this comparison stands
        // in for its result.
        if (uint64_t(request.samplerate) != rate_hz_) {
            fprintf(stderr, "Failed to set samplerate = %lld\n", (long long)request.samplerate);
            fflush(stderr);
            return fail();
        }
    }
    if (request.center_freq != 0) {
        if (SoapySDRDevice_setFrequency(device_, SOAPY_SDR_RX, 0, double(request.center_freq), nullptr) != 0) {
            fprintf(stderr, "%s() : Failed to set frequency = %lld \n", kCS16Name, (long long)request.center_freq);
            fflush(stderr);
            return fail();
        }
        center_hz_ = int64_t(request.center_freq);
    }
    if (!agc_) SoapySDRDevice_setGain(device_, SOAPY_SDR_RX, 0, gain_);
    // Stamped after the rate and the centre were changed, so the record describes the samples
    // about to be read. Its length stays 0 until all of them are in: a given record whose reads
    // fail may hold some samples but reports none.
    record->center_freq = center_hz_;
    record->samplerate = int64_t(rate_hz_.load());
    record->timestamp = getTimeStamp();
    record->length = 0;

    if (SoapySDRDevice_activateStream(device_, guard.stream, 0, 0, 0) != 0) return fail();
    guard.active = true;
    FaultReport faults(*this);
    if (!readFully(guard.stream, record->data, sizeof(CS16), size_t(target), mtu, faults)) return fail();
    record->length = uint32_t(target);
    return record;
}

// Works through the requests over one stream that stays active while rate and centre change
// between records. Each record is queued as soon as it is full, so on false the consumer may
// already have those of earlier requests.
bool SoapyRadio::multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) {
    if (!device_ || !queue || !requests || count < 0) return false;
    std::unique_lock<std::mutex> lock;
    if (getState() != DEVICE_IDLE || !lockDevice(lock, kSetterLockMs)) return false;
    readBack();
    StreamGuard guard{device_};
    guard.stream = setupRx(device_, SOAPY_SDR_CS16);
    if (!guard.stream) return false;
    setState(DEVICE_BUSY);
    const size_t mtu = std::max<size_t>(SoapySDRDevice_getStreamMTU(device_, guard.stream), 1);
    stream_block_size_ = mtu;

    CS16Block* record = nullptr;
    auto fail = [&]() {
        freeRecord(record);
        setState(DEVICE_IDLE);
        return false;
    };
    FaultReport faults(*this);
    for (int i = 0; i < count; i++) {
        const tune_request& req = requests[i];
        if (req.type != TR_TYPE_SETRXCENTER) continue;
        const uint64_t samples = std::max<uint64_t>(req.samples > 0 ? uint64_t(req.samples) : 0, mtu);
        // One MTU more than the whole MTUs in the request, so at least two: with an MTU of 131072,
        // both 131072 and 200000 samples give 262144.
        const uint64_t n = (samples / mtu + 1) * mtu;
        record = newRecord(n);
        if (!record) {
            fprintf(stderr, "%s : Cannot alloc %lld samples.\n", kMultiName, (long long)n);
            fflush(stderr);
            return fail();
        }
        record->scale = float(conversion_scale);
        record->offset = float(conversion_offset);
        if (req.samplerate > 0 && uint64_t(req.samplerate) != rate_hz_) {
            applyRate(uint64_t(req.samplerate), true);
            if (uint64_t(req.samplerate) != rate_hz_) {
                fprintf(stderr, "Failed to set samplerate = %lld\n", (long long)req.samplerate);
                fflush(stderr);
                return fail();
            }
        }
        if (req.center_freq != 0) {
            if (SoapySDRDevice_setFrequency(device_, SOAPY_SDR_RX, 0, double(req.center_freq), nullptr) != 0) {
                fprintf(stderr, "%s() : Failed to set frequency = %lld \n", kMultiName, (long long)req.center_freq);
                fflush(stderr);
                return fail();
            }
            center_hz_ = int64_t(req.center_freq);
        }
        record->center_freq = center_hz_;
        record->samplerate = int64_t(rate_hz_.load());
        record->timestamp = getTimeStamp();
        // Activated only after the first request's rate and centre are set, so the first record
        // does not start with samples from the old settings.
        if (!guard.active) {
            if (SoapySDRDevice_activateStream(device_, guard.stream, 0, 0, 0) != 0) {
                fprintf(stderr, "%s() : Failed to start streaming\n", kMultiName);
                fflush(stderr);
                return fail();
            }
            guard.active = true;
        }
        if (!readFully(guard.stream, record->data, sizeof(CS16), size_t(n), mtu, faults)) return fail();
        record->length = uint32_t(n);
        if (!queue->addTimed(record, kQueueWaitMs)) return fail();
        // The consumer owns the queued record and may free it at any time, so the pointer is
        // dropped here.
        record = nullptr;
    }
    setState(DEVICE_IDLE);
    return true;
}

// ---------------------------------------------------------------------------
// Streaming

// One stream, from its start request to its stop: what the three phases of
// streamTo share.
struct SoapyRadio::StreamRun {
    StreamControlQueue* control = nullptr;
    // The control thread works on this through a plain pointer, so the StreamRun must stay in
    // place until stopControl has joined it.
    RadioControlTT ctl;
    std::thread control_thread;
    SoapySDRStream* stream = nullptr;
    uint64_t rate = 1;         // Hz, at least 1
    uint64_t block_size = 0;   // samples per read
    uint64_t capacity = 0;     // samples per output block
    bool read_cs16 = false;    // read as CS16 and converted here
    std::unique_ptr<SampleBufferReservation> room;  // the stream's blocks in the pool

    // Ends the control thread, waking it with a request of its own.
    void stopControl() {
        if (!control_thread.joinable()) return;
        // Set before the wake request goes out, so the thread finds it whichever way it wakes. If
        // the queue has no room the request is freed, and the thread still ends when its timed pop
        // returns.
        ctl.stop = true;
        tune_request* r = makeTuneRequest(kWakeControl);
        if (r && !control->addTimed(r, kRequestPollMs)) free(r);
        control_thread.join();
    }
};

bool SoapyRadio::streamTo(CpxSampleQueue* queue, StreamControlQueue* control, int block_ms) {
    if (!queue || !control) return false;
    {
        // The release at exit may take the device meanwhile: read it under its mutex.
        std::lock_guard<std::mutex> lock(device_mutex);
        if (!device_) return false;
    }
    // Waits without the device mutex, so settings and captures can use the idle device until a
    // start arrives.
    tune_request* start = awaitStart(control, kEventWaitBoundMs);

    // Held until streamTo returns, which shuts out captures and direct settings for the whole
    // stream; changes reach the device through the command queue.
    std::unique_lock<std::mutex> lock(device_mutex);
    StreamRun run;
    run.control = control;
    if (!beginStream(start, block_ms, run)) return false;
    readLoop(queue, run);
    SoapySDRDevice_deactivateStream(device_, run.stream, 0, 0);
    SoapySDRDevice_closeStream(device_, run.stream);
    // Joined before drainCommands, so that the leftover requests are popped by one thread only,
    // and before run goes out of scope: destroying a joinable std::thread would end the program.
    run.stopControl();
    drainCommands(control);
    stream_commands = nullptr;
    setState(DEVICE_IDLE);
    return true;
}

// span is the sample count times 1000, which avoids a division. The result is the smallest
// multiple of 1024 that covers ms, at least 1024: 10 ms at 2400000 S/s needs 24000 samples and
// gives 24576. A negative ms counts as 0.
uint64_t soapyReadSize(int ms, uint64_t rate) {
    const uint64_t span = uint64_t(std::max(ms, 0)) * rate;
    if (span <= 1024000) return 1024;
    uint64_t size = 2048;
    while (size * 1000 < span) size += 1024;
    return size;
}

// Frees start on every path. When it fails, whatever it had begun is undone: the stream is closed,
// the control thread joined and the state idle again. The caller holds the device mutex.
bool SoapyRadio::beginStream(tune_request* start, int block_ms, StreamRun& run) {
    if (!device_) {  // released at exit while waiting for the start
        free(start);
        return false;
    }
    readBack();
    if (start->samplerate > 0 && uint64_t(start->samplerate) != rate_hz_) applyRate(uint64_t(start->samplerate), true);
    if (start->center_freq != 0 &&
        SoapySDRDevice_setFrequency(device_, SOAPY_SDR_RX, 0, double(start->center_freq), nullptr) == 0)
        center_hz_ = int64_t(start->center_freq);
    // Read again after the changes: the device may have settled on other values than asked for,
    // and block times and stamps are computed from these.
    readBack();
    // At least 1, since readLoop divides by it.
    const uint64_t rate = std::max<uint64_t>(rate_hz_.load(), 1);
    run.rate = rate;

    RadioControlTT& ctl = run.ctl;
    ctl.center = uint64_t(center_hz_.load());
    ctl.device = device_;
    ctl.control = run.control;
    ctl.agc = agc_;
    ctl.gain = &gain_;
    // All of ctl must be filled in before this line. From here each failure path has to call
    // stopControl, or run would be destroyed with a running thread.
    run.control_thread = std::thread(soapy_control_thread, &ctl);

    const uint64_t block_size = soapyReadSize(block_ms, rate);
    run.block_size = block_size;
    stream_block_size_ = block_size;
    printf("Info : Soapy Radio streaming : block size is %d\n", int(block_size));
    fflush(stdout);

    setState(DEVICE_BUSY);
    // A 16-bit device is read as it is and converted here, once, vectorised,
    // to the values its own conversion would give (value / full scale).
    run.read_cs16 = native_cs16_ && conversion_offset == 0.0;
    SoapySDRStream* stream = setupRx(device_, run.read_cs16 ? SOAPY_SDR_CS16 : SOAPY_SDR_CF32);
    if (!stream) {
        fprintf(stderr, "%s() SoapySDRDevice_setupStream Error : %s\n", kStreamName, lastError());
        fflush(stderr);
        free(start);
        run.stopControl();
        setState(DEVICE_IDLE);
        return false;
    }

    if (has_gain_mode_ && SoapySDRDevice_setGainMode(device_, SOAPY_SDR_RX, 0, ctl.agc) != 0) {
        fprintf(stderr, "%s Could not set automatic gain on device\n", kStreamName);
        fflush(stderr);
    }
    if (!ctl.agc) SoapySDRDevice_setGain(device_, SOAPY_SDR_RX, 0, gain_);
    // Without a sample count a block holds 1/32 s at the requested rate, and without either, one
    // read. For 2400000 S/s that is 75000 samples; with reads of 24576, three fit, so the capacity
    // becomes 73728.
    const uint64_t wanted = start->samples > 0 ? uint64_t(start->samples)
                                               : (start->samplerate > 0 ? uint64_t(start->samplerate) / 32 : 0);
    free(start);
    const uint64_t per_output = std::max<uint64_t>(wanted / block_size, 1);
    // Whole reads only, and at most what fits an int, because newStreamBlock refuses more.
    run.capacity = std::min<uint64_t>(per_output * block_size, uint64_t(INT_MAX) / block_size * block_size);
    // Blocks come back from their consumers to the pool and serve again:
    // fresh pages for every block cost more than a fast stream's samples.
    run.room.reset(new SampleBufferReservation(run.capacity * sizeof(TYPECPX), kPooledBlocks));
    SampleBufferReservation::warm(run.capacity * sizeof(TYPECPX), kWarmBlocks);

    int ret = SoapySDRDevice_activateStream(device_, stream, 0, 0, 0);
    if (ret != 0) {
        fprintf(stderr, "%s() SoapySDRDevice_activateStream Error : %s\n", kStreamName, SoapySDR_errToStr(ret));
        fflush(stderr);
        SoapySDRDevice_closeStream(device_, stream);
        run.stopControl();
        stream_commands = nullptr;
        setState(DEVICE_IDLE);
        return false;
    }
    run.stream = stream;
    // Published last: until now setters found the device busy without a queue and failed, from
    // here their requests go to the control thread.
    stream_commands = run.control;
    return true;
}

// Reads until the control thread sets done, filling one block after another and handing each on.
// It does not wait for a slow consumer: a full queue costs that block, not the device's samples
// that follow.
void SoapyRadio::readLoop(CpxSampleQueue* queue, StreamRun& run) {
    const uint64_t rate = run.rate;
    const uint64_t block_size = run.block_size;
    const uint64_t capacity = run.capacity;
    const bool read_cs16 = run.read_cs16;
    SoapySDRStream* stream = run.stream;
    RadioControlTT& ctl = run.ctl;

    // Blocks are always full: each read asks for at most what the current
    // block still holds, straight into it. Each block carries the time of its
    // first sample: the first read's time plus the samples before it.
    auto newBlock = [&]() {
        CpxBlock* b = newStreamBlock(capacity);
        if (!b) return b;
        // A block keeps the centre that was valid when it was begun, so one that is being filled
        // during a retune still carries the old centre.
        b->center_freq = int64_t(ctl.center.load());
        b->samplerate = int64_t(rate);
        return b;
    };
    CpxBlock* out = newBlock();
    if (!out) {
        fprintf(stderr, "%s() cannot allocate blocks of %llu samples\n", kStreamName, (unsigned long long)capacity);
        fflush(stderr);
    }
    uint64_t samples_before = 0;  // of the stream, before the current block
    int64_t t_first = 0;
    // Counts the block's samples in, dropped or not. Once queued the block is
    // its consumer's: nothing of it is read after.
    auto deliver = [&](CpxBlock* b, bool wait) {
        // Computed from the running total, so rounding does not add up: with blocks of 73728 at
        // 2400000 S/s the second starts at 30 ms (30.72) and the third at 61 ms (61.44). Dropped
        // blocks are in the total, which keeps later times right.
        b->timestamp = t_first + int64_t(samples_before * 1000 / rate);
        samples_before += b->length;
        stampGPS(b);
        // Waiting is for the last block only, when no more reads can be held up.
        return wait ? queue->addTimed(b, kQueueWaitMs) : queue->tryAdd(b);
    };
    FaultReport faults(*this);
    LogLimit full_log;  // a consumer that stopped reading misses every block
    // 16-bit reads land in a buffer that stays in cache and are converted
    // straight into the block.
    std::vector<CS16> raw;
    std::unique_ptr<Int16Scaler> scaler;
    if (read_cs16) {
        const size_t mtu = SoapySDRDevice_getStreamMTU(device_, stream);
        // Between 1024 and kMaxRawRead samples, so an MTU reported as 0 still gives a usable
        // buffer.
        raw.resize(std::min<size_t>(std::max<size_t>(mtu, 1024), kMaxRawRead));
        // Only a scale is passed on, which is why beginStream chooses 16-bit reads only when the
        // conversion offset is 0.
        scaler.reset(new Int16Scaler(float(conversion_scale)));
    }
    int retry_ms = kReadRetryFirstMs;
    while (out && !ctl.done) {
        if (t_first == 0) t_first = getTimeStamp();
        size_t want = std::min<size_t>(block_size, size_t(capacity) - out->length);
        TYPECPX* dst = static_cast<TYPECPX*>(out->data) + out->length;
        void* buffs[] = {dst};
        if (read_cs16) {
            want = std::min(want, raw.size());
            buffs[0] = raw.data();
        }
        int flags = 0;
        long long time_ns = 0;
        int ret = SoapySDRDevice_readStream(device_, stream, buffs, want, &flags, &time_ns, kReadTimeoutUs);
        // This is how a queued retune reaches getRxCenterFreq: the control thread changes
        // ctl.center, and the driver's value follows after the next read.
        center_hz_ = int64_t(ctl.center.load());
        if (ret < 0) faults.count(ret);
        faults.tick();
        // An overflow lost samples but the stream goes on: read at once.
        if (ret < 0 && ret != SOAPY_SDR_OVERFLOW) {
            // The pauses run 10, 20, 40, 80, 160 and then 250 ms until samples arrive again. They
            // are slept in short steps so that a shutdown is not held up by a whole pause.
            const auto until = Clock::now() + std::chrono::milliseconds(retry_ms);
            while (!ctl.done && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(kReadRetryStepMs));
            retry_ms = std::min(retry_ms * 2, kReadRetryMaxMs);
            continue;
        }
        if (ret <= 0) continue;
        retry_ms = kReadRetryFirstMs;
        const size_t got = std::min<size_t>(size_t(ret), want);
        if (read_cs16)
            scaler->convert(reinterpret_cast<const int16_t*>(raw.data()), 2 * got, reinterpret_cast<float*>(dst));
        out->length += uint32_t(got);
        if (out->length < capacity) continue;
        if (deliver(out, false)) {
            out = newBlock();
        } else {
            full_log.print(stdout, "%s warning Soapy RX outqueue %s is full\n", kStreamName, queue->getName().c_str());
            dropped_blocks_++;
            countDroppedBlock();
            // The queue refused the block, so it is still ours and is filled again from the start.
            // Its centre is refreshed as for a new block, and the old GPS fix is cleared before
            // the next stamp.
            out->length = 0;
            out->center_freq = int64_t(ctl.center.load());
            out->gps_fix = 0;
        }
    }
    // The last block may be only partly full. It is offered with a wait, and freed here if the
    // consumer makes no room in time.
    if (out && out->length > 0) {
        if (!deliver(out, true)) CpxBlockFree(out);
    } else {
        CpxBlockFree(out);
    }
}

void SoapyRadio::drainCommands(StreamControlQueue* control) {
    // A start that came while this stream was ending belongs to the next
    // stream: keep it for the next handshake unless a later stop cancels it.
    tune_request* next_start = nullptr;
    // With start A, stop, start B in the queue, B is kept; with start A, start B the later one
    // wins; with start A, stop nothing remains. Other requests were meant for the stream that
    // ended and are freed.
    while (tune_request* r = control->tryPop()) {
        if (r->type != kWakeControl && isStartRequest(r)) {
            free(next_start);
            next_start = r;
            continue;
        }
        if (isStopRequest(r)) {
            free(next_start);
            next_start = nullptr;
        }
        free(r);
    }
    // Put back without waiting, since the queue was just emptied; if it is refused all the same,
    // the request is still ours to free.
    if (next_start && !control->tryAdd(next_start)) free(next_start);
}
