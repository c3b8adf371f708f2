// Statistical change detector: a polyphase filter bank splits the span into
// B bands, and each band is asked, over Q passes of R samples per run, whether
// its magnitudes still look like Rayleigh-distributed noise. Bands whose misfit
// score is high, or varies strongly between passes, are active; adjacent active
// bands form activities.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/change_detector.h"

class NoiseTestVector;
class PolyphaseFilterBank;

class StatisticalChangeDetector : public ChangeDetector {
public:
    static constexpr int kDefaultSamplesPerPass = 100;
    static constexpr int kDefaultPasses = 16;

    // bands: B, >= 1 (throws std::invalid_argument otherwise).
    StatisticalChangeDetector(int64_t center_hz, int bands);
    ~StatisticalChangeDetector() override;

    // samples_per_pass: R >= 1, passes: Q >= 1; false (nothing changed) otherwise.
    bool configureDetector(int samples_per_pass, int passes);
    void setThreshold(double) override {}
    double getThreshold() override { return 0.0; }
    // Marks the bands covering [from_hz, to_hz) as never tested.
    void ignoreSpan(int64_t from_hz, int64_t to_hz);
    void setReceiver(std::shared_ptr<DetectorReceiver> rx) override;
    bool hasReceiver() const override { return rx_ != nullptr; }
    // Window mode: takes ownership of the block; 0 (block still the caller's)
    // while a valid receiver is attached.
    int addIQData(CpxBlock* block);
    using ChangeDetector::addIQData;
    int runDetector() override;
    // Hub capture of `samples` samples at center_hz (0 = unchanged), or null.
    CpxBlock* getIQ(uint64_t center_hz, unsigned samples);
    // Applies one run's per-band results at time_ms; pending records.
    int updateActivity(int64_t time_ms, const float* levels, const bool* tested, const float* mean_scores,
                       const float* spreads);

    int getTapsPerBand() const { return taps_; }
    int getSamplesPerPass() const { return samples_per_pass_; }
    int getPasses() const { return passes_; }
    // B x (P + R x Q): the first P steps of each run only prime the filter
    // bank, since a run's samples do not continue the previous run's.
    int64_t samplesPerRun() const { return int64_t(bins_) * (taps_ + int64_t(samples_per_pass_) * passes_); }
    bool isBandActive(int b) const { return bands_[b].active != 0; }
    float getBandLevel(int b) const { return bands_[b].level; }
    float getBandReference(int b) const { return bands_[b].reference; }
    // Shape of the last run's scores: passes x bands.
    int scoreRows() const;
    int scoreCols() const;

private:
    struct Band {
        uint8_t ignored = 0;
        uint8_t measured = 0;
        uint8_t active = 0;
        float reference = -140.0f;  // dB
        uint8_t reference_set = 0;
        float level = -140.0f;      // dB
        int64_t last_test_ms = 0;
        uint64_t transitions = 0;
        std::unique_ptr<NoiseTestVector> test;
    };

    bool receiverValid() const { return rx_ && rx_->isValid(); }
    CpxBlock* nextSamples(int64_t count);

    std::vector<Band> bands_;
    std::shared_ptr<DetectorReceiver> rx_;
    int samples_per_pass_ = 0;      // R
    int passes_ = 0;                // Q
    struct Scores;  // passes x bands, kept out of this header
    std::unique_ptr<Scores> scores_;
    std::vector<float> rms_sum_;
    std::vector<float> score_sum_;
    std::vector<float> spread_;
    std::vector<uint8_t> tested_;
    int taps_;
    std::unique_ptr<PolyphaseFilterBank> pfb_;
};
