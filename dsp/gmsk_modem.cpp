/*
 * Turns bits into GMSK baseband and back through liquid-dsp objects that configure() builds.
 * Modulation goes through run(), which fills one new timestamped block. Demodulation lets pending_
 * cut the input into whole symbol periods, then passes them through the carrier loop and the gain
 * control into work_ and makes one decision per period. Until configure() has succeeded,
 * modulating gives an empty block and demodulating gives no bits.
 */
#include "dsp/gmsk_modem.h"

#include <complex>  // before liquid.h, so its complex type is std::complex
#include <liquid/liquid.h>

#include <algorithm>

#include "base/clock.h"
#include "dsp/costas_loop.h"

GmskModem::GmskModem() = default;

GmskModem::~GmskModem() {
    if (mod_) gmskmod_destroy(mod_);
    if (dem_) gmskdem_destroy(dem_);
    if (agc_) agc_crcf_destroy(agc_);
}

bool GmskModem::configure(int k, int m, float bt, float agc_bw) {
    // The negated range refuses a NaN bt as well; k above 4096 and m above 256 are refused too.
    if (k < 2 || m < 1 || !(bt > 0.0f && bt < 1.0f) || k > 4096 || m > 256) return false;
    gmskmod mod = gmskmod_create(unsigned(k), unsigned(m), bt);
    gmskdem dem = gmskdem_create(unsigned(k), unsigned(m), bt);
    if (!mod || !dem) {
        if (mod) gmskmod_destroy(mod);
        if (dem) gmskdem_destroy(dem);
        return false;
    }
    // The old objects go only now that both new ones exist, so a failed create leaves a working
    // modem as it was.
    if (mod_) gmskmod_destroy(mod_);
    if (dem_) gmskdem_destroy(dem_);
    if (agc_) agc_crcf_destroy(agc_);
    mod_ = mod;
    dem_ = dem;
    agc_ = agc_crcf_create();
    agc_crcf_set_bandwidth(agc_, agc_bw >= 0 && agc_bw <= 1 ? agc_bw : 0.1f);
    loop_.reset(new CostasLoop(0.01f, 2, 1.0f, -1.0f));
    k_ = k;
    m_ = m;
    bt_ = bt;
    return true;
}

CpxBlock* GmskModem::run(const uint8_t* bytes, size_t n, bool split) {
    const size_t per_byte = split ? 8 : 1;
    // Computed in double so that the product cannot wrap before the limit check: 100 million whole
    // bytes at k = 4 are 3.2e9 samples, above INT32_MAX, and give null.
    const double total = mod_ ? double(n) * double(per_byte) * k_ : 0;
    if (total > double(INT32_MAX)) return nullptr;
    CpxBlock* b = modemparts::newBlock(size_t(total));
    if (!b) return nullptr;
    auto* out = static_cast<modemparts::cf*>(b->data);
    for (size_t i = 0; mod_ && i < n; i++)
        for (size_t j = 0; j < per_byte; j++) {
            gmskmod_modulate(mod_, (bytes[i] >> j) & 1, out);
            out += k_;
        }
    b->timestamp = getTimeStamp();
    return b;
}

CpxBlock* GmskModem::modulateBits(const uint8_t* bits, size_t n) { return run(bits, n, false); }
CpxBlock* GmskModem::modulate(const uint8_t* bytes, size_t n) { return run(bytes, n, true); }

std::vector<uint8_t> GmskModem::demodulate(const TYPECPX* x, size_t n) {
    std::vector<uint8_t> out;
    demodulate(x, n, out);
    return out;
}

void GmskModem::demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (!dem_) return;
    out.reserve((pending_.held() + n) / size_t(k_));
    // Symbol periods per pass: the loop and AGC output stays in cache.
    const size_t per = 2048 * size_t(k_);
    pending_.run(reinterpret_cast<const modemparts::cf*>(x), n, size_t(k_), [this, &out, per](const modemparts::cf* s, size_t len) {
        for (size_t done = 0; done < len; done += per) {
            const size_t m = std::min(per, len - done);
            modemparts::cf* w = modemparts::room(work_, m);
            // Loop, then AGC, on whole periods: each keeps its own state, so
            // this equals taking every sample through both in turn.
            loop_->process(reinterpret_cast<const TYPECPX*>(s + done), reinterpret_cast<TYPECPX*>(w), int(m));
            agc_crcf_execute_block(agc_, w, unsigned(m), w);
            out.resize(out.size() + m / size_t(k_));
            // Taken after resize(), which may move the storage; 8192 samples at k = 4 add 2048
            // bits, written from this point on.
            uint8_t* o = out.data() + out.size() - m / size_t(k_);
            for (size_t p = 0; p < m; p += size_t(k_)) {
                unsigned bit = 0;
                gmskdem_demodulate(dem_, w + p, &bit);
                *o++ = uint8_t(bit);
            }
        }
    });
}
