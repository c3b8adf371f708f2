// Stateless computations on whole blocks of complex samples: tones, mixing,
// powers, FM demodulation, offset estimate, level profile, resampling, noise
// test, power spectra, low-pass filtering with decimation and polyphase
// channel decomposition. Each call runs to completion in the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpxblock.h"

class StopQuery;

namespace dspfn {

// Mixer without a trigonometric call per sample, in single precision:
// out = in x q, then q := p x e^(j theta), p := q x (1.95 - |p|^2). The
// amplitude correction has no square root, so |q| settles near sqrt(0.95).
class RecursiveOscillator {
public:
    explicit RecursiveOscillator(float theta = 0.0f) { setAngle(theta); }
    // New step per sample [rad]; the phase runs on.
    void setAngle(float theta);
    // out may be in.
    void rotate(const TYPECPX* in, TYPECPX* out, size_t n);

private:
    float qr_ = 1.0f, qi_ = 0.0f;
    float pr_ = 1.0f, pi_ = 0.0f;
    float cr_ = 1.0f, ci_ = 0.0f;
};

// count samples of A e^(j (2 pi freq i / rate + phase)), in double precision;
// freq 0 gives (A, 0) for A > 0, else zeros.
void tone(TYPECPX* out, size_t count, float freq, double rate, float amplitude, double phase_rad);

// x^2 and x^4 of every sample; out may be in.
void square(const TYPECPX* in, TYPECPX* out, size_t n);
void quadric(const TYPECPX* in, TYPECPX* out, size_t n);

// out[i] = arg(x[i-1] conj(x[i])) / (2 pi), each step wrapped into (-pi, pi],
// with x[-1] = 1: a tone at +f reads -f / rate everywhere.
void fmdemod(const TYPECPX* in, float* out, size_t n);

// Frequency offset [Hz] of the dominant carrier: bisection on the mean phase
// increment of the block mixed by the recursive oscillator. 0 for DC, fewer
// than 2 samples or a rate <= 0; NaN when the measure is no number (values
// that are none, or too large to multiply in single precision). Gives up,
// with NaN, when stop asks between passes over the block.
double offset(const TYPECPX* in, size_t n, double rate, const StopQuery* stop = nullptr);

// The level, in dB, given to a spectrum bin or window without any power:
// log10 of 0 would be -infinity.
constexpr float kSilenceDb = -160.0f;

// 20 log10(rms) of each full run of `window` samples (-160 for silence);
// window >= 1.
std::vector<float> rmsProfile(const TYPECPX* in, size_t n, size_t window);

// Resamples by ratio (output rate / input rate, > 0) through a fractional
// resampler fed pieces of at most 10000 samples; writes at most capacity
// samples and returns their count.
size_t resample(const TYPECPX* in, size_t n, double ratio, TYPECPX* out, size_t capacity);

// Percentage of magnitudes off the Rayleigh law (low for Gaussian noise);
// n >= 1.
float noiseTest(const TYPECPX* in, size_t n);

// The exact Blackman window over count values; nothing for null or count <= 0.
void blackman_window(float* values, int count);

// Number of spectra powerSpectra makes: windows of `size` starting at
// start + k (size - overlap) that end before the last sample. Arguments as
// checked by the caller: size >= 2 even, 0 <= start, 0 <= overlap < size.
size_t powerSpectrumCount(size_t length, int size, size_t start, int overlap);
// Windowed power spectra: per spectrum `size` values in dB of |X[b]| / size
// (-160 for 0), negative frequencies first. out holds
// powerSpectrumCount(...) x size values.
void powerSpectra(const TYPECPX* in, size_t length, int size, size_t start, int overlap, float* out);
// The average over `rows` consecutive rows of n samples of their spectra:
// exact-Blackman window, FFT, |X[b]| / n in dB (-160 for 0), negative
// frequencies first; n values into out. n >= 1, rows >= 1. Throws
// std::bad_alloc or std::runtime_error when no plan can be made.
void averageSpectrumDb(const TYPECPX* in, int n, int rows, float* out);

// Low-pass of cutoff_hz (two-sided band cutoff_hz wide), after mixing the
// component at +lo_hz to 0 Hz in place in `in` (lo 0: no mixing), keeping
// every decimation-th sample. The filter is not flushed. Writes at most
// capacity samples and returns their count.
size_t filter(TYPECPX* in, size_t n, double rate, float cutoff_hz, int decimation, float lo_hz, TYPECPX* out,
              size_t capacity);

// Taps per branch of decompose's filter bank for M channels.
int decomposeTaps(int channels);
// Splits into M channels by a polyphase filter bank over frames of M
// samples, first mixed by the recursive oscillator at shift_hz when mix is
// set. The first P frames only prime the bank; out[k] receives bank output
// (ceil(M / 2) + k) mod M, so channel 0 is the lowest band. Writes
// floor(n / M) - P samples (none when that is not positive) per channel,
// each out[k] holding that many; returns the count per channel.
size_t decompose(const TYPECPX* in, size_t n, int channels, bool mix, float shift_hz, double rate,
                 TYPECPX* const* out);

// The taps of a filter matched to `reference`: its samples time-reversed and
// conjugated, over its total energy (1 when it has none).
std::vector<TYPECPX> matchedTaps(const std::vector<TYPECPX>& reference);

// Mean and unbiased standard deviation of n values in double precision; 0, 0
// without values, a NaN deviation for one.
void moments(const float* values, size_t n, double& mean, double& sd);

} // namespace dspfn
