/*
 * Checks a detector that decides whether a block of IQ samples looks like Gaussian noise, by how
 * far its amplitudes stray from a Rayleigh distribution. A block is filled one sample at a time
 * with put and then judged by test, where a low percentage means noise. Simple signals have
 * results worked out by hand, and the rest are compared with scipy.
 */
#include "dsp/noise_test_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using testsig::noise;

// The reset makes the samples start at position 0. x should hold as many samples as t was built
// for.
float runTest(NoiseTestVector& t, const std::vector<TYPECPX>& x) {
    t.reset();
    for (const auto& s : x) t.put(s.re, s.im);
    return t.test();
}

} // namespace

TEST(NoiseTestVector, CriticalDistanceAndFillSignal) {
    NoiseTestVector t(100);
    EXPECT_NEAR(t.criticalDistance(), 1.5174271293851462 * std::sqrt(0.005), 1e-15);
    EXPECT_NEAR(t.criticalDistance(), 0.1073, 1e-4);
    // put returns true only for the sample that completes the block, here the 100th; the next one
    // starts a new block.
    for (int i = 0; i < 99; i++) EXPECT_FALSE(t.put(0.5f, 0.5f));
    EXPECT_TRUE(t.put(0.5f, 0.5f));
    const float iq[2] = {3.0f, 4.0f};
    EXPECT_FALSE(t.put(iq));  // position 0 again
    EXPECT_THROW(NoiseTestVector(0), std::invalid_argument);
    EXPECT_THROW(NoiseTestVector(-5), std::invalid_argument);
}

TEST(NoiseTestVector, RmsLevels) {
    NoiseTestVector t(64);
    for (int i = 0; i < 64; i++) t.put(float(cos(i)), float(sin(i)));
    EXPECT_NEAR(t.getRMS(), 0.0f, 1e-5f);
    t.reset();
    // A tenth of the amplitude is 20 log10(0.1) = -20 dB.
    for (int i = 0; i < 64; i++) t.put(0.1f * float(cos(i)), 0.1f * float(sin(i)));
    EXPECT_NEAR(t.getRMS(), -20.0f, 1e-4f);
    t.reset();
    for (int i = 0; i < 64; i++) t.put(i % 2 ? 0.5f : -0.5f);  // real samples count as power too
    EXPECT_NEAR(t.getRMS(), 20 * std::log10(0.5f), 1e-4f);
}

TEST(NoiseTestVector, ConstantAmplitudeIsNotNoise) {
    NoiseTestVector t(100);
    std::vector<TYPECPX> x(100);
    for (size_t i = 0; i < x.size(); i++) x[i] = TYPECPX{float(cos(0.3 * i)), float(sin(0.3 * i))};
    // Every amplitude equals the rms, where the Rayleigh CDF is 1 - 1/e = 0.632. Of the ranks i /
    // 100, those from 1 to 52 and from 74 to 100 lie farther than 0.1073 from it: 52 + 27 = 79
    // percent.
    EXPECT_NEAR(runTest(t, x), 79.0f, 1e-4f);
}

TEST(NoiseTestVector, SilenceIsNotNoise) {
    NoiseTestVector t(100);
    std::vector<TYPECPX> x(100, TYPECPX{0.0f, 0.0f});
    EXPECT_GT(runTest(t, x), 80.0f);
}

// Against scipy's Rayleigh distribution: Gaussian noise of several powers,
// a tone in noise and a pulsed signal, at block sizes the detectors use.
TEST(NoiseTestVector, MatchesScipyRayleighTest) {
    struct Case {
        const char* name;
        size_t n;
        std::vector<TYPECPX> x;
    };
    std::vector<Case> cases;
    // The three powers must not matter, since the amplitudes are judged relative to their own rms.
    for (float sigma : {1e-4f, 0.3f, 50.0f}) cases.push_back({"noise", 1024, noise(1024, 2, sigma)});
    cases.push_back({"noise-small", 100, noise(100, 9, 1.0f)});
    {
        auto x = noise(4096, 4, 0.2f);
        for (size_t i = 0; i < x.size(); i++) {
            x[i].re += float(cos(0.7 * i));
            x[i].im += float(sin(0.7 * i));
        }
        cases.push_back({"tone", x.size(), x});
    }
    {
        auto x = noise(2048, 6, 0.05f);
        for (size_t i = 0; i < x.size(); i += 4) x[i].re += 2.0f;
        cases.push_back({"pulses", x.size(), x});
    }
    for (auto& c : cases) {
        const auto ref = pyref::run<double>("sigref.py", "noisetest", c.x);
        ASSERT_EQ(ref.size(), 4u);
        NoiseTestVector t(int(c.n));
        const float pct = runTest(t, c.x);
        // Besides the slack the script supplies, one sample may fall on the other side of the
        // limit: 100 / n is 1 percent for 100 samples.
        EXPECT_NEAR(pct, ref[0], ref[3] + 100.0 / c.n + 1e-4) << c.name;
        EXPECT_NEAR(t.rmsLevel(), ref[1], 1e-3) << c.name;
        EXPECT_NEAR(t.criticalDistance(), ref[2], 1e-12) << c.name;
        // The name prefix selects the expected verdict, so a new case must start with "noise" only
        // if it really is noise.
        if (std::string(c.name).rfind("noise", 0) == 0) {
            EXPECT_LT(pct, 10.0f) << c.name;
        } else {
            EXPECT_GT(pct, 30.0f) << c.name;
        }
    }
}
