#include "dsp/polyphase_filter_bank.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "dsp/fftwmt.h"
#include "dsp/windows.h"
#include "dsp/simd_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    sums_.assign(size_t(M_) * 2, 0.0);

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

// Branch b's sum of x[k] * t[k] over its P complex samples, in double
// precision, for every branch: x holds the branch's samples as floats (re,
// im, ...) from lines + b * lineStride, t its taps, each written twice (once
// for re, once for im) from taps + b * 2P. Results go to out[2b], out[2b + 1].
static void branchDotsPlain(const float* lines, size_t lineStride, const double* taps, int M, int P, double* out) {
    const int lanes = 2 * P;
    for (int b = 0; b < M; b++) {
        const float* x = lines + size_t(b) * lineStride;
        const double* t = taps + size_t(b) * lanes;
        double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int j = 0;
        for (; j + 8 <= lanes; j += 8)
            for (int u = 0; u < 8; u++) acc[u] += double(x[j + u]) * t[j + u];
        for (; j < lanes; j += 2) {
            acc[0] += double(x[j]) * t[j];
            acc[1] += double(x[j + 1]) * t[j + 1];
        }
        out[2 * b] = (acc[0] + acc[2]) + (acc[4] + acc[6]);
        out[2 * b + 1] = (acc[1] + acc[3]) + (acc[5] + acc[7]);
    }
}

#if defined(__x86_64__)
// Four chains of fused multiply-adds per branch, two complex samples each;
// the branches are independent, so the next one starts while this one's
// chains finish.
__attribute__((target("avx2,fma"))) static void branchDotsAvx2(const float* lines, size_t lineStride,
                                                                 const double* taps, int M, int P, double* out) {
    const int lanes = 2 * P;
    for (int b = 0; b < M; b++) {
        const float* x = lines + size_t(b) * lineStride;
        const double* t = taps + size_t(b) * lanes;
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(),
                a3 = _mm256_setzero_pd();
        int j = 0;
        for (; j + 16 <= lanes; j += 16) {
            a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + j)), _mm256_loadu_pd(t + j), a0);
            a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + j + 4)), _mm256_loadu_pd(t + j + 4), a1);
            a2 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + j + 8)), _mm256_loadu_pd(t + j + 8), a2);
            a3 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + j + 12)), _mm256_loadu_pd(t + j + 12), a3);
        }
        for (; j + 4 <= lanes; j += 4)
            a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + j)), _mm256_loadu_pd(t + j), a0);
        // Lanes alternate re, im: (re, im, re, im) -> (re, im).
        const __m256d s = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
        __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
        if (j < lanes) {
            const __m128d xv = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x + j))));
            h = _mm_add_pd(h, _mm_mul_pd(xv, _mm_loadu_pd(t + j)));
        }
        _mm_storeu_pd(out + 2 * b, h);
    }
}
#endif

using DotsFn = void (*)(const float*, size_t, const double*, int, int, double*);

// Chosen once at run time (no ifunc: sanitizers cannot run its resolver).
static DotsFn branchDots() {
#if defined(__x86_64__)
    static const DotsFn fn = cpuHasAvx2Fma() ? branchDotsAvx2 : branchDotsPlain;
#else
    static const DotsFn fn = branchDotsPlain;
#endif
    return fn;
}

void PolyphaseFilterBank::applyFilter() {
    const size_t stride = size_t(2) * P_;
    const float* lines = reinterpret_cast<const float*>(delay_.data() + head_);
    double* sums = sums_.data();
    branchDots()(lines, 2 * stride, taps_.data(), M_, P_, sums);
    // Branch b lands q = M - M/2 places earlier in the FFT input: for even M
    // the two halves swap, which undoes the prototype's delay of M*P/2.
    const int q = M_ - M_ / 2;
    for (int b = 0; b < M_; b++) {
        int i = b - q;
        if (i < 0) i += M_;
        fftBuf_[i][0] = float(sums[2 * b]);
        fftBuf_[i][1] = float(sums[2 * b + 1]);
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
