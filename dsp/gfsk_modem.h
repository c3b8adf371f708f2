// Gaussian FSK in physical units: the modulator shapes each bit into an
// instantaneous frequency (Hz) and integrates it at the configured sample
// rate; the demodulator is an FM discriminator (table arctangent), a receive
// filter, Mueller and Muller clock recovery and a sign slicer, either on
// every sample (direct path) or on one filtered value per rx_decim samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "dsp/fast_atan.h"
#include "dsp/modem_support.h"

struct firinterp_rrrf_s;
struct firfilt_rrrf_s;
class ClockRecoveryMM;

class GfskModem {
public:
    struct Options {
        int sps = 1;
        bool has_bit_rate = false;
        int bit_rate = 0;
        double modulation_index = 1.0;
        double beta = 0.5;
        int rx_decim = 0;
        int rx_clock_mm = 0;
        int m = 3;
        bool has_sample_rate = false;
        uint64_t sample_rate = 0;
    };
    enum class Config { Ok, BadIndex, BadBeta, BadPair };

    explicit GfskModem(std::string name = "GMSK");
    ~GfskModem();
    GfskModem(const GfskModem&) = delete;
    GfskModem& operator=(const GfskModem&) = delete;

    // A refused index or beta changes nothing. A refused rx_decim/rx_clock_mm
    // pair leaves the transmit side rebuilt and no receiver until a later
    // configure succeeds.
    Config configure(const Options& o);

    // sps samples per bit of magnitude 0.8; an empty block (with a warning)
    // while bit rate or sample rate is 0.
    CpxBlock* modulateBits(const uint8_t* bits, size_t n);
    std::vector<uint8_t> demodulate(const TYPECPX* x, size_t n);

    int samplesPerSymbol() const { return sps_; }
    double deviation() const { return double(bit_rate_ / 4) * h_; }

private:
    std::string name_;
    float h_ = 1.0f;
    uint64_t rate_ = 0;
    float bt_ = 0.5f;
    int sps_ = 1;
    int bit_rate_ = 0;
    int m_ = 3;
    firinterp_rrrf_s* interp_ = nullptr;
    firfilt_rrrf_s* rxfilt_ = nullptr;
    int rx_decim_ = 0, rx_clock_mm_ = 0;
    modemparts::PeriodSplitter held_;  // decimating path: samples short of rx_decim
    std::unique_ptr<ClockRecoveryMM> clock_;
    std::vector<float> pending_;
    std::vector<float> freq_;     // modulator: one bit's frequencies
    std::vector<float> decided_;  // clock recovery output
    float prev_re_ = 0, prev_im_ = 0;
    double prev_d_ = 0;
};
