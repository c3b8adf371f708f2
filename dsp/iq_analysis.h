// Analyses of one held sample block: averaged and hold power spectra with
// peak search, spectrum CSV logs, FFT autocorrelation with its peak list, a
// real-tap FIR filter and a frequency shift. The holder keeps the block and
// its FFT cache and guards both; these functions take no lock of their own
// (plan creation goes through FFTWMT's guard).
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/cpxblock.h"

namespace iqanalysis {

// One transform size with its buffers, plans and exact-Blackman window,
// kept between calls of the same size.
class FFTCache {
public:
    FFTCache() = default;
    ~FFTCache();
    FFTCache(const FFTCache&) = delete;
    FFTCache& operator=(const FFTCache&) = delete;

    // Ready for size n (rebuilt only when n changes); false when n < 1 or
    // memory runs out (the cache is then empty).
    bool prepare(int n);
    int size() const { return n_; }
    fftwf_complex* in() { return in_; }
    fftwf_complex* out() { return out_; }
    fftwf_plan forward() { return fwd_; }
    fftwf_plan backward() { return bwd_; }
    const double* window() const { return window_.data(); }

private:
    void release();

    int n_ = 0;
    fftwf_complex* in_ = nullptr;
    fftwf_complex* out_ = nullptr;
    fftwf_plan fwd_ = nullptr;
    fftwf_plan bwd_ = nullptr;
    std::vector<double> window_;
};

// Exact-Blackman window of size n into values; nothing for null or n <= 0.
void blackmanWindow(double* values, int n);

// Averaged (and optionally max- and min-hold) power spectrum in dB of one
// channel over segments of n samples, bins ordered from the lowest
// frequency up (bin n/2 first). `samples` in 1..length-1 limits the samples
// used; the last segment is zero-padded. An integer block is converted to
// CF32 first. False (nothing written) for a block shorter than n, a channel
// that does not exist, n < 1 or no memory.
bool powerSpectrum(FFTCache& cache, CpxBlock* b, double* average, float* max_hold, float* min_hold, int n,
                   int* segments, int64_t samples, int channel);

struct Peak {
    int index;
    double value;      // dB
    double frequency;  // (start + index * step) / factor, 5 decimals
};
// Peaks of n dB values standing out of their 5-point smoothed curve by 2.5
// standard deviations of the residual, largest first (one per value).
std::vector<Peak> findPeaks(const double* x, int n, float start, float step, float factor);

// What a power spectrum of n bins shows besides its values.
struct SpectrumSummary {
    double factor = 1;                // Hz per frequency unit: 1e3 for a centre below 1 MHz, else 1e6
    std::vector<double> frequencies;  // bin k at centre - rate / 2 + k * rate / n, in units, 5 decimals
    std::vector<Peak> peaks;          // findPeaks over the bins, offsets from the centre
    float min = 200, max = -200;      // dB; max at bin maxpos (-1: none above -200)
    int maxpos = -1;
    double average = 0;               // mean of the bins
};
SpectrumSummary summarizeSpectrum(const double* bins, int n, int64_t rate, int64_t centre);

// Autocorrelation over consecutive windows of `size` samples (FFT size
// 2 * size), summed and normalised to lag 0. False for size < 5, a block
// shorter than size, a channel that does not exist, an all-zero lag 0 or no
// memory.
bool autocorrelation(FFTCache& cache, CpxBlock* b, float* out, int size, int* iterations, float* factor,
                     int channel);

struct ACPeak {
    double time;   // us, 3 decimals
    double value;  // 3 decimals
    int index;
};
// The dips of the autocorrelation below its smoothed curve, deepest first,
// until one is below a tenth of the deepest; lags past the end are skipped.
std::vector<ACPeak> acPeaks(const float* ac, int size, double time_res_us);

// Convolution of every channel with real taps: output m is the sum of
// taps[j] * x[m + count - 1 - j]; the last count - 1 outputs are 0. An
// integer block is converted first. False (block unchanged) without
// samples, for count < 1, more taps than samples or no memory.
bool firFilter(CpxBlock* b, const float* taps, int count);
// The same over one channel's n samples into out (n - count + 1 outputs).
void firValid(const TYPECPX* x, size_t n, const float* taps, int count, TYPECPX* out);

// Mixes one channel by hz with the self-correcting phasor and moves the
// centre frequency by hz (in double precision). Nothing without samples,
// rate or for a channel that does not exist.
void shiftBy(CpxBlock* b, float hz, int channel);

// Script rounding: float(v) * 1000 (or 100000) truncated toward zero.
double round3(double v);
double round5(double v);

// What one CSV spectrum line carries besides the averages.
struct CSVMeta {
    int64_t center_freq;
    int64_t samplerate;
    int64_t timestamp;
    bool gps_fix;
    double latitude, longitude, altitude;
};
// Appends one data line to path, writing the header line first when the
// file is new. False, after "Cannot write to file [path]", when it cannot
// be opened.
bool appendSpectrumCSV(const std::string& path, const CSVMeta& meta, const double* average, int n);

} // namespace iqanalysis
