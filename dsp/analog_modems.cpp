/*
 * Converts between complex baseband blocks and real audio, for FM and AM, with liquid-dsp objects
 * doing the filtering and most of the demodulation. Each modem offers block calls, which return a
 * new block, and in-place calls on a bare sample array; both kinds advance the same state, so
 * mixing two streams through one modem disturbs both. FM keeps a running phase and AM a running
 * envelope between calls, which joins consecutive blocks without a step. Reconfiguring builds the
 * new library objects first and swaps them in only when all of them exist.
 */
#include "dsp/analog_modems.h"

#include <cmath>
#include <complex> // before liquid.h, so its complex type is std::complex
#include <cstdlib>
#include <vector>

#include <liquid/liquid.h>

#include "base/clock.h"

namespace {

using cf = std::complex<float>;

// Fills in the header only; the caller writes the n samples.
FloatBlock* newFloatBlock(uint32_t n, double rate) {
    FloatBlock* out = FloatBlockAlloc(n);
    if (!out) return nullptr;
    out->id = 0;
    out->length = n;
    out->timestamp = getTimeStamp();
    out->samplerate = rate;
    return out;
}

// An empty block passes even without data, so the demodulators answer it with an empty block
// instead of null. A type other than CF32 is refused because the data is read as pairs of floats.
bool readable(const CpxBlock* b) { return b && b->type == CF32 && (b->data || b->length == 0); }

} // namespace

// ---------------------------------------------------------------------------
// FM

NbfmModem::~NbfmModem() {
    if (demod_) freqdem_destroy(demod_);
    if (interp_) firinterp_rrrf_destroy(interp_);
}

NbfmModem::Config NbfmModem::configure(float index, bool setFactor, double factor) {
    // liquid-dsp refuses a factor of 0: there would be no demodulator.
    if (!(index > 0.0f && index < 1.0f)) return Config::BadIndex;
    int f = factor_;
    if (setFactor) {
        if (factor > double(kMaxInterpolation)) return Config::BadFactor;
        // The fraction is cut: 2.7 interpolates by 2. NaN fails the comparison and so never
        // reaches the integer conversion.
        f = factor >= 1.0 ? int(factor) : 1;  // NaN and values <= 0 too
    }
    freqdem d = freqdem_create(index);
    if (!d) return Config::BadIndex;
    // Stays null for a factor of 1. modulateValues relies on this pairing: no interpolator means
    // one output sample per value.
    firinterp_rrrf in = nullptr;
    if (f > 1) {
        in = firinterp_rrrf_create_prototype(LIQUID_FIRFILT_ARKAISER, unsigned(f), 2, 0.35f, 0.5f);
        if (!in) {
            freqdem_destroy(d);
            return Config::BadFactor;
        }
        firinterp_rrrf_set_scale(in, float(f));
    }
    // Past this point nothing can fail, so the old objects may go; each earlier return leaves them
    // in use.
    if (demod_) freqdem_destroy(demod_);
    if (interp_) firinterp_rrrf_destroy(interp_);
    index_ = index;
    factor_ = f;
    demod_ = d;
    interp_ = in;
    return Config::Ok;
}

FloatBlock* NbfmModem::demodulate(const CpxBlock* block) {
    if (!readable(block)) return nullptr;
    // Lets a modem that was never configured demodulate with its initial index.
    if (!demod_) demod_ = freqdem_create(index_);
    FloatBlock* out = newFloatBlock(block->length, double(block->samplerate));
    if (!out) return nullptr;
    if (!demod_) {
        out->length = 0;
        return out;
    }
    // liquid-dsp does not write to its input.
    cf* x = static_cast<cf*>(const_cast<void*>(block->data));
    if (block->length) freqdem_demodulate_block(demod_, x, block->length, out->data);
    return out;
}

void NbfmModem::demodulateInPlace(TYPECPX* samples, int count) {
    if (!demod_ || !samples || count < 1) return;
    for (int i = 0; i < count; i++) {
        float y = 0.0f;
        freqdem_demodulate(demod_, cf(samples[i].re, samples[i].im), &y);
        samples[i] = {y, y};
    }
}

// Shared core of both modulate overloads: value(i) is the frequency in cycles per sample, already
// scaled by the index, and the phase is its running sum. The callers add the sample rate and
// centre frequency.
template <typename Value>
CpxBlock* NbfmModem::modulateValues(uint32_t n, Value value) {
    // Computed in 64 bits because n x factor can exceed 32; the allocator takes the count as an
    // int, hence the limit.
    const uint64_t total = uint64_t(n) * uint64_t(factor_);
    if (total == 0 || total > uint64_t(INT32_MAX)) return nullptr;
    CpxBlock* out = CpxBlockAlloc(int(total), 1, CF32);
    if (!out) return nullptr;
    out->length = uint32_t(total);  // the id comes from the block counter
    out->timestamp = getTimeStamp();
    out->scale = 1.0f;
    auto* y = static_cast<TYPECPX*>(out->data);
    double p = phase_;
    size_t k = 0;
    std::vector<float> u(static_cast<size_t>(factor_));
    for (uint32_t i = 0; i < n; i++) {
        const double v = value(i);
        if (!interp_) {
            // Written before the phase advances, so the first sample carries the phase the
            // previous block ended on. From phase 0, a value of 1 with index 0.25 moves a quarter
            // turn per sample: (1, 0), (0, 1), (-1, 0).
            y[k++] = {float(std::cos(p)), float(std::sin(p))};
            p += 2.0 * M_PI * v;
            continue;
        }
        // One input value yields factor_ outputs, which is the size of u. The filter keeps its
        // history between calls, so blocks join here too.
        firinterp_rrrf_execute(interp_, float(v), u.data());
        for (float w : u) {
            y[k++] = {float(std::cos(p)), float(std::sin(p))};
            p += 2.0 * M_PI * double(w);
        }
    }
    phase_ = p;
    return out;
}

CpxBlock* NbfmModem::modulate(const float* values, uint32_t n, double rate) {
    if (!values && n) return nullptr;
    const double k = double(index_);
    CpxBlock* out = modulateValues(n, [&](uint32_t i) { return double(values[i]) * k; });
    if (out) {
        const double r = double(factor_) * rate;
        // Converting NaN or a double beyond the int64_t range (about 9.22e18) is undefined, so
        // such a rate is stored as 0.
        out->samplerate = std::isfinite(r) && std::fabs(r) < 9.2e18 ? int64_t(r) : 0;
        out->center_freq = 0;
    }
    return out;
}

CpxBlock* NbfmModem::modulate(const CpxBlock* block) {
    if (!readable(block)) return nullptr;
    const auto* x = static_cast<const TYPECPX*>(block->data);
    const float k = index_;
    CpxBlock* out = modulateValues(block->length, [&](uint32_t i) { return double(x[i].re * k); });
    if (out) {
        out->samplerate = int64_t(factor_) * block->samplerate;
        out->center_freq = block->center_freq;
    }
    return out;
}

// ---------------------------------------------------------------------------
// AM

AmModem::~AmModem() {
    if (mod_) ampmodem_destroy(mod_);
    if (demod_) ampmodem_destroy(demod_);
}

bool AmModem::configure(float index, Type type, bool suppressedCarrier, int agc) {
    if (type != kDSB && type != kUSB && type != kLSB) return false;
    // liquid-dsp's sideband demodulator divides by the index.
    if (suppressedCarrier && type != kDSB && index == 0.0f) return false;
    // The enum's numbers go to the library unchanged, so they must keep matching its DSB, USB, LSB
    // order.
    const auto t = liquid_ampmodem_type(type);
    // One object per direction, so that modulating does not disturb the demodulator's state. Both
    // are made before the lock is taken, which keeps a running down-converter waiting only for the
    // swap.
    ampmodem m = ampmodem_create(index, t, suppressedCarrier ? 1 : 0);
    ampmodem d = ampmodem_create(index, t, suppressedCarrier ? 1 : 0);
    if (!m || !d) {
        if (m) ampmodem_destroy(m);
        if (d) ampmodem_destroy(d);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (mod_) ampmodem_destroy(mod_);
    if (demod_) ampmodem_destroy(demod_);
    mod_ = m;
    demod_ = d;
    index_ = index;
    type_ = type;
    suppressed_ = suppressedCarrier;
    if (agc >= 0) agc_on_ = agc != 0;
    return true;
}

bool AmModem::isConfigured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return demod_ != nullptr;
}

float AmModem::modulationIndex() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_;
}

int AmModem::type() {
    std::lock_guard<std::mutex> lock(mutex_);
    return type_;
}

bool AmModem::suppressedCarrier() {
    std::lock_guard<std::mutex> lock(mutex_);
    return suppressed_;
}

bool AmModem::agcEnabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return agc_on_;
}

// Magnitude followed by a DC blocker: env_ is a leaky sum and the output is its change. A steady
// magnitude of 1 from a fresh start gives sums 1, 1.98, 2.9404 and outputs 1, 0.98, 0.9604, fading
// to 0, so the carrier disappears and the modulation stays.
float AmModem::envelope(const TYPECPX& x) {
    const float a = std::sqrt(x.re * x.re + x.im * x.im);
    const float s = float(kEnvelopeDecay * double(env_) + double(a));
    const float y = s - env_;
    env_ = s;
    return y;
}

FloatBlock* AmModem::demodulate(const CpxBlock* block) {
    if (!readable(block)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!demod_) return nullptr;
    FloatBlock* out = newFloatBlock(block->length, double(block->samplerate));
    if (!out) return nullptr;
    const auto* x = static_cast<const TYPECPX*>(block->data);
    const uint32_t n = block->length;
    if (suppressed_) {
        for (uint32_t i = 0; i < n; i++) ampmodem_demodulate(demod_, cf(x[i].re, x[i].im), &out->data[i]);
    } else {
        for (uint32_t i = 0; i < n; i++) out->data[i] = envelope(x[i]);
    }
    if (agc_on_ && n > 0) {
        // Set once, from the first block's rate: later rates do not retune it.
        if (!agc_ready_ && block->samplerate > 0) {
            // Knee at -120 dB, 2 percent slope and a 200 ms hang, which is 1600 samples at 8000
            // Hz. The manual gain of 20 has no effect while the automatic mode is on.
            agc_.SetParameters(true, true, -120, 20, 2, 200, float(block->samplerate));
            agc_ready_ = true;
        }
        // The gain control delays the audio by about 15 ms, so a block starts with the tail of the
        // previous one, or with zeros the first time.
        if (agc_ready_) agc_.ProcessData(int(n), out->data, out->data);
    }
    return out;
}

void AmModem::demodulateInPlace(TYPECPX* samples, int count) {
    if (!samples || count < 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Without configure suppressed_ is false, so the envelope path below runs and needs no library
    // object.
    if (suppressed_) {
        if (!demod_) return;
        for (int i = 0; i < count; i++) {
            float y = 0.0f;
            ampmodem_demodulate(demod_, cf(samples[i].re, samples[i].im), &y);
            samples[i] = {y, y};
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        const float y = envelope(samples[i]);
        samples[i] = {y, y};
    }
}

void AmModem::modulateInPlace(TYPECPX* samples, int count) {
    if (!samples || count < 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Before configure the samples stay as they are.
    if (!mod_) return;
    for (int i = 0; i < count; i++) {
        cf y;
        ampmodem_modulate(mod_, samples[i].re, &y);
        samples[i] = {y.real(), y.imag()};
    }
}

CpxBlock* AmModem::modulate(const float* values, uint32_t n, double rate) {
    if (n == 0 || !values || n > uint32_t(INT32_MAX)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mod_) return nullptr;
    CpxBlock* out = CpxBlockAlloc(int(n), 1, CF32);
    if (!out) return nullptr;
    out->id = 0;
    out->length = n;
    out->samplerate = std::isfinite(rate) && std::fabs(rate) < 9.2e18 ? int64_t(rate) : 0;
    out->center_freq = 0;
    out->timestamp = getTimeStamp();
    out->scale = 1.0f;
    auto* y = static_cast<cf*>(out->data);
    for (uint32_t i = 0; i < n; i++) ampmodem_modulate(mod_, values[i], &y[i]);
    return out;
}
