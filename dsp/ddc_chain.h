// One narrow channel cut from wide-band blocks: mixer and decimate-by-2
// cascade, then (when the cascade's rate is not the wanted one) a fast
// low-pass and a fractional resampler to exactly the output bandwidth; each
// piece of output is measured, may be held back by a level squelch,
// demodulated in place and levelled by an AGC, and waits in a bounded queue.
// Everything runs in the caller's thread; a write never waits for room.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/cpxblock.h"
#include "base/log_limit.h"
#include "base/sample_queue.h"
#include "dsp/agc.h"
#include "dsp/ddc.h"
#include "dsp/fastfir_bandpass.h"
#include "dsp/fractional_resampler.h"

class AnalogDemodulator;

class DDCChain {
public:
    static constexpr int kQueueBlocks = 20;
    static constexpr int kDefaultChunk = 262144;  // when the cascade states no limit
    static constexpr float kNoLevel = -140.0f;

    explicit DDCChain(std::string name = "DDC");
    ~DDCChain();
    DDCChain(const DDCChain&) = delete;
    DDCChain& operator=(const DDCChain&) = delete;

    void setName(const std::string& name);
    std::string name();

    // Output rate in Hz; false (nothing changed) unless above 0. The next
    // write configures the chain again.
    bool setOutBandwidth(int hz);
    // Channel centre relative to the input centre. Stored in any case (a
    // non-finite value is refused: false, nothing stored); applied at once
    // and true only while below half the current input rate, else at the
    // next configuration.
    bool setLO(float offsetHz);
    // Shared: the demodulator stays alive while attached. Null detaches.
    void setDemodulator(std::shared_ptr<AnalogDemodulator> demod);
    void setSquelch(float levelDb, bool on);
    void setAGC(bool on);
    float getLastRMS();

    // Builds the chain for the current input rate and bandwidth; leaves it
    // unconfigured while either is at most 1 Hz, or when the bandwidth
    // exceeds the input rate (a channel cannot be wider than its source).
    void configureDSP();

    // Processes one channel (<= 0: the first) of a CF32 block, mixing and
    // decimating (and, without the resampler, demodulating and levelling)
    // in place in the block's own samples. Consecutive blocks are
    // one stream; after each configuration and reset the first
    // outputDelay() output samples are swallowed. False, nothing
    // processed, when the output queue is full, the chain cannot be
    // configured, or the channel or block is unusable. The block stays the
    // caller's. A bandwidth that was set but cannot be cut from the
    // block's rate is said in one line (repeats counted).
    bool push(CpxBlock* block, int channel);
    // Oldest output block (the caller owns it) or null; never waits.
    CpxBlock* pop();
    // Histories and positions restart, the output queue is emptied and the
    // start of the next output (one delay) is swallowed again.
    void reset();

    // 20 log10 of the RMS of n samples (sum in single precision).
    static float rmslvl(const TYPECPX* x, int n);

    // For tests and benchmarks.
    bool configured();
    bool resampling();
    int delay();        // the stages' delay figures summed
    int outputDelay();  // output samples swallowed after configuration or reset
    int chunkSize();
    int stageRate();
    int queued() { return int(queue_.size()); }

private:
    void configureLocked();
    // Measures, squelches, demodulates (in place) and queues the n samples
    // at piece; false when no block could be had.
    bool outputPiece(const CpxBlock* in, TYPECPX* piece, int n);
    CpxBlock* makeBlock(const CpxBlock* in, const TYPECPX* samples, int n);
    bool queueFull(int n);
    void freeBuffers();

    std::mutex mutex_;
    std::string name_;
    CpxSampleQueue queue_;
    std::shared_ptr<AnalogDemodulator> demod_;
    int delay_ = 0;
    int out_delay_ = 0;
    int discard_ = 0;  // output samples still to swallow
    int chunk_ = kDefaultChunk;
    float in_rate_ = 0.0f;
    float stage_rate_ = 0.0f;
    float bandwidth_ = 0.0f;
    float lo_ = 0.0f;
    float squelch_level_ = 0.0f;
    float last_rms_ = kNoLevel;
    bool squelch_on_ = false;
    CDownConvert ddc_;
    TYPECPX* buf1_ = nullptr;  // resampler's output, only when resampling
    TYPECPX* buf2_ = nullptr;  // fast filter's output, only when resampling
    bool resampling_ = false;
    std::unique_ptr<CFastFIR> fir_;
    CFractResampler resampler_;
    CAgc agc_;
    bool agc_on_ = false;
    bool configured_ = false;
    LogLimit full_log_;  // a reader that stopped makes every piece overflow
    LogLimit wide_log_;  // a bandwidth no chain can give refuses every write
};
