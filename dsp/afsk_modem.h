// Audio two-tone FSK on real samples. The modulator writes continuous-phase
// audio, one bit per input byte; the demodulator cuts the samples into
// consecutive bit periods (no clock recovery) and decides each bit by the
// energy of the two tones in it. Samples short of a bit period stay for the
// next call.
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
    // Bounded ring of samples; the oldest is overwritten when full.
    struct Ring {
        explicit Ring(size_t cap) : buf(cap) {}
        void put(float v);
        float get();
        size_t size() const { return full ? buf.size() : (w + buf.size() - r) % buf.size(); }
        bool isFull() const { return full; }
        void reset() { w = r = 0, full = false; }
        std::vector<float> buf;
        size_t w = 0, r = 0;
        bool full = false;
    };

    float rate_ = 8000;
    int bit_rate_ = 300;
    float low_ = 1000, high_ = 2000;
    int last_p_ = -1;
    std::mutex ring_mutex_;
    std::vector<Ring> ring_;  // empty until the first demodulation, else one ring
};
