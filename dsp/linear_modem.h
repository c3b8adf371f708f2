// Linear digital modem (BPSK, QPSK) on complex baseband over liquid-dsp:
// pulse-shaping interpolator (root-raised-cosine, or Kaiser when beta is not
// above 0), matched decimator, Costas carrier loop and AGC on receive.
// Parameters liquid-dsp would refuse are refused before it is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cpxblock.h"
#include "dsp/modem_support.h"

struct modemcf_s;
struct firinterp_crcf_s;
struct firdecim_crcf_s;
struct firfilt_crcf_s;
struct agc_crcf_s;
class CostasLoop;

class LinearModem {
public:
    enum Scheme { kBPSK = 39, kQPSK = 40 };

    explicit LinearModem(Scheme scheme);
    ~LinearModem();
    LinearModem(const LinearModem&) = delete;
    LinearModem& operator=(const LinearModem&) = delete;

    // k samples per symbol, m symbols of filter delay (below 1 taken as 1),
    // excess bandwidth beta, fractional delay dt. False, changing nothing,
    // for k below 1 or beta above 1. Rebuilds every filter and the loop.
    bool configure(int k, int m, float beta, float dt, float agc_bw);
    int samplesPerSymbol() const { return k_; }

    // One symbol per byte (its value the symbol index); peak magnitude 1.
    CpxBlock* modulateBits(const uint8_t* symbols, size_t n);
    // Eight symbols (bits, least significant first) per byte.
    CpxBlock* modulate(const uint8_t* bytes, size_t n);
    // One symbol value per complete symbol period; samples short of a period
    // wait for the next call. The second form reuses out's storage.
    std::vector<uint8_t> demodulate(const TYPECPX* x, size_t n);
    void demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out);

private:
    CpxBlock* run(const uint8_t* bytes, size_t n, bool split);
    void symbols(const modemparts::cf* x, size_t n, std::vector<uint8_t>& out);
    void destroy();

    Scheme scheme_;
    int k_ = 1, m_ = 0;
    float beta_ = 0.2f, dt_ = 0;
    modemcf_s* tx_ = nullptr;
    modemcf_s* rx_ = nullptr;
    firinterp_crcf_s* interp_ = nullptr;
    firdecim_crcf_s* decim_ = nullptr;
    firfilt_crcf_s* pre_ = nullptr;
    agc_crcf_s* agc_ = nullptr;
    std::unique_ptr<CostasLoop> loop_;
    std::vector<modemparts::cf> points_;  // the transmit modem's point for each symbol index
    modemparts::PeriodSplitter pending_;
    std::vector<modemparts::cf> work_;  // stage outputs, reused across calls
    std::vector<modemparts::cf> decided_;
};
