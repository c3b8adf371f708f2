/*
 * Checks CDownConvert, which mixes complex samples with an oscillator and halves their rate
 * through a cascade of filter stages, and checks the stages on their own. SetDataRate or
 * SetWfmDataRate picks the cascade from input rate and bandwidth, SetFrequency sets the
 * oscillator, and ProcessData then carries phase and filter history from call to call. The
 * expected values come from scipy through a script, from closed-form tone levels, or from a second
 * converter fed the same samples in other pieces.
 */
#include "dsp/ddc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <random>
#include <sstream>
#include <vector>
#include <memory>
#include <string>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using cd = std::complex<double>;
using testsig::noise;
using testsig::tone;
using testsig::toneAmplitude;

// Argument text for the reference script: "taps:c0,c1,..." per stage.
std::string stageArg(int taps) {
    std::ostringstream os;
    os << taps << ":";
    // The 4-tap stage sends its number and no coefficients. Other stages send (taps + 1) / 4
    // values, 3 for 11 taps and 13 for 51: a half-band filter is symmetric with every second
    // coefficient zero, so these are all it has beside the centre.
    if (taps != 4) {
        const float* c = CDownConvert::CHalfBandDecimateBy2::table(taps);
        for (int k = 0; k < (taps + 1) / 4; k++) os << (k ? "," : "") << std::setprecision(10) << c[k];
    }
    return os.str();
}

std::vector<int> tapsOf(const CDownConvert& d) {
    std::vector<int> t;
    for (int i = 0; i < d.stageCount(); i++) t.push_back(d.stageTaps(i));
    return t;
}

// Feeds x to the down-converter in chunks cycling through `sizes`.
std::vector<TYPECPX> runChunked(CDownConvert& d, std::vector<TYPECPX> x, const std::vector<int>& sizes) {
    std::vector<TYPECPX> out;
    std::vector<TYPECPX> buf(x.size() + 1);
    size_t pos = 0, i = 0;
    while (pos < x.size()) {
        const int n = int(std::min(x.size() - pos, size_t(sizes[i++ % sizes.size()])));
        const int got = d.ProcessData(n, x.data() + pos, buf.data());
        EXPECT_GE(got, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + std::max(got, 0));
        pos += size_t(n);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Cascade choice

TEST(CDownConvert, CascadeChoice) {
    struct Case {
        float rate, bandwidth;
        std::vector<int> taps;
        int out_rate, delay, max_in;
    };
    // The output rate is the input rate halved once per stage, 2048000 / 64 = 32000 for six. The
    // delay adds taps - 1 per stage, or 1 for the 4-tap one, without regard to their different
    // rates: 10 + 10 + 10 + 14 + 22 + 46 = 112.
    const Case cases[] = {
        {2048000, 10000, {11, 11, 11, 15, 23, 47}, 32000, 112, -1},
        {2048000, 2000, {4, 11, 11, 11, 11, 15, 19}, 16000, 1 + 40 + 14 + 18, -1},
        {2400000, 25000, {11, 11, 15, 23, 51}, 75000, 10 + 10 + 14 + 22 + 50, -1},
        {300000, 25000, {23, 51}, 75000, 22 + 50, 131072},
        {100000, 10000, {27}, 50000, 26, 131072},  // the very first call builds too
        {16000, 1000, {}, 16000, 0, -1},           // at or below the 16384 floor
        {48000, 10000, {}, 48000, 0, -1},          // rate <= bandwidth / 0.167
    };
    for (const Case& c : cases) {
        CDownConvert d;
        EXPECT_EQ(d.SetDataRate(c.rate, c.bandwidth), c.out_rate) << c.rate << "/" << c.bandwidth;
        EXPECT_EQ(tapsOf(d), c.taps) << c.rate << "/" << c.bandwidth;
        EXPECT_EQ(d.delay(), c.delay) << c.rate << "/" << c.bandwidth;
        EXPECT_EQ(d.getMaxInSize(), c.max_in) << c.rate << "/" << c.bandwidth;
        // Same arguments again: nothing changes.
        EXPECT_EQ(d.SetDataRate(c.rate, c.bandwidth), c.out_rate);
        EXPECT_EQ(tapsOf(d), c.taps);
    }
}

TEST(CDownConvert, WideBandCascadeAndModeSwitch) {
    CDownConvert d;
    // 2400000 halved four times is 150000; this mode uses 51 taps in each of the four stages,
    // where SetDataRate picks shorter filters for the early ones.
    EXPECT_FLOAT_EQ(d.SetWfmDataRate(2400000, 100000), 150000.0f);
    EXPECT_EQ(tapsOf(d), (std::vector<int>{51, 51, 51, 51}));
    EXPECT_EQ(d.getMaxInSize(), 131072);
    EXPECT_FLOAT_EQ(d.SetWfmDataRate(96000, 10000), 96000.0f);  // not above 100 kHz
    EXPECT_EQ(d.stageCount(), 0);
    // The same numbers in the other mode rebuild the cascade.
    EXPECT_EQ(d.SetDataRate(2400000, 100000), 300000);
    EXPECT_EQ(tapsOf(d), (std::vector<int>{15, 23, 51}));
    EXPECT_FLOAT_EQ(d.SetWfmDataRate(2400000, 100000), 150000.0f);
    EXPECT_EQ(d.stageCount(), 4);
    // After DeleteFilters the object reads like one without a cascade: no stages, no delay, and -1
    // as the largest block size.
    d.DeleteFilters();
    EXPECT_EQ(d.stageCount(), 0);
    EXPECT_EQ(d.getMaxInSize(), -1);
    EXPECT_EQ(d.delay(), 0);
}

// ---------------------------------------------------------------------------
// Stages against scipy, fed in awkward chunks in place

TEST(CDownConvert, StagesMatchScipyWhateverTheChunking) {
    // The odd length leaves a last lone sample, and the one-sample chunks force each stage to
    // remember whether it stands on an even or an odd position.
    const auto x = noise(20011, 1);
    const std::vector<int> chunk_sizes = {1, 2, 3, 7, 19, 50, 2049, 4097, 5, 10};
    for (int taps : {4, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51}) {
        std::unique_ptr<CDownConvert::CDec2> stage;
        if (taps == 4)
            stage = std::make_unique<CDownConvert::CCicN3DecimateBy2>();
        else if (taps == 11)
            stage = std::make_unique<CDownConvert::CHalfBand11TapDecimateBy2>();
        else
            stage = std::make_unique<CDownConvert::CHalfBandDecimateBy2>(
                taps, CDownConvert::CHalfBandDecimateBy2::table(taps));
        EXPECT_EQ(stage->delay(), taps == 4 ? 1 : taps - 1);
        std::string args = stageArg(taps);
        std::replace(args.begin(), args.end(), ':', ' ');
        std::replace(args.begin(), args.end(), ',', ' ');
        const auto ref = pyref::run<cd>("sigref.py", "decimate", x, args);
        // A half-band stage puts out the samples at even positions, 10006 of 20011; the 4-tap
        // stage needs a full pair for each output and gives 10005.
        ASSERT_EQ(ref.size(), x.size() / 2 + (taps == 4 ? 0 : 1)) << taps;

        std::vector<TYPECPX> work = x, got;
        size_t pos = 0, i = 0;
        while (pos < work.size()) {
            const int n = int(std::min(work.size() - pos, size_t(chunk_sizes[i++ % chunk_sizes.size()])));
            TYPECPX* p = work.data() + pos;
            // Input and output share the buffer, so a stage must not overwrite samples it has yet
            // to read.
            const int m = stage->DecBy2(n, p, p);
            got.insert(got.end(), p, p + m);
            pos += size_t(n);
        }
        ASSERT_EQ(got.size(), ref.size()) << taps;
        EXPECT_LT(testsig::maxError(got, ref), 2e-6) << "taps " << taps;

        // reset() forgets the history and the phase.
        stage->reset();
        // The run above ended in the middle of a pair, so ref[10] can only come out again if both
        // the stored samples and the even or odd position were cleared.
        std::vector<TYPECPX> again(x.begin(), x.begin() + 100);
        ASSERT_EQ(stage->DecBy2(100, again.data(), again.data()), 50);
        EXPECT_NEAR(again[10].re, ref[10].real(), 2e-6);
    }
}

// ---------------------------------------------------------------------------
// Whole down-converter

TEST(CDownConvert, ShiftsAToneToZeroAtTheSettledGain) {
    const float rate = 2400000, offset = 312500;
    CDownConvert d;
    ASSERT_EQ(d.SetDataRate(rate, 25000), 75000);
    d.SetFrequency(-offset);  // bring +312.5 kHz to 0 Hz
    const auto x = tone(262144, offset / rate, 0.5);
    const auto y = runChunked(d, x, {65536});
    ASSERT_EQ(y.size(), 262144u / 32);
    // The mixer's settled gain is sqrt(0.95), so amplitude 0.5 comes out as about 0.487. Outputs
    // before 1000 are skipped while it settles.
    EXPECT_NEAR(toneAmplitude(y, 1000, 6000, 0.0), 0.5 * std::sqrt(0.95), 1e-4);
    // With the opposite sign the tone lands at +625 kHz and is filtered away.
    CDownConvert wrong;
    wrong.SetDataRate(rate, 25000);
    wrong.SetFrequency(offset);
    const auto z = runChunked(wrong, x, {65536});
    EXPECT_LT(toneAmplitude(z, 1000, 6000, 0.0), 1e-6);
}

TEST(CDownConvert, MatchesScipyPipelineAcrossOddBlocks) {
    struct Case {
        float rate, bandwidth, nco_hz;
    };
    const Case cases[] = {{2400000, 25000, -437000}, {2048000, 2000, 150000}, {250000, 12500, 31000}};
    for (const Case& c : cases) {
        CDownConvert whole, chunked;
        whole.SetDataRate(c.rate, c.bandwidth);
        chunked.SetDataRate(c.rate, c.bandwidth);
        whole.SetFrequency(c.nco_hz);
        chunked.SetFrequency(c.nco_hz);
        const auto x = noise(1 << 17, 3);
        std::string args = std::to_string(c.rate) + " " + std::to_string(c.nco_hz);
        // The script gets the cascade that the converter really chose, so this test covers the
        // mixing and filtering, and CascadeChoice covers the choice itself.
        for (int t : tapsOf(whole)) args += " " + stageArg(t);
        const auto ref = pyref::run<cd>("sigref.py", "downconvert", x, args);

        std::vector<TYPECPX> in = x, out(x.size());
        const int n = whole.ProcessData(int(in.size()), in.data(), out.data());
        ASSERT_EQ(size_t(n), ref.size()) << c.rate;
        out.resize(size_t(n));
        const auto pieces = runChunked(chunked, x, {1, 999, 2, 4097, 31, 12, 30000, 7});
        ASSERT_EQ(pieces.size(), out.size());
        // Skip the outputs that see the phasor's first ~200 samples settling.
        const size_t skip = 2000 >> whole.stageCount();
        double err = 0, power = 0;
        for (size_t k = skip + 1; k < out.size(); k++) {
            const cd y(out[k].re, out[k].im);
            err += std::norm(y - ref[k]);
            power += std::norm(ref[k]);
            ASSERT_NEAR(out[k].re, pieces[k].re, 1e-5) << k;
            ASSERT_NEAR(out[k].im, pieces[k].im, 1e-5) << k;
        }
        EXPECT_LT(10 * std::log10(err / power), -60.0) << c.rate << "/" << c.bandwidth;
    }
}

// What a listener cares about: the channel is flat, and whatever would fold
// into it from the rest of the input band is gone.
TEST(CDownConvert, PassbandIsFlatAndAliasesAreRejected) {
    const float rate = 2400000, bw = 25000;
    const size_t n = 1 << 18;
    auto measure = [&](double f_hz) {
        CDownConvert d;
        const int out_rate = d.SetDataRate(rate, bw);
        std::vector<TYPECPX> x = tone(n, f_hz / rate);
        const int m = d.ProcessData(int(n), x.data(), x.data());
        x.resize(size_t(m));
        // At the output the tone sits at f_hz folded into +-out_rate/2.
        double f_out = std::fmod(f_hz, double(out_rate));
        // fmod keeps the sign of f_hz, so both borders need a check: -138000 gives -63000, below
        // -37500, and becomes 12000 after adding 75000.
        if (f_out > out_rate / 2.0) f_out -= out_rate;
        if (f_out < -out_rate / 2.0) f_out += out_rate;
        // Dividing by the settled gain makes 0 dB mean that the tone passes unchanged.
        return toneAmplitude(x, 500, size_t(m) - 500, f_out / out_rate) / std::sqrt(0.95);
    };
    for (double f : {0.0, 3000.0, -7000.0, 12500.0, -12500.0}) {
        const double g_db = 20 * std::log10(measure(f));
        EXPECT_NEAR(g_db, 0.0, 0.01) << f;
    }
    // Tones that decimation would fold onto the channel: k * 75 kHz + offset.
    for (double f : {75000.0 + 4000, -150000.0 + 12000, 300000.0 - 12500, 600000.0, -1125000.0 + 9000.0}) {
        // The 1e-12 keeps the logarithm finite when nothing is left, with a floor of -240 dB far
        // below the limit.
        const double g_db = 20 * std::log10(measure(f) + 1e-12);
        EXPECT_LT(g_db, -100.0) << f;
    }
}

TEST(CDownConvert, NoStageOnlyMixesAndLargeBlocksStillWork) {
    CDownConvert plain;
    plain.SetDataRate(16000, 1000);
    auto x = tone(1000, 0.0);
    std::vector<TYPECPX> out(1000);
    EXPECT_EQ(plain.ProcessData(1000, x.data(), out.data()), 1000);
    EXPECT_NEAR(out[999].re, std::sqrt(0.95), 1e-3);
    EXPECT_EQ(plain.ProcessData(0, x.data(), out.data()), 0);
    EXPECT_EQ(plain.ProcessData(-5, x.data(), out.data()), 0);

    // Above the advertised block size, the samples are still all processed,
    // and exactly as when the caller splits the block.
    CDownConvert big, split;
    ASSERT_EQ(big.SetDataRate(300000, 25000), 75000);
    split.SetDataRate(300000, 25000);
    ASSERT_EQ(big.getMaxInSize(), 131072);
    const auto y = noise(131073 * 2, 9);
    std::vector<TYPECPX> a = y, b = y;
    const int na = big.ProcessData(int(a.size()), a.data(), a.data());
    int nb = split.ProcessData(131072, b.data(), b.data());
    // The second call gets the remaining 262146 - 131072 = 131074 samples from a copy, and its
    // output is then placed right behind the nb samples of the first, so both results line up
    // index by index.
    std::vector<TYPECPX> tail(b.begin() + 131072, b.end());
    const int nt = split.ProcessData(int(tail.size()), tail.data(), tail.data());
    ASSERT_EQ(na, nb + nt);
    EXPECT_EQ(na, 65537);  // 262146 -> 131073 -> 65537: outputs on even positions
    std::copy(tail.begin(), tail.begin() + nt, b.begin() + nb);
    for (int k = 0; k < na; k++) ASSERT_EQ(a[size_t(k)].re, b[size_t(k)].re) << k;
}

// A new frequency applies from the next sample on, wherever the write stands
// in the mixer's lanes: the phase runs on without a jump and the gain stays.
TEST(CDownConvert, RetuningMidStreamKeepsThePhaseRunning) {
    const float rate = 16000, f1 = 1234.5f, f2 = -3321.0f;
    for (int at : {1, 3, 1001, 1024, 1031}) {
        CDownConvert d;
        ASSERT_EQ(d.SetDataRate(rate, 1000), 16000);  // no stage: the mixer alone
        d.SetFrequency(f1);
        // A constant input of 1 makes the output the oscillator itself, so phase steps and
        // magnitude can be read straight from y.
        const auto dc = tone(size_t(at) + 3000, 0.0, 1.0);
        std::vector<TYPECPX> first(dc.begin(), dc.begin() + at), second(dc.begin() + at, dc.end());
        auto y = runChunked(d, first, {5, 2, 7});
        d.SetFrequency(f2);
        const auto z = runChunked(d, second, {13, 1, 8});
        y.insert(y.end(), z.begin(), z.end());
        ASSERT_EQ(y.size(), dc.size());
        for (size_t k = 1; k < y.size(); k++) {
            const cd a(y[k - 1].re, y[k - 1].im), b(y[k].re, y[k].im);
            // The step into sample k turns by the frequency in force at k: about 0.485 rad before
            // at, about -1.304 rad from at on, so the first sample after SetFrequency already has
            // to show the new one.
            const double want = 2 * M_PI * double(k < size_t(at) ? f1 : f2) / rate;
            ASSERT_NEAR(std::arg(b * std::conj(a)), want, 1e-4) << at << " @" << k;
            // The magnitude is tested from sample 601 on, when the gain has settled. For at = 1001
            // and above the retuning falls after that, so a dip caused by it would be caught.
            if (k > 600) {
                ASSERT_NEAR(std::abs(b), std::sqrt(0.95), 1e-4) << at << " @" << k;
            }
        }
    }
}
