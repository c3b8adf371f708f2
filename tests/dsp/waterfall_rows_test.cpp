// Spectrum rows of the waterfall and the spectrum frames: the slicing set-up
// over IQWindow, levels against a direct DFT, palette and painting.
#include "dsp/waterfall_rows.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <algorithm>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>
#include <cstdint>

namespace {

// Returns a one-channel CF32 block that the caller must release with CpxBlockFree. The phase is
// computed from the absolute sample index `from + i`, so consecutive blocks join into one unbroken
// tone.
CpxBlock* toneBlock(size_t from, size_t n, int64_t rate, int64_t ts, double cycles_per_sample, float amp = 1.0f) {
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    auto* d = static_cast<TYPECPX*>(b->data);
    for (size_t i = 0; i < n; i++) {
        const double ph = 2 * M_PI * cycles_per_sample * double(from + i);
        d[i] = TYPECPX{amp * float(std::cos(ph)), amp * float(std::sin(ph))};
    }
    b->length = uint32_t(n);
    b->samplerate = rate;
    b->timestamp = ts;
    b->center_freq = 100000000;
    return b;
}

// `total` is an absolute stream position, not an amount to add: `fed` carries over between calls,
// so a second call continues the phase and timestamps where the first stopped. The last block is
// cut short to land exactly on `total`. Each block is freed right after append, so the slices must
// not depend on it afterwards.
void feed(SpectrumSlices& s, size_t& fed, size_t total, int64_t rate, int64_t t0, size_t block = 16384) {
    while (fed < total) {
        const size_t n = std::min(block, total - fed);
        CpxBlock* b = toneBlock(fed, n, rate, t0 + int64_t(double(fed) * 1000.0 / double(rate)), 0.01);
        s.append(b);
        CpxBlockFree(b);
        fed += n;
    }
}

} // namespace

// One second at 2.4 MS/s, N = 1024, 15 per second: 15 slices of the first
// second, 1000/15 ms apart; the last is cut once its gap has arrived too.
TEST(WaterfallSetUp, OneSecondGivesFifteenSlicesAFifteenthApart) {
    SpectrumSlices s(1024, 15);
    const int64_t rate = 2400000, t0 = 1700000000000;
    size_t fed = 0;
    feed(s, fed, size_t(rate), rate, t0);
    EXPECT_TRUE(s.slicing());
    EXPECT_EQ(s.sampleRate(), rate);
    // The slice spacing is 2400000 / 15 = 160000 samples. The fifteenth slice ends exactly at
    // sample 2400000, so the gap that must follow it has not arrived and only 14 are ready.
    EXPECT_EQ(s.waiting(), 14);
    // Feeds just 158976 more samples, the gap of 160000 - 1024 that releases the fifteenth slice.
    feed(s, fed, size_t(rate) + 158976, rate, t0);
    ASSERT_EQ(s.waiting(), 15);
    for (int i = 0; i < 15; i++) {
        CpxBlock* b = s.pop();
        ASSERT_NE(b, nullptr);
        const double first = 158976.0 + 160000.0 * i;  // gap, then one slice per 160000 samples
        EXPECT_LE(first + 1024, double(rate));          // inside the first second
        EXPECT_EQ(b->length, 1024u);
        // Timestamps round down to whole milliseconds: slice 0 starts at 158976 samples, or 66.24
        // ms, and is stamped t0 + 66.
        EXPECT_EQ(b->timestamp, t0 + int64_t(std::floor(first * 1000.0 / double(rate)))) << i;
        CpxBlockFree(b);
    }
    EXPECT_EQ(s.pop(), nullptr);
}

TEST(WaterfallSetUp, RateNotAboveNIsRefusedAndDepthIsAHundred) {
    struct Case {
        int64_t rate;
        bool slicing;
    };
    // The rate must be strictly greater than N, so 1024 is still refused while 1025 slices. A
    // refused rate is reported by sampleRate() all the same.
    for (const Case c : {Case{1000, false}, Case{1024, false}, Case{1025, true}}) {
        SpectrumSlices s(1024, 15);
        size_t fed = 0;
        feed(s, fed, 5000, c.rate, 0);
        EXPECT_EQ(s.slicing(), c.slicing) << c.rate;
        EXPECT_EQ(s.sampleRate(), c.rate);
        if (!c.slicing) {
            EXPECT_EQ(s.waiting(), 0);
        }
    }
    // Nobody pops: 100 slices wait at most.
    SpectrumSlices s(64, 10);
    size_t fed = 0;
    // Twenty seconds at 10 per second would yield about 200 slices, twice what the queue may hold.
    feed(s, fed, 48000 * 20, 48000, 0);
    EXPECT_EQ(s.waiting(), 100);
    // Blocks of length 0 or rate 0 are skipped and set nothing up.
    SpectrumSlices t(64, 10);
    CpxBlock* empty = CpxBlockAlloc(0, 1, CF32);
    empty->samplerate = 48000;
    EXPECT_FALSE(t.append(empty));
    CpxBlock* norate = toneBlock(0, 100, 0, 0, 0.1);
    EXPECT_FALSE(t.append(norate));
    EXPECT_EQ(t.sampleRate(), 0);
    CpxBlockFree(empty);
    CpxBlockFree(norate);
}

// A block's rate is only a claim: above the window limit the window holds
// the limit when a slice and the gaps around it fit, else nothing.
TEST(WaterfallSetUp, RatesBeyondTheWindowLimitNeverSizeTheWindow) {
    struct Case {
        int64_t rate;
        int per_second;
        bool slicing;
    };
    const int64_t limit = 1 << 20;  // samples
    // At 250 MS/s and 15 per second, one spacing is over 16 million samples and cannot fit in
    // 1048576. At 40 MS/s and 100 per second it is 400000, so a slice with a gap on both sides
    // needs 2 * 398976 + 1024 = 798976 samples, which fits.
    for (const Case c : {Case{250000000, 15, false}, Case{int64_t(1) << 40, 15, false}, Case{40000000, 100, true},
                         Case{limit, 15, true}}) {
        SpectrumSlices s(1024, c.per_second, limit);
        size_t fed = 0;
        feed(s, fed, 3 * size_t(limit), c.rate, 0, 65536);
        EXPECT_EQ(s.slicing(), c.slicing) << c.rate;
        EXPECT_EQ(s.sampleRate(), c.rate);
        if (c.slicing) {
            EXPECT_GT(s.waiting(), 0) << c.rate;
        } else {
            EXPECT_EQ(s.waiting(), 0) << c.rate;
        }
    }
    // The cast comes before the addition because INT_MAX + 1 in plain int would overflow.
    for (int64_t bad : {int64_t(1), int64_t(INT_MAX) + 1})
        EXPECT_THROW(SpectrumSlices(1024, 15, bad), std::invalid_argument);
}

TEST(WaterfallSetUp, OpenRangesAreRefused) {
    for (int n : {-1, 0, 1, 65536}) {
        EXPECT_THROW(SpectrumSlices(n, 15), std::invalid_argument) << n;
        // Braces are needed here: as a statement, `SpectrumLevels(n);` would declare a new
        // variable called n instead of constructing from n.
        EXPECT_THROW(SpectrumLevels{n}, std::invalid_argument) << n;
    }
    EXPECT_THROW(SpectrumSlices(1024, 0), std::invalid_argument);
    EXPECT_NO_THROW(SpectrumSlices(2, 1));
    EXPECT_NO_THROW(SpectrumLevels{65535});
}

// Random blocks against a direct DFT of the windowed samples, in display order.
TEST(SpectrumLevels, MatchesADirectTransform) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.3f);
    for (int n : {2, 3, 64, 255}) {
        SpectrumLevels lv(n);
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        b->length = uint32_t(n);
        auto* x = static_cast<TYPECPX*>(b->data);
        for (int k = 0; k < n; k++) x[k] = TYPECPX{g(rng), g(rng)};
        std::vector<float> got(static_cast<size_t>(n));
        lv.compute(b, got.data());
        for (int bin = 0; bin < n; bin++) {
            std::complex<double> acc = 0;
            for (int k = 0; k < n; k++) {
                // Dividing by n - 1 makes the window symmetric, with equal first and last weights.
                // It also needs n of at least 2.
                const double a = 2 * M_PI * k / (n - 1);
                const double w = 0.3635819 - 0.4891775 * cos(a) + 0.1365995 * cos(2 * a) - 0.0106411 * cos(3 * a);
                acc += std::complex<double>(x[k].re, x[k].im) * w * std::polar(1.0, -2 * M_PI * bin * k / n);
            }
            // The sum is scaled by n and not by the window's own sum, so a full-scale tone centred
            // on a bin reads about -8.8 dB for large n, not 0.
            const double want = 20 * std::log10(std::abs(acc) / n);
            // The upper bins move to the front and bin 0 lands at column n - n / 2. For n = 3,
            // bins 0, 1, 2 go to columns 2, 0, 1.
            const int at = bin >= n / 2 ? bin - n / 2 : n - n / 2 + bin;
            EXPECT_NEAR(got[size_t(at)], want, 0.01) << n << " bin " << bin;
        }
        CpxBlockFree(b);
    }
    // A tone on bin 5 of 64 lands at column 64 - 32 + 5.
    SpectrumLevels lv(64);
    CpxBlock* t = toneBlock(0, 64, 6400, 0, 5.0 / 64);
    std::vector<float> l(64);
    lv.compute(t, l.data());
    EXPECT_EQ(std::max_element(l.begin(), l.end()) - l.begin(), 37);
    CpxBlockFree(t);
    // Zero samples: minus infinity everywhere.
    CpxBlock* z = CpxBlockAlloc(64, 1, CF32);
    // No samples are written, so this case relies on CpxBlockAlloc handing out zeroed data.
    z->length = 64;
    lv.compute(z, l.data());
    for (float v : l) EXPECT_TRUE(std::isinf(v) && v < 0);
    CpxBlockFree(z);
}

TEST(WaterfallPalette, Table) {
    uint8_t p[768];
    waterfallPalette(p);
    struct Case {
        int i, r, g, b;
    };
    // Entries are checked on both sides of the breaks at 20, 70, 100, 150 and 250. In falling
    // channels the drop is what gets truncated: at 149 blue has lost 249 of 249.9, leaving 6 and
    // not 5.
    for (const Case c : {Case{0, 0, 0, 0}, Case{19, 0, 0, 0}, Case{20, 0, 0, 0}, Case{69, 0, 0, 137},
                         Case{70, 0, 0, 140}, Case{99, 58, 120, 251}, Case{100, 60, 125, 255},
                         Case{149, 251, 252, 6}, Case{150, 255, 255, 0}, Case{249, 255, 3, 0}, Case{250, 255, 0, 0},
                         Case{255, 255, 255, 255}}) {
        EXPECT_EQ(p[3 * c.i], c.r) << c.i;
        EXPECT_EQ(p[3 * c.i + 1], c.g) << c.i;
        EXPECT_EQ(p[3 * c.i + 2], c.b) << c.i;
    }
}

TEST(WaterfallPalette, PaintRowAndCentiDb) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Covers both range ends, values beyond them, and non-finite input. NaN and minus infinity
    // paint as 0, and the midpoint -65 gives 127.5, truncated to 127.
    const std::vector<float> levels = {-30.0f, -29.0f, -100.0f, -101.0f, -inf, nan, -65.0f, 5.0f};
    const std::vector<uint8_t> want = {255, 255, 0, 0, 0, 0, 127, 255};
    std::vector<uint8_t> row(levels.size());
    // paintRow widens these running extremes, so they start inverted for the first levels to
    // replace them. They track raw levels, not clamped ones: hi becomes 5 although the range tops
    // out at -30, and the NaN leaves both intact.
    float lo = 200, hi = -200;
    paintRow(levels.data(), int(levels.size()), -100.0f, -30.0f, row.data(), lo, hi);
    EXPECT_EQ(row, want);
    EXPECT_TRUE(std::isinf(lo) && lo < 0);
    EXPECT_EQ(hi, 5.0f);
    // A 7 dB range: the top falls just short of 255.
    lo = 200;
    hi = -200;
    const float top = -30.0f;
    paintRow(&top, 1, -37.0f, -30.0f, row.data(), lo, hi);
    EXPECT_EQ(row[0], 254);

    struct Case {
        float level;
        int16_t centi;
    };
    // Values truncate toward zero, so -345.6 becomes -345. From a magnitude of 200 dB on, and for
    // NaN, the result is 20000 whatever the sign, which still fits int16_t.
    for (const Case c : {Case{-3.456f, -345}, Case{0.0f, 0}, Case{12.349f, 1234}, Case{199.99f, 19999},
                         Case{200.0f, 20000}, Case{-200.0f, 20000}, Case{-inf, 20000}, Case{inf, 20000},
                         Case{nan, 20000}, Case{-199.5f, -19950}})
        EXPECT_EQ(centiDb(c.level), c.centi) << c.level;
}
