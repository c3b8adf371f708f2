// Look-ahead automatic gain control for complex or real samples: the peak
// log magnitude over an 18 ms window, smoothed by attack and decay averages
// (optionally with hang), sets a knee-and-slope gain applied to the signal
// delayed by 15 ms, so the gain moves before a peak reaches the output.
#pragma once

#include <mutex>

#include "base/cpxblock.h"

class CAgc {
public:
    static constexpr int kMaxDelay = 2048;

    CAgc();
    virtual ~CAgc() = default;

    // agcOn: automatic (else the fixed manual gain); useHang: hold the decay
    // average for `decay` ms after a peak; threshold: knee in dB (level below
    // which the gain stops rising); manualGain: dB, 100 gives 0.9x; slope:
    // percent of level change kept above the knee; decay: ms; sampleRate: Hz,
    // > 0 (anything else is refused with a line on stderr). Unchanged values
    // do nothing; a new rate clears the delay line and the level history.
    void SetParameters(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay,
                       float sampleRate);
    // in may equal out; null arrays or n <= 0 do nothing.
    void ProcessData(int n, const TYPECPX* in, TYPECPX* out);
    void ProcessData(int n, const float* in, float* out);

    int delayLength();
    int windowLength();

private:
    void derive(bool rate_changed);
    float gainFor(double magnitude_log);

    bool agc_on_ = true;
    bool hang_on_ = false;
    int threshold_ = 0;
    int manual_gain_ = 0;
    int decay_ = 0;
    float sample_rate_ = 100.0f;
    float slope_ = 0.0f;
    float manual_factor_ = 0.0f;
    float decay_avg_ = -5.0f;   // log10 units of amplitude: 20x is dB
    float attack_avg_ = -5.0f;
    float attack_rise_ = 0, attack_fall_ = 0, decay_rise_ = 0, decay_fall_ = 0;
    float knee_gain_ = 0, knee_ = 0, slope_factor_ = 0;
    float peak_ = -16.0f;
    int delay_pos_ = 0, mag_pos_ = 0;
    int delay_len_ = 1, window_len_ = 1, hang_len_ = 0, hang_count_ = 0;
    std::mutex mutex_;
    TYPECPX delay_line_[kMaxDelay];
    float magnitudes_[kMaxDelay];
};
