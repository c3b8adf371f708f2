/*
 * Checks the gain control through its output: samples go in through ProcessData, and the tests
 * compare levels and timing with values worked out from the settings. Manual gain acts at once,
 * while automatic gain passes the signal through a delay line whose length follows the sample
 * rate. That delay lets the gain fall before a burst comes out, so automatic-mode tests must shift
 * their expected positions by it. SetParameters may come between blocks or from another thread,
 * and the tests pin what survives it.
 */
#include "dsp/agc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "test_signals.h"

namespace {

using testsig::tone;

// Peak magnitude over [from, to), 0 for an empty range; the caller keeps to within y. A NaN never
// replaces p, so this cannot serve as a check for finite output.
float peakOf(const std::vector<TYPECPX>& y, size_t from, size_t to) {
    float p = 0;
    for (size_t k = from; k < to; k++) p = std::max(p, std::hypot(y[k].re, y[k].im));
    return p;
}

} // namespace

TEST(CAgc, ManualGainWithoutDelay) {
    CAgc agc;
    for (int gain : {100, 80}) {
        agc.SetParameters(false, false, 0, gain, 0, 200, 48000);
        std::vector<TYPECPX> x = tone(100, 0.01, 0.5), y(100);
        agc.ProcessData(100, x.data(), y.data());
        // Twenty gain steps divide the factor by ten, so one step is 1 dB. Output k is compared
        // with input k, which would fail if manual mode delayed the signal.
        const float factor = gain == 100 ? 0.9f : 0.09f;
        for (size_t k = 0; k < 100; k++) {
            ASSERT_NEAR(y[k].re, x[k].re * factor, 1e-6f);
            ASSERT_NEAR(y[k].im, x[k].im * factor, 1e-6f);
        }
        std::vector<float> r = {0.25f, -1.0f}, ry(2);
        agc.ProcessData(2, r.data(), ry.data());
        EXPECT_NEAR(ry[1], -factor, 1e-6f);
    }
}

TEST(CAgc, DelayAndWindowFollowTheRate) {
    struct Case {
        float rate;
        int delay, window;
    };
    // The delay is 15 ms: 0.015 * 48000 = 720 samples. At 200000 Hz that would be 3000, so the cap
    // of 2047 applies, and at 10 Hz it would be 0, so it is raised to 1. The window is about 18 ms
    // with its own cap of 2048.
    for (const Case& c : {Case{48000, 720, 863}, Case{200000, 2047, 2048}, Case{8000, 120, 144}, Case{10, 1, 1}}) {
        CAgc agc;
        agc.SetParameters(true, false, 0, 0, 0, 100, c.rate);
        EXPECT_EQ(agc.delayLength(), c.delay) << c.rate;
        EXPECT_EQ(agc.windowLength(), c.window) << c.rate;
    }
    CAgc agc;
    testing::internal::CaptureStderr();
    agc.SetParameters(true, false, 0, 0, 0, 100, 0.0f);
    agc.SetParameters(true, false, 0, 0, 0, 100, -48000.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("out of range"), std::string::npos);
    EXPECT_EQ(agc.delayLength(), 1);  // still the 100 Hz default
}

// An impulse comes out exactly one delay later; an unchanged call or a new
// threshold keeps it in the delay line, a new rate clears it.
TEST(CAgc, LookAheadDelayAndWhatAReconfigurationKeeps) {
    const float rate = 48000;
    for (int change : {0, 1, 2}) {
        CAgc agc;
        agc.SetParameters(true, true, -120, 20, 2, 200, rate);
        std::vector<TYPECPX> x(2000, TYPECPX{0.0f, 0.0f}), y(2000);
        x[100] = TYPECPX{0.5f, 0.0f};
        // After 400 samples the impulse from index 100 is still in the 720-sample delay line, due
        // out at 100 + 720 = 820. The reconfiguration therefore happens while there is something
        // to lose.
        agc.ProcessData(400, x.data(), y.data());
        if (change == 1) agc.SetParameters(true, true, -120, 20, 2, 200, rate);
        if (change == 2) agc.SetParameters(true, true, -60, 20, 2, 200, rate);
        agc.ProcessData(1600, x.data() + 400, y.data() + 400);
        for (size_t k = 0; k < 2000; k++) {
            if (k == 820) {
                EXPECT_GT(std::fabs(y[k].re), 0.0f) << change;
            } else {
                ASSERT_EQ(y[k].re, 0.0f) << k;
            }
        }
    }
    CAgc agc;
    agc.SetParameters(true, true, -120, 20, 2, 200, rate);
    std::vector<TYPECPX> x(2000, TYPECPX{0.0f, 0.0f}), y(2000);
    x[100] = TYPECPX{0.5f, 0.0f};
    agc.ProcessData(400, x.data(), y.data());
    agc.SetParameters(true, true, -120, 20, 2, 200, 44100);  // new rate: delay line cleared
    agc.ProcessData(1600, x.data() + 400, y.data() + 400);
    EXPECT_EQ(peakOf(y, 0, 2000), 0.0f);
}

// Settled output level of a steady tone: 0.7 at full scale 0.9, shaped by
// the slope above the knee, fixed knee gain below it.
TEST(CAgc, SteadyLevelFollowsTheKneeAndSlope) {
    struct Case {
        int threshold, slope;
        double amplitude;
    };
    const Case cases[] = {{-120, 0, 1e-4}, {-120, 0, 0.01}, {-120, 0, 1.0}, {-120, 0, 10.0},
                          {-120, 50, 1e-3}, {-120, 50, 2.0}, {-20, 0, 1e-3}, {-20, 30, 0.02}};
    const float rate = 48000;
    for (const Case& c : cases) {
        CAgc agc;
        agc.SetParameters(true, false, c.threshold, 0, c.slope, 100, rate);
        const size_t n = 48000;
        std::vector<TYPECPX> x = tone(n, 1000.0 / rate, c.amplitude), y(n);
        agc.ProcessData(int(n), x.data(), y.data());
        const double level = std::log10(c.amplitude / 0.9);
        const double knee = c.threshold / 20.0;
        const double sf = c.slope / 100.0;
        // Both branches agree at the knee, so the curve has no jump. With threshold -120, slope 0
        // and amplitude 0.01 the gain is 0.7 * 90 = 63 and the output 0.63, the same for every
        // amplitude above the knee. With threshold -20 and amplitude 0.001 the level is below the
        // knee: the gain stays at 7 and the output is 0.007.
        const double gain = level <= knee ? 0.7 * std::pow(10.0, knee * (sf - 1)) : 0.7 * std::pow(10.0, (sf - 1) * level);
        const double want = c.amplitude * gain;
        EXPECT_NEAR(peakOf(y, n / 2, n) / want, 1.0, 0.01) << c.threshold << " " << c.slope << " " << c.amplitude;

        std::vector<float> r(n), ry(n);  // real samples settle the same way
        for (size_t k = 0; k < n; k++) r[k] = x[k].re;
        // A fresh object, so the real-valued run starts without the gain and delay line left by
        // the complex one.
        CAgc real_agc;
        real_agc.SetParameters(true, false, c.threshold, 0, c.slope, 100, rate);
        real_agc.ProcessData(int(n), r.data(), ry.data());
        float p = 0;
        // The first half second is left out as settling time. At 48 samples per cycle the largest
        // sample lies within about 0.2 % of the true peak, well inside the 1 % tolerance.
        for (size_t k = n / 2; k < n; k++) p = std::max(p, std::fabs(ry[k]));
        EXPECT_NEAR(p / want, 1.0, 0.01);
    }
}

// The gain drops before a loud burst reaches the output; with hang the gain
// stays low for the decay time after it, then recovers.
TEST(CAgc, AttackAheadOfTheBurstAndHangAfterIt) {
    const float rate = 48000;
    const int decay_ms = 200;
    CAgc agc;
    agc.SetParameters(true, true, -120, 20, 0, decay_ms, rate);
    const size_t quiet = 48000, loud = 24000, after = 48000;
    std::vector<TYPECPX> x = tone(quiet, 0.02, 0.01, 0);
    const auto b = tone(loud, 0.02, 1.0, quiet);
    const auto c = tone(after, 0.02, 0.01, quiet + loud);
    x.insert(x.end(), b.begin(), b.end());
    x.insert(x.end(), c.begin(), c.end());
    std::vector<TYPECPX> y(x.size());
    // The total of 120000 samples is a whole number of 480-sample blocks; other lengths would make
    // the last call run past both vectors.
    for (size_t pos = 0; pos < x.size(); pos += 480) agc.ProcessData(480, x.data() + pos, y.data() + pos);
    const size_t d = 720;  // 15 ms
    EXPECT_NEAR(peakOf(y, quiet / 2, quiet), 0.63, 0.01);
    // The burst leaves the delay at quiet + d: no overshoot there.
    EXPECT_LT(peakOf(y, quiet + d, quiet + d + 480), 0.7);
    EXPECT_NEAR(peakOf(y, quiet + d + 4800, quiet + loud), 0.63, 0.01);
    // Quiet again at quiet + loud + d: the gain is held for about 200 ms...
    const size_t back = quiet + loud + d;
    // With the gain still at the burst's 0.63, the 0.01 tone comes out near 0.0063. The range
    // covers 50 to 150 ms, inside the 200 ms hang.
    EXPECT_LT(peakOf(y, back + 2400, back + 7200), 0.01);
    // ...then decays back to full output.
    EXPECT_NEAR(peakOf(y, back + 40000, back + after - d), 0.63, 0.02);
}

TEST(CAgc, ReconfiguredWhileAnotherThreadProcesses) {
    CAgc agc;
    agc.SetParameters(true, true, -120, 20, 2, 200, 48000);
    std::atomic<bool> stop{false};
    std::thread control([&] {
        // Hang and threshold change on each pass but the rate stays the same, so the delay line is
        // not cleared under the processing thread.
        for (int i = 0; i < 2000 && !stop; i++) agc.SetParameters(true, i % 2 == 0, -120 + i % 7, 20, 2, 200, 48000);
    });
    std::vector<TYPECPX> x = tone(4800, 0.01, 0.3), y(4800);
    // Results are gathered here and checked after the join: leaving the test early with the thread
    // still joinable would terminate the program.
    bool finite = true;
    for (int round = 0; round < 200; round++) {
        agc.ProcessData(int(x.size()), x.data(), y.data());
        for (const auto& v : y) finite = finite && std::isfinite(v.re) && std::isfinite(v.im);
    }
    stop = true;
    control.join();
    EXPECT_TRUE(finite);
}
