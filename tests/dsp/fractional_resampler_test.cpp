/*
 * Checks the fractional resampler for output counts, for sample values against a windowed-sinc
 * reference computed by a Python script, and for the level and phase of tones. The resampler is a
 * stream: it carries its filter history and its fractional read position from one Resample call to
 * the next, so many tests compare the same input cut up in different ways. Init must come before
 * the first Resample, and reset or an Init with a new maximum starts a new stream. The step is the
 * number of input samples per output sample, so values above 1 lower the rate.
 */
#include "dsp/fractional_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using cd = std::complex<double>;
using testsig::noise;
using testsig::tone;

// Feeds x in pieces of at most chunk samples through one resampler, without a reset in between,
// and joins the outputs. The caller must have called Init. The buffer takes the largest count a
// call may return: 700 samples at step 1.5 give at most 467, and it holds 468.
std::vector<TYPECPX> resampleAll(CFractResampler& r, const std::vector<TYPECPX>& x, float step, size_t chunk) {
    std::vector<TYPECPX> out, buf(size_t(chunk / step) + 2);
    for (size_t pos = 0; pos < x.size(); pos += chunk) {
        const unsigned n = unsigned(std::min(chunk, x.size() - pos));
        const int got = r.Resample(n, step, x.data() + pos, buf.data());
        // A call can give one output more than n / step, because the position carried over may let
        // its first output fall right at the start of the piece.
        EXPECT_LE(double(got), n / step + 1);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

} // namespace

TEST(CFractResampler, OutputCountsFollowTheStep) {
    CFractResampler r;
    EXPECT_EQ(r.delay(), 48);
    r.Init(1000);
    const auto x = noise(1000, 1);
    std::vector<TYPECPX> out(3400);
    for (float step : {1.0f, 2.0f, 0.5f, 1.5f, 0.3f}) {
        // Without the reset the position left by the previous step would carry over: after 1000
        // samples at 1.5 the next output is due at 1000.5, which could change the next count by
        // one.
        r.reset();
        const int got = r.Resample(1000u, step, x.data(), out.data());
        // Outputs stand at 0, step, 2 * step and so on below 1000, hence the rounding up: step 1.5
        // gives 667, the last one at 999.
        EXPECT_EQ(got, int(std::ceil(1000 / step))) << step;
    }
    // Over a long stream the count follows the ratio with no drift.
    r.reset();
    size_t total = 0;
    for (int i = 0; i < 1000; i++) total += size_t(r.Resample(1000u, 1.5f, x.data(), out.data()));
    // Rounding up in each call would give 1000 * 667 = 667000. The carried position makes some
    // calls return 666, and the total comes to 666667.
    EXPECT_EQ(total, size_t(std::ceil(1e6 / 1.5)));
}

TEST(CFractResampler, MatchesTheWindowedSincReference) {
    const auto x = noise(3000, 2);
    for (float step : {1.0f, 1.5f, 0.37f, 3.0f, 1.0884354f}) {
        CFractResampler r;
        r.Init(700);
        const auto y = resampleAll(r, x, step, 700);  // also crosses 4 call boundaries
        char args[64];
        // Nine significant digits tell any two floats apart, so the script works with practically
        // the same step. A coarser value would let the output positions drift away from the
        // reference over thousands of samples.
        snprintf(args, sizeof(args), "%.9g %zu", double(step), y.size());
        const auto ref = pyref::run<cd>("sigref.py", "fracresample", x, args);
        ASSERT_EQ(ref.size(), y.size());
        EXPECT_LT(testsig::maxError(y, ref), 2e-5) << step;
    }
}

// What matters to the listener: a tone comes out as the same tone at the new
// rate, 24 input samples late, with its amplitude and phase intact.
TEST(CFractResampler, TonesSurviveRateChanges) {
    for (float step : {48000.0f / 44100.0f, 44100.0f / 48000.0f, 75000.0f / 25000.0f, 2.5f}) {
        // The highest tone is scaled down with the rate to stay under half the output rate: at
        // step 3 it is 0.0667 cycles per input, which is 0.2 cycles per output.
        for (double f : {0.01, 0.1, 0.2 / std::max(1.0, double(step))}) {
            const auto x = tone(40000, f);
            CFractResampler r;
            r.Init(4096);
            const auto y = resampleAll(r, x, step, 4096);
            double err = 0, power = 0;
            // The first outputs are left out because the filter is still filling from an empty
            // history. At the smallest step, 0.91875, output 200 stands at input 183.75.
            for (size_t m = 200; m < y.size(); m++) {
                const double t = double(m) * step - 24.0;  // the input time this output stands for
                const cd want = std::polar(1.0, 2 * M_PI * f * t);
                err += std::norm(cd(y[m].re, y[m].im) - want);
                power += 1.0;
            }
            // At -60 dB the error has a millionth of the tone's power. This also pins down the
            // delay: 0.01 sample off at f = 0.1 is a phase error of 0.0063, or -44 dB, and would
            // fail.
            EXPECT_LT(10 * std::log10(err / power), -60.0) << "step " << step << " f " << f;
        }
    }
}

TEST(CFractResampler, SplitCallsEqualOneCall) {
    const auto x = noise(1000, 3);
    CFractResampler one, two;
    one.Init(1000);
    two.Init(1000);
    std::vector<TYPECPX> a(800), b(800);
    const int na = one.Resample(1000u, 1.5f, x.data(), a.data());
    int nb = two.Resample(500u, 1.5f, x.data(), b.data());
    // The first half gives 334 outputs, the last at 499.5. The next is due at 501, so this call
    // has to begin one sample into its input to reach the 667 outputs of the single call.
    nb += two.Resample(500u, 1.5f, x.data() + 500, b.data() + nb);
    ASSERT_EQ(na, nb);
    for (int k = 0; k < na; k++) {
        ASSERT_NEAR(a[size_t(k)].re, b[size_t(k)].re, 1e-6f) << k;
        ASSERT_NEAR(a[size_t(k)].im, b[size_t(k)].im, 1e-6f) << k;
    }
}

// More input than Init announced is processed in pieces instead of being cut.
TEST(CFractResampler, OversizedInputIsNotDropped) {
    const auto x = noise(1001, 4);
    CFractResampler small, large;
    small.Init(1000);
    large.Init(2000);
    std::vector<TYPECPX> a(1100), b(1100);
    testing::internal::CaptureStderr();
    // 1001 samples are one more than the maximum given to Init, so the smallest possible second
    // piece is needed, and it must come without a message on stderr. The larger resampler takes
    // them within its limit and has to agree bit for bit.
    const int na = small.Resample(1001u, 1.0f, x.data(), a.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const int nb = large.Resample(1001u, 1.0f, x.data(), b.data());
    ASSERT_EQ(na, 1001);
    ASSERT_EQ(nb, 1001);
    for (int k = 0; k < na; k++) ASSERT_EQ(a[size_t(k)].re, b[size_t(k)].re);
}

TEST(CFractResampler, InitResetAndRefusals) {
    const auto x = noise(600, 5);
    CFractResampler r;
    std::vector<TYPECPX> out(2000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.Resample(100u, 1.0f, x.data(), out.data()), 0);  // before Init
    r.Init(500);
    EXPECT_EQ(r.Resample(100u, 1.0f, x.data(), nullptr), 0);
    EXPECT_EQ(r.Resample(100u, 0.0f, x.data(), out.data()), 0);
    EXPECT_EQ(r.Resample(100u, -1.0f, x.data(), out.data()), 0);
    EXPECT_EQ(r.Resample(100u, NAN, x.data(), out.data()), 0);
    float rin[4] = {1, 2, 3, 4}, rout[8];
    // The overload for real samples takes a signed count, so a negative length can reach it and
    // has to be refused.
    EXPECT_EQ(r.Resample(-4, 1.0f, rin, rout), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("int CFractResampler::Resample(uint32_t, float, TYPECPX*, TYPECPX*) pOutBuf == nullptr \n"),
              std::string::npos);

    // Init with the same maximum keeps history and position; another clears them.
    std::vector<TYPECPX> a(700), b(700), c(700);
    CFractResampler keep, fresh;
    keep.Init(500);
    fresh.Init(500);
    keep.Resample(300u, 1.3f, x.data(), a.data());
    keep.Init(500);
    const int nk = keep.Resample(300u, 1.3f, x.data() + 300, a.data());
    CFractResampler ref;
    ref.Init(600);
    // One pass over all 600 samples gives 462 outputs, of which the second half accounts for 231.
    // A cleared resampler would also return 231 for that half, so the sample values, not the
    // count, show that Init(500) kept the history and the position.
    const int nr = ref.Resample(600u, 1.3f, x.data(), b.data());
    const int first = nr - nk;
    for (int k = 0; k < nk; k++) ASSERT_EQ(a[size_t(k)].re, b[size_t(first + k)].re);
    // A different maximum drops the history, so the result has to equal that of a resampler that
    // has seen no input, although their maxima are 400 and 500.
    keep.Init(400);
    const int nc = keep.Resample(300u, 1.3f, x.data() + 300, c.data());
    const int nf = fresh.Resample(300u, 1.3f, x.data() + 300, b.data());
    ASSERT_EQ(nc, nf);
    for (int k = 0; k < nc; k++) ASSERT_EQ(c[size_t(k)].re, b[size_t(k)].re);
}

TEST(CFractResampler, RealSamplesFollowTheComplexPath) {
    const auto x = noise(2000, 6);
    std::vector<float> re(x.size());
    for (size_t k = 0; k < x.size(); k++) re[k] = x[k].re;
    CFractResampler c, r;
    c.Init(2000);
    r.Init(2000);
    std::vector<TYPECPX> yc(3000);
    std::vector<float> yr(3000);
    const int nc = c.Resample(2000u, 0.7f, x.data(), yc.data());
    const int nr = r.Resample(2000, 0.7f, re.data(), yr.data());
    ASSERT_EQ(nc, nr);
    // The imaginary input is noise of its own, so any leak of it into the real output of the
    // complex path would break this match.
    for (int k = 0; k < nc; k++) ASSERT_NEAR(yr[size_t(k)], yc[size_t(k)].re, 1e-6f);
}
