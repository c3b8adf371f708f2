// What the down-converter's users rely on beyond its own tests: the input
// limit it states for every long first stage, and what reset keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "dsp/ddc.h"
#include "test_signals.h"

TEST(DownConverterServices, EveryLongFirstStageStatesTheInputLimit) {
    // Sweep the ratio so that each first stage the cascade can choose turns
    // up: 15 taps and more limit a call to 131072 inputs, shorter ones and
    // the CIC stage state no limit.
    std::set<int> seen;
    for (const float rate : {300000.0f, 2400000.0f, 100000.0f}) {
        for (float bw = 500; bw < rate / 5; bw *= 1.03f) {
            CDownConvert d;
            d.SetDataRate(rate, bw);
            const int first = d.stageTaps(0);
            if (first == 0) continue;
            seen.insert(first);
            EXPECT_EQ(d.getMaxInSize(), first >= 15 ? 131072 : -1) << rate << "/" << bw << " first " << first;
        }
    }
    for (const int taps : {4, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51})
        EXPECT_TRUE(seen.count(taps)) << "no ratio chose a first stage of " << taps;
}

TEST(DownConverterServices, ResetKeepsTheStagesAndTheMixerFrequency) {
    const float rate = 2400000, bw = 48000, tone_hz = 31000;
    const auto x = testsig::tone(200000, tone_hz / rate);
    CDownConvert d;
    const int out_rate = d.SetDataRate(rate, bw);
    d.SetFrequency(-tone_hz);
    std::vector<int> taps;
    for (int i = 0; i < d.stageCount(); i++) taps.push_back(d.stageTaps(i));
    const int delay = d.delay();

    auto work = x;
    std::vector<TYPECPX> out(x.size());
    d.ProcessData(int(work.size()), work.data(), out.data());
    d.reset();
    EXPECT_EQ(d.outputRate(), float(out_rate));
    EXPECT_EQ(d.delay(), delay);
    for (int i = 0; i < d.stageCount(); i++) EXPECT_EQ(d.stageTaps(i), taps[size_t(i)]);
    // The tone still comes out at 0 Hz after the history has refilled.
    work = x;
    const int n = d.ProcessData(int(work.size()), work.data(), out.data());
    ASSERT_GT(n, 2000);
    out.resize(size_t(n));
    EXPECT_NEAR(testsig::toneAmplitude(out, 1000, size_t(n) - 1000, 0.0), 0.975, 0.02);
    // The history was cleared: the output starts from silence again.
    EXPECT_LT(std::hypot(out[0].re, out[0].im), 0.01);
}
