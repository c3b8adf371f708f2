// Transmit side of the SoapySDR driver: channel 0, fed by a transmit thread
// that writes CS16 records and an upsampling thread that makes them.
#include "radio/soapy_radio.h"

#include <SoapySDR/Device.h>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "radio/soapy_radio_parts.h"
#include "radio/tx_upsampler.h"

using soapy_parts::Clock;
using soapy_parts::kSetterLockMs;
using soapy_parts::kRequestPollMs;
using soapy_parts::lastError;
using soapy_parts::freeRecord;

namespace {

const char* kTxOnName = "virtual bool SoapyRadio::txOn(int64_t, int, bool)";
const char* kTxAddName = "virtual bool SoapyRadio::txQueueAddBlock(CpxBlock*, int)";
const char* kTxThreadName = "void tx_thread(soapytx_thread_config*)";
const char* kUpThreadName = "void data_upsample_thread(soapytx_thread_config*)";
const char* kMinTxRateName = "virtual int SoapyRadio::getMinTxSampleRate()";

constexpr int kTxStartMs = 1000;        // longest wait for the transmit stream
constexpr int kTxDrainMarginMs = 2000;  // txOff's wait beyond the queued samples' duration
// In microseconds, for one writeStream call: a block that goes out in several partial writes gets
// this wait afresh for each of them.
constexpr long kWriteTimeoutUs = 1000000;

// ---------------------------------------------------------------------------
// Transmit threads

// Writes n samples, continuing partial writes; false on a write of 0 or less.
bool writeAll(soapytx_thread_config* c, SoapySDRStream* stream, const int16_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const void* buffs[] = {data + 2 * done};
        int flags = 0;
        const int ret = SoapySDRDevice_writeStream(c->device, stream, buffs, n - done, &flags, 1000000,
                                                   kWriteTimeoutUs);
        // A return of 0 counts as failure too, so a device that takes nothing can't hold the loop
        // here forever. It carries no error code, so the message then comes from lastError().
        if (ret <= 0) {
            fprintf(stderr, "%s() Soapy Error : %s\n", kTxThreadName, ret < 0 ? SoapySDR_errToStr(ret) : lastError());
            fflush(stderr);
            return false;
        }
        // The clamp keeps done from passing n, which would make the unsigned n - done wrap to a
        // huge count.
        const size_t taken = std::min(size_t(ret), n - done);
        done += taken;
        // txOff watches this counter, so even a partial write shows that the transmitter is still
        // moving.
        c->written += taken;
    }
    return true;
}

// Owns the transmit stream from setup to close. It reports through flags: running once the stream
// is active, failed on an error, and tx_ended as its last act, when the device's stream is already
// closed. txOn and txOff wait on these flags and don't touch the stream.
void tx_thread(soapytx_thread_config* c) {
    const size_t channel = 0;
    SoapySDRStream* stream = SoapySDRDevice_setupStream(c->device, SOAPY_SDR_TX, SOAPY_SDR_CS16, &channel, 1, nullptr);
    if (!stream || SoapySDRDevice_activateStream(c->device, stream, 0, 0, 0) != 0) {
        fprintf(stderr, "%s() Soapy Error : %s\n", kTxThreadName, lastError());
        fflush(stderr);
        if (stream) SoapySDRDevice_closeStream(c->device, stream);
        // failed goes up before tx_ended, so whoever sees the thread ended also sees why.
        c->failed = true;
        c->tx_ended = true;
        return;
    }
    const size_t io = size_t(c->io_length);
    std::vector<int16_t> zeros(2 * io, 0);
    // A start that came too late for txOn is no start.
    if (!c->stop) c->running = true;
    bool ok = true;
    while (!c->stop && ok) {
        // The timed wait lets the loop look at stop again even when no records arrive.
        CS16Block* r = c->cs16->popTimed(kRequestPollMs);
        if (!r) continue;
        // A record of length 0 is the end mark from data_upsample_thread. Leaving here with ok
        // still true leads to the closing block of zeros below.
        if (r->length == 0) {
            freeRecord(r);
            break;
        }
        // Records are whole I/O lengths; a shorter last one is sent padded.
        for (size_t at = 0; ok && at < r->length && !c->stop; at += io) {
            // With io = 4 and a record of 10 samples, the passes send 4, 4 and 2 samples, the last
            // followed by 2 zeros, so the stream gets 12.
            const size_t n = std::min(io, size_t(r->length) - at);
            ok = writeAll(c, stream, r->data + 2 * at, n) && (n == io || writeAll(c, stream, zeros.data(), io - n));
            // The backlog falls by a whole I/O length, padding included, to match the padded
            // length that txQueueAddBlock added. Subtracting no more than the count just read
            // keeps the unsigned value from wrapping.
            const uint64_t b = c->backlog.load();
            c->backlog -= std::min<uint64_t>(b, io);
        }
        freeRecord(r);
    }
    // After a regular end, one I/O length of silence follows the last samples. A stop or a failed
    // write skips it.
    if (ok && !c->stop) ok = writeAll(c, stream, zeros.data(), io);
    if (!ok) c->failed = true;
    // Cleared before the stream is taken down, so a task waiting in txQueueAddBlock gives up
    // instead of queueing for a transmitter that is leaving.
    c->running = false;
    SoapySDRDevice_deactivateStream(c->device, stream, 0, 0);
    SoapySDRDevice_closeStream(c->device, stream);
    c->tx_ended = true;
}

// Turns float blocks from the cf32 queue into CS16 records at the transmit rate. It ends on a
// block of length 0, on stop, or when the transmit thread is gone, and then tries to pass an end
// record on.
void data_upsample_thread(soapytx_thread_config* c) {
    TxUpsampler up(uint32_t(c->io_length));
    // The transmit thread gone, nothing would ever take a record.
    auto give = [c](CS16Block* r) {
        // A false return leaves the record with the caller, who has to free it. The short waits
        // let a full queue be abandoned once stop or tx_ended is set.
        while (!c->stop && !c->tx_ended)
            if (c->cs16->addTimed(r, kRequestPollMs)) return true;
        return false;
    };
    while (!c->stop && !c->tx_ended) {
        CpxBlock* b = c->cf32->popTimed(kRequestPollMs);
        if (!b) continue;
        // The empty block comes from txOff, queued behind the real ones, so what was queued
        // earlier is converted first.
        if (b->length == 0) {
            CpxBlockFree(b);
            break;
        }
        const int rate = c->tx_rate.load();
        // Whole-number upsampling factor: 2000000 over 500000 gives 4. A block faster than the
        // transmit rate gives 0 and is dropped below, as is one without a positive rate, which
        // must not reach the division.
        const int64_t ratio = b->samplerate > 0 ? rate / b->samplerate : 0;
        if (b->type != CF32 || ratio < 1) {
            fprintf(stderr, "%s() only float data to TX\n", kUpThreadName);
            fflush(stderr);
            CpxBlockFree(b);
            continue;
        }
        // The source block is freed here whether or not a record came out. The made counter is
        // handed in as well as raised afterwards, because txOff reads it as a sign of progress.
        CS16Block* r = up.make(b, int(ratio), c->scale.load(), &c->made);
        CpxBlockFree(b);
        c->made++;
        if (!r) {
            fprintf(stderr, "%s() cannot make a transmit record\n", kUpThreadName);
            fflush(stderr);
            // The break still leads to the end record, so the transmit thread finishes what it has
            // and doesn't wait for more.
            c->failed = true;
            break;
        }
        if (!give(r)) {
            freeRecord(r);
            break;
        }
    }
    // The end record: the transmit thread ends once it has sent everything before it.
    CS16Block* end = static_cast<CS16Block*>(calloc(1, sizeof(CS16Block)));
    // calloc leaves length at 0, which makes this the end mark, and data null, so a plain free is
    // enough if it can't be delivered.
    if (end) {
        end->capacity = uint32_t(c->io_length);
        if (!give(end)) free(end);
    }
    // Tells txOff that nobody takes blocks from the cf32 queue any more, so an end block would
    // wait there in vain.
    c->up_ended = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Gain and rates

bool SoapyRadio::hasTX() { return device_ && SoapySDRDevice_getNumChannels(device_, SOAPY_SDR_TX) >= 1; }

// Needs an open device; the callers check that first. Both limits are stored together, so asking
// for one also fills in the other.
void SoapyRadio::readTxGainRange() {
    SoapySDRRange g = SoapySDRDevice_getGainRange(device_, SOAPY_SDR_TX, 0);
    min_tx_gain_ = g.minimum;
    max_tx_gain_ = g.maximum;
}

double SoapyRadio::getMinTXGain() {
    // A negative value counts as not read yet. A device whose lowest gain is below zero is
    // therefore asked again on each call.
    if (min_tx_gain_.load() >= 0.0) return min_tx_gain_.load();
    if (!device_) return 0.0;
    readTxGainRange();
    return min_tx_gain_.load();
}

double SoapyRadio::getMaxTXGain() {
    if (max_tx_gain_.load() >= 0.0) return max_tx_gain_.load();
    if (!device_) return 0.0;
    readTxGainRange();
    return max_tx_gain_.load();
}

bool SoapyRadio::setTxGain(double gain_db) {
    if (!hasTX()) return false;
    if (min_tx_gain_.load() < 0.0) readTxGainRange();
    if (SoapySDRDevice_setGain(device_, SOAPY_SDR_TX, 0, gain_db) != 0) return false;
    // Stored after the driver has accepted the value, so a refused gain leaves the previous one on
    // record.
    tx_gain_ = gain_db;
    return true;
}

// Picks a low transmit rate from the device's ranges, caches it and also applies it to the device.
// It takes the device lock itself, so a caller must not hold that lock. 0 means no device, no lock
// in time or no usable rate, and isn't cached, so a later call tries again.
int SoapyRadio::getMinTxSampleRate() {
    if (min_tx_rate_.load() > 0) return min_tx_rate_.load();
    if (!device_) return 0;
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return 0;
    size_t n = 0;
    SoapySDRRange* ranges = SoapySDRDevice_getSampleRateRange(device_, SOAPY_SDR_TX, 0, &n);
    fprintf(stderr, "%s() Found %zu sample rate range(s): \n", kMinTxRateName, n);
    double minimum = 0;
    const double floor_hz = 500000;
    for (size_t i = 0; i < n; i++) {
        const SoapySDRRange& r = ranges[i];
        // Here 0 stands for no candidate yet; without that test the first comparison would keep 0
        // as the lowest rate.
        minimum = minimum == 0 ? r.minimum : std::min(minimum, r.minimum);
        if (r.minimum == r.maximum) {
            fprintf(stderr, "%.0f ", r.minimum);
            // The first single value above 500 kHz wins over lower ones seen before it: from
            // 250000, 1000000 and 2000000 the result is 1000000. If none is above, the lowest
            // stays.
            if (r.minimum > floor_hz) {
                minimum = r.minimum;
                break;
            }
        } else {
            fprintf(stderr, "\t%.0f - %.0f (step %.0f)\n ", r.minimum, r.maximum, r.step);
            if (r.minimum <= floor_hz && r.maximum > floor_hz) {
                const double step = r.step < 1.0 ? 1000000.0 : r.step;
                while (minimum < r.minimum && minimum < floor_hz) minimum += step;
                break;
            }
        }
    }
    fprintf(stderr, "\n");
    fflush(stderr);
    SoapySDR_free(ranges);
    // Limited before the conversion, since a double beyond the int32_t range has no defined result
    // when cast.
    const int32_t rate = int32_t(std::min<double>(minimum, double(INT32_MAX)));
    if (rate > 0) {
        SoapySDRDevice_setSampleRate(device_, SOAPY_SDR_TX, 0, double(rate));
        SoapySDRDevice_setBandwidth(device_, SOAPY_SDR_TX, 0, double(rate));
        tx_sample_rate_hz = rate;
        min_tx_rate_ = rate;
    }
    return rate;
}

// ---------------------------------------------------------------------------
// Transmit on and off

void SoapyRadio::txStopThreads() {
    // Callers hold tx_mutex_. stop has to be set before the joins, because both thread loops test
    // it; the joinable checks let this run with one thread or none started. The queues are emptied
    // after the joins, when neither thread can still add or take anything.
    tx_.stop = true;
    if (up_thread_.joinable()) up_thread_.join();
    if (tx_thread_.joinable()) tx_thread_.join();
    tx_.running = false;
    // Whatever the threads left behind will never be sent.
    if (tx_cf32_)
        while (CpxBlock* b = tx_cf32_->tryPop()) CpxBlockFree(b);
    if (tx_cs16_)
        while (CS16Block* r = tx_cs16_->tryPop()) freeRecord(r);
    tx_.backlog = 0;
}

bool SoapyRadio::txOn(int64_t center_hz, int rate_hz, bool flag) {
    if (!device_) return false;
    std::lock_guard<std::mutex> tx_lock(tx_mutex_);
    // Has to come before the device lock is taken below: it locks the same device, and a
    // std::mutex can't be locked twice by one thread. If it returns 0, the requested rate stands.
    const int lowest = getMinTxSampleRate();
    std::unique_lock<std::mutex> lock;
    if (!lockDevice(lock, kSetterLockMs)) return false;
    tx_blocks_ = 0;
    // A transmitter already running keeps its rate and frequency; the new arguments are not
    // applied.
    if (tx_.running) return true;
    // Threads of an earlier start that failed.
    txStopThreads();

    // A request under the device's minimum is raised: 250000 with a lowest rate of 1000000 becomes
    // 1000000. Blocks queued later must divide this raised rate, not the requested one.
    const int rate = std::max(rate_hz, lowest);
    if (SoapySDRDevice_setSampleRate(device_, SOAPY_SDR_TX, 0, double(rate)) != 0) {
        fprintf(stderr, "%s() ERROR: set Tx samplerate failed: %s\n", kTxOnName, lastError());
        fflush(stderr);
        return false;
    }
    if (SoapySDRDevice_setFrequency(device_, SOAPY_SDR_TX, 0, double(center_hz), nullptr) != 0) {
        fprintf(stderr, "%s() ERROR: set Tx freq failed: %s\n", kTxOnName, lastError());
        fflush(stderr);
        return false;
    }
    SoapySDRDevice_setBandwidth(device_, SOAPY_SDR_TX, 0, double(rate));
    tx_sample_rate_hz = rate;
    tx_center_hz = center_hz;

    // 16-bit samples at the hardware's own full scale when it has one.
    double full_scale = 0.0;
    char* native = SoapySDRDevice_getNativeStreamFormat(device_, SOAPY_SDR_TX, 0, &full_scale);
    const bool cs16 = native && strcmp(native, SOAPY_SDR_CS16) == 0;
    SoapySDR_free(native);
    // A native CS16 format with full scale 2048 gives a scale of 2048; another native format, or a
    // full scale outside 1 to 32767, gives 32767, the largest int16_t value.
    tx_.scale = cs16 && full_scale >= 1.0 && full_scale <= 32767.0 ? float(full_scale) : 32767.0f;
    tx_.tx_rate = rate;
    tx_.device = device_;
    tx_.io_length = kTxIOLength;
    tx_.backlog = 0;
    tx_.written = 0;
    tx_.made = 0;
    stream_block_size_ = uint64_t(kTxIOLength);
    tx_.failed = false;
    tx_.running = false;
    tx_.tx_ended = false;
    tx_.up_ended = false;
    // txStopThreads above left this true. It and the other fields must be set before the thread
    // starts, which reads them at once.
    tx_.stop = false;

    // The thread works on a member of this object, so it has to be joined before the object goes;
    // the destructor does so through txStopThreads.
    tx_thread_ = std::thread(tx_thread, &tx_);
    const auto end = Clock::now() + std::chrono::milliseconds(kTxStartMs);
    // tx_ended cuts the wait short when the stream couldn't be set up, instead of using up the
    // whole second.
    while (!tx_.running && !tx_.tx_ended && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!tx_.running) {
        fprintf(stderr, "%s() Failed to start TX\n", kTxOnName);
        fflush(stderr);
        // The upsampling thread was never started, so its end is recorded by hand.
        tx_.up_ended = true;
        txStopThreads();
        return false;
    }
    up_thread_ = std::thread(data_upsample_thread, &tx_);
    return true;
}

// Takes over the block: it is freed here on refusal or when the transmitter stops, and otherwise
// belongs to the queue. After a false return the caller must not use it again. Null is refused
// with nothing to free.
bool SoapyRadio::txQueueAddBlock(CpxBlock* block, int channel) {
    if (!block) return false;
    const char* refusal = nullptr;
    // Declared outside the branches because refusal may point into it until the message is
    // printed.
    char why[160];
    const int rate = tx_.tx_rate.load();
    if (!tx_.running) {
        refusal = "turn TX on first !!!";
    } else if (block->type != CF32) {
        refusal = "only float data to TX";
    } else if (block->length == 0 || !block->data) {
        refusal = "no samples to TX";
    } else if (block->samplerate <= 0 || block->samplerate > rate || rate % block->samplerate != 0) {
        // The upsampler works with whole factors: at a transmit rate of 2000000, a block at 500000
        // passes with factor 4, while 600000 leaves a remainder and is refused.
        snprintf(why, sizeof why, "block rate %lld Hz does not divide the TX rate %d Hz",
                 (long long)block->samplerate, rate);
        refusal = why;
    }
    if (refusal) {
        fprintf(stderr, "%s() %s\n", kTxAddName, refusal);
        fflush(stderr);
        CpxBlockFree(block);
        return false;
    }
    TxUpsampler sizing(uint32_t(tx_.io_length));
    const uint64_t out = sizing.paddedLength(block->length, int(rate / block->samplerate));
    tx_blocks_++;
    // Counted in samples at the transmit rate, and before the block is queued, so the transmit
    // thread can't subtract samples that were not yet added.
    tx_.backlog += out;
    // A full queue paces the task to the transmitter, as long as it runs.
    while (tx_.running && !tx_.stop)
        if (tx_cf32_->addTimed(block, kRequestPollMs)) return true;
    // Takes the unsent block back out of the count. The limit matters because txStopThreads may
    // have reset the backlog to 0 in the meantime.
    tx_.backlog -= std::min(tx_.backlog.load(), out);
    CpxBlockFree(block);
    return false;
}

// Lets queued samples go out before stopping: an empty block travels through both threads as the
// end mark, and this waits for the transmit thread to end. True means that no failure was seen, or
// that there was nothing to turn off.
bool SoapyRadio::txOff() {
    std::lock_guard<std::mutex> tx_lock(tx_mutex_);
    if (!tx_thread_.joinable() && !up_thread_.joinable()) return true;
    bool ok = !tx_.failed;
    if (tx_.running && !tx_.up_ended) {
        CpxBlock* end = CpxBlockAlloc(0, 1, CF32);
        bool queued = false;
        while (end && !queued && tx_.running && !tx_.up_ended) queued = tx_cf32_->addTimed(end, kRequestPollMs);
        if (!queued) {
            CpxBlockFree(end);
        } else {
            // Bounded by the duration of what is still to go out, plus a
            // margin that each sign of progress renews: a slow machine
            // still gets its samples out, a stalled one is given up.
            const int rate = std::max(tx_.tx_rate.load(), 1);
            // With 3000000 samples waiting at 2000000 per second this gives 1500 + 2000 = 3500 ms.
            const uint64_t ms = tx_.backlog.load() * 1000 / uint64_t(rate) + kTxDrainMarginMs;
            auto until = Clock::now() + std::chrono::milliseconds(ms);
            uint64_t progress = tx_.written.load() + tx_.made.load();
            while (!tx_.tx_ended && !tx_.failed && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const uint64_t now_progress = tx_.written.load() + tx_.made.load();
                if (now_progress != progress) {
                    progress = now_progress;
                    // The maximum means that progress can extend the deadline but not shorten it:
                    // 200 ms into a 3500 ms wait, the renewed margin ends at 2200 ms, so 3500
                    // stays.
                    until = std::max(until, Clock::now() + std::chrono::milliseconds(kTxDrainMarginMs));
                }
            }
            if (!tx_.tx_ended) ok = false;
        }
    } else {
        ok = false;  // a thread ended before its time
    }
    txStopThreads();
    // failed is read again because a thread may have set it during the wait or before its join.
    return ok && !tx_.failed;
}

