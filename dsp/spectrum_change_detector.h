// Power spectrum change detector: averaged windowed spectra of N bins, a
// per-bin reference line (the lowest level seen) and activities wherever
// adjacent bins stand more than a threshold above it.
#pragma once

#include <fftw3.h>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/change_detector.h"

#include "dsp/dc_blocker.h"

class SpectrumChangeDetector : public ChangeDetector {
public:
    // center_hz: centre of the watched span; bins: N, > 0 (throws
    // std::invalid_argument otherwise); averaging: runs each bin's level is
    // smoothed over, 10 when <= 0.
    SpectrumChangeDetector(int64_t center_hz, int bins, int averaging);
    ~SpectrumChangeDetector() override;

    // Capture mode: attaches the receiver once (span := its rate).
    void setReceiver(std::shared_ptr<DetectorReceiver> rx) override;
    bool hasReceiver() const override { return rx_ != nullptr; }
    // Margin above the reference [dB]; 10 by default.
    void setThreshold(double db) override { threshold_db_ = float(db); }
    double getThreshold() override { return threshold_db_; }
    int runDetector() override;
    // Window mode; the first block sets the frames per run M. With free_it the
    // block is freed once taken. 0 while a valid receiver is attached.
    int addIQData(CpxBlock* block, bool free_it) override;

    // 1: external spectra are taken as they are; other values: smoothed per bin.
    void setPolicy(int policy) { policy_ = policy; }
    void setSpan(int64_t span_hz) { span_hz_ = span_hz; }
    bool isConfigured() const { return rx_ != nullptr || frames_ > 0; }
    int getFrames() const { return frames_; }
    // Samples of the last successful run; still the detector's.
    CpxBlock* getLastCapture() const { return last_capture_; }
    // Frames of N samples averaged per run (M), >= 0.
    void configureDetector(int frames);
    // Marks the bins covering [from_hz, to_hz) as never starting an activity;
    // 0 while the span is unknown, else 1.
    int ignoreSpan(int64_t from_hz, int64_t to_hz);
    // Keeps the activity's bins and one on each side from starting new
    // activities for ms after the latest spectrum time.
    void freezeFor(uint64_t activity_id, int64_t ms);
    // Lowers the reference line with the next spectrum and smooths it.
    int updateReference();
    // Feeds an external spectrum [dB] of `count` bins from bin `first`, read at
    // values[offset + k - first]; with reference_only no activity update (0).
    int runWithPowerSpectrum(const float* values, int offset, int first, int count, bool reference_only);
    // Levels of the first M frames of channel 0; false for an unusable block.
    bool getPowerSpectrum(CpxBlock* block);
    // Hub capture of `samples` samples at center_hz (0 = unchanged), or null.
    CpxBlock* getIQ(uint64_t center_hz, unsigned samples);
    // Tracks, grows, moves and ends activities on the current levels; pending records.
    int updateActivity();

    const std::vector<float>& levels() const { return level_; }
    const std::vector<float>& references() const { return reference_; }
    int64_t getSpectrumTime() const { return spectrum_ms_; }

private:
    bool receiverValid() const { return rx_ && rx_->isValid(); }
    bool above(int k) const { return level_[k] > reference_[k] + threshold_db_; }
    void markForPlanning();
    bool plan();
    CpxBlock* nextSamples(int64_t count);

    int frames_ = 0;                    // M
    CpxBlock* last_capture_ = nullptr;
    float threshold_db_ = 10.0f;
    std::vector<float> level_;
    std::vector<float> reference_;
    std::vector<uint8_t> measured_;
    std::vector<std::unique_ptr<RMovingAverage>> average_;
    std::vector<uint8_t> ignored_;
    std::vector<int64_t> hold_until_ms_;
    int64_t spectrum_ms_ = 0;           // time of the spectrum being analysed
    int policy_ = 0;
    int planned_ = 0;                   // FFT size planned, 0 = must plan
    fftwf_complex* fft_in_ = nullptr;
    fftwf_complex* fft_out_ = nullptr;
    fftwf_plan plan_ = nullptr;
    std::vector<float> window_coef_;
    std::vector<double> sums_;
    std::shared_ptr<DetectorReceiver> rx_;
};
