/*
 * Holds streamed complex samples in two mutex-protected rings. The accumulator grows when a chunk
 * does not fit and can rotate samples by an oscillator as they are written. The window has a fixed
 * size, drops its oldest samples for new ones and tracks the time of the oldest one left. Once
 * slicing is configured, appending also cuts timestamped blocks of fixed length into a queue,
 * which consumers empty without taking the window's mutex. Helpers such as dropFront() and
 * cutSlices() expect the caller to hold that mutex.
 */
#include "dsp/sliding_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// IQAccumulator: a ring buffer, so taking samples out never moves the rest.

IQAccumulator::IQAccumulator(int reserve) {
    if (reserve > 0) {
        buffer_ = static_cast<TYPECPX*>(alignedZeroAlloc(size_t(reserve) * sizeof(TYPECPX)));
        if (buffer_) capacity_ = size_t(reserve);
    }
}

IQAccumulator::~IQAccumulator() { free(buffer_); }

// Needs mutex_ held. The oscillator state lives in members, so the phase runs on without a jump
// across the ring's end and from chunk to chunk.
void IQAccumulator::writeMixed(const TYPECPX* in, size_t n, TYPECPX* out) {
    if (!mixing_) {
        memcpy(out, in, n * sizeof(TYPECPX));
        return;
    }
    TYPECPX m = multiplier_, p = phasor_;
    const float c = rot_cos_, s = rot_sin_;
    for (size_t k = 0; k < n; k++) {
        const TYPECPX x = in[k];
        out[k].re = x.re * m.re - x.im * m.im;
        out[k].im = x.re * m.im + x.im * m.re;
        // The phasor settles at |p|^2 = 0.95 (gain about 0.975), like the
        // down-converter's NCO.
        const TYPECPX q{p.re * c - p.im * s, p.re * s + p.im * c};
        // Rotation keeps the magnitude, so g pulls it back: |p|^2 = 1 gives 0.95, |p|^2 = 0.9
        // gives 1.05. Rounding errors thus cannot build up over a long stream.
        const float g = 1.95f - (p.re * p.re + p.im * p.im);
        m = q;
        p = TYPECPX{q.re * g, q.im * g};
    }
    multiplier_ = m;
    phasor_ = p;
}

void IQAccumulator::append(const TYPECPX* samples, unsigned n) {
    if (!samples || n == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ - count_ < n) {
        // Grows by twice the chunk: with capacity 1000, 900 held and n = 200, the ring becomes
        // 1400 and 300 stay free. If growth is refused, the whole chunk is dropped and the held
        // samples remain.
        const size_t grown = capacity_ + 2 * size_t(n);
        if (grown > size_t(INT_MAX)) return;  // counts are reported as int
        TYPECPX* fresh = static_cast<TYPECPX*>(alignedZeroAlloc(grown * sizeof(TYPECPX)));
        if (!fresh) return;
        if (count_) {
            const size_t first = std::min(count_, capacity_ - head_);
            memcpy(fresh, buffer_ + head_, first * sizeof(TYPECPX));
            memcpy(fresh + first, buffer_, (count_ - first) * sizeof(TYPECPX));
        }
        free(buffer_);
        buffer_ = fresh;
        capacity_ = grown;
        head_ = 0;
    }
    // capacity_ is at least n here, so the modulo never divides by 0. With capacity 8, head_ 6, 1
    // held and n = 3, one sample goes to index 7 and two to the front.
    size_t tail = (head_ + count_) % capacity_;
    const size_t first = std::min(size_t(n), capacity_ - tail);
    writeMixed(samples, first, buffer_ + tail);
    writeMixed(samples + first, n - first, buffer_);
    count_ += n;
}

// All or nothing: a request beyond count_ takes nothing and returns 0. A null out discards the n
// samples.
int IQAccumulator::get(int n, TYPECPX* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0 || size_t(n) > count_) return 0;
    if (out) {
        const size_t first = std::min(size_t(n), capacity_ - head_);
        memcpy(out, buffer_ + head_, first * sizeof(TYPECPX));
        memcpy(out + first, buffer_, (size_t(n) - first) * sizeof(TYPECPX));
    }
    head_ = (head_ + size_t(n)) % capacity_;
    count_ -= size_t(n);
    if (count_ == 0) head_ = 0;
    return n;
}

int IQAccumulator::maxRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(count_);
}

void IQAccumulator::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = 0;
    count_ = 0;
}

// Unlike get(), cuts a too large request to what is held: n = 50 with 30 held empties the ring.
// Returns the count that remains.
int IQAccumulator::advance(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > 0) {
        const size_t k = std::min(size_t(n), count_);
        if (k) head_ = (head_ + k) % capacity_;
        count_ -= k;
        if (count_ == 0) head_ = 0;
    }
    return int(count_);
}

int IQAccumulator::capacity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(capacity_);
}

void IQAccumulator::enableLO(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    mixing_ = on;
}

void IQAccumulator::setLoValue(float cyclesPerSample) {
    const double angle = 2.0 * M_PI * double(cyclesPerSample);
    std::lock_guard<std::mutex> lock(mutex_);
    rot_cos_ = float(cos(angle));
    rot_sin_ = float(sin(angle));
}

// ---------------------------------------------------------------------------
// IQWindow: ring buffer of N samples; logical index 0 is the oldest sample.

IQWindow::IQWindow(unsigned n) : size_(n < 1 ? 1 : n) {
    // Not zero-filled: only samples written are ever read, and the pages of
    // a large window that slices never reach then cost nothing.
    buffer_ = static_cast<TYPECPX*>(alignedAlloc(size_ * sizeof(TYPECPX)));
    if (!buffer_) size_ = 0;  // every append is then ignored
}

IQWindow::~IQWindow() {
    if (slices_) {
        while (CpxBlock* b = slices_->tryPop()) CpxBlockFree(b);
        delete slices_;
    }
    free(buffer_);
}

// Counting samples from the anchor keeps rounding from adding up: at 48000 Hz, head_samples_ 4800
// and offset 2400 give anchor_ms_ + 150.
int64_t IQWindow::timeOf(uint64_t offset) const {
    if (sample_rate_hz_ <= 0) return anchor_ms_;
    const double ms = double(head_samples_ + offset) * 1000.0 / double(sample_rate_hz_);
    return anchor_ms_ + int64_t(std::floor(ms));
}

void IQWindow::copyOut(size_t from, size_t n, TYPECPX* out) const {
    const size_t start = (head_ + from) % size_;
    const size_t first = std::min(n, size_ - start);
    memcpy(out, buffer_ + start, first * sizeof(TYPECPX));
    memcpy(out + first, buffer_, (n - first) * sizeof(TYPECPX));
}

// k must not exceed fill_. head_samples_ moves with head_ so that timeOf(0) still means the oldest
// sample; read_offset_ counts from head_ and so shrinks.
void IQWindow::dropFront(size_t k) {
    if (k == 0) return;
    head_ = (head_ + k) % size_;
    fill_ -= k;
    head_samples_ += k;
    read_offset_ = read_offset_ > k ? read_offset_ - k : 0;
    if (fill_ == 0) head_ = 0;
}

void IQWindow::append(const CpxBlock* block) {
    if (!block || size_ == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty block flushes the window; slices already queued stay.
    if (block->length == 0) {
        fill_ = 0;
        read_offset_ = 0;
        head_ = 0;
        return;
    }
    if (block->type != CF32 || !block->data) return;

    center_hz_ = block->center_freq;
    latitude_ = block->latitude;
    longitude_ = block->longitude;
    altitude_ = block->altitude;
    if (block->samplerate != sample_rate_hz_) {
        // Keep the start time of what is held; later samples count at the new rate.
        if (fill_) anchor_ms_ = timeOf(0);
        head_samples_ = 0;
        sample_rate_hz_ = block->samplerate;
    }

    const TYPECPX* in = static_cast<const TYPECPX*>(block->data);
    size_t n = block->length;
    if (fill_ == 0) {
        anchor_ms_ = block->timestamp;
        head_samples_ = 0;
        head_ = 0;
    }
    if (n >= size_) {
        // read_offset_ must be 0 before unneeded(0), which counts from it. Only the newest size_
        // samples fit, so the oldest one kept lies n - size_ samples after the block's timestamp.
        head_ = 0;
        read_offset_ = 0;
        const size_t skip = std::min(size_, unneeded(0));
        memcpy(buffer_ + skip, in + (n - size_) + skip, (size_ - skip) * sizeof(TYPECPX));
        fill_ = size_;
        anchor_ms_ = block->timestamp;
        head_samples_ = n - size_;
    } else {
        // Room is made first, because dropFront() shifts the positions unneeded() works with.
        if (fill_ + n > size_) dropFront(fill_ + n - size_);
        // Only what a slice may still take is copied: at a few slices per
        // second nearly all of a stream falls in the gaps.
        const size_t skip = std::min(n, unneeded(fill_));
        // With fill_ 800 and the next slice starting at 1000, a block of 500 has its first 200
        // samples left out and 300 written.
        const size_t tail = (head_ + fill_ + skip) % size_;
        const size_t first = std::min(n - skip, size_ - tail);
        memcpy(buffer_ + tail, in + skip, first * sizeof(TYPECPX));
        memcpy(buffer_, in + skip + first, (n - skip - first) * sizeof(TYPECPX));
        // Skipped samples count too, which keeps the indices and times of later ones right.
        fill_ += n;
    }
    cutSlices();
}

size_t IQWindow::unneeded(size_t from) const {
    // The next slice starts `gap` after the last one's end (or the window
    // start), and the window start only moves on.
    if (keep_gaps_ || !slicing_.load(std::memory_order_relaxed)) return 0;
    const size_t next = read_offset_ + gap_;
    return from < next ? next - from : 0;
}

int IQWindow::get(int n, TYPECPX* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without kept gaps some positions were never written, so plain reads are refused.
    if (!keep_gaps_ && slicing_.load(std::memory_order_relaxed)) return 0;
    if (n <= 0 || size_t(n) > fill_ - read_offset_) return 0;
    if (out) copyOut(read_offset_, size_t(n), out);
    dropFront(read_offset_ + size_t(n));
    read_offset_ = 0;
    return n;
}

int IQWindow::maxRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(fill_ - read_offset_);
}

int IQWindow::configureSlicing(int length, int gap, int depth, bool keepGaps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slicing_ || length < 1 || size_t(length) >= size_) return 0;
    if (gap < 0) gap = 0;
    // For size_ 100, length 10 and gap 15 this is 4: a depth of 3 becomes 5, while 4 stays.
    const size_t per_window = size_ / (size_t(length) + size_t(gap));  // < N: fits an int
    if (depth < int(per_window)) depth = int(per_window) + 1;
    slices_ = new CpxSampleQueue(depth, "IQWindow slices");
    depth_ = depth;
    slice_length_ = size_t(length);
    gap_ = size_t(gap);
    keep_gaps_ = keepGaps;
    // Published last: consumers use slices_ without the mutex once their acquire load sees true.
    slicing_.store(true, std::memory_order_release);
    return 1;
}

// With gap 100 and length 1000, the first slice waits for 1200 samples and takes indices 100 to
// 1099; the next starts at 1200. A full queue ends the loop and leaves the samples in the window,
// where later appends may push them out.
void IQWindow::cutSlices() {
    if (!slicing_.load(std::memory_order_relaxed)) return;
    // A slice is cut once `gap` samples beyond it have arrived as well;
    // consecutive slices start length + gap samples apart.
    while (int(slices_->size()) < depth_ && fill_ - read_offset_ >= 2 * gap_ + slice_length_) {
        CpxBlock* b = CpxBlockAlloc(int(slice_length_), 1, CF32, false);  // filled below
        if (!b) break;
        const size_t offset = read_offset_ + gap_;
        copyOut(offset, slice_length_, static_cast<TYPECPX*>(b->data));
        b->length = uint32_t(slice_length_);
        b->center_freq = center_hz_;
        b->samplerate = sample_rate_hz_;
        b->latitude = latitude_;
        b->longitude = longitude_;
        b->altitude = altitude_;
        b->timestamp = timeOf(offset);
        if (!slices_->tryAdd(b)) {  // only this window feeds the queue
            CpxBlockFree(b);
            break;
        }
        // Stops at the slice's end, so the gap behind it is also the gap before the next slice.
        read_offset_ = offset + slice_length_;
    }
    dropFront(read_offset_);
    read_offset_ = 0;
}

// Cuts without new samples, for instance after a consumer made room in a full queue.
void IQWindow::slice() {
    std::lock_guard<std::mutex> lock(mutex_);
    cutSlices();
}

bool IQWindow::hasSlice() { return sliceCount() > 0; }

int IQWindow::sliceCount() {
    if (!slicing_.load(std::memory_order_acquire)) return 0;
    return int(slices_->size());
}

// mutex_ is not taken: waiting with it held would block append(), which feeds the queue. The
// caller owns the returned block.
CpxBlock* IQWindow::popSlice() {
    if (!slicing_.load(std::memory_order_acquire)) return nullptr;
    return slices_->pop();
}

CpxBlock* IQWindow::popSlice(int timeout_ms) {
    if (!slicing_.load(std::memory_order_acquire)) return nullptr;
    // No wait asked: no timed wait either, which would enter the kernel
    // and give the processor away on every empty poll.
    if (timeout_ms <= 0) return slices_->tryPop();
    return slices_->popTimed(timeout_ms);
}

int64_t IQWindow::startTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeOf(0);
}

int64_t IQWindow::centerFrequency() {
    std::lock_guard<std::mutex> lock(mutex_);
    return center_hz_;
}

int64_t IQWindow::sampleRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sample_rate_hz_;
}
