/*
 * Cuts incoming samples into 20 ms blocks and lets through those louder than a running noise
 * estimate. write() joins its input in one accumulator per channel, then cuts, stamps and queues
 * blocks; a worker thread, started by the first accepted write, puts them through evaluate() and
 * moves passed ones to the output queue for read(). in_flight_ counts blocks still awaiting a
 * verdict, which tells read() whether waiting makes sense. level_mutex_ keeps reset() out of a
 * running evaluation.
 */
#include "dsp/squelch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log_limit.h"
#include "dsp/sliding_window.h"
#include "dsp/dc_blocker.h"

namespace {
constexpr int kPollMs = 100;  // worker and writer re-check the stop flag this often
}

// ---------------------------------------------------------------------------
// Set-up and tear-down

Squelch::Squelch() : input_(kQueueDepth), output_(kQueueDepth) {
    for (auto& a : acc_) a = new IQAccumulator(0);
}

Squelch::~Squelch() {
    if (thread_.joinable()) {
        stop_ = true;
        // The end marker wakes a worker waiting for input; when the queue is
        // full the worker sees the stop flag at its next block anyway.
        if (CpxBlock* marker = CpxBlockAlloc(0, 1, CF32))
            if (!input_.tryAdd(marker)) CpxBlockFree(marker);
        thread_.join();
    }
    while (CpxBlock* b = output_.tryPop()) CpxBlockFree(b);
    while (CpxBlock* b = input_.tryPop()) CpxBlockFree(b);
    for (auto& a : acc_) delete a;
}

// ---------------------------------------------------------------------------
// Task side

bool Squelch::write(const CpxBlock* input) {
    if (!input) return false;
    if (input->type != CF32) {
        fprintf(stderr, "Squelch::write() failed: isCF32(input)\n");
        return false;
    }
    if (input->channels > SQ_MAX_RF_CHANNELS) {
        TAVEX_LOG_LIMITED(stderr, "Squelch::write() failed: input->channel_count <= SQ_MAX_RF_CHANNELS\n");
        return false;
    }
    // 20 ms blocks need at least 50 samples per second.
    const int64_t n = input->samplerate / 50;
    if (n < 1 || input->channels < 1 || (!input->data && input->length > 0)) {
        TAVEX_LOG_LIMITED(stderr, "Squelch::write() failed: input->samplerate >= 50\n");
        return false;
    }

    if (!thread_.joinable()) {
        // The call waits for the worker to run, because the queueing loop below gives up while
        // running_ is false and would drop the first blocks.
        thread_ = std::thread(&Squelch::worker, this);
        while (!running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (int(input_.size()) >= kQueueDepth) return true;

    const int channels = input->channels;
    if (channels != channels_) {
        // Keep both channels' samples aligned when the layout changes.
        for (auto& a : acc_) a->clear();
        channels_ = channels;
    }
    // Samples left from the last call precede this input's first sample; they have to be counted
    // before append.
    const int64_t pending = acc_[0]->maxRead();
    auto* data = static_cast<TYPECPX*>(input->data);
    if (input->length > 0) {
        acc_[0]->append(data, input->length);
        if (channels == 2) acc_[1]->append(static_cast<const TYPECPX*>(channelData(input, 1)), input->length);
    }

    // Each cut block is stamped with the time of its own first sample.
    for (int64_t j = 0; acc_[0]->maxRead() >= n; j++) {
        CpxBlock* b = CpxBlockAlloc(int(n), channels, CF32);
        if (!b) break;
        auto* out = static_cast<TYPECPX*>(b->data);
        acc_[0]->get(int(n), out);
        if (channels == 2) acc_[1]->get(int(n), out + n);
        b->length = uint32_t(n);
        // At 48000 samples per second a block is 960 long. With 460 pending, the first block
        // starts 9.58 ms before the input's timestamp and the second 10.42 ms after it; floor
        // gives -10 and 10.
        const double offset_ms = double(j * n - pending) * 1000.0 / double(input->samplerate);
        CpxBlockCopyMetadata(b, input);
        b->timestamp = input->timestamp + int64_t(std::floor(offset_ms));
        b->from_stream = input->from_stream;
        b->scale = input->scale;
        b->offset = input->offset;
        b->reserved = input->reserved;
        // Counted before queueing, so that read() can't see 0 while the block is on its way and
        // the worker can't take the count below 0.
        in_flight_++;
        bool queued = false;
        while (!queued && running_.load()) queued = input_.addTimed(b, kPollMs);
        if (!queued) {
            in_flight_--;
            CpxBlockFree(b);
        }
    }
    return output_.size() > 0;
}

CpxBlock* Squelch::read(bool wait) {
    if (!wait) return output_.tryPop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
    // Wait only while something is being evaluated: the caller is usually the
    // writer, so nothing else can arrive while it sits here.
    while (std::chrono::steady_clock::now() < deadline) {
        if (CpxBlock* b = output_.popTimed(10)) return b;
        // The worker queues a passed block before it lowers the count, so at 0 a last tryPop finds
        // one that arrived after popTimed gave up.
        if (in_flight_.load() == 0) return output_.tryPop();
    }
    return nullptr;
}

void Squelch::reset() {
    std::lock_guard<std::mutex> lock(level_mutex_);
    countdown_ = -1;
    // write() refuses rates below 50, so 0 differs from the next block's rate and evaluate()
    // measures the noise afresh.
    last_rate_ = 0;
    last_center_ = 0;
}

// ---------------------------------------------------------------------------
// Worker

void Squelch::worker() {
    running_ = true;
    while (!stop_.load()) {
        CpxBlock* b = input_.popTimed(kPollMs);
        if (!b) continue;
        if (b->length == 0) {
            CpxBlockFree(b);
            continue;
        }
        bool pass;
        {
            std::lock_guard<std::mutex> lock(level_mutex_);
            pass = evaluate(b);
        }
        // A full output queue drops the block rather than stall the worker; b is null once the
        // queue owns it.
        if (pass && output_.tryAdd(b)) b = nullptr;
        CpxBlockFree(b);
        in_flight_--;
    }
    running_ = false;
}

bool Squelch::evaluate(const CpxBlock* b) {
    if (b->samplerate != last_rate_ || b->center_freq != last_center_) {
        last_rate_ = b->samplerate;
        last_center_ = b->center_freq;
        samples_per_ms_ = b->samplerate / 1000 + 1;
        if (noise_avg_) {
            avg_db_ = -1.0f;
            noise_db_ = -1.0f;
        }
        noise_avg_.reset(new RMovingAverage(kNoiseAverage));
        state_ = ST_INIT;
        // ST_INIT ends when this falls below 0, so with equal blocks kNoiseAverage + 1 of them are
        // muted while the average fills.
        countdown_ = int64_t(kNoiseAverage) * b->length;
    }

    const auto* x = static_cast<const TYPECPX*>(b->data);
    const size_t total = size_t(b->length) * b->channels;
    double energy = 0.0;
    // Energy is summed over the channels and not divided by the length, so levels compare between
    // blocks of one size and layout. A silent block gives minus infinity, which counts as below
    // the line.
    for (size_t i = 0; i < total; i++) energy += double(x[i].re * x[i].re + x[i].im * x[i].im);
    const float level = float(20.0 * std::log10(energy));
    const float mean = noise_avg_->filter(float(energy));
    const float avg = mean > 0.0f ? float(20.0 * std::log10(mean)) : -143.0f;
    avg_db_ = avg;

    const float t = threshold_db_.load(std::memory_order_relaxed);
    float noise = noise_db_.load(std::memory_order_relaxed);
    // Blocks are muted in ST_INIT and while ST_CLOSED stays shut; the block that opens, those on
    // hold and the one that closes still pass.
    bool pass = true;
    switch (state_.load()) {
    case ST_INIT:
        countdown_ -= b->length;
        if (countdown_ < 0) {
            state_ = ST_CLOSED;
            noise = avg;
            printf("Init with noise %.1f threshold=%.1f\n", avg, t + avg);
            fflush(stdout);
        }
        pass = false;
        break;
    case ST_CLOSED:
        if (level > noise + t) {
            state_ = ST_OPEN;
            // This puts the closing line, noise + t, at the current average: with noise 20, t 10
            // and average 26, a block at 32 opens, and the squelch then stays open down to 26.
            noise = avg - t;
            printf("ST_CLOSED -> ST_OPEN [avg=%.1f noise_level=%.1f]\n", avg, noise);
            fflush(stdout);
        } else {
            noise = std::min(avg, noise);
            pass = false;
        }
        break;
    case ST_OPEN:
        if (level < noise + t) {
            const int hold = hold_ms_.load(std::memory_order_relaxed);
            if (hold > 0) {
                state_ = ST_ONHOLD;
                // A hold of 200 ms at 48000 is 9800 samples, so with blocks of 960 the eleventh
                // quiet block after this one closes it. A loud block in between reopens, and the
                // next drop starts a full hold.
                countdown_ = int64_t(hold) * samples_per_ms_;
                printf("ST_OPEN --> ST_ONHOLD [avg=%.1f noise_level=%.1f]\n", avg, noise);
            } else {
                state_ = ST_CLOSED;
                countdown_ = 0;
                printf("ST_OPEN --> ST_CLOSED [avg=%.1f noise_level=%.1f]\n", avg, noise);
            }
            fflush(stdout);
            noise = std::min(avg, noise);
        }
        break;
    case ST_ONHOLD:
        if (level > noise + t) {
            state_ = ST_OPEN;
            noise = avg - t;
            printf("ST_ONHOLD -> ST_OPEN [avg=%.1f noise_level=%.1f]\n", avg, noise);
            fflush(stdout);
        } else {
            countdown_ -= b->length;
            if (countdown_ < 0) {
                state_ = ST_CLOSED;
                printf("ST_ONHOLD -> ST_CLOSED [avg=%.1f noise_level=%.1f]\n", avg, noise);
                fflush(stdout);
            }
            noise = std::min(avg, noise);
        }
        break;
    }
    noise_db_ = noise;
    return pass;
}
