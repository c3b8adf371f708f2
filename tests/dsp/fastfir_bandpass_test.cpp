/*
 * Checks the CFastFIR band-pass filter through its output samples, its return counts and the text
 * it prints. Signals go through run() and are compared with a Python reference, a measured tone
 * gain or a second filter; the other tests call ProcessData directly to pin down the 2048-sample
 * block arithmetic. A band has to be accepted by SetupParameters before samples are taken, and
 * samples short of a block wait inside the filter for a later call. The planner test counts FFTW
 * plans in a global that the process-wide planner hooks increment, so it has to put the hooks back
 * afterwards.
 */
#include "dsp/fastfir_bandpass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "dsp/fftwmt.h"
#include "ref/pyref.h"
#include "test_signals.h"

// Exported by libfftw3f but missing from its header.
extern "C" void fftwf_set_planner_hooks(void (*before)(void), void (*after)(void));

namespace {

// FFTW's hooks are plain function pointers with no context argument, so the count has to live in a
// global; a test zeroes it before installing countPlan.
int g_plans_made = 0;
void countPlan() { g_plans_made++; }
void noHook() {}

using cd = std::complex<double>;
using testsig::noise;

// Filters x fed in chunks cycling through `sizes`; returns every output.
std::vector<TYPECPX> run(CFastFIR& f, const std::vector<TYPECPX>& x, const std::vector<unsigned>& sizes) {
    // Less than one block can be waiting from earlier calls, so one call returns fewer than
    // x.size() + kBlock samples and this buffer is large enough for any chunk size.
    std::vector<TYPECPX> out, buf(x.size() + CFastFIR::kBlock);
    size_t pos = 0, i = 0;
    while (pos < x.size()) {
        const unsigned n = unsigned(std::min(x.size() - pos, size_t(sizes[i++ % sizes.size()])));
        // Has to be asked before ProcessData, because the answer depends on how many samples are
        // waiting at that moment.
        const unsigned room = f.outputCount(n);
        const int got = f.ProcessData(n, x.data() + pos, buf.data(), unsigned(buf.size()));
        EXPECT_EQ(unsigned(got), room);
        EXPECT_EQ(got % CFastFIR::kBlock, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        pos += n;
    }
    return out;
}

// Gain (dB) of the filter for a tone at f_hz, measured on settled outputs.
double toneGainDb(float low, float high, float offset, float rate, double f_hz) {
    CFastFIR f;
    f.SetupParameters(low, high, offset, rate);
    const size_t n = 8 * 4096;
    std::vector<TYPECPX> x(n);
    for (size_t k = 0; k < n; k++) {
        const double ph = 2 * M_PI * f_hz / rate * double(k);
        x[k] = TYPECPX{float(cos(ph)), float(sin(ph))};
    }
    // The 32768 samples fill 16 whole blocks, so y is as long as x.
    const auto y = run(f, x, {4096});
    cd acc = 0;
    // The first 4096 outputs still contain the start-up from empty history and would pull the
    // measured gain down.
    const size_t from = 4096;
    // Turning each output back by the tone's own phase makes the tone add up coherently while
    // other frequencies average out. The filter's delay only adds a constant phase, which std::abs
    // removes.
    for (size_t k = from; k < y.size(); k++) acc += cd(y[k].re, y[k].im) * std::polar(1.0, -2 * M_PI * f_hz / rate * double(k));
    // The 1e-15 keeps the logarithm finite: an output of exact zeros reads -300 dB.
    return 20 * std::log10(std::abs(acc) / double(y.size() - from) + 1e-15);
}

} // namespace

TEST(CFastFIR, MatchesScipyWindowedSincAcrossChunks) {
    struct Case {
        float low, high, offset, rate;
    };
    // The second case moves -3..3 kHz up by 8 kHz to 5..11 kHz. That band and 200..2800 Hz lie on
    // one side of 0 Hz, so the filter has to treat positive and negative frequencies differently.
    const Case cases[] = {{-5000, 5000, 0, 48000}, {-3000, 3000, 8000, 48000}, {200, 2800, 0, 8000}, {-12500, 12500, 0, 75000}};
    const auto x = noise(3 * 4096 + 1234, 17);
    for (const Case& c : cases) {
        const std::string args = std::to_string(c.low) + " " + std::to_string(c.high) + " " + std::to_string(c.offset) +
                                 " " + std::to_string(c.rate);
        const auto ref = pyref::run<cd>("sigref.py", "bandpass", x, args);
        CFastFIR f;
        f.SetupParameters(c.low, c.high, c.offset, c.rate);
        // The chunks hit the block edge in different ways: 1 + 2047 fills a block exactly, 3000
        // gives one block and leaves 952, 77 only adds to the remainder (1029), and 5000 then
        // completes two blocks at once.
        const auto y = run(f, x, {1, 2047, 3000, 77, 5000});
        ASSERT_EQ(y.size(), x.size() / 2048 * 2048);
        double err = 0, power = 0;
        for (size_t k = 0; k < y.size(); k++) {
            err += std::norm(cd(y[k].re, y[k].im) - ref[k]);
            power += std::norm(ref[k]);
        }
        // Error energy relative to the reference energy: -100 dB means an RMS error of 1e-5 of the
        // signal.
        EXPECT_LT(10 * std::log10(err / power), -100.0) << args;
    }
}

TEST(CFastFIR, PassbandRippleAndStopbandAttenuation) {
    // Low-pass +-5 kHz at 48 kHz: the transition is about 100 Hz wide.
    for (double f : {0.0, 1000.0, -3500.0, 4900.0, -4900.0}) EXPECT_NEAR(toneGainDb(-5000, 5000, 0, 48000, f), 0.0, 0.01) << f;
    for (double f : {5200.0, -5200.0, 7000.0, 15000.0, -23000.0}) EXPECT_LT(toneGainDb(-5000, 5000, 0, 48000, f), -100.0) << f;
    // The same band moved up by 8 kHz: 5 .. 11 kHz.
    for (double f : {5100.0, 8000.0, 10900.0}) EXPECT_NEAR(toneGainDb(-3000, 3000, 8000, 48000, f), 0.0, 0.01) << f;
    // -8 kHz and 0 Hz show that the band was moved, not mirrored or widened; 4800 and 11200 Hz lie
    // 200 Hz outside its edges.
    for (double f : {-8000.0, 0.0, 4800.0, 11200.0, 20000.0}) EXPECT_LT(toneGainDb(-3000, 3000, 8000, 48000, f), -100.0) << f;
}

TEST(CFastFIR, BlockTimingAndArgumentChecks) {
    CFastFIR f;
    EXPECT_EQ(f.delay(), 6145);
    std::vector<TYPECPX> in(5000, TYPECPX{1.0f, 0.0f}), out(8192);
    testing::internal::CaptureStderr();
    // These ten samples do not count later: after the band is set, 2047 more still return 0,
    // although 2057 would have completed a block.
    EXPECT_EQ(f.ProcessData(10, in.data(), out.data()), 0);  // no pass band yet
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "time_domain_in != nullptr\n");

    f.SetupParameters(-5000, 5000, 0, 48000);
    EXPECT_EQ(f.ProcessData(0, in.data(), out.data()), 0);
    EXPECT_EQ(f.ProcessData(2047, in.data(), out.data()), 0);
    // outputCount only predicts: with 2047 waiting, one more sample completes the block, and the
    // ProcessData call below still finds the same state.
    EXPECT_EQ(f.outputCount(1), 2048u);
    EXPECT_EQ(f.ProcessData(1, in.data(), out.data()), 2048);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.ProcessData(100, in.data(), in.data()), 0);  // in place refused
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "InBuf != OutBuf\n");
    // Too little room: refused, nothing consumed.
    EXPECT_EQ(f.ProcessData(4096, in.data(), out.data(), 4095), 0);
    EXPECT_EQ(f.outputCount(4096), 4096u);
    EXPECT_EQ(f.ProcessData(4096, in.data(), out.data(), 4096), 4096);
    // reset() drops the partial block.
    EXPECT_EQ(f.ProcessData(1000, in.data(), out.data()), 0);
    f.reset();
    // Without the reset, 1000 + 2047 waiting samples would already have returned a block here.
    EXPECT_EQ(f.ProcessData(2047, in.data(), out.data()), 0);
    EXPECT_EQ(f.ProcessData(1, in.data(), out.data()), 2048);
}

TEST(CFastFIR, RefusedBandKeepsThePreviousKernel) {
    const auto x = noise(4 * 2048, 4);
    CFastFIR a, b;
    a.SetupParameters(-5000, 5000, 0, 48000);
    b.SetupParameters(-5000, 5000, 0, 48000);
    testing::internal::CaptureStdout();
    b.SetupParameters(-5000, 5000, 20000, 48000);  // high edge 25 kHz > 24 kHz
    b.SetupParameters(3000, 2000, 0, 48000);         // low above high
    b.SetupParameters(-5000, 5000, 0, 0);            // no rate
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Filter Parameter error\nFLowCut=15000.000000 FHiCut=25000.000000 SampleRate=48000.000000\n"),
              std::string::npos);
    const auto ya = run(a, x, {2048});
    const auto yb = run(b, x, {2048});
    ASSERT_EQ(ya.size(), yb.size());
    // Exact equality is fair because both filters do the same arithmetic on the same input, so any
    // trace of a refused band would show.
    for (size_t k = 0; k < ya.size(); k++) ASSERT_EQ(ya[k].re, yb[k].re);
}

TEST(CFastFIR, RepeatedParametersDoNotReplan) {
    CFastFIR f;
    f.SetupParameters(-5000, 5000, 0, 48000);
    const auto x = noise(3000, 5);
    std::vector<TYPECPX> out(8192);
    EXPECT_EQ(f.ProcessData(3000, x.data(), out.data(), 8192), 2048);
    // Same values: the 952 collected samples stay, and a new band keeps them
    // too; neither runs the FFT planner again.
    g_plans_made = 0;
    // There is one pair of hooks for the whole process, and this one replaces any locking pair, so
    // no other thread may plan until fftwf_make_planner_thread_safe() below installs the library's
    // locks again.
    fftwf_set_planner_hooks(countPlan, noHook);
    f.SetupParameters(-5000, 5000, 0, 48000);
    // 952 waiting + 1096 = 2048, exactly one block; had a single waiting sample been lost, the
    // answer would be 0.
    EXPECT_EQ(f.outputCount(1096), 2048u);
    f.SetupParameters(-2000, 2000, 0, 48000);
    EXPECT_EQ(f.outputCount(1096), 2048u);
    fftwf_set_planner_hooks(nullptr, nullptr);
    fftwf_make_planner_thread_safe();
    EXPECT_EQ(g_plans_made, 0);
    CFastFIR other;
    fftwf_set_planner_hooks(countPlan, noHook);
    other.SetupParameters(-2000, 2000, 0, 48000);  // a first design plans twice
    fftwf_set_planner_hooks(nullptr, nullptr);
    fftwf_make_planner_thread_safe();
    EXPECT_EQ(g_plans_made, 2);
    f.FreeMemory();
    // Freeing returns the filter to its state before any band was set: nothing is waiting and
    // input is refused until SetupParameters runs again.
    EXPECT_EQ(f.outputCount(10), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.ProcessData(10, x.data(), out.data()), 0);
    testing::internal::GetCapturedStderr();
}
