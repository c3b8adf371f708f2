// Sample-rate change by any ratio: each output is interpolated from 48
// inputs with a Blackman-Harris windowed sinc tabulated at 10000 points per
// input sample. Runs in the caller's thread, no lock.
#pragma once

#include <cstdint>

#include "base/cpxblock.h"

class CFractResampler {
public:
    static constexpr int kTaps = 48;
    static constexpr int kPhases = 10000;  // table points per input sample

    CFractResampler();
    virtual ~CFractResampler();
    CFractResampler(const CFractResampler&) = delete;
    CFractResampler& operator=(const CFractResampler&) = delete;

    // Prepares for calls of up to maxInput samples (the table is built by the
    // first call and kept); clears the history and the position. The same
    // maximum again does nothing.
    void Init(unsigned maxInput);
    // Position 0 and a zero history.
    void reset();
    // Latency figure the DDC adds to its other stages' delays.
    int delay() const { return kTaps; }
    // One output per `step` inputs (step = input rate / output rate, > 0).
    // out must hold n/step + 1 samples. Longer inputs than maxInput are
    // processed in maxInput pieces. Returns the outputs written; 0 with a
    // line on stderr for a null out, a bad step or before Init.
    int Resample(unsigned n, float step, const TYPECPX* in, TYPECPX* out);
    int Resample(int n, float step, const float* in, float* out);

    unsigned maxInput() const { return max_input_; }

private:
    template <bool kComplex>
    int run(unsigned n, double step, const float* in, float* out);
    void buildTable();

    double position_ = 0.0;  // read position in inputs from the start of the history
    // Row r holds the 48 weights for a read position r/10000 of a sample
    // before the first of the 48 inputs it uses.
    float* table_ = nullptr;
    float* hist_re_ = nullptr;  // 48 carried inputs, then the current ones
    float* hist_im_ = nullptr;
    uint32_t max_input_ = 0;
};
