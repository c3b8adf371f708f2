/*
 * Modulates bits into a complex signal of varying frequency and recovers bits from such a signal.
 * configure() builds the transmit pulse filter, the receive filter and the clock recovery that the
 * other methods use. Received samples become phase steps, pass through the filter into pending_,
 * and go to clock recovery once two whole symbols have gathered. The direct path yields one value
 * per sample, the decimating path one per rx_decim_ samples.
 */
#include "dsp/gfsk_modem.h"

#include <cmath>
#include <complex>  // before liquid.h, so its complex type is std::complex
#include <algorithm>
#include <cstdio>
#include <liquid/liquid.h>

#include "base/clock.h"
#include "base/log_limit.h"
#include "dsp/clock_recovery.h"

namespace {

double wrap(double u) {
    // fmod keeps the sign of its dividend, so negative results are lifted by one turn. An input of
    // 3.5 comes out as about -2.783.
    double r = std::fmod(u + M_PI, 2 * M_PI);
    if (r < 0) r += 2 * M_PI;
    return r - M_PI;
}

} // namespace

GfskModem::GfskModem(std::string name) : name_(std::move(name)) {}

GfskModem::~GfskModem() {
    if (interp_) firinterp_rrrf_destroy(interp_);
    if (rxfilt_) firfilt_rrrf_destroy(rxfilt_);
}

GfskModem::Config GfskModem::configure(const Options& o) {
    // Both refusals come before the first member is written, and the negated comparisons catch
    // NaN.
    if (!(o.modulation_index >= 0 && o.modulation_index <= 1)) return Config::BadIndex;
    if (!(o.beta < 1)) return Config::BadBeta;
    // 0 divides by zero and a negative m breaks liquid-dsp's filter design.
    const int sps = o.sps < 1 ? 1 : (o.sps > 4096 ? 4096 : o.sps);
    const int m = o.m < 1 ? 1 : (o.m > 64 ? 64 : o.m);
    h_ = float(o.modulation_index);
    bt_ = o.beta < 0 ? 0.0f : float(o.beta);
    sps_ = sps;
    // The bit rate and sample rate keep their earlier values when the options do not supply them.
    if (o.has_bit_rate) bit_rate_ = o.bit_rate;
    rx_decim_ = o.rx_decim;
    rx_clock_mm_ = o.rx_clock_mm;
    m_ = m;
    if (o.has_sample_rate) rate_ = o.sample_rate;
    prev_re_ = prev_im_ = 0;

    if (interp_) firinterp_rrrf_destroy(interp_);
    if (rxfilt_) firfilt_rrrf_destroy(rxfilt_);
    // The pointers are cleared because they may not be set again below, and the destructor would
    // otherwise free them twice.
    interp_ = nullptr;
    rxfilt_ = nullptr;
    if (bt_ > 0 && sps_ >= 2) {
        const unsigned len = unsigned(2 * sps_ * m_ + 1);
        std::vector<float> h(len);
        liquid_firdes_gmsktx(unsigned(sps_), unsigned(m_), bt_, 0.0f, h.data());
        // liquid-dsp scales the pulse for phase (pi/2 per symbol); here it
        // shapes a frequency, so a run of equal bits must settle at +-d.
        double sum = 0;
        for (float v : h) sum += v;
        // The interpolator emits sps_ samples per bit, each weighing only every sps_-th tap.
        // Scaling the whole sum to sps_ therefore leaves about 1 for each sample position.
        if (sum != 0)
            for (float& v : h) v = float(v * sps_ / sum);
        interp_ = firinterp_rrrf_create(unsigned(sps_), h.data(), len);
    }
    clock_.reset();
    if (rx_clock_mm_ <= 1) {
        if (sps_ >= 2) {
            const float band = 1.0f / float(sps_);
            const unsigned n = estimate_req_filter_len(band, 60.0f);
            if (n > 0) {
                std::vector<float> h(n);
                liquid_firdes_kaiser(n, band, 60.0f, 0.0f, h.data());
                rxfilt_ = firfilt_rrrf_create(h.data(), n);
            }
        }
        clock_.reset(new ClockRecoveryMM(float(sps_), 0.00757f, 0.5f, 0.17f, 0.002f));
    } else {
        // The product is taken in 64 bits so it cannot overflow. For sps 16, a pair of 4 and 4 is
        // accepted. A refusal returns while clock_ is null, which is what makes demodulate()
        // return nothing.
        if (int64_t(rx_decim_) * rx_clock_mm_ != sps_) return Config::BadPair;
        if (rx_decim_ > 1 && bt_ > 0) {
            const unsigned len = unsigned(2 * rx_decim_ * m_ + 1);
            std::vector<float> h(len);
            liquid_firdes_gmskrx(unsigned(rx_decim_), unsigned(m_), bt_, 0.0f, h.data());
            rxfilt_ = firfilt_rrrf_create(h.data(), len);
        }
        clock_.reset(new ClockRecoveryMM(float(rx_clock_mm_), 0.007656f, 0.5f, 0.174f, 0.001f));
    }
    return Config::Ok;
}

CpxBlock* GfskModem::modulateBits(const uint8_t* bits, size_t n) {
    const double total = double(n) * sps_;
    // Also protects the division by rate_ below. The caller gets an empty block here, whereas null
    // is returned when the sample block cannot be allocated.
    if (uint64_t(bit_rate_) * rate_ == 0 || bit_rate_ < 0 || total > double(INT32_MAX)) {
        TAVEX_LOG_LIMITED_FOR(stderr, name_,
                              "GFSK[%s]::modulateBits() warning : inconsistent values for sample_rate or bit_rate, "
                              "check configuration\n",
                              name_.c_str());
        CpxBlock* b = CpxBlockAlloc(0, 1, CF32);
        if (b) b->timestamp = getTimeStamp();
        return b;
    }
    CpxBlock* b = modemparts::newBlock(size_t(total));
    if (!b) return nullptr;
    auto* out = static_cast<std::complex<float>*>(b->data);
    // For 9600 bit/s and index 1 this is 2400 Hz, so a 1 bit goes to +2400 and a 0 bit to -2400.
    const double d = deviation();
    const double k = 2 * M_PI / double(rate_);
    // The phase starts from 0 on each call, so separate blocks do not join in phase.
    double phi = 0;
    float* f = modemparts::room(freq_, size_t(sps_));
    for (size_t i = 0; i < n; i++) {
        const float v = float((bits[i] & 1) ? d : -d);
        // Without a pulse interpolator each bit holds its frequency.
        if (interp_)
            firinterp_rrrf_execute(interp_, v, f);
        else
            std::fill(f, f + sps_, v);
        for (int j = 0; j < sps_; j++) {
            *out++ = std::complex<float>(float(0.8 * std::cos(phi)), float(0.8 * std::sin(phi)));
            // The phase advances after the sample is written, so a block opens at 0.8 + 0j. At
            // 48000 samples/s, 2400 Hz adds about 0.314 rad per sample.
            phi += k * f[j];
        }
    }
    // The block's field is signed, so a larger rate is capped instead of turning negative.
    b->samplerate = int64_t(rate_ > uint64_t(INT64_MAX) ? INT64_MAX : rate_);
    b->timestamp = getTimeStamp();
    return b;
}

std::vector<uint8_t> GfskModem::demodulate(const TYPECPX* x, size_t n) {
    std::vector<uint8_t> result;
    if (!clock_) return result;
    int per_symbol;
    // rx_decim without a clock-recovery rate of its own takes the direct path.
    if (rx_decim_ >= 2 && rx_clock_mm_ >= 2) {
        held_.run(reinterpret_cast<const modemparts::cf*>(x), n, size_t(rx_decim_), [this](const modemparts::cf* s, size_t len) {
            for (size_t p = 0; p < len; p += size_t(rx_decim_)) {
                for (int j = 0; j < rx_decim_; j++) {
                    const float re = s[p + size_t(j)].real(), im = s[p + size_t(j)].imag();
                    // The sample times the conjugate of the previous one; the angle of this
                    // product is the phase step between them.
                    const float zr = re * prev_re_ + im * prev_im_;
                    const float zi = im * prev_re_ - re * prev_im_;
                    prev_re_ = re, prev_im_ = im;
                    const float t = 25.0f * fast_atan2f(zi, zr);
                    if (rxfilt_) firfilt_rrrf_push(rxfilt_, t);
                }
                float y = 0;
                // Each sample is pushed but the filter sum is taken once per rx_decim_ samples, so
                // the discarded outputs cost nothing.
                if (rxfilt_) firfilt_rrrf_execute(rxfilt_, &y);
                pending_.push_back(y);
            }
        });
        per_symbol = rx_clock_mm_;
    } else {
        for (size_t i = 0; i < n; i++) {
            const TYPECPX& s = x[i];
            const float zr = s.re * prev_re_ + s.im * prev_im_;
            const float zi = s.im * prev_re_ - s.re * prev_im_;
            prev_re_ = s.re, prev_im_ = s.im;
            const double D = fast_atan2f(zi, zr);
            // Picks the equivalent of D nearest to the previous step, so noise around half a turn
            // does not jump by a full turn. With 3.0 before and D = -3.0, wrap(6.0) is about
            // -0.283 and v becomes 3.283. The raw D is stored next, so turns do not pile up.
            const double v = prev_d_ - wrap(wrap(prev_d_) - D);
            prev_d_ = D;
            if (rxfilt_) {
                firfilt_rrrf_push(rxfilt_, float(v));
                float y = 0;
                firfilt_rrrf_execute(rxfilt_, &y);
                pending_.push_back(y);
            } else {
                pending_.push_back(float(v));
            }
        }
        per_symbol = sps_;
    }
    const size_t a = pending_.size() / size_t(per_symbol);
    // With fewer than two whole symbols the values stay in pending_ and count towards the next
    // call.
    if (a < 2 || a * per_symbol > size_t(INT32_MAX)) return result;
    float* out = modemparts::room(decided_, a + 16);
    const int r = clock_->process(pending_, int(a * per_symbol), out);
    result.reserve(size_t(std::max(r, 0)));
    // A positive frequency means 1, matching the sign that modulateBits() gives a set bit; exactly
    // 0 reads as 0.
    for (int i = 0; i < r; i++) result.push_back(out[i] > 0 ? 1 : 0);
    return result;
}
