// Sample buffers that decouple producer block sizes from consumer needs:
// IQAccumulator hands out exactly as many samples as asked for, IQWindow keeps
// the newest N samples of a block stream and can cut it into fixed slices.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/cpxblock.h"
#include "base/sample_queue.h"

// Growable FIFO of complex samples with an optional frequency shift on the
// way in. One thread may append while another takes samples out.
class IQAccumulator {
public:
    // reserve: samples of room allocated up front, <= 0 for none (the first
    // append then allocates twice its size).
    explicit IQAccumulator(int reserve = 0);
    ~IQAccumulator();
    IQAccumulator(const IQAccumulator&) = delete;
    IQAccumulator& operator=(const IQAccumulator&) = delete;

    // Copies n samples behind the unread ones (mixed when the LO is on; the
    // caller's array is left alone). Grows by 2n when room runs out; when
    // that allocation fails the n samples are dropped.
    void append(const TYPECPX* samples, unsigned n);
    // Takes exactly n samples into out (discards them when out is null) and
    // returns n; returns 0 and takes nothing when fewer wait or n <= 0.
    int get(int n, TYPECPX* out);
    // Unread samples.
    int maxRead();
    void clear();
    // Skips up to n unread samples; returns the unread count left. n < 0
    // only returns the count.
    int advance(int n);
    // Samples the buffer can hold before it grows.
    int capacity();

    void enableLO(bool on);
    // Shift applied on append, cycles per sample: +0.1 moves a signal up by a
    // tenth of the sample rate. The phase runs on across calls and changes.
    void setLoValue(float cyclesPerSample);

private:
    void writeMixed(const TYPECPX* in, size_t n, TYPECPX* out);

    std::mutex mutex_;
    size_t capacity_ = 0;
    size_t head_ = 0;   // oldest unread sample
    size_t count_ = 0;  // unread samples
    TYPECPX* buffer_ = nullptr;
    bool mixing_ = false;
    TYPECPX multiplier_{1.0f, 0.0f};
    TYPECPX phasor_{1.0f, 0.0f};
    float rot_cos_ = 1.0f;
    float rot_sin_ = 0.0f;
};

// The newest N samples of a stream of CF32 blocks with their metadata,
// optionally cut into slices of `length` samples, `gap` samples apart, that
// another thread pops as new blocks.
class IQWindow {
public:
    // n: the most samples the window holds, >= 1.
    explicit IQWindow(unsigned n);
    ~IQWindow();
    IQWindow(const IQWindow&) = delete;
    IQWindow& operator=(const IQWindow&) = delete;

    // Takes the first channel of a CF32 block (other types and null are
    // ignored); a block of length 0 empties the window. Cuts slices when
    // slicing is on and the slice queue has room; never waits for a consumer.
    void append(const CpxBlock* block);
    // Copies the n samples after the last slice (or the window start) to out
    // (null discards) and drops everything up to their end; 0 when fewer wait.
    int get(int n, TYPECPX* out);
    // Samples not yet sliced or taken.
    int maxRead();

    // length: samples per slice, 1 .. N-1; gap: samples skipped before each
    // slice (negative counts as 0); depth: slices queued at most, raised to
    // N/(length+gap)+1 when smaller. Returns 1, or 0 when already configured
    // or the length is out of range. keepGaps false: samples no slice can
    // take any more (those before the next slice's start) are not stored,
    // and get() then gives nothing.
    int configureSlicing(int length, int gap, int depth, bool keepGaps = true);
    void slice();
    bool hasSlice();
    int sliceCount();
    // Oldest slice, owned by the caller; waits for one. Null without slicing.
    CpxBlock* popSlice();
    // As popSlice, but gives up after timeout_ms and returns null.
    CpxBlock* popSlice(int timeout_ms);

    // Time of the oldest sample held, ms since the Unix epoch.
    int64_t startTime();
    int64_t centerFrequency();
    int64_t sampleRate();

private:
    void cutSlices();                     // window mutex held
    void dropFront(size_t k);             // window mutex held
    int64_t timeOf(uint64_t offset) const; // ms of a sample `offset` after the oldest
    size_t unneeded(size_t from) const;    // of the samples from `from` on, how many no slice can take
    void copyOut(size_t from, size_t n, TYPECPX* out) const;

    std::mutex mutex_;
    int64_t center_hz_ = 0;
    int64_t sample_rate_hz_ = 0;
    double latitude_ = 0, longitude_ = 0, altitude_ = 0;
    // The start time is anchor + head_samples_ at the current rate, so that
    // stamps never accumulate per-block rounding.
    int64_t anchor_ms_ = 0;
    uint64_t head_samples_ = 0;
    size_t size_;
    size_t head_ = 0;  // ring position of the oldest sample
    size_t fill_ = 0;
    size_t read_offset_ = 0;
    TYPECPX* buffer_ = nullptr;
    std::atomic<bool> slicing_{false};
    CpxSampleQueue* slices_ = nullptr;
    int depth_ = 0;
    size_t slice_length_ = 0;
    size_t gap_ = 0;
    bool keep_gaps_ = true;
};
