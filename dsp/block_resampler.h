// Complex sample blocks resampled by any ratio into a bounded queue of new
// blocks. The fractional position and the history run on from block to
// block, so consecutive blocks form one stream. Runs in the caller's thread;
// never waits.
#pragma once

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
    // positive finite number, or memory runs out. The rest of the block is
    // dropped once the queue fills. The block stays the caller's.
    bool push(const CpxBlock* block, float ratio);
    // Oldest output block (the caller owns it) or null.
    CpxBlock* pop() { return queue_.tryPop(); }
    int queued() { return int(queue_.size()); }

private:
    CpxSampleQueue queue_;
    CFractResampler resampler_;
    TYPECPX* work_ = nullptr;
    int capacity_ = 0;
};
