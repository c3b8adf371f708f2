/*
 * Checks a polyphase filter bank from three sides: against a numpy reference, against signals
 * whose spectrum is known in advance, and through its own saved taps. Samples go in as frames of
 * M, and each frame yields M outputs, one per channel. The bank keeps history between frames, so a
 * test has to feed P frames (taps per channel) before the outputs stop depending on the start-up
 * state. Tests that need a steady state therefore take P from the bank and judge only the last
 * frame.
 */
#include "dsp/polyphase_filter_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>
#include <cstdio>

#include "ref/pyref.h"
#include "tests/testutil.h"
#include "test_signals.h"

namespace {

using cpx = std::complex<double>;

// Widening to double before multiplying keeps the squares of very small leakage values from being
// rounded in float.
double power(const TYPECPX& s) { return double(s.re) * s.re + double(s.im) * s.im; }

// Feeds whole frames only and copies the outputs after each one, frame after frame. With M = 8 and
// 20 input samples, it makes 2 calls, returns 16 values and ignores the last 4 samples.
std::vector<TYPECPX> runBank(PolyphaseFilterBank& bank, const std::vector<TYPECPX>& in) {
    const int M = bank.getChannelCount();
    std::vector<TYPECPX> out;
    for (size_t f = 0; f + size_t(M) <= in.size(); f += size_t(M)) {
        bank.put(in.data() + f);
        out.insert(out.end(), bank.getOutput(), bank.getOutput() + M);
    }
    return out;
}

}  // namespace

TEST(PolyphaseFilterBank, Config) {
    struct Case {
        // The expected defaults fit 1024 / channels, rounded up to an even number and at least 16:
        // 50 channels give 20.48, so 22, and 100 give 10.24, so 16.
        int channels, taps;
    } cases[] = {{64, 16}, {50, 22}, {2048, 16}, {100, 16}, {8, 128}, {3, 342}, {1, 1024}};
    for (const Case& c : cases) {
        PolyphaseFilterBank bank(c.channels);
        EXPECT_EQ(bank.getChannelCount(), c.channels);
        EXPECT_EQ(bank.getTapsPerChannel(), c.taps) << c.channels;
    }
    PolyphaseFilterBank explicitTaps(8, 3);
    EXPECT_EQ(explicitTaps.getTapsPerChannel(), 3);

    struct Bad {
        int channels, taps;
        // The {0, 0} row pins the order of the checks: channels is reported before taps.
        const char* text;
    } bad[] = {{0, 4, "channels>0"}, {-2, 4, "channels>0"}, {8, 0, "taps_per_channel>0"},
               {8, -1, "taps_per_channel>0"}, {0, 0, "channels>0"}};
    for (const Bad& b : bad) {
        try {
            PolyphaseFilterBank bank(b.channels, b.taps);
            ADD_FAILURE() << "made a bank of " << b.channels << " x " << b.taps;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
    try {
        PolyphaseFilterBank bank(0);
        ADD_FAILURE() << "made a bank of 0 channels";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "channels>0");
    }
    // Both arguments are positive here, but 2^30 taps in total must still be refused.
    EXPECT_THROW(PolyphaseFilterBank(1 << 20, 1 << 10), std::invalid_argument);
}

TEST(PolyphaseFilterBank, MatchesNumpyFilters) {
    struct Case {
        // Each case has more frames than taps per channel, so the comparison covers both the
        // filling of the delay lines and the steady state.
        int M, P, frames;
    } cases[] = {{8, 16, 300}, {64, 16, 120}, {5, 3, 200}, {50, 22, 60}, {8, 128, 200}};
    for (const Case& c : cases) {
        const auto in = testsig::noise(size_t(c.M) * size_t(c.frames), unsigned(c.M * 7 + c.P));
        PolyphaseFilterBank bank(c.M, c.P);
        const auto out = runBank(bank, in);
        const auto ref = pyref::run<TYPECPX>("polyphase_filter_bank_ref.py", "", in,
                                             std::to_string(c.M) + " " + std::to_string(c.P));
        // Stops on a length mismatch, because the next check compares out.size() values from both
        // vectors.
        ASSERT_EQ(ref.size(), out.size()) << c.M;
        EXPECT_LT(testsig::relError(out, ref, out.size()), 1e-5) << c.M << "x" << c.P;
    }
}

TEST(PolyphaseFilterBank, ConstantInputEndsInChannelZero) {
    const int M = 64;
    PolyphaseFilterBank bank(M);
    const int P = bank.getTapsPerChannel();
    std::vector<TYPECPX> frame(M, TYPECPX{0.5f, -0.25f});
    // P frames fill every tap position with the constant, leaving nothing of the start-up state.
    for (int i = 0; i < P; i++) bank.put(frame.data());
    const TYPECPX* out = bank.getOutput();
    // The prototype's DC gain is about 1.
    EXPECT_NEAR(std::abs(cpx(out[0].re, out[0].im)), std::abs(cpx(0.5, -0.25)), 0.01);
    for (int k = 1; k < M; k++) EXPECT_LT(10 * std::log10(power(out[k]) / power(out[0])), -60.0) << k;
}

TEST(PolyphaseFilterBank, ToneLandsInItsChannel) {
    // Channel k holds +k/M of the input rate; the upper half are the negative
    // frequencies (channel M-1 is -1/M).
    const int M = 16;
    for (int k : {0, 1, 3, 8, 13, 15}) {
        PolyphaseFilterBank bank(M);
        const int P = bank.getTapsPerChannel();
        // The 20 frames beyond P put the last frame well past the start-up transient. For k = 13
        // and M = 16 the tone is the same as one at -3/16 of the input rate.
        std::vector<TYPECPX> in(size_t(M) * size_t(P + 20));
        for (size_t t = 0; t < in.size(); t++) {
            const double a = 2 * M_PI * double(k) / M * double(t);
            in[t] = TYPECPX{float(cos(a)), float(sin(a))};
        }
        const auto out = runBank(bank, in);
        const TYPECPX* last = out.data() + out.size() - M;
        for (int c = 0; c < M; c++) {
            if (c == k) continue;
            // The 1e-30 term keeps the logarithm finite, at -300 dB, if a channel's leakage is
            // exactly zero.
            EXPECT_LT(10 * std::log10(power(last[c]) / power(last[k]) + 1e-30), -55.0) << "tone " << k << " ch " << c;
        }
    }
}

TEST(PolyphaseFilterBank, SplitCallsAndNullInput) {
    const int M = 8;
    PolyphaseFilterBank a(M, 4), b(M, 4);
    std::vector<TYPECPX> frame(M);
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < M; i++) frame[i] = TYPECPX{float(round + i), float(round - i)};
        a.put(frame.data());
        // The two-step form must equal put() bit for bit, hence memcmp rather than a tolerance.
        b.moveSamplesToDelayLine(frame.data());
        b.applyFilter();
        ASSERT_EQ(0, memcmp(a.getOutput(), b.getOutput(), sizeof(TYPECPX) * M)) << round;
    }
    std::vector<TYPECPX> before(a.getOutput(), a.getOutput() + M);
    // Null input must leave both the output and the history alone. The output is compared first,
    // then the filter is run again, which would expose a history that had shifted.
    a.put(nullptr);
    a.moveSamplesToDelayLine(nullptr);
    EXPECT_EQ(0, memcmp(before.data(), a.getOutput(), sizeof(TYPECPX) * M));
    // The delay lines did not move either.
    a.applyFilter();
    EXPECT_EQ(0, memcmp(before.data(), a.getOutput(), sizeof(TYPECPX) * M));
}

TEST(PolyphaseFilterBank, SavedFilterShape) {
    const int M = 4, P = 6;
    PolyphaseFilterBank bank(M, P);
    // Not the default shared name: parallel test runs would overwrite it.
    testutil::TempDir tmp;
    const std::string path = tmp.file("filter_taps.dat");
    testing::internal::CaptureStdout();
    bank.saveFilterShape(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saving pfb filter taps (mOder=12)\n");
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f.good());
    std::vector<double> taps(M * P);
    f.read(reinterpret_cast<char*>(taps.data()), std::streamsize(taps.size() * sizeof(double)));
    ASSERT_EQ(f.gcount(), std::streamsize(taps.size() * sizeof(double)));
    // The read above takes exactly 24 doubles, so end of file here proves the file holds nothing
    // else.
    EXPECT_EQ(f.peek(), EOF);
    // Branch b position p is prototype tap n = p*M + b; the prototype is
    // symmetric about M*P/2 and sums to about 1.
    auto h = [&](int n) { return taps[size_t(n % M) * P + size_t(n / M)]; };
    double sum = 0;
    for (int n = 0; n < M * P; n++) sum += h(n);
    EXPECT_NEAR(sum, 1.0, 0.02);
    // Starts at 1 because tap 0 would pair with tap M*P, which is past the end.
    for (int n = 1; n < M * P; n++) EXPECT_NEAR(h(n), h(M * P - n), 1e-15) << n;
    // The three constants add up to 1, so the centre tap, n = 12, is about 1/M = 0.25. It is
    // stored at branch 0, position 3.
    EXPECT_NEAR(h(M * P / 2), (0.4265907136715391 + 0.4965606190885641 + 0.07684866723989682) / M, 1e-12);
}
