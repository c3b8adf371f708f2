/*
 * Turns symbol indices into peak-normalised baseband samples and received samples back into symbol
 * values. configure() must succeed first, as it builds the liquid-dsp objects; until then
 * modulation asks for a zero-length block and demodulation yields nothing. Both transmit calls
 * share run(), which looks up points and interpolates them in batches. For k above 1, receive
 * passes slices of whole symbol periods through symbols(). The receive stages keep state between
 * calls, so a stream must reach one object in order.
 */
#include "dsp/linear_modem.h"

#include <algorithm>
#include <cmath>
#include <complex>  // before liquid.h, so its complex type is std::complex
#include <liquid/liquid.h>

#include "base/clock.h"
#include "dsp/costas_loop.h"

using cf = std::complex<float>;

LinearModem::LinearModem(Scheme scheme) : scheme_(scheme) {}

LinearModem::~LinearModem() { destroy(); }

// Pointers are nulled because configure() does not rebuild all of them: k = 1 creates no filters
// and the root-raised-cosine case no pre_, and later code tests for null.
void LinearModem::destroy() {
    if (interp_) firinterp_crcf_destroy(interp_);
    if (decim_) firdecim_crcf_destroy(decim_);
    if (pre_) firfilt_crcf_destroy(pre_);
    if (tx_) modemcf_destroy(tx_);
    if (rx_) modemcf_destroy(rx_);
    if (agc_) agc_crcf_destroy(agc_);
    interp_ = nullptr, decim_ = nullptr, pre_ = nullptr, tx_ = rx_ = nullptr, agc_ = nullptr;
}

// The negated test on beta also refuses NaN. Refusals come before destroy(), so they leave the
// previous set-up working.
bool LinearModem::configure(int k, int m, float beta, float dt, float agc_bw) {
    // liquid-dsp 1.5 crashes on a negative delay and divides by a zero k.
    if (k < 1 || !(beta <= 1.0f) || k > 1024) return false;
    if (m < 1) m = 1;
    if (m > 64) return false;
    destroy();
    k_ = k, m_ = m, beta_ = beta, dt_ = dt;
    if (k >= 2) {
        if (beta > 0) {
            const unsigned len = unsigned(2 * k * m + 1);
            std::vector<float> h(len), hr(len);
            liquid_firdes_rrcos(unsigned(k), unsigned(m), beta, dt, h.data());
            // The receive filter is the transmit pulse reversed in time, which matters once dt
            // makes the pulse asymmetric.
            for (unsigned i = 0; i < len; i++) hr[i] = h[len - 1 - i];
            interp_ = firinterp_crcf_create(unsigned(k), h.data(), len);
            decim_ = firdecim_crcf_create(unsigned(k), hr.data(), len);
        } else {
            decim_ = firdecim_crcf_create_kaiser(unsigned(k), unsigned(m), 60.0f);
            interp_ = firinterp_crcf_create_kaiser(unsigned(k), unsigned(m), 60.0f);
            // Length estimate for 60 dB attenuation, forced odd: k = 4 gives t = 10 and n = 11; k
            // = 2 gives t = 5 and n = 7.
            const int t = int(std::floor(60.0 / (22.0 * (1.0 / k))));
            const unsigned n = unsigned(2 * ((t + 1) / 2) + 1);
            pre_ = firfilt_crcf_create_kaiser(n, 1.0f / k, 60.0f, 0.0f);
        }
        firdecim_crcf_set_scale(decim_, 1.0f / k);
        firinterp_crcf_set_scale(interp_, 1.0f / k);
    }
    tx_ = modemcf_create(modulation_scheme(scheme_));
    rx_ = modemcf_create(modulation_scheme(scheme_));
    // BPSK and QPSK points depend on the index alone: asked once, not per symbol.
    points_.assign(size_t(1) << modemcf_get_bps(tx_), cf(0));
    for (unsigned i = 0; i < points_.size(); i++) modemcf_modulate(tx_, i, &points_[i]);
    agc_ = agc_crcf_create();
    agc_crcf_set_bandwidth(agc_, agc_bw);
    loop_.reset(new CostasLoop(0.01f, scheme_ == kQPSK ? 4 : 2, 1.0f, -1.0f));
    return true;
}

namespace {

// Symbol periods per pass of the receive stages: their buffers stay in cache.
constexpr size_t kSlice = 2048;

} // namespace

CpxBlock* LinearModem::run(const uint8_t* bytes, size_t n, bool split) {
    const size_t per_byte = split ? 8 : 1;
    // Computed in double so a huge n cannot wrap before the limit check; 100 bytes split into bits
    // at k = 4 need 3200 samples.
    const double total = tx_ ? double(n) * double(per_byte) * k_ : 0;
    if (total > double(INT32_MAX)) return nullptr;
    CpxBlock* b = modemparts::newBlock(size_t(total));
    if (!b) return nullptr;
    cf* out = static_cast<cf*>(b->data);
    const unsigned limit = unsigned(points_.size());
    const bool shaped = k_ != 1 && interp_;
    const size_t step = shaped ? size_t(k_) : 1;
    cf s = 0;
    float peak = 0;
    cf* w = out;
    // Symbols go to the interpolator a few hundred at a time, and the peak is
    // taken while their samples are still in cache.
    constexpr size_t kRun = 256;
    cf points[kRun];
    size_t count = 0;
    auto flush = [&] {
        if (shaped)
            firinterp_crcf_execute_block(interp_, points, unsigned(count), w);
        else
            std::copy(points, points + count, w);
        peak = std::max(peak, modemparts::peakPower(w, count * step));
        w += count * step;
        count = 0;
    };
    for (size_t i = 0; tx_ && i < n; i++)
        for (size_t j = 0; j < per_byte; j++) {
            const unsigned sym = split ? (bytes[i] >> j) & 1 : bytes[i];
            // An index beyond the constellation repeats the previous point.
            if (sym < limit) s = points_[sym];
            points[count++] = s;
            if (count == kRun) flush();
        }
    if (count) flush();
    // peak is a squared magnitude, hence the square root; all-zero output stays unscaled, avoiding
    // a division by zero.
    if (peak > 0) modemparts::scale(out, size_t(w - out), 1.0f / std::sqrt(peak));
    b->timestamp = getTimeStamp();
    return b;
}

CpxBlock* LinearModem::modulateBits(const uint8_t* symbols, size_t n) { return run(symbols, n, false); }
CpxBlock* LinearModem::modulate(const uint8_t* bytes, size_t n) { return run(bytes, n, true); }

std::vector<uint8_t> LinearModem::demodulate(const TYPECPX* x, size_t n) {
    std::vector<uint8_t> out;
    demodulate(x, n, out);
    return out;
}

void LinearModem::demodulate(const TYPECPX* x, size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (!rx_) return;
    const cf* in = reinterpret_cast<const cf*>(x);
    // One sample per symbol uses no filters or carrier loop, just AGC and a hard decision per
    // sample.
    if (k_ == 1) {
        out.resize(n);
        for (size_t done = 0; done < n; done += kSlice) {
            const size_t len = std::min(kSlice, n - done);
            cf* y = modemparts::room(work_, len);
            agc_crcf_execute_block(agc_, const_cast<cf*>(in + done), unsigned(len), y);
            for (size_t i = 0; i < len; i++) {
                unsigned sym = 0;
                modemcf_demodulate(rx_, y[i], &sym);
                out[done + i] = uint8_t(sym);
            }
        }
        return;
    }
    // Leftover samples count too: 3 held plus 10 new at k = 4 make 3 symbols, with 1 sample over.
    out.reserve((pending_.held() + n) / size_t(k_));
    pending_.run(in, n, size_t(k_), [this, &out](const cf* s, size_t len) {
        // A multiple of k_, so no symbol period is cut between slices; symbols() would lose the
        // remainder in its division.
        const size_t per = kSlice * size_t(k_);
        for (size_t done = 0; done < len; done += per) symbols(s + done, std::min(per, len - done), out);
    });
}

// Whole symbol periods through each stage in turn: pre-filter, carrier loop,
// AGC, matched decimator, then one decision per period. Each stage keeps its
// own state, so this equals running every sample through all of them.
void LinearModem::symbols(const cf* x, size_t n, std::vector<uint8_t>& out) {
    cf* w = modemparts::room(work_, n);
    // src follows the latest result: the caller's samples until a stage has run, then work_, where
    // later stages run in place.
    const cf* src = x;
    if (pre_) {
        firfilt_crcf_execute_block(pre_, const_cast<cf*>(src), unsigned(n), w);
        src = w;
    }
    if (loop_) {
        loop_->process(reinterpret_cast<const TYPECPX*>(src), reinterpret_cast<TYPECPX*>(w), int(n));
        src = w;
    }
    if (agc_) {
        agc_crcf_execute_block(agc_, const_cast<cf*>(src), unsigned(n), w);
        src = w;
    }
    const size_t count = n / size_t(k_);
    cf* y = modemparts::room(decided_, count);
    firdecim_crcf_execute_block(decim_, const_cast<cf*>(src), unsigned(count), y);
    const unsigned bps = modemcf_get_bps(rx_);
    unsigned char soft[8];
    // Appends, since one demodulate() call may come here for several slices; o is taken afterwards
    // because the resize may move the storage.
    out.resize(out.size() + count);
    uint8_t* o = out.data() + out.size() - count;
    for (size_t i = 0; i < count; i++) {
        unsigned hard = 0, v = 0;
        modemcf_demodulate_soft(rx_, y[i], &hard, soft);
        // The value is rebuilt from the soft bits, one for BPSK or two for QPSK; hard is not used.
        liquid_pack_soft_bits(soft, bps, &v);
        o[i] = uint8_t(v);
    }
}
