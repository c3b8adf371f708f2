#include "dsp/conv_fft.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "test_signals.h"

namespace {

using cpx = std::complex<double>;

struct Aligned {
    explicit Aligned(int n) : p(reinterpret_cast<TYPECPX*>(fftwf_alloc_complex(size_t(n)))) {}
    ~Aligned() { fftwf_free(p); }
    TYPECPX* p;
};

// Sizes of both kinds: one plan (odd, non-power-of-two, small and large
// powers of two) and split into rows and columns (square and not).
const int kSizes[] = {1, 7, 1000, 1024, 8192, ConvFft::kSplitSize, 2 * ConvFft::kSplitSize,
                      4 * ConvFft::kSplitSize};

}  // namespace

// Circular convolution through the spectra equals the direct sum, whatever
// order the spectra are kept in; the input is left as it was and unaligned
// arrays work on either side.
TEST(ConvFft, CircularConvolutionMatchesDirectSum) {
    for (const int n : kSizes) {
        ConvFft fft(n);
        ASSERT_EQ(fft.size(), n);
        EXPECT_EQ(fft.naturalOrder(), n < ConvFft::kSplitSize) << n;
        const auto x = testsig::noise(size_t(n) + 1, unsigned(n));
        const int taps = n < 40 ? n : 40;
        const auto h = testsig::noise(size_t(taps), 99, 0.3f);

        // x one sample into its vector: not aligned as fftwf_malloc aligns.
        const TYPECPX* xin = x.data() + 1;
        std::vector<TYPECPX> hpad(size_t(n), TYPECPX{0, 0});
        std::copy(h.begin(), h.end(), hpad.begin());
        Aligned X(n), H(n);
        fft.forward(xin, X.p);
        fft.forward(hpad.data(), H.p);
        EXPECT_EQ(0, memcmp(xin, x.data() + 1, sizeof(TYPECPX) * size_t(n))) << n;
        // Once by the fused pass (in place), once step by step.
        std::vector<TYPECPX> fused(x), stepwise(size_t(n) + 1);
        fft.convolve(fused.data() + 1, H.p, fused.data() + 1);
        for (int k = 0; k < n; k++) {
            const cpx p = cpx(X.p[k].re, X.p[k].im) * cpx(H.p[k].re, H.p[k].im);
            X.p[k] = TYPECPX{float(p.real()), float(p.imag())};
        }
        fft.backward(X.p, stepwise.data() + 1);

        for (const auto* y : {&fused, &stepwise}) {
            double err = 0, pow = 0;
            for (int m = 0; m < n; m++) {
                cpx ref = 0;
                for (int k = 0; k < taps; k++) {
                    const TYPECPX& s = xin[(m - k + n) % n];
                    ref += cpx(h[size_t(k)].re, h[size_t(k)].im) * cpx(s.re, s.im);
                }
                const TYPECPX& v = (*y)[size_t(m) + 1];
                err = std::max(err, std::abs(cpx(v.re, v.im) / double(n) - ref));
                pow += std::norm(ref);
            }
            EXPECT_LT(err / std::sqrt(pow / n), 2e-5) << "n=" << n << (y == &fused ? " fused in place" : " stepwise");
        }
    }
}

// Where the spectrum is in bin order it is FFTW's own forward transform; the
// round trip gives n times the input at every size.
TEST(ConvFft, SpectrumAndRoundTrip) {
    for (const int n : kSizes) {
        ConvFft fft(n);
        const auto x = testsig::noise(size_t(n), 5);
        Aligned X(n), ref(n), in(n);
        memcpy(in.p, x.data(), sizeof(TYPECPX) * size_t(n));
        fft.forward(x.data(), X.p);
        if (fft.naturalOrder()) {
            fftwf_plan p = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in.p),
                                             reinterpret_cast<fftwf_complex*>(ref.p), FFTW_FORWARD, FFTW_ESTIMATE);
            fftwf_execute(p);
            fftwf_destroy_plan(p);
            double err = 0;
            for (int k = 0; k < n; k++)
                err = std::max(err, std::abs(cpx(X.p[k].re - ref.p[k].re, X.p[k].im - ref.p[k].im)));
            EXPECT_LT(err, 1e-3 * std::sqrt(double(n))) << n;
        }
        std::vector<TYPECPX> y(static_cast<size_t>(n));
        fft.backward(X.p, y.data());
        double err = 0;
        for (int i = 0; i < n; i++)
            err = std::max(err, std::abs(cpx(y[size_t(i)].re / n - x[size_t(i)].re, y[size_t(i)].im / n - x[size_t(i)].im)));
        EXPECT_LT(err, 1e-5) << n;
    }
}
