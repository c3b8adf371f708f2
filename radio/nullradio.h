// A receiver without hardware: it produces a known ramp or sum of tones at a
// set rate, captures and streams like a real driver, and logs every request
// it takes, so that code above radio/ runs and is tested without a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

    // ---- RadioDevice -------------------------------------------------------------
    int getChannelCount() override { return channels_; }
    bool isValid() override { return true; }
    int64_t getMinRx() override;
    int64_t getMaxRx() override;
    double getMinGain(int stage) override { return 0.0; }
    double getMaxGain(int stage) override { return 50.0; }
    double setGain(double gain_db, int stage) override;
    double getGain(int stage) override { return gain_db_.load(); }
    int setRxSampleRate(uint64_t rate_hz) override;
    uint64_t getRxSampleRate() override;
    int setRxCenterFreq(int64_t center_hz) override;
    int64_t getRxCenterFreq() override;
    int setBandwidth(uint64_t bandwidth_hz) override;
    CpxBlock* capture(unsigned count) override;
    CpxBlock* captureAllChannels(unsigned count) override { return nullptr; }
    CS16Block* captureCS16(tune_request request, CS16Block* block) override { return nullptr; }
    CS16Block* captureAllChannelsCS16(tune_request request) override { return nullptr; }
    bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override;

private:
    // A new block of n samples per channel continuing the pattern.
    CpxBlock* makeBlock(unsigned n, int channels);
    void logRequest(const tune_request* r);
    // Applies a start or setting request; false for a stop request.
    bool apply(const tune_request* r);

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
};
