// Long complex FIR filter by FFT fast convolution (overlap-save), with an
// optional frequency shift of the input. Samples go in with append() in
// chunks of any size and come out with get().
#pragma once

#include <fftw3.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/cpxblock.h"

class ConvFft;

// Largest FFT and block sizes the overlap-save filters and channelizer
// accept; beyond them int counters overflow.
constexpr int kOverlapSaveMaxFFT = 1 << 26;

class OverlapSaveFir {
public:
    // Kaiser-windowed low-pass of 2*(fftSize/8)+1 taps passing +-cutoff/2 of the
    // sample rate. cutoff: fraction of the sample rate, ]0, 1] (above 1 acts as
    // 1); fftSize: N, >= 8. maxIn, maxOut: the largest chunks the caller appends
    // or gets at once [samples]; they only size the buffers.
    // Bad values throw std::invalid_argument.
    OverlapSaveFir(float cutoff, unsigned maxIn, unsigned maxOut, int fftSize);
    // Caller's taps (copied), count >= 1. N starts at fftSize (>= 1) and is
    // doubled until it holds the taps. getCutoff() is then -1.
    OverlapSaveFir(const float* taps, int count, unsigned maxIn, unsigned maxOut, int fftSize);
    OverlapSaveFir(const TYPECPX* taps, int count, unsigned maxIn, unsigned maxOut, int fftSize);
    ~OverlapSaveFir();

    OverlapSaveFir(const OverlapSaveFir&) = delete;
    OverlapSaveFir& operator=(const OverlapSaveFir&) = delete;

    // Buffers n samples and filters every complete FFT block while the output
    // has room. With an LO set, the samples are mixed in place in the caller's
    // array first (callers rely on getting them back mixed). Returns the number
    // of filtered samples waiting, or -1 (nothing taken) when n does not fit.
    int append(TYPECPX* in, unsigned n);
    // The same for interleaved 16-bit I/Q, each component divided by fullScale
    // (fullScale < 1: unscaled); the caller's array is not changed.
    int appendcs16(const CS16* in, unsigned n, int fullScale);
    // Moves n filtered samples to out (n = 0: all waiting, getAvailable() of
    // them) and returns their count; -1 and nothing copied when fewer wait.
    int get(TYPECPX* out, unsigned n);
    int getAvailable();
    // Input samples still needed before the next FFT block: N - buffered, >= 0.
    int missingSamplesBeforeOuput();
    // Drops buffered input and waiting output.
    void reset();

    // Mixes the input so that a signal at +offset Hz comes out at 0 Hz.
    // |offset| < 1 Hz switches mixing off; a change below 1 Hz is ignored so the
    // oscillator runs on. rate: sample rate [Hz], > 0.
    void setLO(double offset, double rate);
    void clearLO();
    float getLO();

    // Designed filters: the cutoff; -1 for caller-given taps.
    float getCutoff();
    // Designs the low-pass again for a new cutoff (change >= 0.01 only),
    // dropping buffered input and waiting output.
    void updateCutoff(double cutoff);

    int getTapCount() const { return L_; }
    int getFFTSize() const { return N_; }
    // New input samples consumed, and outputs made, per FFT block: N - L + 1.
    int getStep() const { return step_; }

    // Kaiser-windowed band-pass fLow..fHigh [Hz] at rate fs [Hz, > 0], 2*half+1
    // taps (half >= 0), stop-band attenuation [dB] setting the window's beta.
    // Returns a malloc'ed array the caller frees, or null; *length gets the tap
    // count. Computed in double precision.
    static double* calc_filter(double fs, double fLow, double fHigh, int half, double attenuation, int* length);
    // Order-0 modified Bessel function (polynomial approximation, ~1e-7).
    static double bessi0(double x);

private:
    void allocate(unsigned maxIn, unsigned maxOut);
    void setTaps(const TYPECPX* taps, int count);
    void designLowPass(double cutoff);
    void mix(TYPECPX* samples, unsigned n);
    TYPECPX* inputRoom(unsigned n);
    void runBlocks();

    std::mutex mutex_;
    int L_ = 0;                   // taps
    int N_ = 0;                   // FFT size
    std::unique_ptr<ConvFft> fft_;
    TYPECPX* spectrum_ = nullptr; // of the taps, in the order ConvFft gives
    TYPECPX* scratch_ = nullptr;  // the block filtered, natural order
    int discard_ = 0;             // L - 1
    int step_ = 0;                // N - L + 1
    uint32_t capacity_ = 0;       // K = N + 2*max(maxIn, maxOut)
    // Input: unprocessed samples from inRead_ on, moved to the front only when
    // an append would run past the end, so every FFT block is read where it
    // lies. Output: a ring of K samples.
    TYPECPX* in_ = nullptr;
    TYPECPX* out_ = nullptr;
    uint32_t inRead_ = 0;
    int32_t inFill_ = 0;
    uint32_t outRead_ = 0;
    int32_t outCount_ = 0;
    bool mixing_ = false;
    float rotCos_ = 1.0f;
    float rotSin_ = 0.0f;
    TYPECPX phasor_{1.0f, 0.0f};
    double loOffset_ = 0.0;
    double cutoff_ = -1.0;
};
