// Complex band-pass filter of 2049 taps applied by FFT fast convolution
// (overlap-save, FFT size 4096: each block of 2048 new samples gives 2048
// outputs). Runs in the caller's thread, no lock.
#pragma once

#include <fftw3.h>

#include "base/cpxblock.h"

class CFastFIR {
public:
    static const int CONV_FFT_SIZE = 4096;
    static constexpr int kTaps = 2049;
    static constexpr int kBlock = CONV_FFT_SIZE - (kTaps - 1);  // outputs per FFT block

    // Throws std::bad_alloc when its buffers cannot be had.
    CFastFIR();
    ~CFastFIR();
    CFastFIR(const CFastFIR&) = delete;
    CFastFIR& operator=(const CFastFIR&) = delete;

    // Pass band lowCut..highCut (Hz) shifted by offset (Hz), at sampleRate
    // (Hz). Both edges must lie strictly inside +-sampleRate/2 and low below
    // high; otherwise "Filter Parameter error" is printed and the previous
    // kernel stays. Unchanged arguments do nothing. Collected samples and
    // history are kept. Throws std::bad_alloc, the filter as it was, when
    // the first call cannot have its buffers.
    void SetupParameters(float lowCut, float highCut, float offset, float sampleRate);
    // Filters n samples; writes the outputs that became available (a
    // multiple of 2048, up to n + 2047) to out and returns their count.
    // in and out must differ. Before the first SetupParameters: 0.
    int ProcessData(unsigned n, const TYPECPX* in, TYPECPX* out);
    // The same, refusing (0, nothing consumed, a line on stderr) when out
    // holds fewer than outputCount(n) samples.
    int ProcessData(unsigned n, const TYPECPX* in, TYPECPX* out, unsigned out_capacity);
    // Outputs that n more input samples will give.
    unsigned outputCount(unsigned n) const;
    // Drops the samples of the block being collected; the history stays.
    void reset();
    // Latency figure the DDC adds to its other stages' delays.
    int delay() const { return CONV_FFT_SIZE + kTaps; }
    // Releases buffers and plans; the object does nothing more afterwards.
    void FreeMemory();

private:
    bool design();
    int filterBlocks(unsigned n, const TYPECPX* in, TYPECPX* out);

    fftwf_complex* time_in_ = nullptr;   // history (2048) then the block being collected
    fftwf_complex* spectrum_ = nullptr;
    fftwf_complex* time_out_ = nullptr;
    fftwf_plan forward_ = nullptr;
    fftwf_plan backward_ = nullptr;
    float low_cut_ = -1.0f, high_cut_ = 1.0f, offset_ = 1.0f, sample_rate_ = 1.0f;
    int pos_ = kTaps - 1;
    float* window_ = nullptr;
    fftwf_complex* filter_ = nullptr;    // kernel spectrum, scaled by 1/N
    bool freed_ = false;
};
