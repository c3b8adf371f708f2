// M-ary FSK on complex baseband over liquid-dsp's fskmod/fskdem: symbols of
// 1 to 8 bits become tones; received samples give one symbol per period.
// Parameters liquid-dsp would refuse are refused before it is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cpxblock.h"
#include "dsp/modem_support.h"

struct fskmod_s;
struct fskdem_s;

class FskModem {
public:
    FskModem();
    ~FskModem();
    FskModem(const FskModem&) = delete;
    FskModem& operator=(const FskModem&) = delete;

    // bps above 8 (as unsigned) is 8; k below 2^bps is raised to it. False,
    // changing nothing, for bps 0, k above 2048 or spacing outside (0, 0.5).
    bool configure(int k, int bps, float spacing);
    int samplesPerSymbol() const { return k_; }
    int bitsPerSymbol() const { return bps_; }

    // One symbol per byte (byte & mask). Empty block when unconfigured; null
    // when memory runs out.
    CpxBlock* modulateBits(const uint8_t* symbols, size_t n);
    // ceil(8/bps) symbols per byte, least significant bits first.
    CpxBlock* modulate(const uint8_t* bytes, size_t n);
    // One symbol value per complete symbol period; samples left over wait.
    // The second form reuses out's storage.
    std::vector<uint8_t> demodulate(const TYPECPX* x, size_t n);
    void demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out);

private:
    CpxBlock* run(const uint8_t* bytes, size_t n, bool split);

    int k_ = 4, bps_ = 1;
    float spacing_ = 0.45f;
    fskmod_s* mod_ = nullptr;
    fskdem_s* dem_ = nullptr;
    modemparts::PeriodSplitter pending_;
};
