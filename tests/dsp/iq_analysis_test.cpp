// The analyses of one sample block: power spectra and their peaks, the
// autocorrelation, the FIR filter, the frequency shift and the CSV log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../testutil.h"
#include "base/iq_block_ops.h"
#include "dsp/iq_analysis.h"

using namespace iqanalysis;

namespace {

// Owns one block and frees it at the end of the scope, also when a failed ASSERT leaves the test
// early. Only one BlockPtr may hold a given block, since each frees what it holds.
struct BlockPtr {
    CpxBlock* b;
    explicit BlockPtr(CpxBlock* p) : b(p) {}
    ~BlockPtr() { CpxBlockFree(b); }
    CpxBlock* operator->() const { return b; }
    TYPECPX* x(int ch = 0) const { return static_cast<TYPECPX*>(channelData(b, size_t(ch))); }
};

// A tone at hz in a one-channel block of n samples at `rate`, with a weak
// noise floor when asked.
CpxBlock* tone(int n, double hz, double rate, int channels = 1, float noise = 0) {
    std::mt19937 g(7);
    std::normal_distribution<float> d;
    CpxBlock* b = CpxBlockAlloc(n, channels, CF32);
    b->length = uint32_t(n);
    b->samplerate = int64_t(rate);
    b->center_freq = 100000000;
    TYPECPX* x = static_cast<TYPECPX*>(b->data);
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < n; i++) {
            const double ph = 2 * M_PI * hz * i / rate;
            // Channels lie one after the other, not interleaved: channel c starts at c * n. They
            // carry the same tone, but each draws its own noise.
            x[c * n + i] = TYPECPX{float(std::cos(ph)) + noise * d(g), float(std::sin(ph)) + noise * d(g)};
        }
    return b;
}

// Fills all channels with independent values and sets no sample rate, so it suits the tests that
// work on sample positions alone.
CpxBlock* noise(int n, int channels, unsigned seed) {
    CpxBlock* b = CpxBlockAlloc(n, channels, CF32);
    b->length = uint32_t(n);
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    TYPECPX* x = static_cast<TYPECPX*>(b->data);
    for (int k = 0; k < n * channels; k++) x[k] = TYPECPX{d(g), d(g)};
    return b;
}

} // namespace

TEST(IQAnalysis, ToneSpectrumSegmentsPeakAndHolds) {
    // 2048000 / 1024 makes bins of 2000 Hz, so 250000 Hz falls exactly on bin 125 and not between
    // two bins. The 4096 samples make four whole segments of 1024.
    BlockPtr b(tone(4096, 250000, 2048000));
    FFTCache cache;
    std::vector<double> avg(1024);
    std::vector<float> mx(1024), mn(1024);
    int segs = 0;
    ASSERT_TRUE(powerSpectrum(cache, b.b, avg.data(), mx.data(), mn.data(), 1024, &segs, 0, 0));
    EXPECT_EQ(segs, 4);
    const int maxpos = int(std::max_element(avg.begin(), avg.end()) - avg.begin());
    EXPECT_EQ(maxpos, 637);  // bin 125, after the 512 negative bins
    // The average of a bin must lie between its lowest and highest segment. The small slack allows
    // for avg being double while the two holds are float.
    for (int i = 0; i < 1024; i++) {
        EXPECT_LE(mn[i], avg[i] + 1e-3);
        EXPECT_GE(mx[i], avg[i] - 1e-3);
    }
    // Above a noise floor the tone stands out of the smoothed curve.
    BlockPtr noisy(tone(4096, 250000, 2048000, 1, 1e-3f));
    ASSERT_TRUE(powerSpectrum(cache, noisy.b, avg.data(), nullptr, nullptr, 1024, &segs, 0, 0));
    // Position i is reported as (start + i * 2000) / 1e6, with a start half a bin above the lower
    // band edge: -1023000 + 637 * 2000 = 251000, or 0.251.
    auto peaks = findPeaks(avg.data(), 1024, -1024000.0f + 1000.0f, 2000.0f, 1e6f);
    ASSERT_FALSE(peaks.empty());
    EXPECT_EQ(peaks[0].index, 637);
    // 0.251 MHz truncated to 5 decimals in single precision.
    EXPECT_NEAR(peaks[0].frequency, 0.251, 1.5e-5);

    // Samples limited to 1500: two segments, the second zero-padded.
    ASSERT_TRUE(powerSpectrum(cache, b.b, avg.data(), nullptr, nullptr, 1024, &segs, 1500, -1));
    // The first segment takes 1024 samples and the second the remaining 476 plus 548 zeros.
    // Channel -1 is accepted here, while a channel past the last one is refused.
    EXPECT_EQ(segs, 2);
}

TEST(IQAnalysis, SpectrumRefusals) {
    FFTCache cache;
    // The odd starting values of avg and segs show at the end that a refused call writes to
    // neither.
    std::vector<double> avg(1024, 7.0);
    int segs = -5;
    BlockPtr short_block(tone(1000, 1000, 48000));
    BlockPtr one(tone(2048, 1000, 48000));
    // A block shorter than one segment is refused, not padded. Padding applies only to the last
    // segment after at least one full one.
    EXPECT_FALSE(powerSpectrum(cache, short_block.b, avg.data(), nullptr, nullptr, 1024, &segs, 0, 0));
    EXPECT_FALSE(powerSpectrum(cache, one.b, avg.data(), nullptr, nullptr, 1024, &segs, 0, 1));  // no channel 1
    EXPECT_FALSE(powerSpectrum(cache, one.b, avg.data(), nullptr, nullptr, 0, &segs, 0, 0));
    EXPECT_FALSE(powerSpectrum(cache, one.b, avg.data(), nullptr, nullptr, -8, &segs, 0, 0));
    EXPECT_FALSE(powerSpectrum(cache, nullptr, avg.data(), nullptr, nullptr, 1024, &segs, 0, 0));
    EXPECT_EQ(segs, -5);
    EXPECT_EQ(avg[0], 7.0);
    // A second channel is analysed on its own.
    BlockPtr two(tone(2048, 1000, 48000, 2));
    // With channel 1 silenced the two spectra must differ, so reading channel 0 for both would be
    // noticed.
    std::fill(two.x(1), two.x(1) + 2048, TYPECPX{0, 0});
    std::vector<double> a0(256), a1(256);
    ASSERT_TRUE(powerSpectrum(cache, two.b, a0.data(), nullptr, nullptr, 256, &segs, 0, 0));
    ASSERT_TRUE(powerSpectrum(cache, two.b, a1.data(), nullptr, nullptr, 256, &segs, 0, 1));
    EXPECT_GT(*std::max_element(a0.begin(), a0.end()), -20.0);
    // All bins empty: each reads the silence floor.
    EXPECT_EQ(*std::max_element(a1.begin(), a1.end()), -160.0);
    EXPECT_EQ(*std::min_element(a1.begin(), a1.end()), -160.0);
}

TEST(IQAnalysis, IntegerBlocksAreConvertedFirst) {
    CpxBlock* b = CpxBlockAlloc(1024, 1, CS16T);
    b->length = 1024;
    b->scale = 32767;
    CS16* s = static_cast<CS16*>(b->data);
    for (int i = 0; i < 1024; i++) s[i] = CS16{int16_t(16000 * std::cos(2 * M_PI * 64 * i / 1024.0)), 0};
    BlockPtr p(b);
    FFTCache cache;
    std::vector<double> avg(1024);
    int segs = 0;
    ASSERT_TRUE(powerSpectrum(cache, b, avg.data(), nullptr, nullptr, 1024, &segs, 0, 0));
    // The conversion changes the caller's own block, so after the call s no longer points at valid
    // CS16 samples.
    EXPECT_EQ(b->type, CF32);
}

TEST(IQAnalysis, PeakSearchEdges) {
    // Too short for a peak with three neighbours each side.
    const double tiny[6] = {0, 0, 50, 0, 0, 0};
    EXPECT_TRUE(findPeaks(tiny, 6, 0, 1, 1).empty());
    // Two equal spikes: only the lower position is kept.
    std::vector<double> x(64, -100.0);
    x[20] = -10;
    x[40] = -10;
    x[30] = -40;
    auto peaks = findPeaks(x.data(), 64, 0, 1, 1);
    // The spike at 40 is dropped although it is 20 positions away from its equal, while the one at
    // 30 stays because its level is its own.
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0].index, 20);
    EXPECT_EQ(peaks[1].index, 30);
}

TEST(IQAnalysis, AutocorrelationIterationsAndRefusals) {
    BlockPtr b(noise(1024, 1, 3));
    FFTCache cache;
    std::vector<float> ac(256);
    int it = -1;
    float factor = 0;
    ASSERT_TRUE(autocorrelation(cache, b.b, ac.data(), 256, &it, &factor, 0));
    EXPECT_EQ(it, 4);
    // The curve is divided by its value at lag 0, so it starts at 1, and factor returns the
    // divisor for callers that need the original scale.
    EXPECT_FLOAT_EQ(ac[0], 1.0f);
    double lag0 = 0;
    // Lag 0 of an autocorrelation is the energy, so it can be summed directly from all 1024
    // samples. The factor is 512 times that, twice the 256 lags asked for.
    for (int i = 0; i < 1024; i++) lag0 += double(b.x()[i].re) * b.x()[i].re + double(b.x()[i].im) * b.x()[i].im;
    EXPECT_NEAR(factor, 512 * lag0, 512 * lag0 * 1e-4);  // the inverse transform is not normalised
    // No lag of a signal can exceed its energy at lag 0, so after the division 1 is the upper
    // limit, apart from rounding.
    for (float v : ac) EXPECT_LE(v, 1.0f + 1e-5f);

    EXPECT_FALSE(autocorrelation(cache, b.b, ac.data(), 4, &it, &factor, 0));     // below 5
    EXPECT_FALSE(autocorrelation(cache, b.b, ac.data(), 0, &it, &factor, 0));
    EXPECT_FALSE(autocorrelation(cache, b.b, ac.data(), -3, &it, &factor, 0));
    EXPECT_FALSE(autocorrelation(cache, b.b, ac.data(), 256, &it, &factor, 2));   // no channel 2
    std::vector<float> big(2048);
    EXPECT_FALSE(autocorrelation(cache, b.b, big.data(), 2048, &it, &factor, 0)); // longer than the block
    BlockPtr zero(CpxBlockAlloc(512, 1, CF32));
    // Nothing writes samples into this block: the case relies on a new block being all zero. Lag 0
    // then cannot serve as the divisor.
    zero->length = 512;
    EXPECT_FALSE(autocorrelation(cache, zero.b, ac.data(), 256, &it, &factor, 0)); // lag 0 is 0
}

TEST(IQAnalysis, AutocorrelationPeaksStayInside) {
    // A curve with one deep dip and the rest smooth.
    std::vector<float> ac(32, 0.5f);
    ac[0] = 1;
    ac[10] = 0.1f;
    auto peaks = acPeaks(ac.data(), 32, 2.0);
    ASSERT_FALSE(peaks.empty());
    // The search looks for dips in the curve and reports the position three lags later. The time
    // is that position times the lag spacing, 13 * 2.0 = 26.
    EXPECT_EQ(peaks[0].index, 13);  // lag 10 + 3
    EXPECT_DOUBLE_EQ(peaks[0].time, 26.0);
    for (const ACPeak& p : peaks) EXPECT_LT(p.index, 32);
    // The dip at the last lags would point past the end: skipped.
    std::vector<float> end(8, 0.5f);
    end[0] = 1;
    // A dip at lag 5 would be reported at 5 + 3 = 8, one past the last index of an eight-lag
    // curve.
    end[5] = 0.0f;
    for (const ACPeak& p : acPeaks(end.data(), 8, 1.0)) EXPECT_LT(p.index, 8);
    EXPECT_TRUE(acPeaks(end.data(), 4, 1.0).empty());
}

TEST(IQAnalysis, FilterIsAValidConvolutionOfEveryChannel) {
    // Lengths around the 16-output steps of the vector kernel.
    for (int n : {255, 256, 270, 1000}) {
        // With one tap, 255 samples give 255 outputs, which are 15 steps of 16 and 15 left over,
        // while 256 give exactly 16 steps. With 255 taps the shortest block leaves a single valid
        // output.
        for (int count : {1, 3, 17, 255}) {
            if (count > n) continue;
            BlockPtr b(noise(n, 2, unsigned(n + count)));
            // The filter writes its result over the block, so the reference needs a copy of the
            // input.
            const std::vector<TYPECPX> in(b.x(), b.x() + 2 * n);
            std::vector<float> taps(static_cast<size_t>(count));
            // These taps are not symmetric, so applying them in the wrong order would change the
            // result.
            for (int j = 0; j < count; j++) taps[size_t(j)] = float(std::sin(j + 1.0));
            ASSERT_TRUE(firFilter(b.b, taps.data(), count));
            for (int c = 0; c < 2; c++) {
                for (int m = 0; m < n; m++) {
                    double re = 0, im = 0;
                    // Only outputs whose taps all meet real samples are computed, and they move to
                    // the front of the channel. For n = 270 and 17 taps these are 0 to 253, and
                    // the last 16 must read zero.
                    if (m <= n - count)
                        for (int j = 0; j < count; j++) {
                            // Tap 0 meets the newest sample, as in a convolution: for 3 taps
                            // output 0 is taps[0] * in[2] + taps[1] * in[1] + taps[2] * in[0]. The
                            // c * n offset keeps the channels from running into each other.
                            re += taps[size_t(j)] * in[size_t(c * n + m + count - 1 - j)].re;
                            im += taps[size_t(j)] * in[size_t(c * n + m + count - 1 - j)].im;
                        }
                    ASSERT_NEAR(b.x(c)[m].re, re, 1e-3) << n << " " << count << " " << c << " " << m;
                    ASSERT_NEAR(b.x(c)[m].im, im, 1e-3);
                }
            }
        }
    }
}

TEST(IQAnalysis, FilterRefusalsLeaveTheBlock) {
    BlockPtr b(noise(10, 1, 1));
    const std::vector<TYPECPX> before(b.x(), b.x() + 10);
    std::vector<float> taps(11, 1.0f);
    EXPECT_FALSE(firFilter(b.b, taps.data(), 11));  // more taps than samples
    EXPECT_FALSE(firFilter(b.b, taps.data(), 0));
    EXPECT_FALSE(firFilter(b.b, nullptr, 3));
    EXPECT_FALSE(firFilter(nullptr, taps.data(), 3));
    for (int i = 0; i < 10; i++) EXPECT_EQ(b.x()[i].re, before[size_t(i)].re);
    const float two = 2;
    // One tap is the smallest filter allowed. It only scales, and as all 10 outputs are valid no
    // zeros follow at the end.
    ASSERT_TRUE(firFilter(b.b, &two, 1));
    for (int i = 0; i < 10; i++) EXPECT_FLOAT_EQ(b.x()[i].im, 2 * before[size_t(i)].im);
}

TEST(IQAnalysis, ShiftMovesToneAndCentre) {
    // A tone at 0 Hz is the constant 1, so after the shift the samples show the oscillator itself.
    BlockPtr b(tone(4096, 0, 1000000));
    b->center_freq = 100000000;
    shiftBy(b.b, 1000, 0);
    EXPECT_EQ(b->center_freq, 100001000);
    // The phasor rotates by 2 pi 1000 / 1e6 per sample, settling at 0.975.
    const TYPECPX s = b.x()[4000];
    const double ph = std::atan2(s.im, s.re);
    // Sample 4000 comes after 1000 * 4000 / 1e6 = 4 whole turns, so the wanted angle is about 0.
    // The remainder brings it into the range from -pi to pi that atan2 returns.
    const double want = std::remainder(2 * M_PI * 1000 * 4000 / 1e6, 2 * M_PI);
    EXPECT_NEAR(ph, want, 1e-3);
    // The shifted signal is slightly weaker than the input, by about 0.22 dB, which callers
    // comparing levels have to expect.
    EXPECT_NEAR(std::hypot(s.re, s.im), std::sqrt(0.95), 1e-3);

    // A centre that single precision cannot hold moves exactly.
    b->center_freq = 123456789;
    shiftBy(b.b, 1, 0);
    EXPECT_EQ(b->center_freq, 123456790);

    BlockPtr norate(tone(16, 0, 1000));
    // Without a rate the turn per sample cannot be worked out, so neither the samples nor the
    // centre may move. Changing only one of them would leave the block describing a wrong
    // frequency.
    norate->samplerate = 0;
    norate->center_freq = 5;
    shiftBy(norate.b, 1000, 0);
    EXPECT_EQ(norate->center_freq, 5);
    EXPECT_EQ(norate.x()[3].re, 1.0f);
    // This call and the next only have to return, since nothing is checked after them.
    shiftBy(norate.b, 1000, 3);  // no such channel
    shiftBy(nullptr, 1, 0);
}

TEST(IQAnalysis, Rounding) {
    // Both functions cut toward zero instead of rounding to the nearest: -12.34567 gives -12.345,
    // not -12.346. A value that already has three decimals, such as 98.976, must not drop to
    // 98.975 when its product with 1000 falls just short.
    struct Case {
        double v, r3, r5;
    } cases[] = {
        {98.976, 98.976, 98.976}, {-12.34567, -12.345, -12.34567}, {0.0004, 0.0, 0.0004}, {-200.0, -200.0, -200.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(round3(c.v), c.r3, 1e-12) << c.v;
        EXPECT_NEAR(round5(c.v), c.r5, 1e-9) << c.v;
    }
    // The logarithm of zero power is minus infinity, and it must pass through unchanged, as
    // converting it to an integer is undefined.
    EXPECT_TRUE(std::isinf(round3(-INFINITY)));
}

TEST(IQAnalysis, SpectrumCSVHeaderOnceThenLines) {
    testutil::TempDir dir;
    const std::string path = dir.file("s.csv");
    const double avg[4] = {-1.5, -2.25, -3.125, -4.0};
    // A centre of 500000 and a rate of 1000000 put the first bin at 0 Hz, and four values make
    // bins of 250 kHz, which gives the column names 0.000 to 750.000.
    CSVMeta meta{500000, 1000000, 1234, true, 1.5, 2.5, 3.5};
    ASSERT_TRUE(appendSpectrumCSV(path, meta, avg, 4));
    ASSERT_TRUE(appendSpectrumCSV(path, meta, avg, 4));
    std::ifstream f(path);
    std::string header, l1, l2, extra;
    std::getline(f, header);
    std::getline(f, l1);
    std::getline(f, l2);
    // The file must end after one header and two lines, so the second call added no header.
    EXPECT_FALSE(std::getline(f, extra));
    // Start below 1 MHz: kHz.
    EXPECT_EQ(header, "datenow,sys_timestamp,timestamp,latitude,longitude,altitude,fix,0.000,250.000,500.000,750.000");
    EXPECT_NE(l1.find(",1234,1.5000000,2.5000000,3.5,true,-1.500,-2.250,-3.125,-4.000"), std::string::npos) << l1;
    // The lines are compared from the timestamp on, because the fields before it may differ
    // between two calls.
    EXPECT_EQ(l1.substr(l1.find(",1234,")), l2.substr(l2.find(",1234,")));
    // Missing folders are not created: the call reports failure.
    EXPECT_FALSE(appendSpectrumCSV(dir.file("no/such/folder.csv"), meta, avg, 4));
}
