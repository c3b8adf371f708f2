// Down-converter: NCO frequency shift followed by a cascade of decimate-by-2
// stages, each picked for the ratio of the wanted bandwidth to the rate at
// that point. Runs in the caller's thread, no lock: the caller serialises
// configuration and processing.
#pragma once

#include <memory>

#include "base/cpxblock.h"

class CDownConvert {
public:
    // One decimate-by-2 stage. Streams: history and the decimation phase carry
    // over between calls, so any block sizes (odd, or shorter than the
    // filter) give the same samples as one long block. in may equal out.
    class CDec2 {
    public:
        virtual ~CDec2() = default;
        virtual void reset() = 0;
        // This stage's delay figure, in its own input samples.
        virtual int delay() = 0;
        // Returns the outputs written: n/2, give or take the carried phase.
        virtual int DecBy2(int n, TYPECPX* in, TYPECPX* out) = 0;
    };
    class CCicN3DecimateBy2;
    class CHalfBand11TapDecimateBy2;
    class CHalfBandDecimateBy2;

    static constexpr int kMaxStages = 11;

    CDownConvert();
    virtual ~CDownConvert();
    CDownConvert(const CDownConvert&) = delete;
    CDownConvert& operator=(const CDownConvert&) = delete;

    // NCO frequency in Hz at the input rate: the signal is multiplied by
    // e^{+j 2 pi f n / rate}, so a signal at +F comes to 0 Hz with f = -F.
    // The phase runs on.
    void SetFrequency(float f_hz);
    // Builds the cascade for input rate and bandwidth (Hz); returns the output
    // rate truncated. Unchanged arguments change nothing. Throws
    // std::bad_alloc when a stage cannot have its buffers; the next call
    // builds again.
    int SetDataRate(float in_rate_hz, float bandwidth_hz);
    // Wide-band variant: 51-tap stages only, down to about 100 kHz (throws
    // as SetDataRate does).
    float SetWfmDataRate(float in_rate_hz, float bandwidth_hz);
    // Mixes the n samples in place in `in` (the caller's samples are
    // overwritten), decimates them in place and copies the result to out
    // unless out is in. out must hold n / 2^stages + 1 samples. Returns the
    // outputs written, 0 for n <= 0.
    int ProcessData(int n, TYPECPX* in, TYPECPX* out);
    void reset();
    // Sum of the stages' delay figures (0 without stages).
    int delay();
    // Block size callers should not exceed per call: 131072 when the first
    // stage is a long half-band, -1 for no limit. Larger blocks still work.
    int getMaxInSize() const { return max_in_size_; }
    void DeleteFilters();

    float outputRate() const { return out_rate_; }
    int stageCount() const;
    // Taps of stage i: 4 for the CIC stage, 11..51 for half-bands, 0 past the end.
    int stageTaps(int i) const;

private:
    enum class Mode { None, Narrow, Wide };
    void updateNco();
    void mix(TYPECPX* x, int n);

    float out_rate_ = 100000.0f;
    float nco_hz_ = 0.0f;
    float nco_inc_ = 0.0f;
    float in_rate_ = 100000.0f;
    float bandwidth_ = 10000.0f;
    // Mixer: kLanes phasors, one per sample index modulo kLanes, each turned
    // by kLanes steps per use, so the lanes run side by side and any block
    // sizes give the same samples. lane_ is the next sample's lane; the
    // previous sample's lane holds the phasor the stream has reached.
    static constexpr int kLanes = 8;
    float lane_re_[kLanes] = {};
    float lane_im_[kLanes] = {};
    int lane_ = 0;
    float step_cos_ = 1.0f;  // the turn by kLanes steps
    float step_sin_ = 0.0f;
    std::unique_ptr<CDec2> stages_[kMaxStages];
    int stage_taps_[kMaxStages] = {};
    int max_in_size_ = -1;
    Mode mode_ = Mode::None;
};

// Third-order CIC decimator by 2: the FIR (1, 3, 3, 1)/8.
class CDownConvert::CCicN3DecimateBy2 : public CDownConvert::CDec2 {
public:
    CCicN3DecimateBy2();
    void reset() override;
    int delay() override { return 1; }
    int DecBy2(int n, TYPECPX* in, TYPECPX* out) override;

private:
    TYPECPX hist_[3];  // last inputs, newest last
    int parity_ = 0;   // index parity of the next input; outputs on odd ones
};

// Decimating half-band FIR of 4m+3 taps (centre tap 0.5, other odd taps 0),
// symmetric, given by its even taps h[0], h[2], ... before the centre.
class CDownConvert::CHalfBandDecimateBy2 : public CDownConvert::CDec2 {
public:
    // taps: 11, 15, 19, ..., 51; coeffs: (taps+1)/4 values.
    // Throws std::bad_alloc when its buffers cannot be had.
    CHalfBandDecimateBy2(int taps, const float* coeffs);
    ~CHalfBandDecimateBy2() override;
    void reset() override;
    int delay() override { return taps_ - 1; }
    int DecBy2(int n, TYPECPX* in, TYPECPX* out) override;

    // The coefficient table for a tap count, null when there is none.
    static const float* table(int taps);

protected:
    static constexpr int kChunk = 2048;  // inputs filtered per pass
    int run(int n, const TYPECPX* in, TYPECPX* out);

    int taps_;
    int half_;         // m + 1 = (taps + 1) / 4 even taps before the centre
    float coef_[13];
    TYPECPX* x_;       // taps-1 history samples, then the chunk
    TYPECPX* even_;    // samples on output positions, from the first output's oldest tap
    TYPECPX* odd_;     // the samples between them (the centre tap's)
    int parity_ = 0;   // index parity of the next input; outputs on even ones
};

// The 11-tap half-band: h0 = h10 = 0.00604310306, h2 = h8 = -0.0493725166,
// h4 = h6 = 0.293329448, h5 = 0.5.
class CDownConvert::CHalfBand11TapDecimateBy2 : public CDownConvert::CHalfBandDecimateBy2 {
public:
    CHalfBand11TapDecimateBy2();
    int delay() override { return 10; }
};
