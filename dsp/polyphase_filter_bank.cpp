#include "dsp/polyphase_filter_bank.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "dsp/fftwmt.h"
#include "dsp/windows.h"
#include "dsp/simd_dispatch.h"

// Bigger banks would not fit the memory of a task anyway.
static const long kMaxTotalTaps = 1L << 24;

// ---------------------------------------------------------------------------
// Set-up

PolyphaseFilterBank::PolyphaseFilterBank(int channels, int tapsPerChannel)
    : M_(channels), P_(tapsPerChannel) {
    if (channels < 1) throw std::invalid_argument("channels>0");
    if (tapsPerChannel < 1) throw std::invalid_argument("taps_per_channel>0");
    build();
}

static int defaultTaps(int channels) {
    if (channels < 1) throw std::invalid_argument("channels>0");
    int p = 4;
    while (long(channels) * p < 1024) p += 2;
    return p < 16 ? 16 : p;
}

PolyphaseFilterBank::PolyphaseFilterBank(int channels)
    : PolyphaseFilterBank(channels, defaultTaps(channels)) {}

void PolyphaseFilterBank::build() {
    const long total = long(M_) * P_;
    if (total > kMaxTotalTaps)
        throw std::invalid_argument("PolyphaseFilterBank: channels x taps_per_channel " +
                                    std::to_string(total) + " too large");
    halfOrder_ = int(total / 2);
    delay_.assign(size_t(M_) * 2 * P_, TYPECPX{0.0f, 0.0f});
    taps_.assign(size_t(total) * 2, 0.0);
    output_.assign(size_t(M_), TYPECPX{0.0f, 0.0f});

    // Exact-Blackman windowed sinc, cutoff 1/(2M), dealt round robin to the
    // branches: tap n goes to branch n mod M at position n div M.
    for (long n = 0; n < total; n++) {
        const double w = exactBlackman(double(n), double(total));
        const long j = n - total / 2;
        double h;
        if (j == 0) {
            h = w / M_;
        } else {
            const double x = M_PI * double(j) / M_;
            h = w * sin(x) / x / M_;
        }
        const int branch = int(n % M_);
        const int pos = int(n / M_);
        // The newest sample meets the branch's last tap.
        const size_t at = size_t(branch) * 2 * P_ + 2 * size_t(P_ - 1 - pos);
        taps_[at] = h;
        taps_[at + 1] = h;
    }

    fftBuf_ = fftwf_alloc_complex(size_t(M_));
    if (!fftBuf_) throw std::bad_alloc();
    memset(fftBuf_, 0, sizeof(fftwf_complex) * size_t(M_));
    plan_ = FFTWMT::getInstance()->planAlloc(M_, fftBuf_, fftBuf_, -1);
}

PolyphaseFilterBank::~PolyphaseFilterBank() {
    FFTWMT::getInstance()->planFree(plan_);
    fftwf_free(fftBuf_);
}

// ---------------------------------------------------------------------------
// Processing

void PolyphaseFilterBank::put(const TYPECPX* samples) {
    if (!samples) return;
    moveSamplesToDelayLine(samples);
    applyFilter();
}

void PolyphaseFilterBank::moveSamplesToDelayLine(const TYPECPX* samples) {
    if (!samples) return;
    // Each branch is a ring stored twice over, so its P newest samples are
    // always contiguous from head_ on, newest first.
    head_ = head_ == 0 ? P_ - 1 : head_ - 1;
    const size_t stride = size_t(2) * P_;
    TYPECPX* line = delay_.data() + head_;
    for (int b = 0; b < M_; b++, line += stride) {
        line[0] = samples[b];
        line[P_] = samples[b];
    }
}

// Sum of x[k] * t[k] over n complex samples, in double precision; t holds
// each tap twice (once for re, once for im) so the loop runs on plain lanes.
static inline __attribute__((always_inline)) void dotBody(const float* __restrict x, const double* __restrict t,
                                                          int n, double* re, double* im) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int lanes = 2 * n;
    int j = 0;
    for (; j + 8 <= lanes; j += 8)
        for (int u = 0; u < 8; u++) acc[u] += double(x[j + u]) * t[j + u];
    for (; j < lanes; j += 2) {
        acc[0] += double(x[j]) * t[j];
        acc[1] += double(x[j + 1]) * t[j + 1];
    }
    *re = (acc[0] + acc[2]) + (acc[4] + acc[6]);
    *im = (acc[1] + acc[3]) + (acc[5] + acc[7]);
}

// Chosen once at run time (no ifunc: sanitizers cannot run its resolver).
__attribute__((target("avx2,fma"))) static void dotAvx2(const float* x, const double* t, int n, double* re,
                                                          double* im) {
    dotBody(x, t, n, re, im);
}
static void dotPlain(const float* x, const double* t, int n, double* re, double* im) { dotBody(x, t, n, re, im); }

using DotFn = void (*)(const float*, const double*, int, double*, double*);
static DotFn branchDot() {
    static const DotFn fn = cpuHasAvx2Fma() ? dotAvx2 : dotPlain;
    return fn;
}

void PolyphaseFilterBank::applyFilter() {
    // Branch b lands q = M - M/2 places earlier in the FFT input: for even M
    // the two halves swap, which undoes the prototype's delay of M*P/2.
    const int q = M_ - M_ / 2;
    const size_t stride = size_t(2) * P_;
    const float* line = reinterpret_cast<const float*>(delay_.data() + head_);
    const double* taps = taps_.data();
    const DotFn dot = branchDot();
    for (int b = 0; b < M_; b++) {
        double re, im;
        dot(line + b * 2 * stride, taps + size_t(b) * 2 * P_, P_, &re, &im);
        int i = b - q;
        if (i < 0) i += M_;
        fftBuf_[i][0] = float(re);
        fftBuf_[i][1] = float(im);
    }
    fftwf_execute(plan_);
    memcpy(output_.data(), fftBuf_, sizeof(TYPECPX) * size_t(M_));
}

// ---------------------------------------------------------------------------
// Diagnostics

void PolyphaseFilterBank::saveFilterShape(const char* path) const {
    printf("Saving pfb filter taps (mOder=%d)\n", halfOrder_);
    fflush(stdout);
    // Fixed name in a shared directory: never follow a link planted there.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "PolyphaseFilterBank::saveFilterShape() cannot write %s\n", path);
        return;
    }
    // Branch filters in their design order (position 0 first).
    std::vector<double> shape(taps_.size() / 2);
    for (int b = 0; b < M_; b++)
        for (int p = 0; p < P_; p++)
            shape[size_t(b) * P_ + p] = taps_[size_t(b) * 2 * P_ + 2 * size_t(P_ - 1 - p)];
    const char* bytes = reinterpret_cast<const char*>(shape.data());
    size_t left = shape.size() * sizeof(double);
    while (left > 0) {
        ssize_t w = write(fd, bytes, left);
        if (w <= 0) break;
        bytes += w;
        left -= size_t(w);
    }
    close(fd);
}
