/*
 * Checks the moving averages and the DC blockers built for real and complex samples, by small
 * hand-worked cases, by exact settling and delay counts, and against reference output that
 * pyref::run gets from sigref.py. The filters keep history between calls, so a test makes a new
 * one for each length or form it tries. Long streams and loud bursts show whether rounding errors
 * build up in that history.
 */
#include "dsp/dc_blocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

std::vector<float> noisyDc(size_t n, float dc, float sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<float> x(n);
    for (auto& v : x) v = dc + g(rng);
    return x;
}

} // namespace

TEST(MovingAverage, SmallCases) {
    RMovingAverage ma4(4);
    // The window starts filled with zeros and the sum is divided by the full length from the first
    // sample: 4/4, 8/4, 12/4, 16/4, then steady.
    const float want[] = {1, 2, 3, 4, 4};
    for (float w : want) EXPECT_EQ(ma4.filter(4.0f), w);

    RMovingAverage ma1(1);
    for (float x : {3.5f, -2.0f, 7.25f}) EXPECT_EQ(ma1.filter(x), x);

    MovingAverage c(2);  // real and imaginary parts averaged apart
    TYPECPX y = c.filter(TYPECPX{2.0f, -4.0f});
    EXPECT_EQ(y.re, 1.0f);
    EXPECT_EQ(y.im, -2.0f);
    y = c.filter(TYPECPX{4.0f, 0.0f});
    EXPECT_EQ(y.re, 3.0f);
    EXPECT_EQ(y.im, -2.0f);
}

TEST(MovingAverage, LengthBelowOneThrowsTheLengthError) {
    for (int bad : {0, -1, -100}) {
        EXPECT_THROW(RMovingAverage{bad}, std::length_error);
        EXPECT_THROW(MovingAverage{bad}, std::length_error);
        EXPECT_THROW((RDCBlocker{bad, false}), std::length_error);
    }
    try {
        RMovingAverage ma(0);
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::deque larger than max_size()");
    }
}

TEST(MovingAverage, MatchesScipyOnALongStream) {
    // At 300000 samples even a tiny rounding error per step would add up in a running sum and pass
    // the limit below.
    const auto x = noisyDc(300000, 0.3f, 1.0f, 11);
    for (int length : {1, 7, 160}) {
        const auto ref = pyref::run<double>("sigref.py", "movavg", x, std::to_string(length));
        ASSERT_EQ(ref.size(), x.size());
        RMovingAverage ma(length);
        double worst = 0;
        for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(ma.filter(x[i]) - ref[i]));
        EXPECT_LT(worst, 2e-6) << "L=" << length;
    }
}

// A squelch or detector averages levels that jump by orders of magnitude;
// once a burst has left the window, the mean is the quiet level again and
// never negative.
TEST(MovingAverage, NoResidueAfterALoudBurst) {
    for (int length : {10, 333}) {
        RMovingAverage ma(length);
        std::mt19937 rng(5);
        // Floats near 9e6 are 0.5 to 1 apart, so a float sum of such levels cannot hold 1e-3. A
        // mean that only adds the new sample and subtracts the old one would keep a residue after
        // the burst.
        std::uniform_real_distribution<float> loud(1e6f, 9e6f);
        for (int i = 0; i < 50 * length; i++) ma.filter(loud(rng));
        float y = 0;
        for (int i = 0; i < 3 * length; i++) {
            y = ma.filter(1e-3f);
            // The last loud sample leaves the window at i = length - 1, so from here on the mean
            // holds quiet samples only.
            if (i >= length) {
                ASSERT_GT(y, 0.0f);
                ASSERT_NEAR(y, 1e-3f, 1e-9f) << "L=" << length << " i=" << i;
            }
        }
        // And a run of zeros averages to exactly zero.
        for (int i = 0; i < 2 * length; i++) y = ma.filter(0.0f);
        EXPECT_EQ(y, 0.0f);
    }
}

TEST(DCBlocker, ConstantInputSettlesAtTheStatedSample) {
    const int length = 16;
    const float c = 2.5f;
    for (bool long_form : {false, true}) {
        RDCBlocker dc(length, long_form);
        // For length 16 the output reaches zero at sample 30 in the short form and 60 in the long
        // one, with delays of 15 and 30. These are the figures of two and four averages of that
        // length in a row.
        const int settle = long_form ? 4 * length - 4 : 2 * length - 2;
        EXPECT_EQ(dc.group_delay(), long_form ? 2 * length - 2 : length - 1);
        for (int i = 0; i < settle + 50; i++) {
            const float y = dc.work(c);
            if (i >= settle) {
                ASSERT_EQ(y, 0.0f) << "sample " << i;
            } else if (i == settle - 1) {
                // One sample earlier the output must still differ from zero, which pins the
                // settling point from both sides.
                EXPECT_NE(y, 0.0f);
            }
        }
    }
}

TEST(DCBlocker, MatchesScipyAndIsChunkIndependent) {
    const auto x = noisyDc(100000, -0.7f, 0.5f, 21);
    for (bool long_form : {false, true}) {
        for (int length : {1, 5, 96}) {
            const auto ref =
                pyref::run<double>("sigref.py", "dcblock", x, std::to_string(length) + " " + (long_form ? "1" : "0"));
            ASSERT_EQ(ref.size(), x.size());
            RDCBlocker block(length, long_form), single(length, long_form);
            std::vector<float> y(x.size());
            // Odd chunk sizes, in place, against one sample at a time.
            std::copy(x.begin(), x.end(), y.begin());
            size_t pos = 0;
            // Chunk sizes run 1, 4, 13, 40, 121, 364, 92 and so on, never above 1001, so borders
            // fall at changing places relative to the window.
            for (int c = 1; pos < y.size(); c = c * 3 % 1001 + 1) {
                const int n = int(std::min(y.size() - pos, size_t(c)));
                ASSERT_EQ(block.work(y.data() + pos, n, y.data() + pos), n);
                pos += size_t(n);
            }
            double worst = 0;
            for (size_t i = 0; i < x.size(); i++) {
                // Block and single-sample calls must agree exactly; only the outside reference
                // gets a tolerance.
                ASSERT_EQ(y[i], single.work(x[i])) << i;
                worst = std::max(worst, std::fabs(y[i] - ref[i]));
            }
            EXPECT_LT(worst, 2e-5) << "L=" << length << " long=" << long_form;
        }
    }
}

TEST(DCBlocker, ComplexTwinMatchesScipy) {
    std::mt19937 rng(8);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<TYPECPX> x(50000);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = TYPECPX{0.4f + g(rng) + float(cos(0.01 * i)), -1.2f + g(rng)};
    const int length = 40;
    // The argument string holds the length and the long-form flag, and has to match the blocker
    // built below.
    const auto ref = pyref::run<std::complex<double>>("sigref.py", "dcblock_cpx", x, "40 1");
    ASSERT_EQ(ref.size(), x.size());
    DCBlocker dc(length, true);
    // The long form delays by 2 * 40 - 2 = 78 samples.
    EXPECT_EQ(dc.group_delay(), 78);
    std::vector<TYPECPX> y(x.size());
    ASSERT_EQ(dc.work(x.data(), int(x.size()), y.data()), int(x.size()));
    EXPECT_LT(testsig::maxError(y, ref), 2e-5);
}

TEST(DCBlocker, RefusesNegativeCounts) {
    RDCBlocker dc(4, false);
    float buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(dc.work(buf, -1, buf), 0);
    // A null input with a positive count is refused as well: the call returns 0 and the buffer
    // keeps its values, as the last check confirms for its final element.
    EXPECT_EQ(dc.work(nullptr, 4, buf), 0);
    EXPECT_EQ(dc.work(buf, 0, buf), 0);
    EXPECT_EQ(buf[3], 4.0f);
}
