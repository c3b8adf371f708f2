#include "dsp/conv_fft.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "dsp/fftwmt.h"
#include "dsp/overlap_save_ops.h"
#include "dsp/simd_dispatch.h"

// ---------------------------------------------------------------------------
// Transposes
//
// dst[c][r] = src[r][c], times tw[c][r] when a table is given, for an R x C
// block of complex values (R a multiple of 8, C of 4). Rows of src are strided by
// ss, rows of dst and tw by ds. One side of every transpose here is an
// unpadded power-of-two matrix; walking that side row by row keeps the other
// side's writes or reads in few cache sets.

namespace {

inline void cmulPlain(const TYPECPX& x, const TYPECPX& w, TYPECPX& y) {
    y.re = x.re * w.re - x.im * w.im;
    y.im = x.re * w.im + x.im * w.re;
}

void transposePlain(const TYPECPX* src, int R, int C, int ss, TYPECPX* dst, int ds, const TYPECPX* tw, bool dstRows) {
    auto one = [&](int r, int c) {
        const TYPECPX& x = src[size_t(r) * ss + c];
        TYPECPX& y = dst[size_t(c) * ds + r];
        if (tw)
            cmulPlain(x, tw[size_t(c) * ds + r], y);
        else
            y = x;
    };
    if (dstRows) {
        for (int c = 0; c < C; c++)
            for (int r = 0; r < R; r++) one(r, c);
    } else {
        for (int r = 0; r < R; r++)
            for (int c = 0; c < C; c++) one(r, c);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline __m256 cmulAvx2(__m256 x, __m256 w) {
    const __m256 wr = _mm256_moveldup_ps(w);
    const __m256 wi = _mm256_movehdup_ps(w);
    return _mm256_fmaddsub_ps(x, wr, _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), wi));
}

// One tile of 8 source rows by 4 columns, as two 4 x 4 transposes (four
// complex values per register, each moved as one double): every destination
// row gets 8 values, a whole cache line.
__attribute__((target("avx2,fma"))) inline void tileAvx2(const TYPECPX* src, int ss, TYPECPX* dst, int ds,
                                                          const TYPECPX* tw, int r, int c) {
    for (int half = 0; half < 2; half++) {
        const double* s = reinterpret_cast<const double*>(src + size_t(r + 4 * half) * ss + c);
        const __m256d r0 = _mm256_loadu_pd(s);
        const __m256d r1 = _mm256_loadu_pd(s + ss);
        const __m256d r2 = _mm256_loadu_pd(s + 2 * size_t(ss));
        const __m256d r3 = _mm256_loadu_pd(s + 3 * size_t(ss));
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        const __m256 col[4] = {
            _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)),
            _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)),
            _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)),
            _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)),
        };
        for (int k = 0; k < 4; k++) {
            const size_t at = size_t(c + k) * ds + r + 4 * half;
            __m256 v = col[k];
            if (tw) v = cmulAvx2(v, _mm256_loadu_ps(reinterpret_cast<const float*>(tw + at)));
            _mm256_storeu_ps(reinterpret_cast<float*>(dst + at), v);
        }
    }
}

__attribute__((target("avx2,fma"))) void transposeAvx2(const TYPECPX* src, int R, int C, int ss, TYPECPX* dst,
                                                        int ds, const TYPECPX* tw, bool dstRows) {
    if (dstRows) {
        for (int c = 0; c < C; c += 4)
            for (int r = 0; r < R; r += 8) tileAvx2(src, ss, dst, ds, tw, r, c);
    } else {
        for (int r = 0; r < R; r += 8)
            for (int c = 0; c < C; c += 4) tileAvx2(src, ss, dst, ds, tw, r, c);
    }
}
#endif

using TransposeFn = void (*)(const TYPECPX*, int, int, int, TYPECPX*, int, const TYPECPX*, bool);

void transpose(const TYPECPX* src, int R, int C, int ss, TYPECPX* dst, int ds, const TYPECPX* tw, bool dstRows) {
#if defined(__x86_64__)
    static const TransposeFn fn = cpuHasAvx2Fma() ? transposeAvx2 : transposePlain;
#else
    static const TransposeFn fn = transposePlain;
#endif
    fn(src, R, C, ss, dst, ds, tw, dstRows);
}

bool aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

fftwf_complex* fc(TYPECPX* p) { return reinterpret_cast<fftwf_complex*>(p); }
fftwf_complex* fc(const TYPECPX* p) { return reinterpret_cast<fftwf_complex*>(const_cast<TYPECPX*>(p)); }

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

// Each block of n points yields n - taps + 1 outputs. The weights are rough
// costs per point and log2(n) of one transform, as measured: flat up to 4096
// points, about 1.6 times that once split, growing with the split size; the
// constant stands for the spectrum product and the copies around it.
int ConvFft::sizeFor(int taps) {
    if (taps > (1 << 29)) return 0;
    if (taps < 1) taps = 1;
    long first = 64;
    while (first < 2L * taps) first *= 2;
    long best = first;
    double bestCost = 0;
    for (long n = first; n <= 16 * first && (n == first || n <= (1L << 20)); n *= 2) {
        const double lg = std::log2(double(n));
        const double w = n < kSplitSize ? 1.0 : 1.6 + 0.3 * std::max(0.0, std::log2(double(n) / 16384));
        const double cost = (lg * w + 2.0) * double(n) / double(n - taps + 1);
        if (n == first || cost < bestCost) {
            best = n;
            bestCost = cost;
        }
    }
    return int(best);
}

ConvFft::ConvFft(int n) : n_(n < 1 ? 1 : n) {
    const bool split = n_ >= kSplitSize && (n_ & (n_ - 1)) == 0;
    FFTWMT* guard = FFTWMT::getInstance();
    if (!split) {
        a_ = fftwf_alloc_complex(size_t(n_));
        b_ = fftwf_alloc_complex(size_t(n_));
        if (!a_ || !b_) {
            release();
            throw std::bad_alloc();
        }
        memset(a_, 0, sizeof(fftwf_complex) * size_t(n_));
        memset(b_, 0, sizeof(fftwf_complex) * size_t(n_));
        fwd_ = guard->planAlloc(n_, a_, b_, FFTW_FORWARD);
        bwd_ = guard->planAlloc(n_, a_, b_, FFTW_BACKWARD);
        return;
    }

    int log2n = 0;
    while ((1 << log2n) < n_) log2n++;
    n1_ = 1 << (log2n / 2);
    n2_ = n_ / n1_;
    p1_ = n1_ + 4;
    p2_ = n2_ + 4;
    const size_t work = size_t(n2_) * p1_ > size_t(n1_) * p2_ ? size_t(n2_) * p1_ : size_t(n1_) * p2_;
    a_ = fftwf_alloc_complex(work);
    b_ = fftwf_alloc_complex(work);
    twiddle_ = reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(n1_) * p2_));
    twiddleInv_ = reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(n2_) * p1_));
    row_ = reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(n2_)));
    if (!a_ || !b_ || !twiddle_ || !twiddleInv_ || !row_) {
        release();
        throw std::bad_alloc();
    }
    memset(a_, 0, sizeof(fftwf_complex) * work);
    memset(b_, 0, sizeof(fftwf_complex) * work);
    // W^m = exp(-2 pi i m / n), from the exact residue of m so that large
    // products lose nothing to rounding.
    auto w = [this](long m, int sign) {
        const double phase = -2.0 * M_PI * double(m % n_) / n_ * sign;
        return TYPECPX{float(std::cos(phase)), float(std::sin(phase))};
    };
    for (int k1 = 0; k1 < n1_; k1++)
        for (int j2 = 0; j2 < n2_; j2++) {
            twiddle_[size_t(k1) * p2_ + j2] = w(long(j2) * k1, 1);
            twiddleInv_[size_t(j2) * p1_ + k1] = w(long(j2) * k1, -1);
        }
    fwd_ = guard->planAlloc(n1_, a_, b_, FFTW_FORWARD);
    bwd_ = guard->planAlloc(n1_, a_, b_, FFTW_BACKWARD);
    if (n2_ != n1_) {
        fwd2_ = guard->planAlloc(n2_, a_, b_, FFTW_FORWARD);
        bwd2_ = guard->planAlloc(n2_, a_, b_, FFTW_BACKWARD);
    }
}

ConvFft::~ConvFft() { release(); }

void ConvFft::release() {
    FFTWMT* guard = FFTWMT::getInstance();
    guard->planFree(fwd_);
    guard->planFree(bwd_);
    guard->planFree(fwd2_);
    guard->planFree(bwd2_);
    fwd_ = bwd_ = fwd2_ = bwd2_ = nullptr;
    fftwf_free(a_);
    fftwf_free(b_);
    fftwf_free(twiddle_);
    fftwf_free(twiddleInv_);
    fftwf_free(row_);
    row_ = nullptr;
    a_ = b_ = nullptr;
    twiddle_ = twiddleInv_ = nullptr;
}

// ---------------------------------------------------------------------------
// Transforms
//
// Split forward, n = n1 x n2, input index j = n2 j1 + j2, bin k = k1 + n1 k2:
//   X[k1 + n1 k2] = sum_j2 W2^(j2 k2) W^(j2 k1) sum_j1 x[n2 j1 + j2] W1^(j1 k1)
// 1. transpose x (n1 x n2) to T[j2][j1];      2. n2 rows of n1 points: A[j2][k1]
// 3. B[k1][j2] = A[j2][k1] W^(j2 k1);          4. n1 rows of n2 points: spec[k1][k2]
// The spectrum stays in that [k1][k2] order. backward() runs the same steps
// in reverse with the conjugate twiddles and ends with the transpose back to
// natural order.

void ConvFft::runRows(fftwf_plan plan, const TYPECPX* src, int srcStride, TYPECPX* dst, int dstStride, int rows) {
    for (int r = 0; r < rows; r++)
        fftwf_execute_dft(plan, fc(src + size_t(r) * srcStride), fc(dst + size_t(r) * dstStride));
}

// The first three steps of the forward transform: B[k1][j2] in a_.
void ConvFft::splitForwardRows(const TYPECPX* in) {
    TYPECPX* a = reinterpret_cast<TYPECPX*>(a_);
    TYPECPX* b = reinterpret_cast<TYPECPX*>(b_);
    transpose(in, n1_, n2_, n2_, a, p1_, nullptr, false);
    runRows(fwd_, a, p1_, b, p1_, n2_);
    transpose(b, n2_, n1_, p1_, a, p2_, twiddle_, false);
}

// From D[k1][j2] in a_ (the spectrum's rows transformed back) to out.
void ConvFft::splitBackwardRows(TYPECPX* out) {
    TYPECPX* a = reinterpret_cast<TYPECPX*>(a_);
    TYPECPX* b = reinterpret_cast<TYPECPX*>(b_);
    transpose(a, n1_, n2_, p2_, b, p1_, twiddleInv_, false);
    runRows(bwd_, b, p1_, a, p1_, n2_);
    // a[j2][j1] holds y[j2 + n2 j1]: out, read as n1 rows of n2, is its transpose.
    transpose(a, n2_, n1_, p1_, out, n2_, nullptr, true);
}

void ConvFft::forward(const TYPECPX* in, TYPECPX* spec) {
    assert(aligned(spec));
    if (n1_ == 0) {
        const TYPECPX* src = in;
        if (!aligned(in)) {
            memcpy(a_, in, sizeof(TYPECPX) * size_t(n_));
            src = reinterpret_cast<const TYPECPX*>(a_);
        }
        fftwf_execute_dft(fwd_, fc(src), fc(spec));
        return;
    }
    splitForwardRows(in);
    runRows(fwd2_ ? fwd2_ : fwd_, reinterpret_cast<TYPECPX*>(a_), p2_, spec, n2_, n1_);
}

void ConvFft::backward(TYPECPX* spec, TYPECPX* out) {
    assert(aligned(spec));
    if (n1_ == 0) {
        if (aligned(out)) {
            fftwf_execute_dft(bwd_, fc(spec), fc(out));
        } else {
            fftwf_execute_dft(bwd_, fc(spec), b_);
            memcpy(out, b_, sizeof(TYPECPX) * size_t(n_));
        }
        return;
    }
    runRows(bwd2_ ? bwd2_ : bwd_, spec, n2_, reinterpret_cast<TYPECPX*>(a_), p2_, n1_);
    splitBackwardRows(out);
}

void ConvFft::convolve(const TYPECPX* in, const TYPECPX* kernel, TYPECPX* out) {
    assert(aligned(kernel));
    if (n1_ == 0) {
        TYPECPX* spec = reinterpret_cast<TYPECPX*>(b_);
        forward(in, spec);
        overlap_save_ops::multiply(&spec->re, &spec->re, &kernel->re, size_t(n_));
        if (aligned(out)) {
            fftwf_execute_dft(bwd_, b_, fc(out));
        } else {
            fftwf_execute_dft(bwd_, b_, a_);
            memcpy(out, a_, sizeof(TYPECPX) * size_t(n_));
        }
        return;
    }
    // Each spectrum row is made, multiplied and transformed back while it
    // is in cache; the spectrum as a whole is never stored.
    splitForwardRows(in);
    fftwf_plan fwd = fwd2_ ? fwd2_ : fwd_, bwd = bwd2_ ? bwd2_ : bwd_;
    TYPECPX* a = reinterpret_cast<TYPECPX*>(a_);
    for (int k1 = 0; k1 < n1_; k1++) {
        TYPECPX* line = a + size_t(k1) * p2_;
        fftwf_execute_dft(fwd, fc(line), fc(row_));
        overlap_save_ops::multiply(&row_->re, &row_->re, &kernel[size_t(k1) * n2_].re, size_t(n2_));
        fftwf_execute_dft(bwd, fc(row_), fc(line));
    }
    splitBackwardRows(out);
}
