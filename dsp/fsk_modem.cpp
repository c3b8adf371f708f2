/*
 * Turns bytes into blocks of FSK samples and samples back into symbol values, with liquid-dsp
 * doing the modulation. configure() creates both liquid objects; before it succeeds, modulation
 * yields an empty block and demodulation no symbols. Samples short of a whole symbol period wait
 * in pending_ for the next demodulate() call.
 */
#include "dsp/fsk_modem.h"

#include <complex>  // before liquid.h, so its complex type is std::complex
#include <liquid/liquid.h>

#include "base/clock.h"

FskModem::FskModem() = default;

FskModem::~FskModem() {
    if (mod_) fskmod_destroy(mod_);
    if (dem_) fskdem_destroy(dem_);
}

bool FskModem::configure(int k, int bps, float spacing) {
    // Through the unsigned cast a negative bps also becomes 8.
    if (unsigned(bps) > 8) bps = 8;
    if (bps < 1 || !(spacing > 0.0f && spacing < 0.5f)) return false;
    if (k < (1 << bps)) k = 1 << bps;
    if (k > 2048) return false;
    // The new pair is created before the old one is destroyed, so a failure leaves the working
    // modem in place.
    fskmod m = fskmod_create(unsigned(bps), unsigned(k), spacing);
    fskdem d = fskdem_create(unsigned(bps), unsigned(k), spacing);
    if (!m || !d) {
        if (m) fskmod_destroy(m);
        if (d) fskdem_destroy(d);
        return false;
    }
    if (mod_) fskmod_destroy(mod_);
    if (dem_) fskdem_destroy(dem_);
    mod_ = m;
    dem_ = d;
    k_ = k;
    bps_ = bps;
    spacing_ = spacing;
    return true;
}

CpxBlock* FskModem::run(const uint8_t* bytes, size_t n, bool split) {
    const size_t per_byte = split ? size_t((8 + bps_ - 1) / bps_) : 1;
    // Computed in double so that the product cannot wrap before it is compared with the limit.
    const double total = mod_ ? double(n) * double(per_byte) * k_ : 0;
    if (total > double(INT32_MAX)) return nullptr;
    CpxBlock* b = modemparts::newBlock(size_t(total));
    if (!b) return nullptr;
    auto* out = static_cast<modemparts::cf*>(b->data);
    const unsigned mask = (1u << bps_) - 1;
    for (size_t i = 0; mod_ && i < n; i++)
        for (size_t j = 0; j < per_byte; j++) {
            // With 3 bits per symbol, byte 0xB5 splits into 5, 6 and 2; the last symbol carries
            // only the two top bits.
            const unsigned sym = split ? (bytes[i] >> (j * bps_)) & mask : bytes[i] & mask;
            fskmod_modulate(mod_, sym, out);
            out += k_;
        }
    b->timestamp = getTimeStamp();
    return b;
}

CpxBlock* FskModem::modulateBits(const uint8_t* symbols, size_t n) { return run(symbols, n, false); }
CpxBlock* FskModem::modulate(const uint8_t* bytes, size_t n) { return run(bytes, n, true); }

std::vector<uint8_t> FskModem::demodulate(const TYPECPX* x, size_t n) {
    std::vector<uint8_t> out;
    demodulate(x, n, out);
    return out;
}

void FskModem::demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (!dem_) return;
    out.reserve((pending_.held() + n) / size_t(k_));
    pending_.run(reinterpret_cast<const modemparts::cf*>(x), n, size_t(k_), [this, &out](const modemparts::cf* s, size_t len) {
        // fskdem only reads the period it is given.
        for (size_t p = 0; p < len; p += size_t(k_))
            out.push_back(uint8_t(fskdem_demodulate(dem_, const_cast<modemparts::cf*>(s + p))));
    });
}
