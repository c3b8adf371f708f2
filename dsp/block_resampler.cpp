/*
 * Cuts each accepted CF32 block into pieces of at most kPiece samples and resamples them into new
 * blocks, handed out oldest first. push() runs the pieces in order through the one resampler_ into
 * the scratch buffer work_, then copies each result into a block of its own. Results enter queue_,
 * or line up in held_ once it is full; refill(), run by both push() and pop(), moves them on in
 * order.
 */
#include "dsp/block_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

BlockResampler::BlockResampler() : queue_(kQueueBlocks) {
    resampler_.Init(kPiece);
    work_ = static_cast<TYPECPX*>(alignedAlloc(size_t(kPiece) * sizeof(TYPECPX)));
    capacity_ = work_ ? kPiece : 0;
}

BlockResampler::~BlockResampler() {
    while (CpxBlock* b = queue_.tryPop()) CpxBlockFree(b);
    for (CpxBlock* b : held_) CpxBlockFree(b);
    free(work_);
}

void BlockResampler::refill() {
    while (!held_.empty() && queue_.tryAdd(held_.front())) held_.pop_front();
}

CpxBlock* BlockResampler::pop() {
    CpxBlock* b = queue_.tryPop();
    refill();
    return b;
}

bool BlockResampler::push(const CpxBlock* block, float ratio) {
    refill();
    if (!held_.empty() || queue_.isFull()) return false;
    if (!block || block->type != CF32 || (!block->data && block->length > 0)) return false;
    if (!(ratio > 0.0f) || !std::isfinite(ratio)) return false;
    const auto* x = static_cast<const TYPECPX*>(block->data);
    const float out_rate = float(block->samplerate) / ratio;
    for (uint32_t pos = 0; pos < block->length;) {
        const uint32_t piece = std::min<uint32_t>(block->length - pos, kPiece);
        const float needed_f = float(piece) / ratio + 16.0f;
        // Written as a negation so that a NaN fails too; the bound also keeps 2 * needed within an
        // int.
        if (!(needed_f < float(INT32_MAX / 4))) return false;
        const int needed = int(needed_f);
        // At ratio 0.5 a full piece needs 65536 / 0.5 + 16 = 131088 samples, so work_ grows to
        // 262176.
        if (capacity_ < needed) {
            free(work_);
            work_ = static_cast<TYPECPX*>(alignedAlloc(size_t(2 * needed) * sizeof(TYPECPX)));
            capacity_ = work_ ? 2 * needed : 0;
            if (!work_) return false;
        }
        const int n = resampler_.Resample(piece, ratio, x + pos, work_);
        if (n > 0) {
            CpxBlock* out = CpxBlockAlloc(n, 1, CF32);
            if (!out) return false;
            out->length = uint32_t(n);
            memcpy(out->data, work_, size_t(n) * sizeof(TYPECPX));
            out->center_freq = block->center_freq;
            out->timestamp = block->timestamp;
            // Converting a float outside the int64_t range is undefined, so such a rate is stored
            // as 0.
            out->samplerate = std::isfinite(out_rate) && out_rate < 9.2e18f ? int64_t(out_rate) : 0;
            // The rest of the input is the stream's too: what finds no room waits.
            if (!held_.empty() || !queue_.tryAdd(out)) held_.push_back(out);
        }
        pos += piece;
    }
    return true;
}
