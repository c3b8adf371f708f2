// The stateless block functions against numpy re-implementations of their
// formulas (tests/dsp/ref/dsp_functions_ref.py), and the properties the
// script module relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/stop_query.h"
#include "dsp/dsp_functions.h"
#include "dsp/overlap_save_fir.h"
#include "ref/pyref.h"
#include "test_signals.h"

namespace {

// At this rate a 1000 Hz tone repeats exactly every 48 samples, which several tests below rely on.
constexpr double kRate = 48000.0;
constexpr size_t kN = 4800;

// The tone starts at phase 0. The frequency is narrowed to float before synthesis, so expected
// values should be ones that survive that rounding within the test's tolerance.
std::vector<TYPECPX> toneAt(double hz, size_t n = kN, double rate = kRate, float amplitude = 1.0f) {
    std::vector<TYPECPX> x(n);
    dspfn::tone(x.data(), n, float(hz), rate, amplitude, 0.0);
    return x;
}

// A sweep from -20 kHz to +20 kHz with a changing amplitude: phase steps
// of every size, both signs, across the negative real axis.
std::vector<TYPECPX> sweep() {
    std::vector<TYPECPX> x(kN);
    double ph = 0.0;
    for (size_t k = 0; k < kN; k++) {
        const double f = -20000.0 + 40000.0 * double(k) / kN;
        // The phase is accumulated, so each step follows the current frequency. The largest step,
        // at 20 kHz, is 2 pi x 20000 / 48000, about 0.83 pi: under half a turn, so its sign stays
        // unambiguous.
        ph += 2 * M_PI * f / kRate;
        // The amplitude stays between 0.2 and 1.0. It must not reach zero, where a sample would
        // have no defined phase to demodulate.
        const double a = 0.2 + 0.8 * std::fabs(std::sin(k * 0.01));
        x[k] = TYPECPX{float(a * std::cos(ph)), float(a * std::sin(ph))};
    }
    return x;
}

struct Input {
    const char* name;
    std::vector<TYPECPX> samples;
};

std::vector<Input> inputs() {
    return {{"tone", toneAt(1000)}, {"noise", testsig::noise(kN, 7)}, {"sweep", sweep()}};
}

// Magnitudes are taken in double. An empty vector gives 0, which leaves the caller's tolerance at
// its absolute part.
double maxAbs(const std::vector<TYPECPX>& x) {
    double m = 0;
    for (const auto& v : x) m = std::max(m, std::hypot(double(v.re), double(v.im)));
    return m;
}

} // namespace

// Every function x every input: the same values as the reference formulas.
TEST(DspFunctions, MatchNumpyFormulas) {
    // One function under test. ref_args holds the reference script's mode, then its arguments
    // after a space. run returns complex samples even for real-valued functions, with the value in
    // re and 0 in im, so a single comparison loop serves them all; real_out tells that loop to
    // read the script's output as floats.
    struct Fn {
        const char* name;
        std::string ref_args;
        bool real_out;
        std::function<std::vector<TYPECPX>(const std::vector<TYPECPX>&)> run;
    };
    const std::vector<Fn> fns = {
        {"shift+1500", "shift 1500 48000", false,
         [](const std::vector<TYPECPX>& x) {
             std::vector<TYPECPX> y(x.size());
             // The constructor takes the phase step in radians per sample: 2 pi x 1500 / 48000 is
             // about 0.196. The oscillator carries state from one rotate to the next, so each run
             // builds its own.
             dspfn::RecursiveOscillator osc(float(2.0 * M_PI * double(1500.0f) / kRate));
             osc.rotate(x.data(), y.data(), x.size());
             return y;
         }},
        {"shift-2500", "shift -2500 48000", false,
         [](const std::vector<TYPECPX>& x) {
             std::vector<TYPECPX> y(x.size());
             dspfn::RecursiveOscillator osc(float(2.0 * M_PI * double(-2500.0f) / kRate));
             osc.rotate(x.data(), y.data(), x.size());
             return y;
         }},
        {"square", "square", false,
         [](const std::vector<TYPECPX>& x) {
             std::vector<TYPECPX> y(x.size());
             dspfn::square(x.data(), y.data(), x.size());
             return y;
         }},
        {"quadric", "quadric", false,
         [](const std::vector<TYPECPX>& x) {
             std::vector<TYPECPX> y(x.size());
             dspfn::quadric(x.data(), y.data(), x.size());
             return y;
         }},
        {"fmdemod", "fmdemod", true,
         [](const std::vector<TYPECPX>& x) {
             std::vector<float> v(x.size());
             dspfn::fmdemod(x.data(), v.data(), x.size());
             std::vector<TYPECPX> y(x.size());
             for (size_t i = 0; i < v.size(); i++) y[i] = TYPECPX{v[i], 0};
             return y;
         }},
        {"rms480", "rms 480", true,
         [](const std::vector<TYPECPX>& x) {
             // One value per window of 480 samples, so the 4800-sample inputs give 10 values
             // rather than one per sample.
             std::vector<float> v = dspfn::rmsProfile(x.data(), x.size(), 480);
             std::vector<TYPECPX> y(v.size());
             for (size_t i = 0; i < v.size(); i++) y[i] = TYPECPX{v[i], 0};
             return y;
         }},
    };
    for (const Fn& fn : fns) {
        // "shift 1500 48000" splits into mode "shift" and args "1500 48000". For "square", find
        // returns npos and substr takes the whole string.
        const std::string mode = fn.ref_args.substr(0, fn.ref_args.find(' '));
        // Without the size check, a mode with no arguments would ask substr to start one past the
        // string's end, which throws std::out_of_range.
        const std::string args = fn.ref_args.size() > mode.size() ? fn.ref_args.substr(mode.size() + 1) : "";
        for (const Input& in : inputs()) {
            SCOPED_TRACE(std::string(fn.name) + " of " + in.name);
            const std::vector<TYPECPX> got = fn.run(in.samples);
            std::vector<TYPECPX> want;
            if (fn.real_out) {
                for (float v : pyref::run<float>("dsp_functions_ref.py", mode, in.samples, args))
                    want.push_back(TYPECPX{v, 0});
            } else {
                want = pyref::run<TYPECPX>("dsp_functions_ref.py", mode, in.samples, args);
            }
            // Must be fatal: the loop below indexes want by got's size.
            ASSERT_EQ(got.size(), want.size());
            // The tolerance grows with the largest expected value, while the added 1 keeps it from
            // shrinking to nothing for small outputs. A peak of 1 allows an error of 2e-4.
            const double tol = 1e-4 * (1.0 + maxAbs(want));
            for (size_t i = 0; i < got.size(); i++) {
                double dr = double(got[i].re) - want[i].re;
                // A step of exactly half a turn may land on either side.
                if (mode == "fmdemod") dr -= std::round(dr);
                const double d = std::hypot(dr, double(got[i].im) - want[i].im);
                ASSERT_LE(d, tol) << "at " << i;
            }
        }
    }
}

TEST(DspFunctions, ToneMatchesNumpyAndItsConstantCases) {
    std::vector<TYPECPX> x(1000);
    // The start phase is passed here in radians, while the script is given the same angle as 30
    // degrees.
    dspfn::tone(x.data(), x.size(), 1234.5f, 48000, 0.7f, 30.0 * M_PI / 180.0);
    const auto want = pyref::run<TYPECPX>("dsp_functions_ref.py", "tone", std::vector<TYPECPX>{},
                                          "1234.5 1000 48000 0.7 30");
    ASSERT_EQ(want.size(), x.size());
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_NEAR(x[i].re, want[i].re, 1e-6);
        EXPECT_NEAR(x[i].im, want[i].im, 1e-6);
    }
    struct Case {
        float amplitude;
        float re;
    };
    // At 0 Hz the output is a real constant: the amplitude if positive, otherwise 0. The start
    // phase of 0.3 must have no effect, hence the exact zero expected in im.
    for (const Case& c : {Case{0.5f, 0.5f}, Case{-1.0f, 0.0f}, Case{0.0f, 0.0f}}) {
        // The buffer is filled with 9s so that a sample tone() fails to write shows up, above all
        // in the cases that expect zeros.
        std::vector<TYPECPX> d(10, TYPECPX{9, 9});
        dspfn::tone(d.data(), d.size(), 0.0f, 48000, c.amplitude, 0.3);
        for (const auto& v : d) {
            EXPECT_EQ(v.re, c.re);
            EXPECT_EQ(v.im, 0.0f);
        }
    }
}

// The oscillator settles at sqrt(0.95) without a square root, and a shift
// moves a tone by the shift.
TEST(DspFunctions, RecursiveOscillatorSettlesAndShifts) {
    const auto x = toneAt(1000, 48000);
    std::vector<TYPECPX> y(x.size());
    dspfn::RecursiveOscillator osc(float(2.0 * M_PI * -1000.0 / kRate));
    osc.rotate(x.data(), y.data(), y.size());
    // The first 1000 samples give the oscillator's amplitude time to settle. The stride of 997
    // shares no factor with the tone's 48-sample period, so the checks fall on varying points of
    // the cycle.
    for (size_t i = 1000; i < y.size(); i += 997) {
        EXPECT_NEAR(std::hypot(y[i].re, y[i].im), std::sqrt(0.95), 1e-3) << i;
        // Constant phase: the tone is at 0 Hz now.
        EXPECT_NEAR(std::atan2(y[i].im, y[i].re), std::atan2(y[1000].im, y[1000].re), 1e-3) << i;
    }
}

// The phase step of a +1000 Hz tone wraps every 48 samples; the demodulated
// value stays at -1000/48000 through each wrap.
TEST(DspFunctions, FmDemodWrapsEachStep) {
    const auto x = toneAt(1000, 4800);
    std::vector<float> v(x.size());
    dspfn::fmdemod(x.data(), v.data(), x.size());
    // The output is in turns per sample with the sign reversed: a tone of positive frequency reads
    // negative, here about -0.0208.
    for (size_t i = 1; i < v.size(); i++) ASSERT_NEAR(v[i], -1000.0 / 48000.0, 1e-5) << i;
    EXPECT_NEAR(v[0], 0.0, 1e-6);  // the first step starts from phase 0
}

TEST(DspFunctions, OffsetFindsTheCarrier) {
    struct Case {
        double hz;
        double tolerance;
    };
    // A tolerance of 0 makes EXPECT_NEAR exact, so a constant block must give precisely 0 Hz.
    for (const Case& c : {Case{1000, 5}, Case{-3000, 5}, Case{7321, 5}, Case{0, 0}}) {
        const auto x = toneAt(c.hz);
        EXPECT_NEAR(dspfn::offset(x.data(), x.size(), kRate), c.hz, c.tolerance) << c.hz;
    }
    const auto x = toneAt(1000);
    // A single sample has no phase step to measure, and a rate of 0 has no frequency scale. Both
    // give 0.0, unlike the NaN returned for blocks that are no number.
    EXPECT_EQ(dspfn::offset(x.data(), 1, kRate), 0.0);
    EXPECT_EQ(dspfn::offset(x.data(), x.size(), 0.0), 0.0);
}

// A block whose cross products are no number (NaN, infinities, values
// whose products overflow single precision) has no estimate: NaN, at once.
// A stop request ends a search on a good block the same way.
TEST(DspFunctions, OffsetOfBlocksThatAreNoNumberEnds) {
    const float inf = std::numeric_limits<float>::infinity();
    // The last two values are finite, but their squares, about 9e38 and 1e40, exceed the float
    // maximum of about 3.4e38.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3e38f, -1e20f}) {
        std::vector<TYPECPX> x = toneAt(1000);
        if (!std::isfinite(v)) {
            // Only every seventh sample is bad here: a few must be enough to spoil the whole
            // estimate. Finite values skip this step, since -1e20 beside samples of magnitude 1
            // gives products that still fit in a float.
            for (size_t i = 0; i < x.size(); i += 7) x[i] = TYPECPX{v, v};
            EXPECT_TRUE(std::isnan(dspfn::offset(x.data(), x.size(), kRate))) << v;
        }
        std::fill(x.begin(), x.end(), TYPECPX{v, -v});
        EXPECT_TRUE(std::isnan(dspfn::offset(x.data(), x.size(), kRate))) << v;
    }
    // Asks to stop from the first query. The tone it is used with would otherwise give an estimate
    // near 1000 Hz, so the NaN can only come from the stop.
    struct Stopped : StopQuery {
        bool shouldStop() const override { return true; }
    } stop;
    const auto x = toneAt(1000);
    EXPECT_TRUE(std::isnan(dspfn::offset(x.data(), x.size(), kRate, &stop)));
}

TEST(DspFunctions, RmsProfileWindows) {
    const auto x = toneAt(1000, 48000);
    const auto v = dspfn::rmsProfile(x.data(), x.size(), 480);
    ASSERT_EQ(v.size(), 100u);
    // A complex tone of amplitude 1 has power 1 at every sample, so each window reads 0 dB.
    for (float db : v) EXPECT_NEAR(db, 0.0, 1e-4);
    // A window longer than the block gives an empty profile, not a partial value.
    EXPECT_TRUE(dspfn::rmsProfile(x.data(), x.size(), 100000).empty());
    std::vector<TYPECPX> zeros(960, TYPECPX{0, 0});
    // Silence reads the floor of -160 dB exactly instead of minus infinity; 960 samples hold two
    // windows.
    EXPECT_EQ(dspfn::rmsProfile(zeros.data(), zeros.size(), 480), std::vector<float>(2, -160.0f));
}

// Pieces of 10000 inputs join without a seam: the resampled tone keeps
// one frequency through every piece boundary.
TEST(DspFunctions, ResampleRunsOnAcrossPieces) {
    struct Case {
        size_t n;
        double ratio;
    };
    // 48000 inputs end in a partial piece of 8000, while 30000 end exactly on a piece boundary.
    for (const Case& c : {Case{48000, 0.5}, Case{30000, 0.5}, Case{30000, 2.0}}) {
        const auto x = toneAt(1000, c.n);
        // The extra 1 leaves room for one output beyond the nominal count, so the capacity does
        // not decide the length.
        const size_t cap = size_t(double(c.n) * c.ratio + 1);
        std::vector<TYPECPX> y(cap);
        const size_t got = dspfn::resample(x.data(), x.size(), c.ratio, y.data(), cap);
        EXPECT_NEAR(double(got), double(c.n) * c.ratio, 3.0) << c.n;
        std::vector<float> f(got);
        // Demodulating the result turns a phase jump at a seam into an outlier among otherwise
        // constant values. At ratio 0.5 the output rate is 24 kHz, so the constant is -1000 /
        // 24000, about -0.0417.
        dspfn::fmdemod(y.data(), f.data(), got);
        const double want = -1000.0 / (kRate * c.ratio);
        // The first 200 and last 5 outputs are skipped, as the ends of the block are not expected
        // to hold the steady frequency.
        for (size_t i = 200; i + 5 < got; i++) ASSERT_NEAR(f[i], want, 2e-4) << c.n << " at " << i;
    }
    std::vector<TYPECPX> small(3);
    const auto x = toneAt(1000, 100);
    // 100 inputs at ratio 0.5 would give about 50 outputs; the capacity of 3 must cap both the
    // writes and the returned count.
    EXPECT_EQ(dspfn::resample(x.data(), x.size(), 0.5, small.data(), small.size()), 3u);
}

TEST(DspFunctions, NoiseTestTellsNoiseFromATone) {
    const auto n = testsig::noise(4096, 3);
    const auto t = toneAt(1000, 4096);
    const float on_noise = dspfn::noiseTest(n.data(), n.size());
    const float on_tone = dspfn::noiseTest(t.data(), t.size());
    // The two bounds lie far apart, so a caller can put a threshold anywhere between 10 and 80.
    EXPECT_LT(on_noise, 10.0f);
    EXPECT_GT(on_tone, 80.0f);
}

TEST(DspFunctions, PowerSpectraMatchNumpy) {
    struct Case {
        size_t length;
        int size, start, overlap;
        size_t spectra;
    };
    // A spectrum counts only if start + size is strictly below the length, so 2048 samples hold
    // one block of 1024 and 2049 hold two. With overlap the step is size - overlap: from 100 in
    // steps of 512, 100 + 512 x 17 + 1024 = 9828 is the last end below 10000, giving 18.
    const std::vector<Case> cases = {
        {2048, 1024, 0, 0, 1}, {2049, 1024, 0, 0, 2}, {10000, 1024, 100, 512, 18}, {5000, 256, 7, 255, 4737},
        {300, 1024, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.size));
        auto x = testsig::noise(c.length, 11, 0.1f);
        const auto t = toneAt(3000, c.length);
        for (size_t i = 0; i < x.size(); i++) x[i] = TYPECPX{x[i].re + t[i].re, x[i].im + t[i].im};
        const size_t j = dspfn::powerSpectrumCount(c.length, c.size, size_t(c.start), c.overlap);
        ASSERT_EQ(j, c.spectra);
        // Spectra lie one after another, size values each; the caller must size the buffer from
        // powerSpectrumCount.
        std::vector<float> got(j * size_t(c.size));
        dspfn::powerSpectra(x.data(), x.size(), c.size, size_t(c.start), c.overlap, got.data());
        const auto want = pyref::run<float>("dsp_functions_ref.py", "powerfft", x,
                                            std::to_string(c.size) + " " + std::to_string(c.start) + " " +
                                                std::to_string(c.overlap));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 0.01) << i;
    }
}

TEST(DspFunctions, PowerSpectraLevels) {
    // A unit tone on bin b reads the window's coherent gain at b + 512.
    for (int b : {0, 37, 511}) {
        // The frequency sits exactly on a bin, so no energy is lost between bins: b = 37 is
        // 1734.375 Hz. 0 Hz is at index 512, the middle of the row, and b = 511 lands on the last
        // index.
        const auto x = toneAt(double(b) * kRate / 1024, 2048);
        std::vector<float> v(1024);
        dspfn::powerSpectra(x.data(), x.size(), 1024, 0, 0, v.data());
        // The expected level is the window's mean, about 0.4266, or roughly -7.4 dB.
        EXPECT_NEAR(v[size_t(b + 512)], 20 * std::log10(0.4265907136715391), 0.01) << b;
    }
    std::vector<TYPECPX> zeros(2048, TYPECPX{0, 0});
    std::vector<float> v(1024, 1.0f);
    dspfn::powerSpectra(zeros.data(), zeros.size(), 1024, 0, 0, v.data());
    for (float db : v) ASSERT_EQ(db, -160.0f);
    std::vector<float> w(8);
    dspfn::blackman_window(w.data(), 8);
    // The cosine terms alternate in sign at the first point, giving about 0.0069, and add up to 1
    // at index 4. The peak at n / 2 makes this the periodic form of the window; a symmetric one of
    // 8 points would peak between 3 and 4.
    EXPECT_NEAR(w[0], 0.4265907136715391 - 0.4965606190885641 + 0.07684866723989682, 1e-7);
    EXPECT_NEAR(w[4], 0.4265907136715391 + 0.4965606190885641 + 0.07684866723989682, 1e-7);
    dspfn::blackman_window(nullptr, 8);  // nothing to fill
}

TEST(DspFunctions, AverageSpectrumIsTheMeanOfTheRowsSpectra) {
    // Odd and even sizes; rows whose spectra powerSpectra also gives.
    for (int n : {1024, 255, 1}) {
        SCOPED_TRACE(n);
        const int rows = 3;
        // The one extra sample is for powerSpectrumCount, which would otherwise leave out the last
        // row because its end would equal the length.
        auto x = testsig::noise(size_t(n) * rows + 1, 5, 0.1f);
        const auto t = toneAt(3000, x.size());
        for (size_t i = 0; i < x.size(); i++) x[i] = TYPECPX{x[i].re + t[i].re, x[i].im + t[i].im};
        std::vector<float> got(size_t(n), 1.0f);
        dspfn::averageSpectrumDb(x.data(), n, rows, got.data());
        if (n % 2 == 0) {
            std::vector<float> each(size_t(n) * rows);
            ASSERT_EQ(dspfn::powerSpectrumCount(x.size(), n, 0, 0), size_t(rows));
            dspfn::powerSpectra(x.data(), x.size(), n, 0, 0, each.data());
            for (int k = 0; k < n; k++) {
                // The mean is taken over decibel values, not over powers, so a single loud row
                // raises it less than a power average would.
                const float mean = (each[size_t(k)] + each[size_t(n + k)] + each[size_t(2 * n + k)]) / 3;
                ASSERT_NEAR(got[size_t(k)], mean, 0.001) << k;
            }
        } else {
            // Odd sizes are only checked for plausible levels. The buffer starts at 1.0, so a
            // value left unwritten fails the test for being below 0.
            for (float db : got) ASSERT_TRUE(std::isfinite(db) && db < 0.0f);
        }
    }
    std::vector<TYPECPX> zeros(64, TYPECPX{0, 0});
    std::vector<float> v(32, 1.0f);
    // No input length is passed: the caller must supply at least n x rows samples, here 32 x 2 =
    // 64.
    dspfn::averageSpectrumDb(zeros.data(), 32, 2, v.data());
    for (float db : v) ASSERT_EQ(db, -160.0f);
}

// filter(12500 Hz, decimation 4, lo) at 250 kHz: the component at +lo
// comes out at 0 Hz, the input is mixed in place (by the recursive
// oscillator, so about 0.22 dB weaker), and the gain at each offset is what
// scipy's design of the same Kaiser low-pass predicts.
TEST(DspFunctions, FilterMixesDecimatesAndStopsLikeScipy) {
    const double rate = 250000;
    const double mixer_db = 20 * std::log10(std::sqrt(0.95));
    const std::vector<double> offsets = {2000, 7000, 8000, 40000, -70000};
    std::vector<TYPECPX> freqs;
    // A real low-pass responds alike at plus and minus the same frequency, so the script is asked
    // for magnitudes only.
    for (double off : offsets) freqs.push_back(TYPECPX{float(std::fabs(off)), 0});
    // 2 x 256 + 1 taps, edge at 6250 Hz, beta (55 - 8.7) x 0.1102 x pi.
    const auto predicted = pyref::run<float>("dsp_functions_ref.py", "lowpass", freqs,
                                             "513 6250 " + std::to_string((55 - 8.7) * 0.1102 * M_PI) + " 250000");
    ASSERT_EQ(predicted.size(), offsets.size());
    for (double lo : {25000.0, -25000.0}) {
        for (size_t k = 0; k < offsets.size(); k++) {
            SCOPED_TRACE(std::to_string(lo) + " + " + std::to_string(offsets[k]));
            const size_t n = 65536 + 1000;
            auto x = toneAt(lo + offsets[k], n, rate);
            std::vector<TYPECPX> y(n / 4);
            const size_t got = dspfn::filter(x.data(), n, rate, 12500, 4, float(lo), y.data(), y.size());
            EXPECT_GT(got, n / 4 - 2048);
            EXPECT_LT(got, n / 4);
            y.resize(got);
            // x now holds the mixed signal at the input rate, with the tone moved from lo + offset
            // to offset. The first 4096 samples are skipped while the oscillator settles.
            EXPECT_NEAR(testsig::toneAmplitude(x, 4096, 8192, offsets[k] / rate), std::sqrt(0.95), 1e-3);
            const double cycles = offsets[k] / (rate / 4);
            // Decimation by 4 leaves 62500 Hz, so offsets beyond half of that alias. -70000 Hz is
            // -1.12 cycles per output sample and appears at -0.12, which is where its leakage must
            // be measured.
            const double folded = cycles - std::round(cycles);
            // The added 1e-12 keeps the logarithm finite if nothing comes through.
            const double db = 20 * std::log10(testsig::toneAmplitude(y, 2048, got - 2048, folded) + 1e-12);
            // Deep in the stop band only an upper bound is checked; matching the prediction to 0.5
            // dB is required above -80 dB.
            if (predicted[k] > -80.0f)
                EXPECT_NEAR(db, predicted[k] + mixer_db, 0.5);
            else
                EXPECT_LT(db, -80.0);
        }
    }
    EXPECT_LT(predicted[3], -80.0f);  // the far stop band is far down in both
    EXPECT_GT(predicted[2], -60.0f);  // 8 kHz is still in the transition band
}

// decompose: M channels of floor(n / M) - P samples; channel k carries the
// band centred at -rate / 2 + (k + 1/2) x rate / M (the centre its block
// reports), at DC, for even and odd M alike.
TEST(DspFunctions, DecomposeSplitsIntoChannels) {
    EXPECT_EQ(dspfn::decomposeTaps(8), 40);
    EXPECT_EQ(dspfn::decomposeTaps(40), 8);
    // M times the taps per channel stays near 320: 320 / 3 is about 106.7, and the result is 108.
    EXPECT_EQ(dspfn::decomposeTaps(3), 108);
    EXPECT_EQ(dspfn::decomposeTaps(1), 320);
    const double rate = 800000;
    for (int m : {8, 7}) {
        const double spacing = rate / m;
        // For M = 8 this is 8000 / 8 - 40 = 960 frames, the size each output buffer must have.
        const size_t frames = 8000 / size_t(m) - size_t(dspfn::decomposeTaps(m));
        for (int k : {0, 3, m - 1}) {
            SCOPED_TRACE("M " + std::to_string(m) + " channel " + std::to_string(k));
            // With M = 8 the spacing is 100 kHz, so channel 0 is centred at -350 kHz and channel 7
            // at +350 kHz. No channel is centred on 0 Hz when M is even.
            const double centre = -rate / 2 + (k + 0.5) * spacing;
            const auto x = toneAt(centre, 8000, rate);
            std::vector<std::vector<TYPECPX>> out(m, std::vector<TYPECPX>(frames));
            std::vector<TYPECPX*> outs;
            // The pointers refer into out's vectors, which must not be resized from here on.
            for (auto& o : out) outs.push_back(o.data());
            ASSERT_EQ(dspfn::decompose(x.data(), x.size(), m, false, 0, rate, outs.data()), frames);
            // Stays -1 if every channel is silent, so the comparison with k fails then too.
            int loudest = -1;
            double best = 0;
            for (int c = 0; c < m; c++) {
                double p = 0;
                for (size_t i = 100; i < frames; i++)
                    p += double(out[c][i].re) * out[c][i].re + double(out[c][i].im) * out[c][i].im;
                if (p > best) best = p, loudest = c;
            }
            EXPECT_EQ(loudest, k);
            // At DC: the phase barely turns from sample to sample.
            double re = 0, im = 0;
            // Sums each sample times the conjugate of the one before; the angle of the sum is the
            // average phase step, weighted by power. Starting at 101 keeps both samples past the
            // 100 skipped for settling.
            for (size_t i = 101; i < frames; i++) {
                const TYPECPX a = out[k][i], b = out[k][i - 1];
                re += double(a.re) * b.re + double(a.im) * b.im;
                im += double(a.im) * b.re - double(a.re) * b.im;
            }
            EXPECT_LT(std::fabs(std::atan2(im, re)), 0.01);
        }
    }
    const int m = 8;
    // 120 samples make 15 frames for 8 channels, fewer than the 40 taps each needs. The count must
    // be 0 instead of an unsigned wrap of 15 - 40, and the null outputs must not be written.
    std::vector<TYPECPX> few(120);
    std::vector<TYPECPX*> none(m, nullptr);
    EXPECT_EQ(dspfn::decompose(few.data(), few.size(), m, false, 0, rate, none.data()), 0u);
}
