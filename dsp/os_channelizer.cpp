/*
 * Splits a wideband complex stream into narrow channels by overlap-save filtering. The bank
 * gathers samples in one input buffer, transforms each block of N samples once and hands the
 * spectrum to every awake channel. A channel weights it with its own shifted low-pass kernel,
 * transforms it back at a reduced size, mixes its centre to 0 Hz and queues the kept samples until
 * they are fetched. One slot is the feeder; while there is none, the bank refuses input. Locks are
 * taken bank first, then channel. Blocks must arrive in sequence, because each channel carries its
 * sampling position and oscillator phase from one to the next.
 */
#include "dsp/os_channelizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dsp/fftwmt.h"
#include "dsp/overlap_save_fir.h"
#include "dsp/overlap_save_ops.h"

static const int kKernelTaps = 2 * OverlapSaveChannel::FILTER_KERNEL_SIZE + 1;
// Outputs at the first 4096 positions of a block reach back past its start and, the convolution
// being circular, take in samples from its end. They are dropped, so N = 8192 yields 4096 new
// positions per block.
static const int kDiscard = 2 * OverlapSaveChannel::FILTER_KERNEL_SIZE;
// Bins of a kernel's spectrum below this share of its peak are left out.
static const float kSupportFloor = 1e-6f;

// ---------------------------------------------------------------------------
// Channel: set-up

double* OverlapSaveChannel::calc_filter(double fs, double fLow, double fHigh, int half, double attenuation,
                                        int* length) {
    return OverlapSaveFir::calc_filter(fs, fLow, fHigh, half, attenuation, length);
}

double OverlapSaveChannel::bessi0(double x) { return OverlapSaveFir::bessi0(x); }

static bool rateAndBandwidthValid(double rate, double bandwidth) {
    // Each comparison is false for NaN, so NaN is refused as well. The bound on the ratio keeps
    // the decimation inside uint32_t, to which decimationFor() casts it.
    return rate > 0.0 && std::isfinite(rate) && bandwidth > 0.0 && std::isfinite(bandwidth) &&
           rate / bandwidth < 2147483647.0;
}

// The least g >= 2 with R/g <= B, safe from rounding at exact ratios.
static uint32_t decimationFor(double R, double B) {
    // For R = 1000000 and B = 300000 the ratio 3.33 gives 4; R/3 is above B, so 4 stays and the
    // output rate is 250000. R = B gives 1, which is raised to 2. The two loops correct a quotient
    // that rounding pushed across a whole number.
    double gd = ceil(R / B);
    if (gd < 2) gd = 2;
    uint32_t g = uint32_t(gd);
    while (g > 2 && R / (g - 1) <= B) g--;
    while (R / g > B) g++;
    return g;
}

OverlapSaveChannel::OverlapSaveChannel(double inputRate, double bandwidth, int oversampling, int blockSize,
                                       int fftSize) {
    if (!rateAndBandwidthValid(inputRate, bandwidth))
        throw std::invalid_argument("OverlapSaveChannel: rate " + std::to_string(inputRate) + " or bandwidth " +
                                    std::to_string(bandwidth) + " out of range");
    if (fftSize <= kKernelTaps || fftSize > kOverlapSaveMaxFFT)
        throw std::invalid_argument("OverlapSaveChannel: fftSize " + std::to_string(fftSize) + " out of range");
    if (blockSize < 1)
        throw std::invalid_argument("OverlapSaveChannel: blockSize " + std::to_string(blockSize) + " out of range");
    fftSize_ = uint32_t(fftSize);
    oversampling_ = oversampling < 1 ? 1u : uint32_t(oversampling);
    // Oversampling keeps more samples per output period, so it must divide the decimation: g = 6
    // with 4 falls back to 1, g = 8 with 4 stays.
    if (decimationFor(inputRate, bandwidth) % oversampling_ != 0) oversampling_ = 1;
    // The size is fixed here for the object's life; later designs can lower oversampling_ but not
    // raise it. processSpectrum() takes a block while the queued count plus N * oversampling /
    // decimation stays below this: with N = 8192, g = 4, no oversampling and blockSize 4096, while
    // fewer than 2048 samples are queued.
    outputCapacity_ = uint64_t(blockSize) * oversampling_;
    output_ = static_cast<TYPECPX*>(alignedZeroAlloc(sizeof(TYPECPX) * outputCapacity_));
    time_ = fftwf_alloc_complex(fftSize_);
    base_ = fftwf_alloc_real(fftSize_);
    work_ = fftwf_alloc_complex(fftSize_);
    if (!output_ || !time_ || !base_ || !work_) {
        free(output_);
        fftwf_free(time_);
        fftwf_free(base_);
        fftwf_free(work_);
        throw std::bad_alloc();
    }
    memset(time_, 0, sizeof(fftwf_complex) * fftSize_);
    memset(work_, 0, sizeof(fftwf_complex) * fftSize_);
    // Comes last because it writes into work_ and base_ and plans on work_ and time_. It needs no
    // lock, as no other thread can know the object yet.
    design(inputRate, bandwidth);
}

OverlapSaveChannel::~OverlapSaveChannel() {
    FFTWMT::getInstance()->planFree(backward_);
    free(output_);
    fftwf_free(time_);
    fftwf_free(base_);
    fftwf_free(work_);
}

// Decimation, kernel and base spectrum for rate R and bandwidth B.
void OverlapSaveChannel::design(double R, double B) {
    // Called from the constructor or with mutex_ held, since it replaces the kernel, the base
    // spectrum and the plan that processSpectrum() reads.
    const uint32_t g = decimationFor(R, B);
    decimation_ = g;
    if (g % oversampling_ != 0) oversampling_ = 1;
    // Distance in input samples between two kept outputs: g = 8 with oversampling 2 keeps every
    // 4th.
    pick_ = g / oversampling_;
    inputRate_ = R;
    outputRate_ = R / g;
    discard_ = uint64_t(kDiscard);

    int length = 0;
    // Low-pass from 0 to half the decimated rate, so that what would alias after decimation is
    // attenuated. The array returned is released with free() once it is copied.
    double* h = calc_filter(R, 0.0, R / (2.0 * g), FILTER_KERNEL_SIZE, 55.0, &length);
    if (!h) throw std::bad_alloc();
    kernel_.assign(h, h + length);
    free(h);

    // The kernel centred on sample 0 (taps -2048..2048 wrapped): symmetric, so
    // its spectrum is real; the imaginary parts are rounding noise.
    memset(work_, 0, sizeof(fftwf_complex) * fftSize_);
    // Tap 0 goes to index 0, tap 1 to index 1 and tap -1 to index N - 1. Adding N before the
    // remainder keeps the index from going negative.
    for (int m = -FILTER_KERNEL_SIZE; m <= FILTER_KERNEL_SIZE; m++)
        work_[(int64_t(fftSize_) + m) % fftSize_][0] = float(kernel_[size_t(FILTER_KERNEL_SIZE + m)]);
    // The forward plan lives only while the kernel is transformed.
    fftwf_plan fwd = FFTWMT::getInstance()->planAlloc(int(fftSize_), work_, work_, -1);
    fftwf_execute(fwd);
    FFTWMT::getInstance()->planFree(fwd);
    // FFTW transforms are unscaled, so the factor for the round trip is put into the kernel. It is
    // 1/N even when the back transform is shorter, because folding sums the same N bins.
    const double scale = 1.0 / fftSize_;
    for (uint32_t i = 0; i < fftSize_; i++) base_[i] = float(work_[i][0] * scale);
    // The pass band and the transition: beyond them the kernel's spectrum
    // lies below the single-precision noise of its own transform (the
    // window's side lobes are deeper still), so only these bins are used.
    float peak = 0.0f;
    for (uint32_t i = 0; i < fftSize_; i++) peak = std::max(peak, fabsf(base_[i]));
    const float floor = peak * kSupportFloor;
    // Walks inwards from half the sampling rate until bin w or its mirror N - w rises above the
    // floor. Testing both sides keeps the support symmetric.
    int64_t w = int64_t(fftSize_ / 2);
    while (w > 0 && fabsf(base_[w]) <= floor && fabsf(base_[fftSize_ - w]) <= floor) w--;
    // When the support spans everything, -w..w could count a bin twice: N = 8192 with w = 4096
    // would give 8193 bins. The limits -4096..4095 cover each bin once.
    if (2 * w + 1 >= int64_t(fftSize_)) {
        supportLow_ = -int64_t(fftSize_ / 2);
        supportHigh_ = int64_t(fftSize_) - 1 - int64_t(fftSize_ / 2);
    } else {
        supportLow_ = -w;
        supportHigh_ = w;
    }
    // A new design starts with the filter at 0 Hz, so the centre has to be set again after it.
    shift_ = 0;
    centerTurn_ = 0.0;
    planBackward();
}

// Only every m-th output sample is kept, so with D = gcd(m, N) the back
// transform folds the spectrum D times and runs at size N/D: the samples it
// yields are exactly the full-size ones at positions r, r+D, r+2D, ...
void OverlapSaveChannel::planBackward() {
    // For N = 16384 and pick_ = 12 the gcd is 4, and the back transform runs at size 4096. The
    // plan depends on pick_ and must be remade whenever that changes.
    fold_ = uint32_t(std::gcd(uint64_t(pick_), uint64_t(fftSize_)));
    FFTWMT::getInstance()->planFree(backward_);
    backward_ = FFTWMT::getInstance()->planAlloc(int(fftSize_ / fold_), work_, time_, +1);
}

int OverlapSaveChannel::reconfigure(double inputRate, double bandwidth) {
    if (!rateAndBandwidthValid(inputRate, bandwidth)) {
        fprintf(stderr, "OverlapSaveChannel::reconfigure() rate %f or bandwidth %f out of range\n", inputRate,
                bandwidth);
        return 0;
    }
    // Invalid values have returned above with the channel untouched. From here on the queued
    // output, the position and the centre are dropped together, as they belong to the old rate.
    std::lock_guard<std::mutex> lock(mutex_);
    design(inputRate, bandwidth);
    outputCount_ = 0;
    carry_ = 0;
    inputShift_ = 0;
    increment_ = 0.0;
    phase_ = 0.0;
    center_ = 0.0;
    return 1;
}

void OverlapSaveChannel::setCenterOfWindow(double hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    centerLocked(hz);
}

void OverlapSaveChannel::centerLocked(double x) {
    const double R = inputRate_;
    const double outRate = R / decimation_;
    if (!std::isfinite(x)) x = 0.0;
    // The whole output band must lie inside the input band. With R = 1000000 and an output rate of
    // 250000 the centre may reach 375000 either way, so 450000 becomes 375000.
    if (outRate / 2 + fabs(x) > R / 2) {
        x = (x < 0 ? -1.0 : 1.0) * (R - outRate) / 2;
        printf("%s warning, freq outside window, fixed at = %f\n", "void OverlapSaveChannel::setCenterOfWindow(double)",
               x);
        fflush(stdout);
    }
    const double binHz = R / fftSize_;
    // Less than one bin from 0 counts as 0: the mixer is switched off and samples pass unrotated.
    // getCenterOfWindow() then reports 0, not the requested value.
    if (fabs(x) < binHz) {
        shift_ = 0;
        centerTurn_ = 0.0;
        increment_ = 0.0;
        phase_ = 0.0;
        center_ = 0.0;
        return;
    }
    center_ = x;
    phase_ = 0.0;
    // Radians per input sample, not per kept output. The filtered bins are not moved within the
    // spectrum, so the oscillator carries the full offset x down to 0 Hz: x = R/4 gives -pi/2.
    // This overwrites anything shiftOutputCenterFrequency() had added.
    increment_ = fmod(-2.0 * M_PI * x / R, 2.0 * M_PI);
    // The filter sits on the bin at or below x; the mixer removes the rest.
    const long n = long(fftSize_);
    // With R = 1000000 and N = 8192 a bin is about 122.07 Hz: x = 1000 gives bin 8, while x =
    // -1000 rounds down to -9 and wraps to 8183.
    long k = long(floorf(float(x) / float(binHz)));
    k %= n;
    if (k < 0) k += n;
    // The filter at bin i is base[(i - k) mod N]. Moving the kernel's delay
    // of 2048 samples along with it turns the output by 2 pi 2048 k / N.
    shift_ = k;
    // Taking the remainder first, in 64 bits, keeps the product exact and the angle below one
    // turn. For N = 8192, k = 1 gives a quarter turn and k = 8 none.
    centerTurn_ = 2.0 * M_PI * double((int64_t(FILTER_KERNEL_SIZE) * k) % n) / double(n);
}

double OverlapSaveChannel::getCenterOfWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return center_;
}

// ---------------------------------------------------------------------------
// Channel: processing

//   block j of the input:  |<--- 4096 history --->|<------- S = N - 4096 ------->|
//   outputs:                                        a0    a0+m   a0+2m ...   < N
// a0 = 4096 + carry; the next block starts its valid part where this one ended.
void OverlapSaveChannel::processSpectrum(const fftwf_complex* X) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t N = fftSize_;
    const uint64_t S = N - uint64_t(kDiscard);
    // Room for the most a block can yield, else the whole block is skipped.
    if (uint64_t(outputCount_) + N * oversampling_ / decimation_ >= outputCapacity_) return;

    // carry_ is the distance from the first valid position to the next output due. At S or more
    // that output lies in a later block, so no transform is needed here.
    if (carry_ < S) {
        const uint64_t m = pick_;
        const uint64_t D = fold_;
        const uint64_t a0 = uint64_t(kDiscard) + carry_;
        // All outputs of this block share the remainder r, because their spacing m is a multiple
        // of D. It can differ from block to block as carry_ changes.
        const uint64_t r = a0 % D;
        const size_t Np = size_t(N / D);

        // Z[k'] = sum over the bins k = k' + l N' of the filter's support of
        // X[k] H[k] e^{j2pi k r/N}: the fold of the full product, without the
        // bins where H is nothing.
        float* z = &work_[0][0];
        const float* x = &X[0][0];
        // The loop below adds into z, since several bins can fold onto one place, so it has to
        // start at zero.
        memset(z, 0, sizeof(fftwf_complex) * Np);
        const int64_t n = int64_t(N);
        int64_t j = supportLow_;
        // Per-bin twiddle e^{j2pi k r/N}, by a double-precision recursion.
        const double step = 2.0 * M_PI * double(r) / double(N);
        // The recursion runs on across the run limits without a restart: when k wraps from N - 1
        // to 0, the factor has made r whole turns.
        const double sr = cos(step), si = sin(step);
        int64_t k0 = (shift_ + j) % n;
        if (k0 < 0) k0 += n;
        double tr = cos(step * double(k0)), ti = sin(step * double(k0));
        while (j <= supportHigh_) {
            int64_t k = (shift_ + j) % n;
            if (k < 0) k += n;
            const int64_t hj = j < 0 ? j + n : j;
            // A run stops where the bin, its fold or the filter index wraps.
            int64_t len = supportHigh_ - j + 1;
            // N' divides N, so stopping at a multiple of N' also stops at the wrap of k. With N' =
            // 2048 and k = 2000 the run has at most 48 bins.
            len = std::min(len, int64_t(Np) - k % int64_t(Np));
            if (j < 0) len = std::min(len, -j);
            const int64_t kk = k % int64_t(Np);
            // With r = 0 every twiddle is 1, so the bins need just the real kernel factor and the
            // faster routine can do them.
            if (r == 0) {
                overlap_save_ops::multiplyRealAdd(z + 2 * kk, x + 2 * k, base_ + hj, size_t(len));
            } else {
                for (int64_t i = 0; i < len; i++) {
                    const float h = base_[hj + i];
                    const float a = x[2 * (k + i)] * h, b = x[2 * (k + i) + 1] * h;
                    z[2 * (kk + i)] += float(a * tr - b * ti);
                    z[2 * (kk + i) + 1] += float(a * ti + b * tr);
                    const double nr = tr * sr - ti * si;
                    ti = tr * si + ti * sr;
                    tr = nr;
                }
            }
            j += len;
        }
        fftwf_execute(backward_);

        // Mix each kept sample by e^{j(a*increment + phase)}; the oscillator is a
        // double-precision rotor restarted from the exact angle every block.
        const double start = double(a0) * increment_ + phase_ + centerTurn_;
        double pr = cos(start), pi = sin(start);
        const double cr = cos(double(m) * increment_), ci = sin(double(m) * increment_);
        const bool mixing = increment_ != 0.0 || phase_ != 0.0 || centerTurn_ != 0.0;
        TYPECPX* out = output_ + outputCount_;
        uint64_t a = a0;
        int64_t made = 0;
        for (; a < N; a += m) {
            // The short transform holds positions r, r + D, r + 2D and so on, so position a is
            // found at (a - r) / D without a remainder.
            const fftwf_complex& y = time_[(a - r) / D];
            if (mixing) {
                out[made].re = float(y[0] * pr - y[1] * pi);
                out[made].im = float(y[0] * pi + y[1] * pr);
                const double nr = pr * cr - pi * ci;
                pi = pr * ci + pi * cr;
                pr = nr;
            } else {
                out[made].re = y[0];
                out[made].im = y[1];
            }
            made++;
        }
        outputCount_ += made;
        // With N = 8192, m = 3 and a0 = 4096, 1366 samples are made and a ends at 8194, so carry_
        // is 2. The next block begins 4096 samples later and starts at 4098, which is the same
        // instant: the spacing runs on unbroken.
        carry_ = a - N;
    } else {
        // Decimation beyond one block: this block holds no output sample.
        carry_ -= S;
    }

    // The next block's position 0 lies S samples further on, so the angle advances by S steps even
    // when this block gave no output. Whole turns are then taken off, which leaves the rotation
    // unchanged and stops the growing value from losing precision.
    phase_ += double(S) * increment_;
    const float turns = float(fabs(phase_) / (2.0 * M_PI));
    const double t = floor(double(turns));
    if (t != 0.0) phase_ += phase_ > 0 ? -2.0 * M_PI * t : 2.0 * M_PI * t;
}

CpxBlock* OverlapSaveChannel::get(int max, int min) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A positive min holds output back until that many samples are queued; max <= 0 takes all of
    // them. Null thus means too few samples or a failed allocation, and in both cases the queue is
    // kept.
    if (outputCount_ <= 0 || (min > 0 && outputCount_ < min)) return nullptr;
    int64_t n = (max <= 0 || max > outputCount_) ? outputCount_ : max;
    CpxBlock* block = CpxBlockAlloc(int(n), 1, CF32);
    if (!block) return nullptr;
    memcpy(block->data, output_, sizeof(TYPECPX) * size_t(n));
    block->length = uint32_t(n);
    block->samplerate = int64_t(outputRate_);
    block->center_freq = int64_t(center_);
    block->timestamp = 0;
    // Samples beyond max move to the front, since processSpectrum() appends at output_ +
    // outputCount_ and the next call reads from the start.
    outputCount_ -= n;
    if (outputCount_ > 0) memmove(output_, output_ + n, sizeof(TYPECPX) * size_t(outputCount_));
    return block;
}

bool OverlapSaveChannel::hasData(int min) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (min > 0) return outputCount_ >= min;
    return outputCount_ > 0;
}

// ---------------------------------------------------------------------------
// Channel: time, phase and frequency shifts

int OverlapSaveChannel::shiftOutTimeDomain(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves the end of the queue without touching its contents: a negative n drops the newest
    // samples, a positive n takes in what the buffer already holds there. The result must stay
    // above 0 and below the capacity, else nothing changes and 0 is returned.
    const int64_t v = outputCount_ + n;
    // A negative count would make get() read before the buffer.
    if (v <= 0 || uint64_t(v) >= outputCapacity_) return 0;
    outputCount_ = v;
    return 1;
}

int OverlapSaveChannel::shiftInTimeDomain(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t v = int64_t(inputShift_) + n;
    if (v <= 0 || uint64_t(v) >= outputCapacity_) return 0;
    inputShift_ = uint64_t(v);
    return 1;
}

void OverlapSaveChannel::shiftOutPhase(float radians) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect from the next block and lasts until the phase is cleared or a centre is set.
    // Whole turns are removed when that block is processed.
    phase_ += radians;
}

void OverlapSaveChannel::razOutPhase() {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = 0.0;
}

void OverlapSaveChannel::shiftOutputCenterFrequency(float hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A positive hz moves the output spectrum up; a quarter of the input rate adds pi/2 per input
    // sample. The filter and the reported centre stay where they are.
    increment_ += 2.0 * M_PI * double(hz) / inputRate_;
}

// ---------------------------------------------------------------------------
// Channel: state

void OverlapSaveChannel::setSleepingState(bool sleeping) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeping_ = sleeping;
}
bool OverlapSaveChannel::getSleepingState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeping_;
}
// Takes no lock itself: getSleepingState() locks the same mutex, which is not recursive.
bool OverlapSaveChannel::acceptsSamples() { return !getSleepingState(); }
void OverlapSaveChannel::setChannelID(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = id;
}
int OverlapSaveChannel::getChannelID() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
}
double OverlapSaveChannel::getOLASOutSampleRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputRate_;
}
int OverlapSaveChannel::getOLASOversampling() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(oversampling_);
}
int OverlapSaveChannel::getDecimation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(decimation_);
}
void OverlapSaveChannel::setRmsPowerThreshold(float db) {
    std::lock_guard<std::mutex> lock(mutex_);
    rmsThreshold_ = db;
}
float OverlapSaveChannel::getRmsPowerThreshold() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rmsThreshold_;
}
void OverlapSaveChannel::clearRmsPowerTreshold() {
    std::lock_guard<std::mutex> lock(mutex_);
    rmsThreshold_ = -160.0f;
}
float OverlapSaveChannel::getRmsPowerLevel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rmsLevel_;
}
bool OverlapSaveChannel::isRmsAboveThreshold() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rmsLevel_ > rmsThreshold_;
}

void OverlapSaveChannel::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops queued output and restarts position and phase, while the design, centre, threshold and
    // sleeping state survive.
    outputCount_ = 0;
    carry_ = 0;
    inputShift_ = 0;
    phase_ = 0.0;
    rmsLevel_ = 0.0f;
}

// ---------------------------------------------------------------------------
// Bank: set-up

OverlapSaveMultichannel::OverlapSaveMultichannel(double inputRate, int maxChannels, int fftSize, int blockSize)
    : inputRate_(inputRate), maxChannels_(maxChannels), blockSize_(uint32_t(blockSize)), fftSize_(fftSize) {
    if (!(inputRate > 0.0) || !std::isfinite(inputRate))
        throw std::invalid_argument("OverlapSaveMultichannel: inputRate " + std::to_string(inputRate) +
                                    " out of range");
    if (maxChannels < 1)
        throw std::invalid_argument("OverlapSaveMultichannel: maxChannels " + std::to_string(maxChannels) +
                                    " out of range");
    // The 4097-tap kernel must fit with room for at least one new sample.
    if (fftSize <= kKernelTaps || fftSize > kOverlapSaveMaxFFT)
        throw std::invalid_argument("OverlapSaveMultichannel: fftSize " + std::to_string(fftSize) +
                                    " out of range, must exceed 4097");
    if (blockSize < 1 || blockSize > kOverlapSaveMaxFFT)
        throw std::invalid_argument("OverlapSaveMultichannel: blockSize " + std::to_string(blockSize) +
                                    " out of range");
    // Between calls fewer than N samples remain, so a put() of blockSize samples always finds room
    // below this limit.
    inputCapacity_ = int64_t(fftSize) + blockSize + 2 * kernelHalf_ + 1;
    slots_.resize(size_t(maxChannels));
    input_ = static_cast<TYPECPX*>(alignedZeroAlloc(sizeof(TYPECPX) * size_t(inputCapacity_)));
    fftIn_ = fftwf_alloc_complex(size_t(fftSize));
    spectrum_ = fftwf_alloc_complex(size_t(fftSize));
    if (!input_ || !fftIn_ || !spectrum_) {
        free(input_);
        fftwf_free(fftIn_);
        fftwf_free(spectrum_);
        throw std::bad_alloc();
    }
    memset(fftIn_, 0, sizeof(fftwf_complex) * size_t(fftSize));
    forward_ = FFTWMT::getInstance()->planAlloc(fftSize, fftIn_, spectrum_, -1);
}

OverlapSaveMultichannel::~OverlapSaveMultichannel() {
    FFTWMT::getInstance()->planFree(forward_);
    free(input_);
    fftwf_free(fftIn_);
    fftwf_free(spectrum_);
    slots_.clear();
}

// ---------------------------------------------------------------------------
// Bank: channel table (callers hold mutex_)

OverlapSaveChannel* OverlapSaveMultichannel::slot(int index) {
    // An index out of range and an empty slot both give null, which callers treat alike. A feeder_
    // of -1 can be passed in as well.
    if (index < 0 || index >= maxChannels_) return nullptr;
    return slots_[size_t(index)].get();
}

int OverlapSaveMultichannel::lowestAwake(int except) {
    // Passing -1 as except leaves no slot out.
    for (int i = 0; i < maxChannels_; i++)
        if (i != except && slots_[i] && !slots_[i]->getSleepingState()) return i;
    return -1;
}

int OverlapSaveMultichannel::allocChannel(int bandwidth, int oversampling) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < maxChannels_; i++) {
        if (slots_[i]) continue;
        try {
            // If the constructor throws, the assignment is not reached and the slot stays free for
            // another attempt.
            slots_[i].reset(new OverlapSaveChannel(inputRate_, bandwidth, oversampling, int(blockSize_), fftSize_));
        } catch (const std::exception& e) {
            fprintf(stderr, "OverlapSaveMultichannel::allocChannel(%d) %s\n", bandwidth, e.what());
            return -1;
        }
        slots_[i]->setChannelID(i);
        // With no feeder the bank refuses input, so the first channel made takes the role.
        if (feeder_ < 0) feeder_ = i;
        return i;
    }
    return -1;
}

void OverlapSaveMultichannel::releaseChannel(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slot(index)) return;
    slots_[size_t(index)].reset();
    // The role passes to the lowest awake channel, or failing that to the lowest occupied slot
    // even if asleep. With no channel left it stays -1.
    if (feeder_ != index) return;
    feeder_ = lowestAwake(-1);
    if (feeder_ >= 0) return;
    for (int i = 0; i < maxChannels_; i++)
        if (slots_[i]) {
            feeder_ = i;
            break;
        }
}

bool OverlapSaveMultichannel::hasSpareChannel() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : slots_)
        if (!s) return true;
    return false;
}

int OverlapSaveMultichannel::getChannelCount() { return maxChannels_; }

int OverlapSaveMultichannel::getActiveChannelCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& s : slots_)
        if (s && !s->getSleepingState()) n++;
    return n;
}

bool OverlapSaveMultichannel::isActiveState(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c && !c->getSleepingState();
}

bool OverlapSaveMultichannel::amIFeeder(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot(index) && feeder_ == index;
}

void OverlapSaveMultichannel::enterSleepingState(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    if (!c || c->getSleepingState()) return;
    c->setSleepingState(true);
    // Unlike releaseChannel(), this does not fall back to a sleeping channel: when the last one
    // goes to sleep, put() returns NO_FEEDER until one is woken or allocated.
    if (feeder_ == index) feeder_ = lowestAwake(index);
}

void OverlapSaveMultichannel::enterActiveState(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    if (!c) return;
    c->setSleepingState(false);
    OverlapSaveChannel* feeder = slot(feeder_);
    // Slot 0 takes the role whenever it is woken; another slot gets it when there is no awake
    // feeder.
    if (!feeder || feeder->getSleepingState() || index == 0) feeder_ = index;
}

void OverlapSaveMultichannel::setCenterOfWindow(int index, double hz) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OverlapSaveChannel* c = slot(index)) c->setCenterOfWindow(hz);
}

double OverlapSaveMultichannel::getCenterOfWindow(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c ? c->getCenterOfWindow() : -1.0;
}

// ---------------------------------------------------------------------------
// Bank: processing

int OverlapSaveMultichannel::put(const TYPECPX* samples, long count) {
    if (!samples || count < 0) return INPUT_TOO_LONG;
    // The copy is made under the mutex too: reconfigure() may empty the input.
    std::lock_guard<std::mutex> lock(mutex_);
    if (feeder_ < 0) return NO_FEEDER;
    // The call is refused as a whole, before anything is copied, so the samples already waiting
    // stay as they were.
    if (fill_ + count >= inputCapacity_) return INPUT_TOO_LONG;
    memcpy(input_ + fill_, samples, sizeof(TYPECPX) * size_t(count));
    fill_ += count;
    // The samples are stored, but no block is complete yet; a later call continues from here.
    if (fill_ < fftSize_) return INPUT_INCOMPLETE;
    runBlocks();
    return INPUT_PROCESSED;
}

int OverlapSaveMultichannel::put(const CpxBlock* block) {
    if (!block || (block->length > 0 && !block->data)) return INPUT_TOO_LONG;
    // The data is read as float pairs, so another sample type would be misinterpreted. Locking is
    // left to the other put(), as taking the mutex here too would deadlock.
    if (block->type != CF32) {
        fprintf(stderr, "OverlapSaveMultichannel::put() sample type %d refused, CF32 expected\n", int(block->type));
        return INPUT_TOO_LONG;
    }
    return put(static_cast<const TYPECPX*>(block->data), long(block->length));
}

// Each block of N samples is transformed once and handed to every awake
// channel; the last 4096 samples stay as the next block's history.
void OverlapSaveMultichannel::runBlocks() {
    // With N = 8192 and 10000 samples waiting, one block runs and r becomes 4096. The 5904 left
    // are 4096 of history and 1808 new ones. After a start the first 4096 samples serve as history
    // and give no output of their own.
    const int64_t S = fftSize_ - kDiscard;
    int64_t r = 0;
    const int64_t half = kernelHalf_;
    while (fill_ - r >= fftSize_) {
        // The block delayed circularly by the kernel's half-length, so that
        // every channel's zero-phase kernel lines up with the plain one.
        memcpy(fftIn_ + half, input_ + r, sizeof(fftwf_complex) * size_t(fftSize_ - half));
        memcpy(fftIn_, input_ + r + fftSize_ - half, sizeof(fftwf_complex) * size_t(half));
        fftwf_execute(forward_);
        r += S;
        bool taken = false;
        for (auto& c : slots_) {
            if (!c || c->getSleepingState()) continue;
            c->processSpectrum(spectrum_);
            taken = true;
        }
        // If nobody took the block, later put() calls return NO_FEEDER until a channel is woken or
        // allocated.
        if (!taken) feeder_ = -1;
    }
    fill_ -= r;
    memmove(input_, input_ + r, sizeof(TYPECPX) * size_t(fill_));
}

bool OverlapSaveMultichannel::hasData(int index, int min) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c && c->hasData(min);
}

CpxBlock* OverlapSaveMultichannel::get(int index, int max) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c ? c->get(max, 0) : nullptr;
}

double OverlapSaveMultichannel::getOLASOutSampleRate(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c ? c->getOLASOutSampleRate() : -1.0;
}

int OverlapSaveMultichannel::getOLASOutOversampling(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c ? c->getOLASOversampling() : -1;
}

int OverlapSaveMultichannel::reconfigure(double inputRate, std::map<int, DDCConfiguration*> config) {
    if (!(inputRate > 0.0) || !std::isfinite(inputRate)) {
        fprintf(stderr, "OverlapSaveMultichannel::reconfigure() inputRate %f out of range\n", inputRate);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    feeder_ = -1;
    // Samples waiting at the old rate must not be filtered with kernels designed for the new one.
    fill_ = 0;
    inputRate_ = inputRate;
    for (int i = 0; i < maxChannels_; i++) {
        OverlapSaveChannel* c = slots_[i].get();
        if (!c) continue;
        auto it = config.find(i);
        const DDCConfiguration* cfg = it != config.end() ? it->second : nullptr;
        // The channel's reconfigure() clears its centre, so the centre is set after it. The lowest
        // slot configured successfully becomes the feeder.
        if (cfg && cfg->active && c->reconfigure(inputRate, cfg->bandwidth_hz)) {
            c->setCenterOfWindow(cfg->center_offset_hz);
            c->setSleepingState(false);
            if (feeder_ < 0) feeder_ = i;
        } else {
            // A slot without an active, valid entry is put to sleep but still designed for the new
            // rate, with decimation 32, because enterActiveState() wakes it without a new design.
            c->reconfigure(inputRate, inputRate / 32);
            c->setSleepingState(true);
        }
    }
    return 1;
}

void OverlapSaveMultichannel::reset(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    if (!c) return;
    // Resetting the feeder resets every channel, awake or not; resetting another affects that one
    // alone. Input samples waiting for a full block are kept in both cases.
    if (index != feeder_) {
        c->reset();
        return;
    }
    for (auto& s : slots_)
        if (s) s->reset();
}

void OverlapSaveMultichannel::setRmsPowerThreshold(int index, float db) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OverlapSaveChannel* c = slot(index)) c->setRmsPowerThreshold(db);
}

float OverlapSaveMultichannel::getRmsPowerThreshold(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    // An empty slot reports the same -160 that clearing a channel's threshold sets.
    return c ? c->getRmsPowerThreshold() : -160.0f;
}

void OverlapSaveMultichannel::clearRmsPowerThreshold(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OverlapSaveChannel* c = slot(index)) c->clearRmsPowerTreshold();
}

float OverlapSaveMultichannel::getRmsPowerLevel(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c ? c->getRmsPowerLevel() : 0.0f;
}

bool OverlapSaveMultichannel::isRmsAboveThreshold(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    OverlapSaveChannel* c = slot(index);
    return c && c->isRmsAboveThreshold();
}
