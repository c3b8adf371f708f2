// A receiver without hardware: it produces a known ramp or sum of tones at a
// set rate, captures and streams like a real driver, and logs every request
// it takes and every operation called on it, so that code above radio/ runs
// and is tested without a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "radio/radiodevice.h"

class NullRadio : public RadioDevice {
public:
    enum Pattern {
        // Sample n of the device's life: CF32 re = n mod 2^24, im = n / 2^24
        // (exact in float); CS16 I = n mod 2^15, Q = (n / 2^15) mod 2^15.
        RAMP,
        // Sum of the tones set with setTones; CS16 scaled by the conversion scale.
        TONE,
    };
    struct Tone {
        double offset_hz;  // from the centre
        float amplitude;   // full scale 1.0
    };

    // serial: second half of the key "null:<serial>". type: CF32 or CS16T.
    explicit NullRadio(const char* serial, Pattern pattern = RAMP, IQSampleType type = CF32);
    ~NullRadio() override = default;

    // ---- what a test sets up (before streaming) --------------------------------
    // Tones and noise may also change while a stream runs; the next block
    // made follows them.
    void setTones(const std::vector<Tone>& tones);
    // Complex white Gaussian noise added to the pattern: rms of I and of Q
    // [full scale 1.0], 0 (default) = none. Repeatable: seeded per block.
    void setNoise(float rms);
    // Samples per channel and block; 0 (default) = rate x block_ms / 1000.
    void setBlockSamples(unsigned samples);
    // Paces blocks at the sample rate (default); off = as fast as the queue takes them.
    void setRealTime(bool on) { real_time_ = on; }
    // 1 or 2 channels per streamed block (the second carries the same samples, negated).
    void setChannels(int channels);
    // Full scale of CS16 samples; copied into every CS16 block.
    void setConversionScale(double scale) { conversion_scale = scale; }
    void setFrequencyRange(uint64_t min_hz, uint64_t max_hz);
    void addSampleRateRange(uint64_t min_hz, uint64_t max_hz);
    void addBandwidthRange(uint64_t min_hz, uint64_t max_hz);

    // ---- what a test reads back --------------------------------------------------
    // Every request streamTo took, in order (copies).
    std::vector<tune_request> takenRequests();
    uint64_t streamsStarted() const { return streams_started_.load(); }
    uint64_t blocksStreamed() const { return blocks_streamed_.load(); }
    unsigned lastCaptureCount() const { return last_capture_count_.load(); }
    // Next sample index of the pattern.
    uint64_t samplesMade() const { return produced_.load(); }

    // Every RadioDevice operation called on the device as "name(arguments)",
    // oldest first, e.g. "setGain(20,1)", "setAGC(false)",
    // "txQueueAddBlock(len=1024,ch=1)"; what the device does on its own while
    // it streams is not in it. The newest kMaxCalls are kept.
    static constexpr size_t kMaxCalls = 10000;
    std::vector<std::string> calls();
    void clearCalls();
    // The sample type of the last block txQueueAddBlock took (-1: none yet).
    int lastTxBlockType() const { return last_tx_type_.load(); }

    // What the device answers. An unset optional keeps its own behaviour
    // (validate against the ranges and apply); a set one is answered and
    // nothing is applied.
    struct Answers {
        std::optional<int> set_rx_sample_rate;
        std::optional<int> set_bandwidth;
        std::optional<int> set_rx_center_freq;
        std::optional<double> set_gain;  // else the gain asked for
        bool valid = true;
        int gain_stage_count = 1;
        double min_gain = 0.0, max_gain = 50.0;
        bool agc_mode = false;
        bool external_clock_ref = false;
        int set_tx_center_freq = 0;
        bool tx = false;
        bool tx_on = false;
        bool tx_queue_add_block = false;  // the block is freed either way
        bool tx_off = false;
        bool set_tx_gain = false;
        double tx_gain = 0.0, min_tx_gain = 0.0, max_tx_gain = 0.0;
        bool multi_capture_cs16 = false;  // every request is left as it came
        bool multi_txrx = false;
    };
    void setAnswers(const Answers& answers);
    Answers answers();

    // ---- RadioDevice -------------------------------------------------------------
    const char* getUKey() override;
    int getChannelCount() override;
    bool isValid() override;
    int64_t getMinRx() override;
    int64_t getMaxRx() override;
    int getGainStageCount() override;
    double getMinGain(int stage) override;
    double getMaxGain(int stage) override;
    bool hasAGCMode() override;
    void setAGC(bool on) override;
    double setGain(double gain_db, int stage) override;
    double getGain(int stage) override;
    bool setExternalClockRef(bool on, float frequency) override;
    RadioResult setRxSampleRate(uint64_t rate_hz) override;
    uint64_t getRxSampleRate() override;
    RadioResult setBandwidth(uint64_t bandwidth_hz) override;
    uint64_t getBandwidth() override;
    RadioResult setRxCenterFreq(int64_t center_hz) override;
    int64_t getRxCenterFreq() override;
    RadioResult setTxCenterFreq(int64_t center_hz) override;
    CpxBlock* capture(unsigned count) override;
    CpxBlock* captureAllChannels(unsigned count) override { return nullptr; }
    CS16Block* captureCS16(tune_request request, CS16Block* block) override { return nullptr; }
    CS16Block* captureAllChannelsCS16(tune_request request) override { return nullptr; }
    bool multiCaptureCS16(CS16SampleQueue* queue, tune_request* requests, int count) override;
    bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override;
    bool hasTX() override;
    bool txOn(int64_t center_hz, int rate_hz, bool flag) override;
    bool txQueueAddBlock(CpxBlock* block, int channel) override;
    bool txOff() override;
    bool setTxGain(double gain_db) override;
    double getTxGain() override;
    double getMinTXGain() override;
    double getMaxTXGain() override;
    TDeviceState getState() override;
    bool multiTXRX(txrx_capture_request* request, int count) override;

private:
    // A new block of n samples per channel continuing the pattern.
    CpxBlock* makeBlock(unsigned n, int channels);
    void logRequest(const tune_request* r);
    // Applies a start or setting request; false for a stop request.
    bool apply(const tune_request* r);
    // The settings themselves, unrecorded.
    RadioResult applyRate(uint64_t rate_hz);
    RadioResult applyCenter(int64_t center_hz);
    double applyGain(double gain_db);
    void record(std::string call);

    Pattern pattern_;
    IQSampleType type_;
    int channels_ = 1;
    bool real_time_ = true;
    unsigned block_samples_ = 0;
    std::mutex pattern_mutex_;  // guards tones_ and noise_rms_
    std::vector<Tone> tones_;
    float noise_rms_ = 0.0f;
    std::atomic<double> gain_db_{0.0};
    std::atomic<uint64_t> produced_{0};
    std::atomic<uint64_t> streams_started_{0};
    std::atomic<uint64_t> blocks_streamed_{0};
    std::atomic<unsigned> last_capture_count_{0};
    std::mutex log_mutex_;
    std::vector<tune_request> log_;
    // Rate and centre as the generator sees them; the base fields follow.
    std::atomic<uint64_t> rate_hz_{1000000};
    std::atomic<int64_t> center_hz_{100000000};
    std::mutex calls_mutex_;  // guards calls_ and answers_
    std::deque<std::string> calls_;
    Answers answers_;
    std::atomic<int> last_tx_type_{-1};
};
