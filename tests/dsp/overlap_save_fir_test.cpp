/*
 * Tests a streaming FIR filter that works by overlap-save. append stores samples, mixes them with
 * an optional local oscillator and runs a block whenever N samples are present; each block yields
 * S = N - L + 1 outputs for L taps and keeps L - 1 samples as history. get then hands the outputs
 * out, in whatever sizes the caller asks for. The expected values come from a numpy script, from a
 * direct sum in double precision, or from counts that follow from N, L and S. Helpers feed the
 * stream in random pieces, because the result must not depend on how it is cut up.
 */
#include "dsp/overlap_save_fir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using cpx = std::complex<double>;
using testsig::noise;
using testsig::relError;
using testsig::tone;

// Feeds `in` in chunks of random size up to maxChunk and pulls every output
// with gets of random size; returns everything that came out.
std::vector<TYPECPX> runChunked(OverlapSaveFir& f, std::vector<TYPECPX> in, unsigned maxChunk, unsigned seed) {
    // The input was taken by value on purpose: with an oscillator set, append writes the mixed
    // samples back into the caller's memory, and the tests compare with the unmixed signal later.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> size(1, maxChunk);
    std::vector<TYPECPX> out, buf(maxChunk);
    size_t pos = 0;
    while (pos < in.size()) {
        const unsigned n = std::min<size_t>(size(rng), in.size() - pos);
        // append returns the number of outputs it made, 0 if no block was completed, and a
        // negative value if the samples do not fit.
        EXPECT_GE(f.append(in.data() + pos, n), 0) << "at " << pos;
        pos += n;
        // Drain in random pieces so reads and writes interleave at odd places.
        while (f.getAvailable() > 0) {
            // size starts at 1 and output is available, so want is at least 1 and the loop moves
            // on. It is also no more than maxChunk, the size of buf, and no more than what is
            // available, since get refuses a larger request.
            const unsigned want = std::min<unsigned>(size(rng), unsigned(f.getAvailable()));
            EXPECT_EQ(f.get(buf.data(), want), int(want));
            out.insert(out.end(), buf.begin(), buf.begin() + want);
        }
    }
    return out;
}

// Impulse response of the filter as it really runs: an impulse placed where
// the first output is computed gives h[0], h[1], ...
std::vector<cpx> impulseResponse(OverlapSaveFir& f) {
    // The first output belongs to input sample L - 1, so an impulse there gives h[0] first. With L
    // = 257 and N = 1024 the input is 2304 samples long, which makes two blocks and 1536 outputs,
    // enough for the whole response.
    const int L = f.getTapCount();
    std::vector<TYPECPX> in(size_t(L - 1 + 2 * f.getFFTSize()), TYPECPX{0, 0});
    in[size_t(L - 1)] = TYPECPX{1, 0};
    f.append(in.data(), unsigned(in.size()));
    std::vector<TYPECPX> out(size_t(f.getAvailable()));
    f.get(out.data(), 0);
    std::vector<cpx> h;
    // If fewer than L outputs arrived, the result is shorter than L, so callers should check its
    // size.
    for (int i = 0; i < L && i < int(out.size()); i++) h.push_back(cpx(out[i].re, out[i].im));
    return h;
}

// Evaluates the sum of h[k] * exp(-2 pi i f k) at one frequency, given as a fraction of the sample
// rate. The tiny constant keeps log10 away from zero, so an exact null gives -600 dB instead of
// minus infinity.
double gainDb(const std::vector<cpx>& h, double f) {
    cpx s = 0;
    for (size_t k = 0; k < h.size(); k++) s += h[k] * std::polar(1.0, -2.0 * M_PI * f * double(k));
    return 20.0 * std::log10(std::abs(s) + 1e-30);
}

// Frequency of a (nearly) single-tone signal from its mean phase step.
double toneFrequency(const std::vector<TYPECPX>& v, size_t from) {
    // Each product of a sample with the conjugate of the one before has the phase step as its
    // angle. Adding them up before taking the angle averages out noise and wrapping. A step of a
    // quarter turn gives 0.25; from skips the settling part.
    cpx acc = 0;
    for (size_t i = from + 1; i < v.size(); i++)
        acc += cpx(v[i].re, v[i].im) * std::conj(cpx(v[i - 1].re, v[i - 1].im));
    return std::arg(acc) / (2.0 * M_PI);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and sizes

TEST(OverlapSaveFir, Config) {
    // A designed filter has 2 * (N / 8) + 1 taps: 1024 gives 257 and a step of 768. Caller taps
    // that do not fit raise N to the next power of two, so 5000 taps at 4096 use 8192 and step by
    // 8192 - 5000 + 1 = 3193.
    struct Sizes {
        const char* what;
        int fftSize, tapCount, expectN, expectL, expectS;
    } cases[] = {
        {"designed 1024", 1024, 0, 1024, 257, 768},
        {"designed 2048", 2048, 0, 2048, 513, 1536},
        {"designed 8", 8, 0, 8, 3, 6},
        {"5000 taps at 4096", 4096, 5000, 8192, 5000, 3193},
        {"taps fit exactly", 64, 64, 64, 64, 1},
        {"one tap", 16, 1, 16, 1, 16},
    };
    for (const Sizes& c : cases) {
        std::unique_ptr<OverlapSaveFir> f;
        // A tap count of 0 in the table stands for the designed low-pass. Filters built from
        // caller taps have no cutoff and report -1.
        if (c.tapCount == 0) {
            f.reset(new OverlapSaveFir(0.25f, 100, 100, c.fftSize));
            EXPECT_FLOAT_EQ(f->getCutoff(), 0.25f) << c.what;
        } else {
            std::vector<float> taps(size_t(c.tapCount), 0.001f);
            f.reset(new OverlapSaveFir(taps.data(), c.tapCount, 100, 100, c.fftSize));
            EXPECT_FLOAT_EQ(f->getCutoff(), -1.0f) << c.what;
        }
        EXPECT_EQ(f->getFFTSize(), c.expectN) << c.what;
        EXPECT_EQ(f->getTapCount(), c.expectL) << c.what;
        EXPECT_EQ(f->getStep(), c.expectS) << c.what;
        EXPECT_EQ(f->getAvailable(), 0);
        // With no history yet, the first block needs all N samples.
        EXPECT_EQ(f->missingSamplesBeforeOuput(), c.expectN);
        EXPECT_FLOAT_EQ(f->getLO(), 0.0f);
    }

    const float one = 1.0f;
    const TYPECPX cone{1, 0};
    EXPECT_THROW(OverlapSaveFir(0.0f, 10, 10, 1024), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(-0.1f, 10, 10, 1024), std::invalid_argument);
    // NaN compares false with everything, so a check written only as cutoff <= 0 would let it
    // through.
    EXPECT_THROW(OverlapSaveFir(NAN, 10, 10, 1024), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(0.1f, 10, 10, 7), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(0.1f, 10, 10, -1024), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(&one, 0, 10, 10, 64), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(&one, -3, 10, 10, 64), std::invalid_argument);
    // The cast picks the real-tap constructor, as a bare nullptr would fit the complex one too.
    EXPECT_THROW(OverlapSaveFir(static_cast<const float*>(nullptr), 1, 10, 10, 64), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(&cone, 1, 10, 10, 0), std::invalid_argument);
    EXPECT_THROW(OverlapSaveFir(&cone, -1, 10, 10, 64), std::invalid_argument);
    // A buffer size the counters cannot hold.
    EXPECT_THROW(OverlapSaveFir(0.1f, 0xFFFFFFFFu, 10, 1024), std::invalid_argument);
}

TEST(OverlapSaveFir, TapDesignMatchesNumpy) {
    // The design takes the half length N / 8 and the one-sided cutoff, half of the filter's full
    // width: 0.2 at 1024 means 128 taps either side of the centre and an edge at 0.1 of the rate.
    struct Case {
        float cutoff;
        int fftSize;
    } cases[] = {{0.2f, 1024}, {0.05f, 4096}, {0.9f, 256}};
    for (const Case& c : cases) {
        int length = 0;
        double* h = OverlapSaveFir::calc_filter(1.0, 0.0, c.cutoff / 2.0, c.fftSize / 8, 55.0, &length);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(length, 2 * (c.fftSize / 8) + 1);
        const auto ref = pyref::run<double, float>("overlap_save_fir_ref.py", "", {},
                                                   "design " + std::to_string(c.cutoff) + " " +
                                                       std::to_string(c.fftSize));
        ASSERT_EQ(ref.size(), size_t(length));
        double err = 0, peak = 0;
        for (int i = 0; i < length; i++) {
            err = std::max(err, std::fabs(h[i] - ref[i]));
            peak = std::max(peak, std::fabs(ref[i]));
        }
        // calc_filter returns memory from the C allocator that belongs to the caller, so it is
        // released with free, not delete.
        free(h);
        // The polynomial Bessel approximation is good to about 1e-7.
        EXPECT_LT(err / peak, 1e-6) << c.cutoff;
    }
    // The start value of 123 shows that a refused design sets the length to 0 and does not leave
    // it as it was.
    int length = 123;
    EXPECT_EQ(OverlapSaveFir::calc_filter(1.0, 0.0, 0.1, -1, 55.0, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(OverlapSaveFir::calc_filter(0.0, 0.0, 0.1, 4, 55.0, &length), nullptr);
    // A half length of 0 is valid and leaves only the centre tap, twice the cutoff over the rate:
    // 2 * 0.1 / 1.0 = 0.2.
    double* one = OverlapSaveFir::calc_filter(1.0, 0.0, 0.1, 0, 55.0, &length);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(length, 1);
    EXPECT_NEAR(one[0], 0.2, 1e-12);
    free(one);
    // Known values of I0.
    EXPECT_NEAR(OverlapSaveFir::bessi0(0.0), 1.0, 1e-7);
    EXPECT_NEAR(OverlapSaveFir::bessi0(1.0), 1.2660658777520082, 1e-6);
    EXPECT_NEAR(OverlapSaveFir::bessi0(-1.0), 1.2660658777520082, 1e-6);
    // I0 grows quickly, so at 5 the ratio to the known value is checked, which makes the tolerance
    // a relative one.
    EXPECT_NEAR(OverlapSaveFir::bessi0(5.0) / 27.239871823604442, 1.0, 1e-6);
}

// ---------------------------------------------------------------------------
// Response

TEST(OverlapSaveFir, LowPassResponseRegions) {
    // Pass band +-cutoff/2; this window's transition is about 0.04 of the rate
    // wide at L = 257, with a very deep stop band behind it.
    OverlapSaveFir f(0.2f, 4096, 4096, 1024);
    const auto h = impulseResponse(f);
    ASSERT_EQ(h.size(), 257u);
    // Gain limits for ranges of frequency, as fractions of the rate. A cutoff of 0.2 puts the
    // edges at -0.1 and 0.1, where the amplitude is half: 20 * log10(0.5) is about -6.02 dB.
    // Negative frequencies are tested as well.
    struct Region {
        double f0, f1, minDb, maxDb;
    } regions[] = {
        {-0.08, 0.08, -0.001, 0.001},   // pass band ripple
        {0.0999, 0.1001, -6.3, -5.7},   // half amplitude at the band edge
        {-0.1001, -0.0999, -6.3, -5.7},
        {0.12, 0.5, -400, -100},        // stop band
        {-0.5, -0.12, -400, -100},
    };
    for (const Region& r : regions) {
        for (int i = 0; i <= 40; i++) {
            // 41 evenly spaced points, both ends included.
            const double fr = r.f0 + (r.f1 - r.f0) * i / 40.0;
            const double g = gainDb(h, fr);
            EXPECT_GE(g, r.minDb) << "f=" << fr;
            EXPECT_LE(g, r.maxDb) << "f=" << fr;
        }
    }
}

TEST(OverlapSaveFir, DesignedFilterMatchesNumpyAcrossChunks) {
    const auto in = noise(40000, 7);
    // The last case feeds one sample at a time, so each of its blocks is completed by a
    // single-sample append. Its buffer sizes are also 1, so the filter must add enough room of its
    // own for N = 512 and S = 384.
    struct Case {
        float cutoff;
        int fftSize;
        unsigned maxChunk;
    } cases[] = {{0.2f, 1024, 3000}, {0.05f, 2048, 700}, {0.3f, 512, 1}};
    for (const Case& c : cases) {
        OverlapSaveFir f(c.cutoff, c.maxChunk, c.maxChunk, c.fftSize);
        const auto out = runChunked(f, in, c.maxChunk, 11);
        const auto ref = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", in,
                                             "lowpass " + std::to_string(c.cutoff) + " " + std::to_string(c.fftSize));
        // Only whole blocks come out: everything up to the last complete one.
        const size_t S = size_t(f.getStep());
        // The first 256 samples only fill the history. For the first case that leaves 39744
        // samples, or 51.75 steps, so 51 * 768 = 39168 outputs come out and the rest stays
        // waiting.
        EXPECT_EQ(out.size(), (in.size() - size_t(f.getTapCount()) + 1) / S * S) << c.cutoff;
        ASSERT_GE(ref.size(), out.size());
        EXPECT_LT(relError(out, ref, out.size()), 2e-5) << c.cutoff;
    }
}

TEST(OverlapSaveFir, CallerTapsMatchNumpy) {
    // Complex taps, longer than the FFT size asked for.
    const int L = 300;
    std::vector<TYPECPX> taps = noise(L, 3, 0.1f);
    // The script reads the taps from a raw file of double-precision complex numbers, so they are
    // widened here. Values stay exactly those of the float taps the filter gets.
    std::vector<std::complex<double>> taps64;
    for (auto& t : taps) taps64.push_back({t.re, t.im});
    const std::string tapsFile = pyref::scratchDir() + "/caller_taps.c128";
    ASSERT_TRUE(pyref::writeRaw(tapsFile, taps64));
    const auto in = noise(20000, 5);

    OverlapSaveFir f(taps.data(), L, 1000, 1000, 256);
    EXPECT_EQ(f.getFFTSize(), 512);
    const auto out = runChunked(f, in, 1000, 2);
    const auto ref = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", in, "taps '" + tapsFile + "'");
    ASSERT_GE(ref.size(), out.size());
    ASSERT_GT(out.size(), 15000u);
    EXPECT_LT(relError(out, ref, out.size()), 2e-5);

    // Real taps: the same path with zero imaginary parts.
    std::vector<float> real(L);
    for (int i = 0; i < L; i++) {
        // The real part of the complex taps is reused, and the same values with zero imaginary
        // parts go into the file. The file can be overwritten because the reference for the
        // complex taps has already been computed.
        real[i] = taps[i].re;
        taps64[i] = {taps[i].re, 0.0};
    }
    ASSERT_TRUE(pyref::writeRaw(tapsFile, taps64));
    OverlapSaveFir g(real.data(), L, 1000, 1000, 1024);
    const auto out2 = runChunked(g, in, 1000, 4);
    const auto ref2 = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", in, "taps '" + tapsFile + "'");
    ASSERT_GT(out2.size(), 15000u);
    EXPECT_LT(relError(out2, ref2, out2.size()), 2e-5);
}

// Every size class of the transform against the direct-form sum in double
// precision: one FFTW plan, the split transform (square and not), and steps
// S of odd length, whose blocks start at alternating alignments in the
// input buffer.
TEST(OverlapSaveFir, MatchesDirectFormAtEverySize) {
    struct Case {
        const char* what;
        int fftSize;
        float cutoff;  // designed low-pass, or 0 for caller taps
        int tapCount;
        unsigned maxChunk;
        size_t samples;
    } cases[] = {
        {"designed 1024", 1024, 0.2f, 0, 3000, 20000},
        {"designed 16384, split", 16384, 0.1f, 0, 5000, 50000},
        {"designed 32768, split", 32768, 0.3f, 0, 20000, 90000},
        {"300 taps, odd step", 512, 0, 300, 777, 12000},
        {"5000 taps, 8192 split, odd step", 4096, 0, 5000, 4000, 30000},
        {"9000 taps, split, odd step", 16384, 0, 9000, 6000, 45000},
    };
    for (const Case& c : cases) {
        std::vector<TYPECPX> taps;
        std::unique_ptr<OverlapSaveFir> f;
        if (c.cutoff > 0) {
            int n = 0;
            // These are the same design arguments as in the numpy test above, so the reference
            // uses the taps the filter should have made for itself.
            double* h = OverlapSaveFir::calc_filter(1.0, 0.0, c.cutoff / 2.0, c.fftSize / 8, 55.0, &n);
            ASSERT_NE(h, nullptr);
            for (int i = 0; i < n; i++) taps.push_back(TYPECPX{float(h[i]), 0.0f});
            free(h);
            f.reset(new OverlapSaveFir(c.cutoff, c.maxChunk, c.maxChunk, c.fftSize));
        } else {
            taps = noise(size_t(c.tapCount), 17, 0.05f);
            f.reset(new OverlapSaveFir(taps.data(), c.tapCount, c.maxChunk, c.maxChunk, c.fftSize));
        }
        const int L = f->getTapCount();
        // The direct sum below indexes the taps up to L - 1, so a filter of another length has to
        // stop the test here.
        ASSERT_EQ(L, int(taps.size())) << c.what;
        const auto in = noise(c.samples, 23);
        const auto out = runChunked(*f, in, c.maxChunk, 3);
        const size_t S = size_t(f->getStep());
        ASSERT_EQ(out.size(), (in.size() - size_t(L) + 1) / S * S) << c.what;
        // Two blocks are the least that contain a seam between blocks, which is where a wrong
        // history would show.
        ASSERT_GE(out.size() / S, 2u) << c.what;

        // Output i is the filter's response at input sample i + L - 1; the
        // block edges and a sample of the rest are checked.
        double err = 0, pow = 0;
        size_t checked = 0;
        for (size_t i = 0; i < out.size(); i++) {
            // Each checked output costs L complex multiplications, up to 9000 here. So the first
            // and last 32 of each block are done in full, and of the others only those with an
            // index divisible by 13.
            if (i % 13 != 0 && i % S >= 32 && i % S < S - 32) continue;
            cpx ref = 0;
            for (int k = 0; k < L; k++) {
                // For output i the index runs from i + L - 1 at k = 0 down to i at k = L - 1, so
                // it never goes below the start of the input.
                const TYPECPX& x = in[i + size_t(L - 1 - k)];
                ref += cpx(taps[size_t(k)].re, taps[size_t(k)].im) * cpx(x.re, x.im);
            }
            err = std::max(err, std::abs(cpx(out[i].re, out[i].im) - ref));
            pow += std::norm(ref);
            checked++;
        }
        // The largest single error is divided by the RMS of the reference. That is stricter than
        // an average, where one bad sample at a block edge could be lost among the good ones.
        EXPECT_LT(err / std::sqrt(pow / double(checked)), 2e-5) << c.what;
    }
}

TEST(OverlapSaveFir, Cs16InputIsScaledAndLeftUntouched) {
    const auto wide = noise(12000, 9, 0.2f);
    std::vector<CS16> in(wide.size());
    std::vector<TYPECPX> scaled(wide.size());
    for (size_t i = 0; i < wide.size(); i++) {
        // Noise has no upper bound, so it is clipped to the range -1 to 1 first. Without that, 1.5
        // * 32767 = 49150 would not fit into 16 bits.
        in[i].i = int16_t(std::lround(std::max(-1.0f, std::min(1.0f, wide[i].re)) * 32767));
        in[i].q = int16_t(std::lround(std::max(-1.0f, std::min(1.0f, wide[i].im)) * 32767));
        // Built from the rounded integers, not from wide, so rounding does not count as an error
        // of the filter. The divisor must equal the full scale given to appendcs16.
        scaled[i] = TYPECPX{in[i].i / 32767.0f, in[i].q / 32767.0f};
    }
    const std::vector<CS16> copy = in;
    OverlapSaveFir f(0.2f, 2000, 2000, 1024);
    std::vector<TYPECPX> out, buf(20000);
    for (size_t pos = 0; pos < in.size(); pos += 1500) {
        const unsigned n = unsigned(std::min<size_t>(1500, in.size() - pos));
        ASSERT_GE(f.appendcs16(in.data() + pos, n, 32767), 0);
        // With 0 the call returns all that is queued, so buf must be large enough for everything.
        // The result may be 0 when the chunk completed no block.
        const int got = f.get(buf.data(), 0);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    EXPECT_EQ(0, memcmp(copy.data(), in.data(), in.size() * sizeof(CS16)));
    const auto ref = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", scaled, "lowpass 0.2 1024");
    ASSERT_GT(out.size(), 10000u);
    EXPECT_LT(relError(out, ref, out.size()), 2e-5);

    // A full scale below 1 means unscaled samples.
    const float one = 1.0f;
    OverlapSaveFir g(&one, 1, 10, 10, 8);
    // Only the first sample is non-zero. With one tap and N = 8 the step is 8, so these eight
    // samples make one full block, and the output is the input itself.
    CS16 s[8] = {{100, -7}};
    ASSERT_EQ(g.appendcs16(s, 8, 0), 8);
    TYPECPX o[8];
    ASSERT_EQ(g.get(o, 0), 8);
    EXPECT_NEAR(o[0].re, 100.0f, 1e-3);
    EXPECT_NEAR(o[0].im, -7.0f, 1e-3);
}

// ---------------------------------------------------------------------------
// Buffering

TEST(OverlapSaveFir, BlockBoundariesAndCounts) {
    // K is the input capacity, here 2000 + 2000 + 1024 = 5024.
    OverlapSaveFir f(0.25f, 2000, 2000, 1024);  // L = 257, S = 768, K = 5024
    std::vector<TYPECPX> in = noise(6000, 1);
    EXPECT_EQ(f.append(in.data(), 1023), 0);
    EXPECT_EQ(f.missingSamplesBeforeOuput(), 1);
    EXPECT_EQ(f.append(in.data() + 1023, 1), 768);
    // 256 samples of history stay.
    EXPECT_EQ(f.missingSamplesBeforeOuput(), 1024 - 256);

    std::vector<TYPECPX> out(5024);
    // get is all or nothing: asking for one more than the 768 available returns -1 and takes none
    // of them.
    EXPECT_EQ(f.get(out.data(), 769), -1);
    EXPECT_EQ(f.getAvailable(), 768);
    EXPECT_EQ(f.get(out.data(), 100), 100);
    EXPECT_EQ(f.get(out.data(), 0), 668);
    // An empty queue gives 0 when asked for everything, but -1 when asked for a fixed number.
    EXPECT_EQ(f.get(out.data(), 0), 0);
    EXPECT_EQ(f.get(out.data(), 1), -1);

    // Exactly K - fill fits; one more is refused and changes nothing.
    const int fill = 256;
    // 1024 samples minus one step of 768 leave 256 in the buffer, so 5024 - 256 = 4768 more fit.
    // append must refuse 4769 as a whole instead of storing part of them.
    const unsigned room = 5024 - fill;
    std::vector<TYPECPX> big = noise(room + 1, 2);
    OverlapSaveFir g(0.25f, 2000, 2000, 1024);
    ASSERT_EQ(g.append(in.data(), 1024), 768);  // fill 256
    const int before = g.getAvailable();
    const int missing = g.missingSamplesBeforeOuput();
    EXPECT_EQ(g.append(big.data(), room + 1), -1);
    EXPECT_EQ(g.getAvailable(), before);
    EXPECT_EQ(g.missingSamplesBeforeOuput(), missing);
    EXPECT_GE(g.append(big.data(), room), 0);

    // Both the queued output and the history are dropped, so the next block needs 1024 samples
    // again and not 768.
    f.reset();
    EXPECT_EQ(f.getAvailable(), 0);
    EXPECT_EQ(f.missingSamplesBeforeOuput(), 1024);
}

TEST(OverlapSaveFir, FullOutputKeepsInputUntilRead) {
    // maxOut small: blocks wait in the input until the caller reads.
    const auto in = noise(30000, 21);
    OverlapSaveFir f(0.2f, 2000, 2000, 1024);  // K = 5024
    std::vector<TYPECPX> out, buf(6000);
    size_t pos = 0;
    int refused = 0;
    while (pos < in.size()) {
        const unsigned n = unsigned(std::min<size_t>(2000, in.size() - pos));
        // A new copy for each attempt, so a retry after a refusal sends the original samples
        // whatever append did to the last copy.
        std::vector<TYPECPX> chunk(in.begin() + long(pos), in.begin() + long(pos + n));
        if (f.append(chunk.data(), n) < 0) {
            // Full: read everything, then the same chunk fits.
            refused++;
            const int got = f.get(buf.data(), 0);
            // Reading must free something, or the same chunk would be refused again and the loop
            // would never end.
            ASSERT_GT(got, 0);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            continue;
        }
        pos += n;
    }
    // An empty append runs the blocks that waited for room.
    for (;;) {
        f.append(buf.data(), 0);
        const int got = f.get(buf.data(), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    // If nothing was refused, the full-buffer path was never reached and the comparison below
    // would prove nothing about it.
    EXPECT_GT(refused, 0);
    const auto ref = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", in, "lowpass 0.2 1024");
    EXPECT_EQ(out.size(), (in.size() - 256) / 768 * 768);
    EXPECT_LT(relError(out, ref, out.size()), 2e-5);
}

// ---------------------------------------------------------------------------
// Mixing

TEST(OverlapSaveFir, LocalOscillatorMovesToneToZero) {
    const double rate = 48000, offset = 6000;
    // 6000 / 48000 is 0.125 turns a sample. Setting the oscillator to the same offset turns the
    // samples back by that amount, so the tone should stand still.
    const auto in = tone(50000, offset / rate);
    OverlapSaveFir f(0.1f, 4000, 4000, 2048);
    f.setLO(offset, rate);
    EXPECT_FLOAT_EQ(f.getLO(), float(offset));
    const auto out = runChunked(f, in, 4000, 5);
    ASSERT_GT(out.size(), 40000u);
    // A constant (0 Hz) output of about 0.975 of the input amplitude, with no
    // phase jump anywhere, whatever the chunk sizes.
    const size_t settle = 2048;
    double maxStep = 0;
    for (size_t i = settle; i < out.size(); i++) {
        EXPECT_NEAR(std::hypot(out[i].re, out[i].im), 0.975, 0.002) << i;
        // The angle between neighbouring outputs is the phase step, 0 for a constant signal. An
        // oscillator restarted at a chunk or block edge would show as one large step.
        const double step = std::arg(cpx(out[i].re, out[i].im) * std::conj(cpx(out[i - 1].re, out[i - 1].im)));
        maxStep = std::max(maxStep, std::fabs(step));
    }
    EXPECT_LT(maxStep, 1e-3);
    EXPECT_NEAR(toneFrequency(out, settle), 0.0, 1e-6);

    // Sign: a tone at -offset lands at -2*offset (0.25 of the rate, in the stop
    // band here, so compare with a wide filter).
    OverlapSaveFir wide(0.9f, 4000, 4000, 2048);
    wide.setLO(offset, rate);
    const auto out2 = runChunked(wide, tone(20000, -offset / rate), 3000, 6);
    // The result is -0.25 of the rate, which lies within the wide filter's pass band of -0.45 to
    // 0.45. An oscillator turning the wrong way would bring this tone to 0.
    EXPECT_NEAR(toneFrequency(out2, 2048), -2 * offset / rate, 1e-6);
}

TEST(OverlapSaveFir, MixesTheCallersSamplesInPlace) {
    OverlapSaveFir f(0.2f, 100, 100, 64);
    f.setLO(1000, 8000);
    // 20 samples are fewer than the 64 a block needs, so no filtering takes place, and what is
    // seen in the caller's vector is the mixing done by append alone.
    std::vector<TYPECPX> in(20, TYPECPX{1, 0});
    ASSERT_GE(f.append(in.data(), 20), 0);
    // Sample 2 turned by -2 x 2 pi/8, at the oscillator's amplitude.
    EXPECT_NEAR(std::arg(cpx(in[2].re, in[2].im)), -M_PI / 2, 1e-5);
    EXPECT_LT(std::hypot(in[2].re, in[2].im), 1.0f);
}

TEST(OverlapSaveFir, LocalOscillatorSwitching) {
    // One unit tap: the output is the mixed input, so the oscillator shows.
    const float one = 1.0f;
    // One tap at N = 16 means a step of 16 and no history, so each append of 16 samples gives
    // exactly 16 outputs.
    OverlapSaveFir f(&one, 1, 64, 64, 16);
    const double rate = 1000;
    std::vector<TYPECPX> dc(16, TYPECPX{1, 0}), out(16);
    auto step = [&] {
        // append writes the mixed samples back, so each step works on a fresh copy of the
        // constant. The returned angle is the oscillator's phase at the first sample.
        std::vector<TYPECPX> in = dc;
        EXPECT_EQ(f.append(in.data(), 16), 16);
        EXPECT_EQ(f.get(out.data(), 16), 16);
        return std::arg(cpx(out[0].re, out[0].im));
    };
    f.setLO(0.5, rate);  // below 1 Hz: off
    EXPECT_FLOAT_EQ(f.getLO(), 0.0f);
    step();
    EXPECT_NEAR(out[15].re, 1.0f, 1e-6);

    f.setLO(50, rate);
    EXPECT_NEAR(step(), 0.0, 1e-6);  // starts at 1+0j
    // After 16 samples at 50 Hz the phase is -0.8 turns. std::remainder compares it modulo a full
    // turn, as arg reports the same angle as 0.2 turns.
    const double next = -2 * M_PI * 50 / rate * 16;
    f.setLO(50.5, rate);  // less than 1 Hz away: runs on
    EXPECT_FLOAT_EQ(f.getLO(), 50.0f);
    EXPECT_NEAR(std::remainder(step() - next, 2 * M_PI), 0.0, 1e-4);
    f.setLO(52, rate);  // restarts
    EXPECT_FLOAT_EQ(f.getLO(), 52.0f);
    EXPECT_NEAR(step(), 0.0, 1e-6);

    f.setLO(0.5, rate);
    EXPECT_FLOAT_EQ(f.getLO(), 0.0f);
    f.setLO(52, rate);  // the previous offset switches it on again
    EXPECT_FLOAT_EQ(f.getLO(), 52.0f);
    step();
    // getLO alone would not show that the oscillator runs. At sample 15 it has turned by 0.052 *
    // 15 = 0.78 turns, where the imaginary part is about 0.98.
    EXPECT_GT(std::fabs(out[15].im), 0.1f);

    f.setLO(100, 0.0);  // no rate: refused, nothing changes
    EXPECT_FLOAT_EQ(f.getLO(), 52.0f);

    f.clearLO();
    EXPECT_FLOAT_EQ(f.getLO(), 0.0f);
    step();
    EXPECT_NEAR(out[7].re, 1.0f, 1e-6);
    EXPECT_NEAR(out[7].im, 0.0f, 1e-6);
}

// ---------------------------------------------------------------------------
// Cutoff changes

TEST(OverlapSaveFir, UpdateCutoff) {
    OverlapSaveFir f(0.2f, 4000, 4000, 1024);
    auto in = noise(3000, 4);
    ASSERT_EQ(f.append(in.data(), 1500), 768);
    // One block has run, leaving 1500 - 768 = 732 samples, so 1024 - 732 = 292 are missing. The
    // value is kept to show that the ignored update does not disturb the buffer.
    const int missing = f.missingSamplesBeforeOuput();
    f.updateCutoff(0.205);  // within 0.01: nothing happens
    EXPECT_FLOAT_EQ(f.getCutoff(), 0.2f);
    EXPECT_EQ(f.getAvailable(), 768);
    EXPECT_EQ(f.missingSamplesBeforeOuput(), missing);
    f.updateCutoff(0.0);  // refused
    EXPECT_FLOAT_EQ(f.getCutoff(), 0.2f);
    EXPECT_EQ(f.getAvailable(), 768);

    // A change larger than 0.01 designs new taps and starts over. Output made with the old cutoff
    // and the stored history are dropped, so a caller who wants that output must read it first.
    f.updateCutoff(0.1);
    EXPECT_FLOAT_EQ(f.getCutoff(), 0.1f);
    EXPECT_EQ(f.getAvailable(), 0);
    EXPECT_EQ(f.missingSamplesBeforeOuput(), 1024);
    const auto out = runChunked(f, noise(20000, 8), 4000, 1);
    const auto ref = pyref::run<TYPECPX>("overlap_save_fir_ref.py", "", noise(20000, 8), "lowpass 0.1 1024");
    EXPECT_LT(relError(out, ref, out.size()), 2e-5);

    // Caller's taps become a designed low-pass.
    std::vector<float> taps(10, 0.1f);
    OverlapSaveFir g(taps.data(), 10, 100, 100, 1024);
    g.updateCutoff(0.3);
    EXPECT_FLOAT_EQ(g.getCutoff(), 0.3f);
    // The filter length follows from N once it is designed, 2 * 128 + 1, and no longer from the 10
    // taps given by the caller.
    EXPECT_EQ(g.getTapCount(), 257);
}

// ---------------------------------------------------------------------------
// Threads

TEST(OverlapSaveFir, ProducerAndConsumerThreads) {
    const auto in = noise(200000, 31);
    OverlapSaveFir f(0.2f, 1000, 1000, 1024);
    std::atomic<bool> producerDone{false};
    std::vector<TYPECPX> out;
    // Both loops watch the same time limit, so neither thread can wait forever if the other stops
    // making progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread producer([&] {
        size_t pos = 0;
        while (pos < in.size() && std::chrono::steady_clock::now() < deadline) {
            const unsigned n = unsigned(std::min<size_t>(777, in.size() - pos));
            std::vector<TYPECPX> chunk(in.begin() + long(pos), in.begin() + long(pos + n));
            // A refusal means the buffers are full until the consumer reads. pos stays where it
            // is, so the same samples are sent again and none are lost or doubled.
            if (f.append(chunk.data(), n) < 0) {
                std::this_thread::yield();
                continue;
            }
            pos += n;
        }
        producerDone = true;
    });
    std::vector<TYPECPX> buf(4000);
    // (200000 - 256) / 768 is 260.08, so 260 whole blocks and 199680 outputs are due.
    const size_t expected = (in.size() - 256) / 768 * 768;
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
        const int avail = f.getAvailable();
        if (avail == 0) {
            // Blocks left waiting for room run on an empty append.
            if (producerDone && f.append(buf.data(), 0) <= 0) break;
            std::this_thread::yield();
            continue;
        }
        const int n = std::min(avail, 333);
        ASSERT_EQ(f.get(buf.data(), unsigned(n)), n);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    producer.join();
    ASSERT_EQ(out.size(), expected);
    OverlapSaveFir g(0.2f, 1000, 1000, 1024);
    const auto single = runChunked(g, in, 1000, 3);
    ASSERT_EQ(single.size(), expected);
    // Compared bit for bit with a single-threaded run. That is possible because blocks start at
    // multiples of S whatever the chunk sizes, 777 here and random ones there, so the same
    // arithmetic is done on the same data.
    EXPECT_EQ(0, memcmp(single.data(), out.data(), expected * sizeof(TYPECPX)));
}
