// Squelch: passes sample blocks on only while their level stands clearly above
// the learnt noise level. Written samples are re-cut into 20 ms blocks; a
// worker thread (started by the first write) measures them, runs the
// open / hold / closed state machine and queues the blocks that pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cpxblock.h"
#include "base/sample_queue.h"

#include "dsp/dc_blocker.h"

class IQAccumulator;

constexpr int SQ_MAX_RF_CHANNELS = 2;

class Squelch {
public:
    enum State : int { ST_INIT = 0, ST_OPEN = 1, ST_ONHOLD = 2, ST_CLOSED = 3 };
    static constexpr int kQueueDepth = 30;       // blocks, input and output
    static constexpr int kNoiseAverage = 10;     // blocks in the noise average
    static constexpr int kReadWaitMs = 2000;     // longest read(true) waits

    Squelch();
    ~Squelch();
    Squelch(const Squelch&) = delete;
    Squelch& operator=(const Squelch&) = delete;

    // Copies the block's samples (CF32, 1..SQ_MAX_RF_CHANNELS channels, rate
    // >= 50 Hz) for the worker. False for no block or a refused one; true
    // when the input queue was full (samples dropped); otherwise whether a
    // passed block waits.
    bool write(const CpxBlock* input);
    // Oldest passed block (caller frees it with CpxBlockFree), null when none.
    // With wait, waits while written blocks are still being evaluated.
    CpxBlock* read(bool wait);
    bool hasData() { return output_.size() > 0; }

    // Level above the noise [dB] at which the squelch opens; 10 by default.
    void setThreshold(float db) { threshold_db_.store(db, std::memory_order_relaxed); }
    // How long [ms] it stays open after the level dropped; 0 closes at once.
    void setHoldTime(int ms) { hold_ms_.store(ms, std::memory_order_relaxed); }
    float getNoiseLevel() const { return noise_db_.load(std::memory_order_relaxed); }
    float getAvgLevel() const { return avg_db_.load(std::memory_order_relaxed); }
    int getState() const { return state_.load(std::memory_order_relaxed); }
    // Restarts the noise learning with the next block.
    void reset();
    void reconfigure() {}

private:
    void worker();
    bool evaluate(const CpxBlock* b);  // true: the block passes

    CpxSampleQueue input_;
    CpxSampleQueue output_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> in_flight_{0};     // blocks queued or under evaluation

    // Worker state; written under level_mutex_.
    std::unique_ptr<RMovingAverage> noise_avg_;
    std::atomic<float> avg_db_{-1.0f};
    std::atomic<float> threshold_db_{10.0f};
    std::atomic<float> noise_db_{-1.0f};
    int64_t countdown_ = 0;             // samples
    std::atomic<int> hold_ms_{0};
    int64_t last_rate_ = 0;
    int64_t last_center_ = 0;
    std::atomic<int> state_{ST_INIT};
    int64_t samples_per_ms_ = 0;
    std::mutex level_mutex_;

    // Task side.
    IQAccumulator* acc_[SQ_MAX_RF_CHANNELS];
    int channels_ = 0;                  // channel count of the last accepted write
};
