// Analogue modems over liquid-dsp: narrow-band FM and AM (double or single
// sideband), plus the two small interfaces through which a down-converter
// runs any of them on its output without knowing which one it is.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/cpxblock.h"
#include "dsp/agc.h"

// liquid-dsp handles, declared here to keep its header out of ours.
typedef struct freqdem_s* freqdem;
typedef struct firinterp_rrrf_s* firinterp_rrrf;
typedef struct ampmodem_s* ampmodem;

class AnalogDemodulator {
public:
    virtual ~AnalogDemodulator() = default;
    // The first channel of a CF32 block demodulated into a new block owned by
    // the caller; null when the block cannot be read or memory runs out.
    virtual FloatBlock* demodulate(const CpxBlock* block) = 0;
    // Each sample becomes (y, y), y its demodulated value.
    virtual void demodulateInPlace(TYPECPX* samples, int count) = 0;
};

class AnalogModulator {
public:
    virtual ~AnalogModulator() = default;
    // The I part of each sample is the modulating value; the sample becomes
    // the modulated one.
    virtual void modulateInPlace(TYPECPX* samples, int count) = 0;
};

// FM: liquid-dsp's discriminator demodulates; the modulator is a phase
// accumulator, optionally fed through a root-Nyquist interpolator. Used from
// one thread; no lock.
class NbfmModem : public AnalogDemodulator {
public:
    static constexpr float kInitialIndex = 12500.0f / 48000.0f;
    static constexpr float kDefaultIndex = 0.25f;
    // Larger factors would make blocks of billions of samples from a small one.
    static constexpr int kMaxInterpolation = 1024;

    enum class Config { Ok, BadIndex, BadFactor };

    NbfmModem() = default;
    ~NbfmModem() override;
    NbfmModem(const NbfmModem&) = delete;
    NbfmModem& operator=(const NbfmModem&) = delete;

    // index must lie in (0, 1); factor (only when setFactor) above
    // kMaxInterpolation is refused, <= 0 means 1. A refusal changes nothing.
    // Otherwise the demodulator and the interpolator are made anew; the
    // modulator's phase runs on.
    Config configure(float index, bool setFactor, double factor);

    FloatBlock* demodulate(const CpxBlock* block) override;
    // Nothing until a demodulator exists (configure or one demodulate).
    void demodulateInPlace(TYPECPX* samples, int count) override;

    // n real values at `rate` Hz, scaled by the index in double precision:
    // a new CF32 block of n x factor samples at factor x rate, centre 0;
    // null for n = 0 or when memory runs out.
    CpxBlock* modulate(const float* values, uint32_t n, double rate);
    // The I parts of the first channel of a CF32 block, scaled in single
    // precision; the result keeps the block's centre frequency.
    CpxBlock* modulate(const CpxBlock* block);

    float modulationIndex() const { return index_; }
    int interpolation() const { return factor_; }
    double phase() const { return phase_; }
    bool hasDemodulator() const { return demod_ != nullptr; }

private:
    template <typename Value>
    CpxBlock* modulateValues(uint32_t n, Value value);

    float index_ = kInitialIndex;
    double phase_ = 0.0;  // never wrapped: cos/sin take it as it is
    freqdem demod_ = nullptr;
    firinterp_rrrf interp_ = nullptr;
    int factor_ = 1;
};

// AM: liquid-dsp's ampmodem modulates and demodulates suppressed-carrier
// signals; with a carrier an envelope detector with its mean removed
// demodulates. A mutex serialises everything, so a down-converter may run it
// while its script uses it.
class AmModem : public AnalogDemodulator, public AnalogModulator {
public:
    enum Type { kDSB = 0, kUSB = 1, kLSB = 2 };
    static constexpr float kDefaultIndex = 0.6f;
    static constexpr double kEnvelopeDecay = 0.98;

    AmModem() = default;
    ~AmModem() override;
    AmModem(const AmModem&) = delete;
    AmModem& operator=(const AmModem&) = delete;

    // False, with nothing changed, for a suppressed-carrier sideband with
    // index 0 (the library's demodulator divides by it) or when the library
    // refuses. agc: -1 keeps the setting, else 0 off, 1 on. The envelope
    // state and the AGC run on.
    bool configure(float index, Type type, bool suppressedCarrier, int agc);
    bool isConfigured();

    // Null before configure (or when memory runs out).
    FloatBlock* demodulate(const CpxBlock* block) override;
    // Works at once: a new modem detects the envelope. No AGC here.
    void demodulateInPlace(TYPECPX* samples, int count) override;
    void modulateInPlace(TYPECPX* samples, int count) override;
    // n real values at `rate` Hz; null before configure, for n = 0 or when
    // memory runs out.
    CpxBlock* modulate(const float* values, uint32_t n, double rate);

    float modulationIndex();
    int type();
    bool suppressedCarrier();
    bool agcEnabled();

private:
    float envelope(const TYPECPX& x);  // under mutex_

    std::mutex mutex_;
    float index_ = kDefaultIndex;
    int type_ = kUSB;
    bool suppressed_ = false;
    ampmodem mod_ = nullptr;
    ampmodem demod_ = nullptr;
    float env_ = 0.0f;
    bool agc_ready_ = false;
    CAgc agc_;
    bool agc_on_ = false;
};
