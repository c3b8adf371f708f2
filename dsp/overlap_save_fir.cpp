#include "dsp/overlap_save_fir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/conv_fft.h"

// Largest buffer we accept; beyond it int counters overflow.
static const uint64_t kMaxCapacity = uint64_t(1) << 30;

// ---------------------------------------------------------------------------
// Tap design

double OverlapSaveFir::bessi0(double x) {
    // Abramowitz and Stegun 9.8.1 and 9.8.2.
    const double ax = fabs(x);
    if (ax < 3.75) {
        double t = x / 3.75;
        t *= t;
        return 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 +
                     t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    const double t = 3.75 / ax;
    return (exp(ax) / sqrt(ax)) *
           (0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 +
            t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377))))))));
}

double* OverlapSaveFir::calc_filter(double fs, double fLow, double fHigh, int half, double attenuation,
                                    int* length) {
    if (length) *length = 0;
    if (half < 0 || half > kOverlapSaveMaxFFT || !(fs > 0.0)) return nullptr;
    const int n = 2 * half + 1;
    double* h = static_cast<double*>(malloc(sizeof(double) * size_t(n)));
    if (!h) return nullptr;
    // The factor pi belongs to this system's beta (about 16 for 55 dB): a wide
    // main lobe traded for a very deep stop band.
    const double beta = (attenuation - 8.7) * 0.1102 * M_PI;
    const double i0beta = bessi0(beta);
    const double lo = fLow / fs;
    const double hi = fHigh / fs;
    h[half] = 2.0 * (hi - lo);
    for (int k = 1; k <= half; k++) {
        const double r = double(k) / half;
        const double w = bessi0(beta * sqrt(1.0 - r * r)) / i0beta;
        const double v = (sin(2.0 * M_PI * k * hi) - sin(2.0 * M_PI * k * lo)) / (M_PI * k) * w;
        h[half + k] = v;
        h[half - k] = v;
    }
    if (length) *length = n;
    return h;
}

// ---------------------------------------------------------------------------
// Set-up

static void refuse(const std::string& what) { throw std::invalid_argument("OverlapSaveFir: " + what); }

void OverlapSaveFir::allocate(unsigned maxIn, unsigned maxOut) {
    const uint64_t cap = uint64_t(N_) + 2 * uint64_t(maxIn > maxOut ? maxIn : maxOut);
    if (cap > kMaxCapacity) refuse("buffer size " + std::to_string(cap) + " out of range");
    capacity_ = uint32_t(cap);
    fft_.reset(new ConvFft(N_));
    spectrum_ = reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(N_)));
    scratch_ = reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(N_)));
    in_ = static_cast<TYPECPX*>(alignedZeroAlloc(sizeof(TYPECPX) * capacity_));
    out_ = static_cast<TYPECPX*>(alignedZeroAlloc(sizeof(TYPECPX) * capacity_));
    if (!spectrum_ || !scratch_ || !in_ || !out_) {
        fftwf_free(spectrum_);
        fftwf_free(scratch_);
        free(in_);
        free(out_);
        throw std::bad_alloc();
    }
}

// Spectrum of the taps zero-padded to N, scaled by 1/N so that forward FFT,
// product and backward FFT have unity gain.
void OverlapSaveFir::setTaps(const TYPECPX* taps, int count) {
    L_ = count;
    discard_ = L_ - 1;
    step_ = N_ - L_ + 1;
    memset(scratch_, 0, sizeof(TYPECPX) * size_t(N_));
    memcpy(scratch_, taps, sizeof(TYPECPX) * size_t(count));
    fft_->forward(scratch_, spectrum_);
    const double scale = 1.0 / N_;
    for (int i = 0; i < N_; i++) {
        spectrum_[i].re = float(spectrum_[i].re * scale);
        spectrum_[i].im = float(spectrum_[i].im * scale);
    }
}

void OverlapSaveFir::designLowPass(double cutoff) {
    if (cutoff > 1.0) cutoff = 1.0;
    int count = 0;
    double* h = calc_filter(1.0, 0.0, cutoff / 2, N_ / 8, 55.0, &count);
    if (!h) throw std::bad_alloc();
    std::vector<TYPECPX> taps(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) taps[i] = TYPECPX{float(h[i]), 0.0f};
    free(h);
    setTaps(taps.data(), count);
}

OverlapSaveFir::OverlapSaveFir(float cutoff, unsigned maxIn, unsigned maxOut, int fftSize) {
    if (!(cutoff > 0.0f) || !std::isfinite(cutoff)) refuse("cutoff " + std::to_string(cutoff) + " out of range");
    if (fftSize < 8 || fftSize > kOverlapSaveMaxFFT) refuse("fftSize " + std::to_string(fftSize) + " out of range");
    N_ = fftSize;
    allocate(maxIn, maxOut);
    cutoff_ = cutoff;
    designLowPass(cutoff);
}

static int fftSizeFor(int count, int fftSize) {
    if (count < 1 || count > kOverlapSaveMaxFFT) refuse("tap count " + std::to_string(count) + " out of range");
    if (fftSize < 1 || fftSize > kOverlapSaveMaxFFT) refuse("fftSize " + std::to_string(fftSize) + " out of range");
    long n = fftSize;
    while (n < count) n *= 2;
    if (n > kOverlapSaveMaxFFT) refuse("fftSize " + std::to_string(n) + " out of range");
    return int(n);
}

OverlapSaveFir::OverlapSaveFir(const float* taps, int count, unsigned maxIn, unsigned maxOut, int fftSize) {
    if (!taps) refuse("no taps");
    N_ = fftSizeFor(count, fftSize);
    std::vector<TYPECPX> c(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) c[i] = TYPECPX{taps[i], 0.0f};
    allocate(maxIn, maxOut);
    setTaps(c.data(), count);
}

OverlapSaveFir::OverlapSaveFir(const TYPECPX* taps, int count, unsigned maxIn, unsigned maxOut, int fftSize) {
    if (!taps) refuse("no taps");
    N_ = fftSizeFor(count, fftSize);
    allocate(maxIn, maxOut);
    setTaps(taps, count);
}

OverlapSaveFir::~OverlapSaveFir() {
    fftwf_free(spectrum_);
    fftwf_free(scratch_);
    free(in_);
    free(out_);
}

// ---------------------------------------------------------------------------
// Processing

// Recursive oscillator: the phasor is kept near unit length by 1.95 - |p|^2,
// settling at |p|^2 = 0.95. The phase runs on from call to call.
void OverlapSaveFir::mix(TYPECPX* s, unsigned n) {
    float pr = phasor_.re, pi = phasor_.im;
    float mr = pr, mi = pi;
    const float cr = rotCos_, ci = rotSin_;
    for (unsigned i = 0; i < n; i++) {
        const float xr = s[i].re, xi = s[i].im;
        s[i].re = xr * mr - xi * mi;
        s[i].im = xr * mi + xi * mr;
        const float qr = pr * cr - pi * ci;
        const float qi = pr * ci + pi * cr;
        const float g = 1.95f - (pr * pr + pi * pi);
        pr = qr * g;
        pi = qi * g;
        mr = qr;
        mi = qi;
    }
    phasor_.re = pr;
    phasor_.im = pi;
}

// Where the next n input samples go: behind the buffered ones, which move to
// the front first when the end is in the way. The caller has checked that
// fill + n fits the capacity.
TYPECPX* OverlapSaveFir::inputRoom(unsigned n) {
    if (inFill_ == 0) inRead_ = 0;
    if (uint64_t(inRead_) + uint64_t(inFill_) + n > capacity_) {
        memmove(in_, in_ + inRead_, sizeof(TYPECPX) * size_t(inFill_));
        inRead_ = 0;
    }
    return in_ + inRead_ + inFill_;
}

// Every complete block of N buffered samples becomes S outputs while the
// output ring has room; the last L-1 samples of a block are the next one's
// history. Input stays buffered (nothing is dropped) when the output is full.
void OverlapSaveFir::runBlocks() {
    const uint32_t S = uint32_t(step_);
    while (inFill_ >= N_ && capacity_ - uint32_t(outCount_) >= S) {
        fft_->convolve(in_ + inRead_, spectrum_, scratch_);

        uint32_t w = outRead_ + uint32_t(outCount_);
        if (w >= capacity_) w -= capacity_;
        const uint32_t part = S < capacity_ - w ? S : capacity_ - w;
        memcpy(out_ + w, scratch_ + discard_, sizeof(TYPECPX) * part);
        memcpy(out_, scratch_ + discard_ + part, sizeof(TYPECPX) * (S - part));
        outCount_ += int32_t(S);

        inRead_ += S;
        inFill_ -= int32_t(S);
    }
}

int OverlapSaveFir::append(TYPECPX* in, unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Blocks that waited for output room run first, or a full input would
    // refuse every append for good once the caller has read.
    runBlocks();
    if (uint64_t(capacity_) - uint64_t(inFill_) < n) return -1;
    if (n > 0 && !in) return -1;
    if (mixing_) mix(in, n);
    memcpy(inputRoom(n), in, sizeof(TYPECPX) * n);
    inFill_ += int32_t(n);
    runBlocks();
    return outCount_;
}

int OverlapSaveFir::appendcs16(const CS16* in, unsigned n, int fullScale) {
    std::lock_guard<std::mutex> lock(mutex_);
    runBlocks();
    if (uint64_t(capacity_) - uint64_t(inFill_) < n) return -1;
    if (n > 0 && !in) return -1;
    const float k = fullScale < 1 ? 1.0f : float(1.0 / fullScale);
    TYPECPX* dst = inputRoom(n);
    for (unsigned i = 0; i < n; i++) {
        dst[i].re = float(in[i].i) * k;
        dst[i].im = float(in[i].q) * k;
    }
    if (mixing_) mix(dst, n);
    inFill_ += int32_t(n);
    runBlocks();
    return outCount_;
}

int OverlapSaveFir::get(TYPECPX* out, unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uint64_t(outCount_) < n) return -1;
    if (n == 0) n = unsigned(outCount_);
    if (n == 0) return 0;
    if (!out) return -1;
    const uint32_t first = n < capacity_ - outRead_ ? n : capacity_ - outRead_;
    memcpy(out, out_ + outRead_, sizeof(TYPECPX) * first);
    memcpy(out + first, out_, sizeof(TYPECPX) * (n - first));
    outRead_ += n;
    if (outRead_ >= capacity_) outRead_ -= capacity_;
    outCount_ -= int32_t(n);
    // An empty ring restarts at the front: later blocks are written in one piece.
    if (outCount_ == 0) outRead_ = 0;
    return int(n);
}

int OverlapSaveFir::getAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outCount_;
}

int OverlapSaveFir::missingSamplesBeforeOuput() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int missing = N_ - inFill_;
    return missing < 0 ? 0 : missing;
}

void OverlapSaveFir::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    inFill_ = 0;
    inRead_ = 0;
    outCount_ = 0;
    outRead_ = 0;
}

// ---------------------------------------------------------------------------
// Mixing and cutoff

void OverlapSaveFir::setLO(double offset, double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fabs(offset) < 1.0) {
        mixing_ = false;
        loOffset_ = 0.0;
        return;
    }
    if (!(rate > 0.0) || !std::isfinite(rate) || !std::isfinite(offset)) {
        fprintf(stderr, "OverlapSaveFir::setLO() rate %f out of range\n", rate);
        return;
    }
    if (fabs(offset - loOffset_) < 1.0) return;
    loOffset_ = offset;
    const float angle = float(-2.0 * M_PI * offset / rate);
    rotCos_ = cosf(angle);
    rotSin_ = sinf(angle);
    mixing_ = true;
    phasor_ = TYPECPX{1.0f, 0.0f};
}

void OverlapSaveFir::clearLO() {
    std::lock_guard<std::mutex> lock(mutex_);
    mixing_ = false;
    phasor_ = TYPECPX{1.0f, 0.0f};
    loOffset_ = 0.0;
}

float OverlapSaveFir::getLO() {
    std::lock_guard<std::mutex> lock(mutex_);
    return float(loOffset_);
}

float OverlapSaveFir::getCutoff() {
    std::lock_guard<std::mutex> lock(mutex_);
    return float(cutoff_);
}

void OverlapSaveFir::updateCutoff(double cutoff) {
    if (!(cutoff > 0.0) || !std::isfinite(cutoff)) {
        fprintf(stderr, "OverlapSaveFir::updateCutoff() cutoff %f out of range\n", cutoff);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (fabs(cutoff - cutoff_) < double(0.01f)) return;
    // A caller's long tap set may have grown N; the low-pass needs N >= 8.
    if (N_ < 8) {
        fprintf(stderr, "OverlapSaveFir::updateCutoff() FFT size %d too small for a low-pass\n", N_);
        return;
    }
    cutoff_ = cutoff;
    designLowPass(cutoff);
    inFill_ = 0;
    inRead_ = 0;
    outCount_ = 0;
    outRead_ = 0;
}
