// Audio two-tone FSK on real samples. The modulator writes continuous-phase
// audio, one bit per input byte; the demodulator cuts the samples into
// consecutive bit periods (no clock recovery) and decides each bit by the
// energy of the two tones in it. Samples short of a bit period stay for the
// next call; a change of samples per bit drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/cpxblock.h"

class AfskModem {
public:
    AfskModem() = default;

    // Bit rate; 300, 1200, 2400 and 9600 also set their tone pair.
    void setBitRate(int rate);
    void setLowTone(float hz) { low_ = hz; }
    void setHighTone(float hz) { high_ = hz; }
    // Sorts the tones and sets the modulator's rate to max(48000, 3 x high tone).
    void finishConfigure();

    float sampleRate() const { return rate_; }
    int bitRate() const { return bit_rate_; }
    float lowTone() const { return low_; }
    float highTone() const { return high_; }

    // n·p + 1 samples (p = samples per bit), 0.75 amplitude; null when the
    // bit rate or the size does not allow a block.
    FloatBlock* modulate(const uint8_t* bits, size_t n) const;
    // One 0/1 byte per complete bit period of the audio at fs.
    std::vector<uint8_t> demodulate(const float* x, size_t n, double fs);

private:
    // Decides one bit from p samples with the tone references of tables_.
    uint8_t decide(const float* t) const;

    float rate_ = 8000;
    int bit_rate_ = 300;
    float low_ = 1000, high_ = 2000;
    int last_p_ = -1;
    std::mutex held_mutex_;
    std::vector<float> held_;  // samples short of a bit period, kept for the next call
    // Tone references per sample position of a bit period, and what they were made for.
    std::vector<float> sh_, ch_, sl_, cl_;
    double tables_fs_ = 0;
    float tables_low_ = 0, tables_high_ = 0;
    int tables_p_ = 0;
};
