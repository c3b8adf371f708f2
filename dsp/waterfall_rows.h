// Spectrum rows of a block stream for waterfall images and spectrum frames:
// fps windowed power spectra per second of signal, as dB levels in display
// order (negative frequencies first) or as palette indices.
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/cpxblock.h"

class IQWindow;

// The waterfall colour table: 256 red, green, blue triples (black, blue,
// light blue, yellow, red, white).
void waterfallPalette(uint8_t rgb[768]);

// Cuts a block stream into slices of N samples, perSecond per second of
// signal. The window is made from the first block with a length and a rate:
// one second of samples, slices N long, rate/perSecond - N apart (at least
// 0), 100 queued at most. A rate not above N leaves it without slicing.
// The window never holds more than maxWindowSamples: above that rate it
// holds that many when a slice and its gaps fit, else nothing is sliced.
class SpectrumSlices {
public:
    static constexpr int64_t kDefaultMaxWindowSamples = (int64_t(64) << 20) / int64_t(sizeof(TYPECPX));

    // fftLength 2..65535, perSecond >= 1, maxWindowSamples 2..INT_MAX;
    // others throw std::invalid_argument.
    SpectrumSlices(int fftLength, int perSecond, int64_t maxWindowSamples = kDefaultMaxWindowSamples);
    ~SpectrumSlices();
    SpectrumSlices(const SpectrumSlices&) = delete;
    SpectrumSlices& operator=(const SpectrumSlices&) = delete;

    // The caller keeps the block. False for a block of length or rate 0.
    bool append(const CpxBlock* b);
    int waiting();
    // The oldest slice, owned by the caller; null when none waits.
    CpxBlock* pop();
    // Rate of the first usable block (0 before it).
    int64_t sampleRate() const { return rate_; }
    bool slicing() const { return slicing_; }

private:
    int n_, per_second_;
    int64_t max_window_;
    int64_t rate_ = 0;
    bool slicing_ = false;
    std::unique_ptr<IQWindow> window_;
};

// Levels of N-sample slices: Blackman-Nuttall window over N - 1, FFT,
// 20 log10(|X| / N) per bin, bins N/2 .. N-1 first, then 0 .. N/2-1.
class SpectrumLevels {
public:
    // n 2..65535; others throw std::invalid_argument.
    explicit SpectrumLevels(int n);
    ~SpectrumLevels();
    SpectrumLevels(const SpectrumLevels&) = delete;
    SpectrumLevels& operator=(const SpectrumLevels&) = delete;

    int size() const { return n_; }
    // levels: N floats. Samples beyond a shorter CF32 slice count as 0;
    // another sample type gives a row of zero samples.
    void compute(const CpxBlock* slice, float* levels);
    void compute(const TYPECPX* samples, float* levels);

private:
    int n_;
    std::vector<float> window_;
    fftwf_complex* buffer_ = nullptr;
    fftwf_plan plan_ = nullptr;
};

// Palette indices of one row of levels for the range [min, max] (min < max):
// 0 at or below min, 255 at or above max (254 where the single-precision
// product falls just short). lo and hi take the row's extremes.
void paintRow(const float* levels, int n, float min, float max, uint8_t* row, float& lo, float& hi);

// A level as hundredths of a dB: 20000 outside -200 .. 200 dB (or NaN).
int16_t centiDb(float level);
