// Operations on one held sample block: copy, join, resize, conversions,
// single samples, channel extracts and the hand-over to a queue. The holder
// (IQData, later sample files and queues) keeps the block in a slot and
// guards it; these functions take no lock and never wait on anything but
// the queue of enqueue().
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "base/sample_queue.h"

class StopQuery;

namespace iqblock {

constexpr int kMaxChannels = 16;

inline bool validChannels(int channels) { return channels >= 1 && channels <= kMaxChannels; }
// A block whose header can be trusted: 1..16 channels of a known type.
inline bool sane(const CpxBlock* b) { return b && validChannels(b->channels) && iqSampleWidth(b->type) != 0; }
// A sane block with samples to read.
inline bool readable(const CpxBlock* b) { return sane(b) && (b->data || b->length == 0); }

// n samples of channel ch starting at element `first`, as CF32, whatever the
// block's type. The caller has checked the range.
void readCF32(const CpxBlock* b, size_t ch, size_t first, size_t n, TYPECPX* out);

// The int16 value of a CF32 full-scale 1.0.
constexpr float kCS16FullScale = 32767.0f;

// CF32 value to int16 as x * 32767 limited to +-32767, truncated toward
// zero; NaN gives 0. Inline so that loops over samples vectorise. The limit
// is an exact clamp: the branch-free (|v + a| - |v - a|) / 2 loses v's low
// bits in single precision once |v| passes 2^24 and then gives 0, or 32768,
// which wraps.
inline int16_t toCS16Value(float x) {
    float v = x * kCS16FullScale;
    v = v == v ? v : 0.0f;
    v = std::min(32767.0f, std::max(-32767.0f, v));
    return int16_t(v);
}
// toCS16Value over `values` floats (interleaved I/Q), vectorised with the
// widest kernel this CPU runs.
void toCS16Values(const float* in, size_t values, int16_t* out);
// The 8-bit counterpart: x * 127 limited to +-127, truncated, NaN 0.
inline int8_t toCS8Value(float x) {
    float v = x * 127.0f;
    v = v == v ? v : 0.0f;
    v = std::min(127.0f, std::max(-127.0f, v));
    return int8_t(v);
}
// toCS8Value over `values` floats, sixteen at a time.
void toCS8Values(const float* in, size_t values, int8_t* out);
// The kernels this CPU can run, widest first, so that tests hold each one
// to toCS16Value.
struct CS16Kernel {
    using Fn = void (*)(const float*, size_t, int16_t*);
    const char* name;
    Fn fn;
};
const std::vector<CS16Kernel>& cs16Kernels();

// Copies `count` samples from element `first` of the source. Into an empty
// slot: a new block of the source's type, of source channel `src_channel`
// alone when it is above 0, else of every channel. Into a held block: written
// as CF32 into channel `dst_channel` (0 for <= 0). Reads and writes stay
// inside both buffers: the count is limited to what the source holds; a
// channel that does not exist copies nothing. The source may be the held
// block itself.
void copyFrom(CpxBlock*& held, const CpxBlock* src, unsigned first, unsigned count, int src_channel,
              int dst_channel);

// Converts the block to CF32, keeping `keep` samples per channel (0: all).
// False when it cannot be converted (none, no buffer, bad channel count or
// type, no memory).
bool toCF32(CpxBlock* b, unsigned keep);

// Converts a CF32 block to CS16: x * 32767, clipped to +-32767, truncated.
// The block then carries scale 32767 and offset 0, so that reading it back
// as CF32 gives the original levels.
void toCS16(CpxBlock* b);

// Resizes the slot to n samples per channel:
//   held block, n = 0        -> freed
//   held CS16/CS8            -> converted to CF32 keeping at most n samples
//   held CF32, n < length    -> each channel cut to n, moved to element c * n
//   held CF32, n >= length   -> new zero-filled buffer, channels at c * n
//   no block, n > 0          -> new zero-filled CF32 block of `channels`
//                               (1..16) channels stamped now
// False when refused (n < 0, a bad channel count, no memory).
bool setLength(CpxBlock*& held, long n, int channels);

// One sample of a channel (below 1: channel 0), read as CF32 (the block is
// converted); {0, 0} out of range. setSample ignores bad indices.
TYPECPX getSample(CpxBlock* b, unsigned index, int channel);
void setSample(CpxBlock* b, unsigned index, TYPECPX value, int channel);

// The I (or Q) values of a channel as a new FloatBlock owned by the caller;
// null without block or for a channel that does not exist.
FloatBlock* component(CpxBlock* b, int channel, bool imag);

enum class JoinResult { Done, Failed, ChannelsDiffer };
// Appends the samples of `other` (which may be the held block) to the slot,
// as CF32; an empty slot gets a copy.
JoinResult append(CpxBlock*& held, const CpxBlock* other);

// RMS level of a channel in dB (the block is converted to CF32); 0 without
// samples or for a channel that does not exist.
double rmsDb(CpxBlock* b, int channel);

// Copies n CF32 samples of channel 0 from element `start` to (write: from)
// buf; the block is converted first. n when done, 0 when out of range.
uint64_t copySamples(CpxBlock* b, int64_t start, void* buf, uint64_t n, bool write);

// Length over rate in seconds, truncated to ms in single precision; 0
// without a rate.
double durationSeconds(const CpxBlock* b);

// Moves the held block into the queue, waiting while it is full; the slot is
// empty after. A stop request ends the wait at once (when the query has a
// signal), and so does a closed queue (see close()): false then, with the
// block left in the slot.
bool enqueue(CpxBlock*& held, CpxSampleQueue* queue, StopQuery* stop);

// The I (imag: Q) values of n CF32 samples as integers within +-1000: each
// value / max |value| * 1000, truncated; `scale` is 1000 * max |value|, or
// 1000 when that maximum is below 1e-9 (the values are then x * 1000).
void scaledComponent(const TYPECPX* x, size_t n, bool imag, float& scale, std::vector<int32_t>& out);

// The lines of a readable dump of a block held under `name` (b may be null).
std::vector<std::string> describe(const CpxBlock* b, const std::string& name);

} // namespace iqblock
