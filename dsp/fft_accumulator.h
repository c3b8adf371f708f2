// Averaged magnitude spectra of a sample stream: non-overlapping Blackman
// windowed runs of N samples, |X|/N averaged over a fixed number of transforms,
// queued in dB with negative frequencies first, minus per-bin reference levels.
#pragma once

#include <atomic>
#include <cstdint>
#include <fftw3.h>
#include <thread>
#include <vector>

#include "base/cpxblock.h"
#include "base/log_limit.h"
#include "base/sample_queue.h"

class IQAccumulator;

// One averaged spectrum; made with new, the caller of pop deletes it.
struct DVector {
    std::vector<float> levels;  // N values in dB, negative frequencies first
    int64_t center_freq = 0;    // Hz
    int64_t samplerate = 0;     // Hz
    int64_t timestamp = 0;      // ms of the first sample covered
};

class FFTAccumulator {
public:
    static constexpr int kQueueDepth = 10;
    static constexpr int kPopWaitMs = 1000;  // longest pop(true) waits

    // fft_size: N, >= 1; spectra_per_result: transforms averaged per result, >= 1.
    // Throws std::invalid_argument otherwise.
    FFTAccumulator(int fft_size, int spectra_per_result);
    ~FFTAccumulator();
    FFTAccumulator(const FFTAccumulator&) = delete;
    FFTAccumulator& operator=(const FFTAccumulator&) = delete;

    // Appends the block's first channel (CF32 only) and transforms every full
    // run; a new centre or rate restarts the accumulation. Results waiting.
    int pushIQ(const CpxBlock* block);
    void process();
    // Oldest result or null. With wait, waits up to timeout_ms for one, except
    // in the feeding thread, where nothing can arrive meanwhile.
    DVector* pop(bool wait, int timeout_ms = kPopWaitMs);
    // A result from the current sums (-160 dB where nothing was summed).
    DVector* getAccumulatorValues();
    // Drops the transforms summed so far; waiting samples stay.
    void reset();
    // Reference level [dB] subtracted at output position bin, 0..N-1.
    void setRef(int bin, double db);
    int getSize() const { return n_; }
    int waiting() { return int(queue_.size()); }

private:
    int64_t stampAt(int64_t sample_index) const;

    const int n_;
    uint64_t count_ = 0;            // transforms since the last result
    const uint64_t per_result_;
    int64_t center_freq_ = 0;
    int64_t samplerate_ = 0;
    bool started_ = false;          // a block has set centre, rate and origin
    int64_t origin_ms_ = 0;         // time stamp of the stream's first sample
    int64_t consumed_ = 0;          // samples transformed since the origin
    int64_t acc_start_ = 0;         // sample index of the current accumulation's start
    std::vector<double> sums_;
    std::vector<double> ref_;
    std::vector<float> window_;
    IQAccumulator* acc_;
    std::vector<TYPECPX> run_;      // one run of N samples
    fftwf_complex* buf_;
    fftwf_plan plan_;
    ConsumerProducerQueue<DVector*> queue_;
    std::atomic<std::thread::id> feeder_{};
    LogLimit full_log_;  // results nobody reads
};
