/*
 * Feeds MatchedFilter synthetic signals with known content and checks the count, position, level
 * and frequency offset it reports. A signal is built as a vector, copied into a CpxBlock and
 * searched; search returns the number of hits and queues them, and drain empties that queue.
 * Because the queue outlives a search, a test drains or clears it before looking at the next
 * result. Expected levels come from the gains used, from numpy, or from a direct correlation in
 * double precision.
 */
#include "dsp/matched_filter.h"
#include "dsp/conv_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using cf = std::complex<float>;

static_assert(sizeof(MatchedFilterDetection) == 16, "detections are 16-byte records");

// Copies the samples, so the vector may change or go away afterwards. The caller owns the block
// and hands it to a BlockPtr. An empty vector skips the memcpy, since its data() may be null, and
// gives a block of length 0.
CpxBlock* makeBlock(const std::vector<cf>& v, int64_t rate) {
    CpxBlock* b = CpxBlockAlloc(int(v.size()), 1, CF32);
    if (!v.empty()) memcpy(b->data, v.data(), v.size() * sizeof(cf));
    b->length = uint32_t(v.size());
    b->samplerate = rate;
    b->center_freq = 1090000000;
    return b;
}

using testsig::BlockPtr;

// Samples of magnitude 1 at 45, 135, 225 or 315 degrees. With unit magnitudes the energy of n
// samples is n, which is why a perfect correlation can be normalised by dividing by the length.
std::vector<cf> qpsk(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<cf> v(static_cast<size_t>(n));
    for (cf& s : v) s = std::polar(1.0f, float(M_PI / 4 + M_PI / 2 * (rng() % 4)));
    return v;
}

// Each component gets rms / sqrt(2), so the power of the complex sample is rms squared.
std::vector<cf> noise(int n, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, rms / std::sqrt(2.0f));
    std::vector<cf> v(static_cast<size_t>(n));
    for (cf& s : v) s = cf(g(rng), g(rng));
    return v;
}

// Adds to what x already holds, so noise goes in first and occurrences may be summed. The caller
// must keep at + ref.size() within x.
void place(std::vector<cf>& x, const std::vector<cf>& ref, int64_t at, cf gain = 1.0f, int shift_bins = 0,
           int nfft = 1) {
    for (size_t i = 0; i < ref.size(); i++) {
        // The phase runs on the absolute index at + i, as if a tone starting at sample 0 of the
        // block had shifted the signal. A shift of shift_bins / nfft cycles per sample lands
        // exactly on a bin of an nfft-point transform; the defaults give no rotation.
        const double ph = 2.0 * M_PI * shift_bins * double(at + int64_t(i)) / nfft;
        x[size_t(at) + i] += gain * ref[i] * std::polar(1.0f, float(ph));
    }
}

// Each popped detection belongs to the caller and is released with free, so it is copied out
// first. A null pointer marks the empty queue.
std::vector<MatchedFilterDetection> drain(MatchedFilter& mf) {
    std::vector<MatchedFilterDetection> out;
    while (MatchedFilterDetection* d = mf.popDetection()) {
        out.push_back(*d);
        free(d);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Finding the reference

TEST(MatchedFilter, FindsTheReferenceAtEveryPosition) {
    const int L = 64;
    const std::vector<cf> ref = qpsk(L, 1);
    BlockPtr rb(makeBlock(ref, 48000));
    MatchedFilter mf(rb.get());
    EXPECT_EQ(mf.getReferenceLength(), L);
    EXPECT_EQ(mf.getTransformSize(), 2 * L);

    const int len = 4 * L + 37;
    // With L = 64 the input has 293 samples and p runs from 0 to 229. That is more than two
    // 128-point transforms, so the reference also falls across transform edges and flush against
    // both ends of the input.
    for (int p = 0; p + L <= len; p++) {
        std::vector<cf> x = noise(len, 0.05f, unsigned(p));
        place(x, ref, p);
        BlockPtr in(makeBlock(x, 48000));
        ASSERT_EQ(mf.search(in.get(), 0, -2.0f), 1) << "position " << p;
        const std::vector<MatchedFilterDetection> d = drain(mf);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].position, p);
        EXPECT_NEAR(d[0].level_db, 0.0f, 0.25f) << p; // noise moves it by about 0.04 dB rms
        EXPECT_EQ(d[0].freq_offset_hz, 0.0f);
    }
}

TEST(MatchedFilter, LevelsAgreeWithNumpyForSeveralOccurrences) {
    const int L = 100, len = 3000;
    const std::vector<cf> ref = qpsk(L, 2);
    const std::vector<int64_t> at{0, 100, 517, 1400, 2900}; // back to back, and flush with the end
    // The phase of a gain must not affect the level, only its magnitude: 0.8 gives -1.94 dB, the
    // weakest here and still above the -3 dB threshold, while 1.1 gives +0.83 dB, so levels can
    // exceed 0.
    const std::vector<cf> gains{1.0f, 0.9f, std::polar(0.8f, 1.0f), 1.1f, std::polar(0.95f, -2.0f)};
    std::vector<cf> x = noise(len, 0.1f, 3);
    for (size_t i = 0; i < at.size(); i++) place(x, ref, at[i], gains[i]);

    BlockPtr rb(makeBlock(ref, 2400000));
    BlockPtr in(makeBlock(x, 2400000));
    MatchedFilter mf(rb.get());
    ASSERT_EQ(mf.search(in.get(), 0, -3.0f), int(at.size()));
    const std::vector<MatchedFilterDetection> d = drain(mf);
    ASSERT_EQ(d.size(), at.size());

    // numpy's direct correlation at the same positions.
    const std::string dir = pyref::scratchSubdir("matched_filter");
    // The script works on these files, so all three must be written before it runs; levels.f64 is
    // read back afterwards.
    ASSERT_TRUE(pyref::writeRaw(dir + "/input.c64", x));
    ASSERT_TRUE(pyref::writeRaw(dir + "/reference.c64", ref));
    ASSERT_TRUE(pyref::writeRaw(dir + "/positions.i64", at));
    ASSERT_TRUE(pyref::runScript("matched_filter_ref.py", "'" + dir + "'", 60));
    const auto levels = pyref::readRaw<double>(dir + "/levels.f64");
    ASSERT_EQ(levels.size(), at.size());

    for (size_t i = 0; i < at.size(); i++) {
        EXPECT_EQ(d[i].position, at[i]); // oldest first, in input order
        // Two tolerances: numpy sees the same noisy samples and must agree within 0.01 dB, while
        // the nominal gain ignores the noise and gets 0.5 dB.
        EXPECT_NEAR(d[i].level_db, levels[i], 0.01) << i;
        EXPECT_NEAR(d[i].level_db, 20 * std::log10(std::abs(gains[i])), 0.5) << i;
    }
}

TEST(MatchedFilter, LevelIsRelativeToAPerfectMatch) {
    const int L = 128;
    const std::vector<cf> ref = qpsk(L, 4);
    BlockPtr rb(makeBlock(ref, 48000));
    MatchedFilter mf(rb.get());

    std::vector<cf> x(1000, 0.0f);
    place(x, ref, 0);
    BlockPtr exact(makeBlock(x, 48000));
    ASSERT_EQ(mf.search(exact.get(), 0, -2.0f), 1);
    std::vector<MatchedFilterDetection> d = drain(mf);
    EXPECT_EQ(d[0].position, 0);
    EXPECT_NEAR(d[0].level_db, 0.0f, 1e-3);

    // Scaling x leaves the exact block at full level, because makeBlock copied the samples; the
    // last check of this test relies on that.
    for (cf& v : x) v *= 0.5f;
    BlockPtr half(makeBlock(x, 48000));
    EXPECT_EQ(mf.search(half.get(), 0, -2.0f), 0); // -6 dB is below -2 dB
    ASSERT_EQ(mf.search(half.get(), 0, -10.0f), 1);
    d = drain(mf);
    // Half the amplitude is 20 log10(0.5) = -6.0206 dB, so the level follows amplitude and is not
    // normalised by the input's own power.
    EXPECT_NEAR(d[0].level_db, -6.0206f, 1e-3);

    EXPECT_EQ(mf.search(exact.get(), 0, 0.5f), 0); // above every peak
}

TEST(MatchedFilter, ShortEmptyAndMissingInputs) {
    const int L = 64;
    const std::vector<cf> ref = qpsk(L, 5);
    BlockPtr rb(makeBlock(ref, 48000));
    MatchedFilter mf(rb.get());

    BlockPtr shorter(makeBlock(std::vector<cf>(ref.begin(), ref.end() - 1), 48000));
    // A valid input too short to hold the reference is no error: it gives 0 hits. The -1 results
    // below are for an empty or null block, a negative span, or a filter without a usable
    // reference.
    EXPECT_EQ(mf.search(shorter.get(), 0, -2.0f), 0);
    // Exactly one reference long: the one position where it fits.
    BlockPtr same(makeBlock(ref, 48000));
    EXPECT_EQ(mf.search(same.get(), 0, -2.0f), 1);
    EXPECT_EQ(mf.search(same.get(), 2, -2.0f), 1);
    // The two searches above each left one detection queued; both must be gone.
    mf.clearDetections();
    EXPECT_EQ(mf.popDetection(), nullptr);

    BlockPtr empty(makeBlock({}, 48000));
    EXPECT_EQ(mf.search(empty.get(), 0, -2.0f), -1);
    EXPECT_EQ(mf.search(nullptr, 0, -2.0f), -1);
    EXPECT_EQ(mf.search(same.get(), -1, -2.0f), -1);

    BlockPtr no_ref(makeBlock({}, 48000));
    // Construction with an empty or null reference succeeds, and the problem first shows as -1
    // from search.
    MatchedFilter unusable(no_ref.get());
    EXPECT_EQ(unusable.search(same.get(), 0, -2.0f), -1);
    MatchedFilter null_ref(nullptr);
    EXPECT_EQ(null_ref.search(same.get(), 0, -2.0f), -1);
}

TEST(MatchedFilter, DetectionsComeOutOldestFirst) {
    const int L = 32;
    const std::vector<cf> ref = qpsk(L, 6);
    BlockPtr rb(makeBlock(ref, 48000));
    MatchedFilter mf(rb.get());
    std::vector<cf> a(200, 0.0f), b(200, 0.0f);
    place(a, ref, 10);
    place(a, ref, 150);
    place(b, ref, 77);
    BlockPtr ba(makeBlock(a, 48000)), bb(makeBlock(b, 48000));
    EXPECT_EQ(mf.search(ba.get(), 0, -2.0f), 2);
    EXPECT_EQ(mf.search(bb.get(), 0, -2.0f), 1);
    // Both searches are drained together. Positions count from the start of each searched block,
    // so 77 from the second block correctly follows 150 from the first: the order is by arrival,
    // not by position.
    const std::vector<MatchedFilterDetection> d = drain(mf);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].position, 10);
    EXPECT_EQ(d[1].position, 150);
    EXPECT_EQ(d[2].position, 77);
    EXPECT_EQ(mf.popDetection(), nullptr);
}

TEST(MatchedFilter, ReadsIntegerInputBlocks) {
    const int L = 64;
    const std::vector<cf> ref = qpsk(L, 7);
    BlockPtr rb(makeBlock(ref, 48000));
    MatchedFilter mf(rb.get());
    BlockPtr in(CpxBlockAlloc(500, 1, CS16T));
    in.get()->length = 500;
    in.get()->samplerate = 48000;
    // scale is the integer value that stands for 1.0. A component of 0.7071 is stored as 707, and
    // the rounding changes the level by roughly a thousandth of a dB, well inside the tolerance
    // below.
    in.get()->scale = 1000.0f;
    auto* s = static_cast<CS16*>(in.get()->data);
    for (int i = 0; i < L; i++)
        s[123 + i] = {int16_t(std::lround(ref[size_t(i)].real() * 1000)), int16_t(std::lround(ref[size_t(i)].imag() * 1000))};
    ASSERT_EQ(mf.search(in.get(), 0, -2.0f), 1);
    const std::vector<MatchedFilterDetection> d = drain(mf);
    EXPECT_EQ(d[0].position, 123);
    EXPECT_NEAR(d[0].level_db, 0.0f, 0.01f);
}

// Every size class of the search's transform (one FFTW plan, and split into
// rows and columns), with occurrences on both sides of window edges, against
// the direct correlation in double precision; CF32 and 16-bit input.
TEST(MatchedFilter, PlainSearchMatchesDirectCorrelationAtEverySize) {
    for (const int L : {100, 1024, 3000}) {
        for (const bool cs16 : {false, true}) {
            SCOPED_TRACE("L " + std::to_string(L) + (cs16 ? " CS16" : " CF32"));
            const std::vector<cf> ref = qpsk(L, unsigned(L));
            // Positions settled per window, as the search counts them.
            const int S = (ConvFft::sizeFor(L) - L + 1) & ~1;
            const int len = 3 * S + L;
            std::vector<int64_t> at;
            // Candidates lie just before and after multiples of S. One is dropped unless it starts
            // more than L after the last kept one, so occurrences never overlap and distort each
            // other's level. The last two, 3S - 1 and 3S, can therefore never both stay.
            for (const int64_t p : {int64_t(0), int64_t(S - 1), int64_t(S + L), int64_t(2 * S - 1),
                                    int64_t(2 * S + L + 1), int64_t(3 * S - 1), int64_t(len - L)})
                if (at.empty() || p > at.back() + L) at.push_back(p);
            std::vector<cf> x = noise(len, 0.1f, unsigned(L + 1));
            // At most six of the seven candidates survive, so the smallest gain is 1 - 0.05 x 5 =
            // 0.75, or -2.5 dB, still above the -3 dB threshold. Each occurrence also gets its own
            // phase.
            for (size_t i = 0; i < at.size(); i++) place(x, ref, at[i], std::polar(1.0f - 0.05f * float(i), float(i)));

            BlockPtr rb(makeBlock(ref, 48000));
            BlockPtr in(makeBlock(x, 48000));
            if (cs16) {
                // Full scale 8192: the same samples to about 1e-4.
                BlockPtr b(CpxBlockAlloc(len, 1, CS16T));
                b.get()->length = uint32_t(len);
                b.get()->samplerate = 48000;
                b.get()->scale = 8192.0f;
                auto* s = static_cast<CS16*>(b.get()->data);
                // x is overwritten with the rounded values, so the direct correlation below uses
                // exactly the samples the search reads. At this scale int16 reaches about 4.0,
                // which leaves room for unit samples plus noise.
                for (int i = 0; i < len; i++) {
                    s[i] = {int16_t(std::lround(x[size_t(i)].real() * 8192)), int16_t(std::lround(x[size_t(i)].imag() * 8192))};
                    x[size_t(i)] = cf(s[i].i / 8192.0f, s[i].q / 8192.0f);
                }
                in = std::move(b);
            }
            MatchedFilter mf(rb.get());
            ASSERT_EQ(mf.search(in.get(), 0, -3.0f), int(at.size()));
            const std::vector<MatchedFilterDetection> d = drain(mf);
            ASSERT_EQ(d.size(), at.size());
            for (size_t i = 0; i < at.size(); i++) {
                EXPECT_EQ(d[i].position, at[i]) << i;
                // The reference is conjugated, so matching phases add up to about gain x L.
                // Dividing by L gives the gain, and double keeps the rounding of up to 3000
                // additions out of the comparison.
                std::complex<double> c = 0;
                for (int k = 0; k < L; k++)
                    c += std::complex<double>(x[size_t(at[i] + k)]) * std::conj(std::complex<double>(ref[size_t(k)]));
                EXPECT_NEAR(d[i].level_db, 20 * std::log10(std::abs(c) / L), 0.01) << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Span search

TEST(MatchedFilter, SpanSearchReportsTheBinOffset) {
    // N matches the filter's transform size, which makes one bin 48000 / 256 = 187.5 Hz; a shift
    // of 2 should be reported as 375 Hz.
    const int L = 128, N = 2 * L, len = 1000;
    const int64_t rate = 48000;
    const std::vector<cf> ref = qpsk(L, 8);
    BlockPtr rb(makeBlock(ref, rate));
    MatchedFilter mf(rb.get());

    struct Case {
        int shift_bins;
        int span;
        int64_t at;
    };
    // The shifts cover zero, both signs and the outermost bins of the span. The positions include
    // both ends of the input and the samples around 128 and 256, the reference length and the
    // transform size.
    const Case cases[] = {
        {2, 3, 300}, {-2, 3, 300}, {0, 3, 41}, {3, 3, 0}, {-3, 3, len - L}, {1, 1, 127},
        {1, 1, 128}, {-1, 2, 129}, {2, 2, 255}, {2, 2, 256}, {5, 200, 600}, // span beyond N/2 is cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("shift " + std::to_string(c.shift_bins) + " at " + std::to_string(c.at));
        std::vector<cf> x = noise(len, 0.05f, unsigned(c.at));
        place(x, ref, c.at, 1.0f, c.shift_bins, N);
        BlockPtr in(makeBlock(x, rate));
        ASSERT_EQ(mf.search(in.get(), c.span, -2.0f), 1);
        const std::vector<MatchedFilterDetection> d = drain(mf);
        EXPECT_EQ(d[0].position, c.at);
        EXPECT_NEAR(d[0].level_db, 0.0f, 0.1f);
        EXPECT_FLOAT_EQ(d[0].freq_offset_hz, float(c.shift_bins * double(rate) / N));
    }

    // A shift outside the span is not found at full level.
    std::vector<cf> x = noise(len, 0.05f, 9);
    // With span 3 the nearest tried offset is one bin away. One bin of 256 turns the phase by half
    // a cycle over 128 samples, which cuts the correlation to about 2 / pi = 0.64, or -3.9 dB,
    // below the -2 dB threshold.
    place(x, ref, 400, 1.0f, 4, N);
    BlockPtr in(makeBlock(x, rate));
    EXPECT_EQ(mf.search(in.get(), 3, -2.0f), 0);
    EXPECT_EQ(mf.search(in.get(), 0, -2.0f), 0);
}

// ---------------------------------------------------------------------------
// Rates

// Hann-windowed sum of tones, a waveform that is band-limited at both rates.
std::vector<cf> burst(double rate, double duration_s, int64_t pad, int64_t total) {
    // Tones within 140 kHz of zero stay far below half of the lowest rate used here, 1 MHz, so
    // sampling at each rate describes the same waveform.
    const double f[4] = {-120e3, -35e3, 60e3, 140e3};
    const double ph[4] = {0.3, 2.0, -1.0, 0.7};
    std::vector<cf> v(static_cast<size_t>(total), 0.0f);
    for (int64_t m = 0; m < total; m++) {
        // Time zero is at sample pad whatever the rate, so pad is the position the search should
        // report. Samples outside the duration keep their initial zero, and the window is zero at
        // both ends, so the burst has no steps.
        const double t = double(m - pad) / rate;
        if (t < 0 || t > duration_s) continue;
        const double w = std::pow(std::sin(M_PI * t / duration_s), 2.0);
        std::complex<double> s;
        for (int i = 0; i < 4; i++) s += std::polar(1.0, 2 * M_PI * f[i] * t + ph[i]);
        v[size_t(m)] = cf(w * s);
    }
    return v;
}

TEST(MatchedFilter, ResamplesTheReferenceToTheInputRateOnce) {
    const double duration = 256e-6;
    const std::vector<cf> ref = burst(1e6, duration, 0, 256);
    BlockPtr rb(makeBlock(ref, 1000000));
    MatchedFilter mf(rb.get());
    // Until a search needs another rate, the filter exposes the caller's own block rather than a
    // copy. rb is declared before mf and so is destroyed after it.
    EXPECT_EQ(mf.getReference(), rb.get());

    const int64_t at = 1000;
    std::vector<cf> x = burst(2.4e6, duration, at, 4000);
    const std::vector<cf> n = noise(4000, 0.02f, 10);
    for (size_t i = 0; i < x.size(); i++) x[i] += n[i];
    BlockPtr in(makeBlock(x, 2400000));

    ASSERT_EQ(mf.search(in.get(), 0, -2.0f), 1);
    const CpxBlock* resampled = mf.getReference();
    ASSERT_NE(resampled, rb.get());
    EXPECT_EQ(resampled->samplerate, 2400000);
    EXPECT_EQ(resampled->length, 614u); // 256 x 2.4
    EXPECT_EQ(resampled->center_freq, rb.get()->center_freq);
    // 256 x 2.4 is 614.4, and the fraction is dropped.
    EXPECT_EQ(mf.getReferenceLength(), 614);
    std::vector<MatchedFilterDetection> d = drain(mf);
    // One sample and half a dB of slack allow for interpolation. At the reference's own rate,
    // further down, the position must be exact and the level within 0.001 dB.
    EXPECT_NEAR(double(d[0].position), double(at), 1.0);
    EXPECT_GT(d[0].level_db, -0.5f);

    // Same rate again: the copy is reused.
    ASSERT_EQ(mf.search(in.get(), 0, -2.0f), 1);
    EXPECT_EQ(mf.getReference(), resampled);
    d = drain(mf);
    EXPECT_NEAR(double(d[0].position), double(at), 1.0);

    // Back at the reference's own rate, the caller's block is used again.
    std::vector<cf> y = burst(1e6, duration, 300, 1500);
    BlockPtr in1(makeBlock(y, 1000000));
    ASSERT_EQ(mf.search(in1.get(), 0, -2.0f), 1);
    EXPECT_EQ(mf.getReference(), rb.get());
    d = drain(mf);
    EXPECT_EQ(d[0].position, 300);
    EXPECT_NEAR(d[0].level_db, 0.0f, 1e-3);

    // And down: the same waveform at 0.5 MHz.
    std::vector<cf> z = burst(2e6, duration, 700, 3000);
    BlockPtr in2(makeBlock(z, 2000000));
    ASSERT_EQ(mf.search(in2.get(), 0, -2.0f), 1);
    EXPECT_EQ(mf.getReferenceLength(), 512);
    d = drain(mf);
    EXPECT_NEAR(double(d[0].position), 700.0, 1.0);
}

TEST(MatchedFilter, UnknownRatesAreSearchedAsTheyAre) {
    const std::vector<cf> ref = qpsk(64, 11);
    // A rate of 0 gives no ratio to resample by, so the samples are compared one to one even
    // though the input states 2.4 MHz, and the caller's block stays in use.
    BlockPtr rb(makeBlock(ref, 0));
    MatchedFilter mf(rb.get());
    std::vector<cf> x(300, 0.0f);
    place(x, ref, 99);
    BlockPtr in(makeBlock(x, 2400000));
    ASSERT_EQ(mf.search(in.get(), 0, -2.0f), 1);
    EXPECT_EQ(mf.getReference(), rb.get());
    EXPECT_EQ(drain(mf)[0].position, 99);
}

} // namespace
