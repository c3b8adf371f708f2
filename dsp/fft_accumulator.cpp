/*
 * Averages windowed FFT magnitudes over a stream and hands finished spectra to a reader through a
 * bounded queue. pushIQ appends to acc_; process takes runs of n_ samples out, transforms them in
 * buf_ and adds to sums_, and after per_result_ runs getAccumulatorValues turns the sums into a
 * DVector. The sums, counters and buffers have no lock, so pushIQ, process, reset and
 * getAccumulatorValues belong in one thread; pop touches only the queue and the atomic feeder_.
 */
#include "dsp/fft_accumulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "dsp/fftwmt.h"
#include "dsp/windows.h"
#include "dsp/sliding_window.h"

FFTAccumulator::FFTAccumulator(int fft_size, int spectra_per_result)
    : n_(fft_size), per_result_(uint64_t(spectra_per_result > 0 ? spectra_per_result : 0)), queue_(kQueueDepth) {
    if (fft_size < 1)
        throw std::invalid_argument("FFTAccumulator: fft_size " + std::to_string(fft_size) + " out of range");
    if (spectra_per_result < 1)
        throw std::invalid_argument("FFTAccumulator: spectra_per_result " + std::to_string(spectra_per_result) +
                                    " out of range");
    // Sized only after the checks: a negative fft_size converted to the vector's size type would
    // be huge and raise std::length_error instead.
    sums_.assign(n_, 0.0);
    ref_.assign(n_, 0.0);
    window_.resize(n_);
    for (int i = 0; i < n_; i++) window_[i] = float(exactBlackman(i, n_));
    acc_ = new IQAccumulator(2 * n_);
    run_.resize(n_);
    buf_ = fftwf_alloc_complex(n_);
    if (!buf_) {
        delete acc_;
        throw std::bad_alloc();
    }
    plan_ = FFTWMT::getInstance()->planAlloc(n_, buf_, buf_, FFTW_FORWARD);
}

FFTAccumulator::~FFTAccumulator() {
    FFTWMT::getInstance()->planFree(plan_);
    fftwf_free(buf_);
    while (DVector* v = queue_.tryPop()) delete v;
    delete acc_;
}

int64_t FFTAccumulator::stampAt(int64_t sample_index) const {
    // From the stream origin, so truncation to whole ms never accumulates.
    if (samplerate_ <= 0) return origin_ms_;
    // In whole seconds and the rest: exact without 128-bit arithmetic, which
    // 32-bit processors lack.
    const int64_t seconds = sample_index / samplerate_, rest = sample_index % samplerate_;
    // At 48000 Hz, index 100000 is 2 s and 4000 samples: 2000 + 83 ms after the origin.
    return origin_ms_ + seconds * 1000 + rest * 1000 / samplerate_;
}

int FFTAccumulator::pushIQ(const CpxBlock* block) {
    if (!block || block->type != CF32 || (!block->data && block->length > 0)) return 0;
    feeder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (!started_ || block->center_freq != center_freq_ || block->samplerate != samplerate_) {
        started_ = true;
        acc_->clear();
        count_ = 0;
        std::fill(sums_.begin(), sums_.end(), 0.0);
        center_freq_ = block->center_freq;
        samplerate_ = block->samplerate;
        // The block's time is read only at a restart; later stamps are counted from consumed
        // samples.
        origin_ms_ = block->timestamp;
        consumed_ = 0;
        acc_start_ = 0;
    }
    if (block->length > 0) acc_->append(static_cast<TYPECPX*>(block->data), block->length);
    process();
    return int(queue_.size());
}

void FFTAccumulator::process() {
    const float inv_n = 1.0f / float(n_);
    while (acc_->maxRead() >= n_) {
        if (acc_->get(n_, run_.data()) != n_) break;
        for (int i = 0; i < n_; i++) {
            buf_[i][0] = run_[i].re * window_[i];
            buf_[i][1] = run_[i].im * window_[i];
        }
        fftwf_execute(plan_);
        for (int i = 0; i < n_; i++) {
            const float mag = std::sqrt(buf_[i][0] * buf_[i][0] + buf_[i][1] * buf_[i][1]);
            sums_[i] += double(mag) * inv_n;
        }
        consumed_ += n_;
        if (++count_ < per_result_) continue;
        // Must precede the clearing below: the result is built from count_, sums_ and acc_start_
        // as they stand.
        DVector* v = getAccumulatorValues();
        if (!queue_.tryAdd(v)) {
            // A refused result still belongs to this function; averaging then starts afresh as
            // after a queued one.
            delete v;
            full_log_.print(stderr, "FFTAccumulator : Warning, result queue full, latest values discarded.\n");
        }
        count_ = 0;
        std::fill(sums_.begin(), sums_.end(), 0.0);
        acc_start_ = consumed_;
    }
}

DVector* FFTAccumulator::pop(bool wait, int timeout_ms) {
    if (!wait || feeder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return queue_.tryPop();
    return queue_.popTimed(timeout_ms > 0 ? timeout_ms : 0);
}

DVector* FFTAccumulator::getAccumulatorValues() {
    auto* v = new DVector;
    v->levels.resize(n_);
    v->center_freq = center_freq_;
    v->samplerate = samplerate_;
    v->timestamp = stampAt(acc_start_);
    const double scale = count_ > 0 ? 1.0 / double(count_) : 0.0;
    const int half = n_ / 2;
    for (int k = 0; k < n_; k++) {
        // Rotates the FFT order by half: for N = 8, output 0 reads bin 4 and output 4 reads bin 0,
        // the centre frequency.
        const int b = (k + half) % n_;
        const float mean = float(scale * sums_[b]);
        // A zero mean would give minus infinity, so -160 stands in; small positive means are not
        // clamped to it. ref_ is indexed by output position k, not by FFT bin b.
        const double level = mean > 0.0f ? 20.0 * std::log10(mean) : -160.0;
        v->levels[k] = float(level - ref_[k]);
    }
    return v;
}

void FFTAccumulator::reset() {
    count_ = 0;
    std::fill(sums_.begin(), sums_.end(), 0.0);
    acc_start_ = consumed_;
}

void FFTAccumulator::setRef(int bin, double db) {
    if (bin < 0 || bin >= n_) return;
    ref_[bin] = db;
}
