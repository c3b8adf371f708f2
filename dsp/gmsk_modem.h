// GMSK on complex baseband over liquid-dsp's gmskmod/gmskdem, with carrier
// tracking (CostasLoop) and AGC ahead of the demodulator. Parameters
// liquid-dsp would refuse are refused before it is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cpxblock.h"
#include "dsp/modem_support.h"

struct gmskmod_s;
struct gmskdem_s;
struct agc_crcf_s;
class CostasLoop;

class GmskModem {
public:
    GmskModem();
    ~GmskModem();
    GmskModem(const GmskModem&) = delete;
    GmskModem& operator=(const GmskModem&) = delete;

    // False, changing nothing, for k below 2, m below 1 or bt outside (0, 1).
    bool configure(int k, int m, float bt, float agc_bw);
    int samplesPerSymbol() const { return k_; }

    // k samples per byte, only bit 0 counts. Empty block when unconfigured.
    CpxBlock* modulateBits(const uint8_t* bits, size_t n);
    // 8·k samples per byte, least significant bit first.
    CpxBlock* modulate(const uint8_t* bytes, size_t n);
    // One bit per complete symbol period; samples short of a period wait
    // for the next call. The second form reuses out's storage.
    std::vector<uint8_t> demodulate(const TYPECPX* x, size_t n);
    void demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out);

private:
    CpxBlock* run(const uint8_t* bytes, size_t n, bool split);

    int k_ = 4, m_ = 3;
    float bt_ = 0.3f;
    gmskmod_s* mod_ = nullptr;
    gmskdem_s* dem_ = nullptr;
    agc_crcf_s* agc_ = nullptr;
    std::unique_ptr<CostasLoop> loop_;
    modemparts::PeriodSplitter pending_;
    std::vector<modemparts::cf> work_;  // loop and AGC output, reused across calls
};
