// Carrier tracking: a phase-locked oscillator follows the carrier of a narrow
// signal, mixes each block down to it and reports the offset in Hz.
#pragma once

#include "base/cpxblock.h"
#include "base/sample_queue.h"

// liquid-dsp handles, declared here to keep its header out of ours.
typedef struct nco_crcf_s* nco_crcf;
typedef struct agc_crcf_s* agc_crcf;
typedef struct firfilt_crcf_s* firfilt_crcf;

class CarrierTracking {
public:
    static constexpr int kQueueBlocks = 10;     // blocks each queue holds
    static constexpr float kLockStepHz = 1000;  // locked: estimate moved less than this per block
    static constexpr int kPopWaitMs = 500;      // longest wait of pop(true)

    CarrierTracking();
    ~CarrierTracking();
    CarrierTracking(const CarrierTracking&) = delete;
    CarrierTracking& operator=(const CarrierTracking&) = delete;

    // track        : phase-locked oscillator on
    // filter       : low-pass after mixing, cutoff (0, 0.5] of the sample rate
    // agc          : gain control (bandwidth 1e-3) on the output
    // dropUnlocked : blocks finished while not locked are dropped
    // False when filtering is asked with a cutoff outside (0, 0.5]: the
    // oscillator and gain control are then set up, no filter is made, and the
    // error and lock state keep their values.
    bool configure(bool track, bool filter, bool agc, bool dropUnlocked, float cutoff);

    // First processes the blocks that waited for room in the output queue,
    // then takes the block and processes the oldest queued one: 1. Returns 0
    // and leaves the block with the caller when the input queue is still full.
    // A block of length 0 is released and counts as taken. Never waits.
    int push(CpxBlock* block);
    // Handles at most one queued block; stalls (not locked, error 0) while the
    // output queue is full.
    void process();
    // Oldest processed block (the caller frees it with CpxBlockFree), or null.
    // With wait, waits at most timeout_ms for one.
    CpxBlock* pop(bool wait, int timeout_ms = kPopWaitMs);

    bool isLocked() const { return locked_; }
    float getFrequencyError() const { return freq_error_hz_; } // carrier above the centre: > 0
    int getFilterLength() const;                                // taps, 0 without a filter

private:
    nco_crcf nco_ = nullptr;
    agc_crcf agc_ = nullptr;
    bool agc_on_ = false;
    bool tracking_ = false;
    float pll_bandwidth_ = 1e-4f;
    bool drop_unlocked_ = false;
    bool locked_ = false;
    float freq_error_hz_ = 0.0f;
    bool filtering_ = false;
    firfilt_crcf filter_ = nullptr;
    CpxSampleQueue* in_queue_;
    CpxSampleQueue* out_queue_;
};
