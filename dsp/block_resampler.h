// Complex sample blocks resampled by any ratio into a bounded queue of new
// blocks. The fractional position and the history run on from block to
// block, so consecutive blocks form one stream. Runs in the caller's thread;
// never waits, and never drops a sample it accepted.
#pragma once

#include <deque>

#include "base/cpxblock.h"
#include "base/sample_queue.h"
#include "dsp/fractional_resampler.h"

class BlockResampler {
public:
    static constexpr int kQueueBlocks = 10;
    static constexpr int kPiece = 65536;  // input samples per resampler call

    BlockResampler();
    ~BlockResampler();
    BlockResampler(const BlockResampler&) = delete;
    BlockResampler& operator=(const BlockResampler&) = delete;

    // Resamples the first channel of a CF32 block with ratio = input rate /
    // output rate, one output block per piece of up to kPiece inputs. False
    // when the queue is full at the start (nothing done), the ratio is not a
    // positive finite number, or memory runs out. Output blocks that find
    // the queue full wait behind it and enter it as pop() makes room; until
    // they all have, the queue counts as full. The block stays the caller's.
    bool push(const CpxBlock* block, float ratio);
    // Oldest output block (the caller owns it) or null.
    CpxBlock* pop();
    // Output blocks waiting, in the queue and behind it.
    int queued() { return int(queue_.size() + held_.size()); }

private:
    // Moves waiting blocks into the queue while it has room.
    void refill();

    CpxSampleQueue queue_;
    std::deque<CpxBlock*> held_;  // made by the last push, after the queue filled
    CFractResampler resampler_;
    TYPECPX* work_ = nullptr;
    int capacity_ = 0;
};
