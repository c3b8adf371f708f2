// The polyphase interpolator and decimator against the definition of
// upfirdn computed in double precision, fed in pieces of every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

#include "dsp/fir_rate_change.h"

namespace {

using cd = std::complex<double>;

// Equal seeds give equal blocks, so a failure can be repeated with the same data.
std::vector<TYPECPX> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.5f);
    std::vector<TYPECPX> x(n);
    for (auto& v : x) v = TYPECPX{g(rng), g(rng)};
    return x;
}

// The taps have no symmetry, so an implementation that ran through them backwards or mixed up its
// phases would not match the reference.
std::vector<float> randomTaps(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> h(static_cast<size_t>(n));
    for (auto& v : h) v = u(rng);
    return h;
}

// upfirdn(h, x, up, down), full length.
std::vector<cd> upfirdn(const std::vector<float>& h, const std::vector<TYPECPX>& x, int up, int down) {
    // Zero stuffing puts up - 1 zeros between samples but none after the last one: 5000 samples at
    // up = 8 give 4999 * 8 + 1 = 39993, and 513 taps lengthen that to 40505. The subtraction is
    // unsigned, so x must not be empty.
    const size_t nup = (x.size() - 1) * size_t(up) + 1;
    const size_t full = nup + h.size() - 1;
    std::vector<cd> y;
    for (size_t k = 0; k < full; k += size_t(down)) {
        cd s = 0;
        for (size_t j = 0; j < h.size() && j <= k; j++) {
            const size_t m = k - j;
            // m is a position in the zero-stuffed input, where only multiples of up hold a sample.
            // With up = 8 and k = 17, only taps 1, 9 and 17 count, meeting samples 2, 1 and 0.
            if (m % size_t(up) || m / size_t(up) >= x.size()) continue;
            const TYPECPX v = x[m / size_t(up)];
            s += double(h[j]) * cd(v.re, v.im);
        }
        y.push_back(s);
    }
    return y;
}

// The caller must make sure that both got and want hold n samples. A failed ASSERT leaves only
// this helper, so the calling test goes on with its next case.
void expectNear(const TYPECPX* got, const std::vector<cd>& want, size_t n, double tol) {
    for (size_t i = 0; i < n; i++) {
        ASSERT_NEAR(got[i].re, want[i].real(), tol) << "sample " << i;
        ASSERT_NEAR(got[i].im, want[i].imag(), tol) << "sample " << i;
    }
}

TEST(FirInterpolator, EqualsUpfirdnWholeBlockWithItsTailWhateverThePieces) {
    // The cases mix piece sizes that divide the 5000 inputs with ones that leave a short last
    // piece (7 leaves 2), filters shorter than the factor (3 taps, factor 8), and tap counts on
    // and just past a multiple of it (64 and 65 for 8).
    struct Case {
        int taps, factor;
        size_t piece;
    } cases[] = {{513, 8, 1000}, {513, 4, 7}, {10, 3, 1}, {3, 8, 5000}, {1, 1, 64}, {64, 8, 4096}, {65, 8, 4097}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, factor " << c.factor << ", pieces of " << c.piece);
        const auto h = randomTaps(c.taps, unsigned(c.taps));
        const auto x = noise(5000, 7);
        FirInterpolator f(h.data(), c.taps, c.factor);
        std::vector<TYPECPX> y(x.size() * size_t(c.factor) + f.tailLength());
        for (size_t at = 0; at < x.size(); at += c.piece) {
            const size_t n = std::min(c.piece, x.size() - at);
            // Each input gives exactly factor outputs, so the piece that starts at input at
            // belongs at output at * factor, whatever the sizes of the earlier pieces.
            f.execute(&x[at], n, &y[at * size_t(c.factor)]);
        }
        // The flush has to follow the last piece, as it writes the response still held in the
        // history. For 513 taps and factor 8 the reference has 40505 samples and execute makes
        // 40000, so the tail must bring at least 505.
        f.flush(&y[x.size() * size_t(c.factor)]);
        const auto want = upfirdn(h, x, c.factor, 1);
        // Our output has factor - 1 trailing samples beyond upfirdn's when the
        // filter is shorter than the factor: they are zeros.
        ASSERT_GE(y.size(), want.size());
        // Single precision rounding errors add up roughly as the square root of the number of
        // terms, so the tolerance does too: 2e-4 for one tap, about 4.5e-3 for 513.
        expectNear(y.data(), want, want.size(), 2e-4 * std::sqrt(double(c.taps)));
        for (size_t i = want.size(); i < y.size(); i++) EXPECT_EQ(y[i].re, 0.0f);
    }
}

TEST(FirInterpolator, FlushLeavesTheFilterAsNewSoEachBlockIsItsOwnBurst) {
    const auto h = FirInterpolator::transmitTaps(4);
    FirInterpolator f(h.data(), int(h.size()), 4);
    const auto x = noise(300, 3);
    std::vector<TYPECPX> a(300 * 4 + f.tailLength()), b(a.size());
    f.execute(x.data(), x.size(), a.data());
    f.flush(&a[1200]);
    f.execute(x.data(), x.size(), b.data());
    f.flush(&b[1200]);
    // The comparison is exact because both bursts run the same arithmetic from the same state. Any
    // history left over by the first flush would show up in the first outputs of b.
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(a[i].re, b[i].re) << i;
}

TEST(FirInterpolator, TransmitTapsPassDCAtUnityGain) {
    for (int n : {1, 2, 4, 8}) {
        const auto h = FirInterpolator::transmitTaps(n);
        EXPECT_EQ(h.size(), 513u);
        // Each phase sums to about 1: a constant input comes out constant.
        FirInterpolator f(h.data(), int(h.size()), n);
        std::vector<TYPECPX> x(400, TYPECPX{0.5f, -0.25f}), y(400 * size_t(n));
        f.execute(x.data(), x.size(), y.data());
        // At n = 8 the 513 taps span about 65 inputs, but at n = 1 they span more than the 400
        // given. Output 300 then has 301 taps filled, and the tolerance of 0.01 has to cover what
        // the others would add.
        for (size_t i = 300 * size_t(n); i < y.size(); i++) {
            EXPECT_NEAR(y[i].re, 0.5f, 0.01f) << n;
            EXPECT_NEAR(y[i].im, -0.25f, 0.01f) << n;
        }
    }
}

TEST(FirDecimator, EqualsUpfirdnWhateverThePieces) {
    struct Case {
        int taps, factor;
        size_t piece;
    } cases[] = {{513, 8, 32768}, {513, 3, 1}, {513, 8, 9000}, {7, 1, 13}, {2, 5, 3}, {1, 2, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, factor " << c.factor << ", pieces of " << c.piece);
        const auto h = randomTaps(c.taps, 11);
        const auto x = noise(20000, 5);
        FirDecimator f(h.data(), c.taps, c.factor);
        std::vector<TYPECPX> y;
        std::vector<TYPECPX> piece(f.outputsFor(c.piece));
        for (size_t at = 0; at < x.size(); at += c.piece) {
            const size_t n = std::min(c.piece, x.size() - at);
            const size_t made = f.execute(&x[at], n, piece.data());
            // outputsFor is an upper bound, since the count depends on where the previous piece
            // stopped within a group of factor inputs. With factor 3 and pieces of 1, one call in
            // three makes an output and the others make none.
            ASSERT_LE(made, f.outputsFor(n));
            y.insert(y.end(), piece.begin(), piece.begin() + made);
        }
        // One output per factor inputs, from input 0 on.
        ASSERT_EQ(y.size(), (x.size() + size_t(c.factor) - 1) / size_t(c.factor));
        // The decimator is not flushed, so the reference is longer and only its start is compared:
        // for 513 taps and factor 8 it has 2564 samples against 2500 made.
        expectNear(y.data(), upfirdn(h, x, 1, c.factor), y.size(), 2e-4 * std::sqrt(double(c.taps)));
    }
}

TEST(FirDecimator, ShiftBringsAToneAtTheOffsetToDC) {
    // The tone turns 1/16 of a cycle per input, which is half a cycle per output after decimation
    // by 8. Without the shift the real part would change sign at each output instead of staying
    // constant.
    const double rate = 2400000, offset = 150000;
    std::vector<TYPECPX> x(48000);
    for (size_t i = 0; i < x.size(); i++) {
        const double a = 2 * M_PI * offset / rate * double(i);
        x[i] = TYPECPX{float(0.5 * std::cos(a)), float(0.5 * std::sin(a))};
    }
    const auto h = fir_rate::lowPassTaps(1.0 / 8);
    FirDecimator f(h.data(), int(h.size()), 8);
    f.setLO(offset, rate);
    std::vector<TYPECPX> y(f.outputsFor(x.size()));
    const size_t made = f.execute(x.data(), x.size(), y.data());
    ASSERT_EQ(made, 6000u);
    // Past the filter's start: a constant of the renormalised oscillator's amplitude.
    for (size_t i = 100; i < made; i++) {
        EXPECT_NEAR(std::hypot(y[i].re, y[i].im), 0.5 * 0.975, 0.01) << i;
        // Comparing with output 100 accepts any fixed phase but no drift: a remaining frequency
        // error would turn the phase over the 5900 outputs that follow.
        EXPECT_NEAR(y[i].re, y[100].re, 0.02) << i;
    }
}

// Each line spoils one argument and keeps the others valid, so the exception can only come from
// that one. NAN needs its own case because it compares false with everything and slips past a
// plain test for <= 0.
TEST(FirRateChange, BadSetUpThrows) {
    const float h[2] = {1, 1};
    EXPECT_THROW(FirInterpolator(h, 0, 2), std::invalid_argument);
    EXPECT_THROW(FirInterpolator(nullptr, 2, 2), std::invalid_argument);
    EXPECT_THROW(FirInterpolator(h, 2, 0), std::invalid_argument);
    EXPECT_THROW(FirDecimator(h, 2, -1), std::invalid_argument);
    EXPECT_THROW(fir_rate::lowPassTaps(0.0), std::invalid_argument);
    EXPECT_THROW(fir_rate::lowPassTaps(NAN), std::invalid_argument);
    EXPECT_THROW(FirInterpolator::transmitTaps(0), std::invalid_argument);
}

}  // namespace
