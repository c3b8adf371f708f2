// What the transmit path does to each CF32 block before it reaches the
// hardware: upsampling by an integer ratio (each block a burst of its own:
// the filter starts empty and its tail goes out with the block), conversion
// to 16-bit samples and zero padding to whole transmit writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cpxblock.h"

class FirInterpolator;

class TxUpsampler {
public:
    // io_length: samples per transmit write, >= 1.
    explicit TxUpsampler(uint32_t io_length);
    ~TxUpsampler();
    TxUpsampler(const TxUpsampler&) = delete;
    TxUpsampler& operator=(const TxUpsampler&) = delete;

    // Samples of the burst for `length` inputs at `ratio`: the block itself
    // for 1, else the whole filtered output, tail included.
    static uint64_t burstLength(uint64_t length, int ratio);
    // burstLength rounded up to whole writes.
    uint64_t paddedLength(uint64_t length, int ratio) const;

    // A new one-channel record (free data, then record) of channel 0 of
    // `in` (CF32) upsampled by ratio >= 1, each component times scale,
    // clamped and truncated to int16, zeros after the burst up to
    // paddedLength; time stamp and rate (in's times ratio) copied. Null for
    // bad input or when memory runs out. With progress, adds one per
    // piece filtered: a block that takes seconds on a slow board shows
    // it is moving.
    CS16Block* make(const CpxBlock* in, int ratio, float scale, std::atomic<uint64_t>* progress = nullptr);

private:
    uint32_t io_length_;
    int ratio_ = 0;                       // of the filter held
    std::unique_ptr<FirInterpolator> fir_;
    std::vector<TYPECPX> scratch_;
};
