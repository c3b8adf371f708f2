// FFT of one size for fast convolution and correlation. forward() leaves the
// spectrum in an order of its own, the same on every call, which is all a
// bin-by-bin product needs; backward() turns such a spectrum back into
// samples in natural order, unscaled (n times the inverse transform).
//
// Small sizes run one FFTW plan each way. From kSplitSize on, FFTW's
// estimate-mode plans lose their cache locality and run at half to two thirds
// of the speed FFTW reaches at these sizes, so the transform is split into
// rows and columns of about sqrt(n) (the six-step algorithm without its last
// transpose), each run by a small plan. Every plan is made and freed through
// FFTWMT.
#pragma once

#include <fftw3.h>

#include "base/cpxblock.h"

class ConvFft {
public:
    // Powers of two from this size on are split.
    static constexpr int kSplitSize = 8192;

    // n: transform size, >= 1. Throws std::bad_alloc when memory runs out.
    explicit ConvFft(int n);
    ~ConvFft();
    ConvFft(const ConvFft&) = delete;
    ConvFft& operator=(const ConvFft&) = delete;

    // The transform size that runs a kernel of `taps` samples (a filter or a
    // correlation reference) at the least cost per output: a power of two of
    // at least 2 x taps and 64, up to 2^20 unless the kernel needs more;
    // 0 for kernels beyond 2^29 samples.
    static int sizeFor(int taps);

    int size() const { return n_; }
    // True when spectra are in plain bin order (the unsplit sizes).
    bool naturalOrder() const { return n1_ == 0; }

    // in: n samples, any alignment, left unchanged. spec: n values, aligned
    // as fftwf_malloc aligns, not overlapping in.
    void forward(const TYPECPX* in, TYPECPX* spec);
    // spec: n values in forward()'s order, aligned as above; they may be
    // overwritten. out: n samples, any alignment, not overlapping spec.
    void backward(TYPECPX* spec, TYPECPX* out);
    // forward(in), times kernel bin by bin, backward() into out, in one pass
    // over each row of a split transform. kernel: n values in forward()'s
    // order (a kernel's forward(), scaled as the caller needs); in and out as
    // above, and they may be the same array (in is read before out is written).
    void convolve(const TYPECPX* in, const TYPECPX* kernel, TYPECPX* out);

private:
    void release();
    void splitForwardRows(const TYPECPX* in);
    void splitBackwardRows(TYPECPX* out);
    void runRows(fftwf_plan plan, const TYPECPX* src, int srcStride, TYPECPX* dst, int dstStride, int rows);

    int n_;
    // Unsplit: one plan each way on the staging buffers, which serve callers
    // whose arrays are aligned differently from them.
    // Split: n = n1 x n2, rows padded to p1 / p2 so that the columns of a
    // row-major matrix do not fall into the same cache sets.
    int n1_ = 0, n2_ = 0, p1_ = 0, p2_ = 0;
    fftwf_plan fwd_ = nullptr, bwd_ = nullptr;       // size n, or the n1-point rows
    fftwf_plan fwd2_ = nullptr, bwd2_ = nullptr;     // the n2-point rows (split, n2 != n1)
    fftwf_complex* a_ = nullptr;
    fftwf_complex* b_ = nullptr;
    TYPECPX* row_ = nullptr;          // one n2-point row (split)
    TYPECPX* twiddle_ = nullptr;      // [k1][j2] = W^(j2 k1), rows of p2
    TYPECPX* twiddleInv_ = nullptr;   // [j2][k1] = W^(-j2 k1), rows of p1
};
