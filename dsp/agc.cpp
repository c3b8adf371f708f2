/*
 * Turns the settings into per-sample coefficients, then tracks the level of the incoming samples
 * to pick the gain for an older sample leaving a delay line. SetParameters stores the settings and
 * has derive compute the coefficients and lengths; both ProcessData overloads feed gainFor one log
 * level per sample. Real and complex input share the delay line, level window and averages, so one
 * instance suits one continuous stream. derive and gainFor take no lock: ProcessData and
 * SetParameters hold the mutex around them.
 */
#include "dsp/agc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// log10(1/0.9): full scale 0.9 reads as level 0.
constexpr double kLevelOffset = 0.045757490560675115;
constexpr double kFloor = 9e-9;  // keeps log10 finite: silence reads -8 (-160 dB)
}

CAgc::CAgc() { derive(true); }

void CAgc::SetParameters(bool agcOn, bool useHang, int threshold, int manualGain, int slope, int decay,
                         float sampleRate) {
    // Written as a negated comparison so that NaN, which fails any ordering test, is refused along
    // with zero and negative rates.
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        fprintf(stderr, "CAgc::SetParameters() sample rate %f out of range\n", double(sampleRate));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (agcOn == agc_on_ && useHang == hang_on_ && threshold == threshold_ && manualGain == manual_gain_ &&
        float(slope) == slope_ && decay == decay_ && sampleRate == sample_rate_)
        return;
    const bool rate_changed = sampleRate != sample_rate_;
    agc_on_ = agcOn;
    hang_on_ = useHang;
    threshold_ = threshold;
    manual_gain_ = manualGain;
    slope_ = float(slope);
    decay_ = decay;
    sample_rate_ = sampleRate;
    derive(rate_changed);
}

void CAgc::derive(bool rate_changed) {
    const double r = sample_rate_;
    // A manual gain of 80 lies 20 dB below 100 and gives 0.9 x 0.1 = 0.09.
    manual_factor_ = float(0.9 * pow(10.0, -(100.0 - manual_gain_) / 20.0));
    knee_ = float(threshold_) / 20.0f;
    slope_factor_ = slope_ / 100.0f;
    // Equals gainFor's formula at level = knee, so the gain does not jump there. Threshold -120
    // and slope 2 give knee -6 and 0.7 x 10^5.88, about 531000.
    knee_gain_ = float(0.7 * pow(10.0, double(knee_) * (double(slope_factor_) - 1.0)));
    attack_rise_ = float(1.0 - exp(-1.0 / (r * 0.002)));
    attack_fall_ = float(1.0 - exp(-1.0 / (r * 0.005)));
    // A decay of 0 makes the exponent minus infinity and the coefficient 1: the average then
    // follows at once.
    decay_rise_ = float(1.0 - exp(-1.0 / (decay_ * r * 0.001 * 0.3)));
    decay_fall_ = hang_on_ ? float(1.0 - exp(-1.0 / (r * 0.05))) : float(1.0 - exp(-1.0 / (decay_ * r * 0.001)));
    hang_len_ = int(decay_ * r * 0.001);
    // At least one sample each: below 67 Hz the 15 ms delay rounds to none.
    delay_len_ = std::max(1, std::min(int(0.015 * r), kMaxDelay - 1));
    // Longer than the delay (about 864 against 720 samples at 48000 Hz), so a peak still holds the
    // gain down when it leaves the delay line.
    window_len_ = std::max(1, std::min(int(0.018 * r), kMaxDelay));
    // The lengths depend on the rate alone, so other changes keep the stored samples and averages
    // and the stream runs on.
    if (!rate_changed) {
        delay_pos_ %= delay_len_;
        mag_pos_ %= window_len_;
        return;
    }
    for (auto& s : delay_line_) s = TYPECPX{0.0f, 0.0f};
    for (float& m : magnitudes_) m = -16.0f;
    peak_ = -16.0f;
    attack_avg_ = -5.0f;
    decay_avg_ = -5.0f;
    delay_pos_ = 0;
    mag_pos_ = 0;
    hang_count_ = 0;
}

// One level measurement in; the gain for the sample leaving the delay out.
float CAgc::gainFor(double magnitude_log) {
    const float m = float(magnitude_log);
    const float replaced = magnitudes_[mag_pos_];
    magnitudes_[mag_pos_] = m;
    if (++mag_pos_ >= window_len_) mag_pos_ = 0;
    if (m > peak_) {
        peak_ = m;
    } else if (replaced == peak_) {
        // The peak left the window: rescan (rare, so the scan is cheap overall).
        float p = -8.0f;
        // The new level is already stored, so it takes part, as does a second sample equal to the
        // old peak.
        for (int i = 0; i < window_len_; i++) p = std::max(p, magnitudes_[i]);
        peak_ = p;
    }
    const float p = peak_;
    const float alpha = p > attack_avg_ ? attack_rise_ : attack_fall_;
    attack_avg_ = alpha * p + (1.0f - alpha) * attack_avg_;
    if (!hang_on_) {
        const float beta = p > decay_avg_ ? decay_rise_ : decay_fall_;
        decay_avg_ = beta * p + (1.0f - beta) * decay_avg_;
    } else if (p > decay_avg_) {
        hang_count_ = 0;
        decay_avg_ = decay_rise_ * p + (1.0f - decay_rise_) * decay_avg_;
    } else if (hang_count_ < hang_len_) {
        hang_count_++;
    } else {
        decay_avg_ = decay_fall_ * p + (1.0f - decay_fall_) * decay_avg_;
    }
    // The attack average reacts to a rise within milliseconds; the slower decay average then keeps
    // the gain from jumping back up between peaks.
    const float level = std::max(attack_avg_, decay_avg_);
    return level <= knee_ ? knee_gain_ : float(0.7 * pow(10.0, double((slope_factor_ - 1.0f) * level)));
}

void CAgc::ProcessData(int n, const TYPECPX* in, TYPECPX* out) {
    if (n <= 0 || !in || !out) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agc_on_) {
        for (int i = 0; i < n; i++) out[i] = TYPECPX{in[i].re * manual_factor_, in[i].im * manual_factor_};
        return;
    }
    for (int i = 0; i < n; i++) {
        const TYPECPX x = in[i];
        const TYPECPX y = delay_line_[delay_pos_];
        delay_line_[delay_pos_] = x;
        if (++delay_pos_ >= delay_len_) delay_pos_ = 0;
        // The larger component stands in for the magnitude: (0.3, 0.4) counts as 0.4, not 0.5, at
        // most 3 dB low.
        const double mag = std::max(std::fabs(x.re), std::fabs(x.im));
        const float g = gainFor(log10(mag + kFloor) + kLevelOffset);
        out[i] = TYPECPX{y.re * g, y.im * g};
    }
}

void CAgc::ProcessData(int n, const float* in, float* out) {
    if (n <= 0 || !in || !out) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agc_on_) {
        for (int i = 0; i < n; i++) out[i] = in[i] * manual_factor_;
        return;
    }
    for (int i = 0; i < n; i++) {
        const float x = in[i];
        const float y = delay_line_[delay_pos_].re;
        delay_line_[delay_pos_].re = x;
        if (++delay_pos_ >= delay_len_) delay_pos_ = 0;
        const float g = gainFor(log10(std::fabs(double(x)) + kFloor) + kLevelOffset);
        out[i] = y * g;
    }
}

int CAgc::delayLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_len_;
}

int CAgc::windowLength() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_len_;
}
