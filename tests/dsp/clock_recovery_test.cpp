/*
 * Tests an eight-tap interpolator, a small FIR filter and two clock recovery loops that turn
 * oversampled soft values into one value per symbol. The loops differ in who keeps unused input:
 * ClockRecoveryMMFF holds a backlog of its own, while ClockRecoveryMM erases what it has used from
 * the caller's vector, so the caller must append to that same vector. Symbol tests build a noisy
 * pulse stream with a known clock, run it through a loop in pieces and count wrong signs at the
 * best alignment.
 */
#include "dsp/clock_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Interpolator

TEST(MMSEFirInterpolator, TapTableMatchesThePublishedRows) {
    // Rows of the published 8-tap, 128-step table, six significant digits.
    const float row1[8] = {-0.000154700f, 0.000853777f, -0.00276968f, 0.00789295f,
                           0.998534f,     -0.00541054f, 0.00124642f,  -0.000198993f};
    const float row64[8] = {-0.00677751f, 0.0394578f, -0.142658f, 0.609836f,
                            0.609836f,    -0.142658f, 0.0394578f, -0.00677751f};
    const float* r0 = MMSEFirInterpolator::tapRow(0);
    const float* r1 = MMSEFirInterpolator::tapRow(1);
    const float* r64 = MMSEFirInterpolator::tapRow(64);
    const float* r127 = MMSEFirInterpolator::tapRow(127);
    const float* r128 = MMSEFirInterpolator::tapRow(128);
    for (int j = 0; j < 8; j++) {
        // Taps apply in reverse order, x[i] with row[7 - i], so the 1 at index 4 picks x[3] for a
        // fraction of 0, and the 1 at index 3 in row 128 picks x[4] for a fraction of 1.
        EXPECT_EQ(r0[j], j == 4 ? 1.0f : 0.0f);
        EXPECT_EQ(r128[j], j == 3 ? 1.0f : 0.0f);
        // The tolerance is relative, in keeping with six digits, but has a floor: the first tap,
        // 0.0001547 in size, is judged as if it were 0.001, which gives 5e-9 + 1e-9.
        EXPECT_NEAR(r1[j], row1[j], 5e-6f * std::max(1e-3f, std::fabs(row1[j])) + 1e-9f) << j;
        EXPECT_NEAR(r64[j], row64[j], 5e-6f * std::fabs(row64[j]) + 1e-9f) << j;
        EXPECT_EQ(r127[j], r1[7 - j]);
    }
    EXPECT_EQ(MMSEFirInterpolator::tapRow(-1), nullptr);
    EXPECT_EQ(MMSEFirInterpolator::tapRow(129), nullptr);

    // Row 128 - k is row k reversed; every row passes DC with gain 1.
    for (int k = 0; k <= 128; k++) {
        const float* a = MMSEFirInterpolator::tapRow(k);
        const float* b = MMSEFirInterpolator::tapRow(128 - k);
        double sum = 0.0;
        for (int j = 0; j < 8; j++) {
            EXPECT_EQ(a[j], b[7 - j]) << k;
            sum += a[j];
        }
        EXPECT_NEAR(sum, 1.0, 2e-3) << k;
    }
    EXPECT_EQ(MMSEFirInterpolator::ntaps(), 8);
    EXPECT_EQ(MMSEFirInterpolator::nsteps(), 128);
}

TEST(MMSEFirInterpolator, EstimatesBandLimitedSignalsBetweenSamples) {
    // Tones inside the +-0.25 cycles/sample design band.
    auto signal = [](double t) {
        return std::sin(2 * M_PI * 0.05 * t + 0.3) + 0.5 * std::cos(2 * M_PI * 0.13 * t - 1.1) +
               0.25 * std::sin(2 * M_PI * 0.2 * t + 2.0);
    };
    MMSEFirInterpolator interp;
    float x[8];
    for (int start = 0; start < 20; start += 7) {
        for (int i = 0; i < 8; i++) x[i] = float(signal(start + i));
        for (int k = 0; k <= 128; k++) {
            const float mu = k / 128.0f;
            // The estimate lies between x[3] and x[4], the middle pair of the eight, hence the 3.
            // mu is a whole multiple of 1/128 here, so rounding to a table row adds no error.
            const double truth = signal(start + 3 + double(mu));
            EXPECT_NEAR(interp.interpolate(x, mu), truth, 0.01) << "start " << start << " k " << k;
        }
    }
}

TEST(MMSEFirInterpolator, RoundsTheStepHalfToEvenAndRefusesOutOfRange) {
    MMSEFirInterpolator interp;
    const float x[8] = {0.5f, -1.0f, 2.0f, 3.0f, 4.0f, -2.0f, 7.0f, 1.0f};
    auto rowDot = [&](int k) {
        const float* row = MMSEFirInterpolator::tapRow(k);
        double s = 0;
        for (int i = 0; i < 8; i++) s += double(x[i]) * row[7 - i];
        return float(s);
    };
    EXPECT_EQ(interp.interpolate(x, 0.0f), x[3]);
    EXPECT_EQ(interp.interpolate(x, 1.0f), x[4]);
    EXPECT_EQ(interp.interpolate(x, 0.5f), rowDot(64));
    // Halves go to the even row: 1.5 to 2, 0.5 to 0, 2.5 to 2 and 3.5 to 4. Rounding halves up
    // would give 1 and 3 for the middle two.
    EXPECT_EQ(interp.interpolate(x, 1.5f / 128), rowDot(2));
    EXPECT_EQ(interp.interpolate(x, 0.5f / 128), rowDot(0));
    EXPECT_EQ(interp.interpolate(x, 2.5f / 128), rowDot(2));
    EXPECT_EQ(interp.interpolate(x, 3.5f / 128), rowDot(4));

    for (float mu : {-0.01f, 1.01f, NAN}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(interp.interpolate(x, mu), 0.0f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "mmse_fir_interpolator_ff: imu out of bounds.\n");
    }
}

TEST(FirFilterFFF, StoresTapsReversed) {
    fir_filter_fff f(1, {1.0f, 2.0f, 3.0f});
    const float x[3] = {10.0f, 20.0f, 30.0f};
    EXPECT_EQ(f.ntaps(), 3);
    // The first tap meets the last sample: 30 + 40 + 30 = 100. Applied unreversed, the sum would
    // be 10 + 40 + 90 = 140.
    EXPECT_EQ(f.filter(x), 3 * 10.0f + 2 * 20.0f + 1 * 30.0f);
    f.set_taps({});
    EXPECT_EQ(f.ntaps(), 0);
    EXPECT_EQ(f.filter(x), 0.0f);
}

// ---------------------------------------------------------------------------
// Configuration

TEST(ClockRecoveryMMFF, RefusesBadParameters) {
    struct Case {
        float omega, gain_omega, gain_mu;
        const char* text; // null: accepted
    };
    // The smallest rate accepted here is 1, and 0.5 is refused. NAN must be refused as well,
    // although a plain omega < 1 is false for it.
    const Case cases[] = {
        {0.5f, 0.0076f, 0.17f, "clock rate must be > 0"},
        {0.0f, 0.0076f, 0.17f, "clock rate must be > 0"},
        {NAN, 0.0076f, 0.17f, "clock rate must be > 0"},
        {4.0f, 0.0076f, -0.1f, "Gains must be non-negative"},
        {4.0f, -0.1f, 0.17f, "Gains must be non-negative"},
        {0.5f, -0.1f, -0.1f, "clock rate must be > 0"}, // omega is tested first
        {1.0f, 0.0f, 0.0f, nullptr},
        {5.0f, 0.0076f, 0.27f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.omega) + " " + std::to_string(c.gain_omega) + " " + std::to_string(c.gain_mu));
        if (!c.text) {
            EXPECT_NO_THROW(ClockRecoveryMMFF(c.omega, c.gain_omega, 0.5f, c.gain_mu, 0.002f));
            continue;
        }
        try {
            ClockRecoveryMMFF(c.omega, c.gain_omega, 0.5f, c.gain_mu, 0.002f);
            ADD_FAILURE() << "accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The double-precision form checks nothing.
    EXPECT_NO_THROW(ClockRecoveryMM(0.5f, -0.1f, 0.5f, -0.1f, 0.002f));
}

TEST(ClockRecovery, ShortInputsGiveNothingAndAreKept) {
    float out[16];
    ClockRecoveryMM mm(4.0f, 0.0076f, 0.5f, 0.17f, 0.002f);
    std::vector<float> v{1, -1, 1, -1, 1, -1, 1, -1};
    // A step needs more than eight values held, so eight give no output and stay in v for the next
    // call.
    EXPECT_EQ(mm.process(v, 8, out), 0);
    EXPECT_EQ(mm.process(v, 0, out), 0);
    EXPECT_EQ(mm.process(v, -3, out), 0);
    EXPECT_EQ(v.size(), 8u);
    // count beyond what the vector holds is cut to its size.
    EXPECT_EQ(mm.process(v, 100, out), 0);
    EXPECT_EQ(v.size(), 8u);

    ClockRecoveryMMFF ff(4.0f, 0.0076f, 0.5f, 0.17f, 0.002f);
    EXPECT_EQ(ff.work(v.data(), 5, out), 0);
    EXPECT_EQ(ff.work(v.data(), 3, out), 0);
    // 5 + 3 values from two calls have piled up inside the object; one more makes nine, enough for
    // a step.
    EXPECT_EQ(ff.backlogSize(), 8u);
    EXPECT_GT(ff.work(v.data(), 1, out), 0); // the ninth value lets one step run
    ff.clearBacklog();
    EXPECT_EQ(ff.backlogSize(), 0u);
}

TEST(ClockRecovery, SetOmegaRecentresTheLimit) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> noise(20000);
    for (float& v : noise) v = g(rng);
    std::vector<float> out(noise.size());

    ClockRecoveryMMFF ff(5.0f, 0.05f, 0.5f, 0.2f, 0.001f);
    ff.set_omega(10.0f);
    for (size_t i = 0; i < noise.size(); i += 500) {
        // The limit is 0.001 of the new centre, so 10 allows 9.99 to 10.01. Had it stayed around
        // 5, the rate would be held to 4.995 to 5.005 and fail. The noise gives the loop no clock
        // to settle on, and 1e-4 covers rounding.
        ff.work(noise.data() + i, 500, out.data());
        EXPECT_GE(ff.get_omega(), 9.99f - 1e-4f);
        EXPECT_LE(ff.get_omega(), 10.01f + 1e-4f);
    }

    ClockRecoveryMM mm(5.0f, 0.05f, 0.5f, 0.2f, 0.001f);
    mm.set_omega(10.0);
    std::vector<float> buf;
    for (size_t i = 0; i < noise.size(); i += 500) {
        buf.insert(buf.end(), noise.begin() + long(i), noise.begin() + long(i) + 500);
        mm.process(buf, int(buf.size()), out.data());
        EXPECT_GE(mm.get_omega(), 9.99 - 1e-4);
        EXPECT_LE(mm.get_omega(), 10.01 + 1e-4);
    }
}

// ---------------------------------------------------------------------------
// Symbol recovery

// Soft-symbol stream of +-1 symbols with raised-cosine pulses (roll-off 0.5,
// zero ISI at the symbol instants), sampled sps_true samples per symbol with
// the first symbol instant at t0, plus white Gaussian noise.
std::vector<float> nrzStream(const std::vector<int>& bits, double sps_true, double t0, float noise_rms, unsigned seed) {
    const double beta = 0.5;
    auto pulse = [&](double t) { // t in symbols
        const double den = 1.0 - 4.0 * beta * beta * t * t;
        const double sinc = std::fabs(t) < 1e-9 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        // With a roll-off of 0.5 the denominator is 1 - t x t, zero one symbol away from the
        // centre, where the formula becomes 0 / 0. The limit is pi / 4 times the sinc, which is 0
        // there, so neighbours do not disturb each other at the symbol instants.
        if (std::fabs(den) < 1e-9) return M_PI / 4.0 * sinc;
        return sinc * std::cos(M_PI * beta * t) / den;
    };
    const int n = int((bits.size() + 4) * sps_true);
    std::vector<float> x(static_cast<size_t>(n));
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, noise_rms);
    for (int i = 0; i < n; i++) {
        const double ts = (i - t0) / sps_true; // time in symbols
        // The sum takes the 25 pulses around this instant. Tails fall off with the cube of the
        // distance, so those beyond 12 symbols add almost nothing.
        const int k0 = int(std::floor(ts));
        double v = 0.0;
        for (int k = k0 - 12; k <= k0 + 12; k++)
            if (k >= 0 && k < int(bits.size())) v += (bits[size_t(k)] ? 1.0 : -1.0) * pulse(ts - k);
        x[size_t(i)] = float(v) + g(rng);
    }
    return x;
}

// Fewest symbol errors over the alignments of out against bits, after the
// loop has settled.
double symbolErrorRate(const std::vector<float>& out, const std::vector<int>& bits, int settle) {
    // Starting at 1.0 means an output too short to compare at any alignment counts as total
    // failure.
    double best = 1.0;
    // The loop's delay is not known in advance, so output i is tried against bits i - 8 to i + 8.
    for (int lag = -8; lag <= 8; lag++) {
        int errors = 0, count = 0;
        for (int i = settle; i < int(out.size()); i++) {
            const int k = i + lag;
            if (k < 0 || k >= int(bits.size())) continue;
            count++;
            if ((out[size_t(i)] > 0) != (bits[size_t(k)] != 0)) errors++;
        }
        // Alignments with few overlapping symbols are left out, since a short lucky stretch could
        // otherwise win.
        if (count > 1000) best = std::min(best, double(errors) / count);
    }
    return best;
}

struct SymbolCase {
    float omega;      // nominal samples per symbol
    double sps_true;  // actual samples per symbol
    double t0;        // first symbol instant, samples
    float noise_rms;  // against a symbol amplitude of 1
};

// Each true rate lies inside the limit of 0.002 around omega that the tests set: for omega 5 that
// is 4.99 to 5.01, which holds 5.004, and for 10 it is 9.98 to 10.02, which holds 9.995.
const SymbolCase kSymbolCases[] = {
    {5.0f, 5.0, 3.37, 0.15f},    // AIS at 48 kHz, fractional timing
    {5.0f, 5.004, 1.8, 0.15f},   // transmitter clock 0.08 % fast
    {4.8f, 4.8, 2.6, 0.2f},      // non-integer samples per symbol
    {10.0f, 9.995, 6.1, 0.25f},  // slow clock, more noise
};

TEST(ClockRecoveryMMFF, RecoversSymbolsAtKnownTiming) {
    for (const SymbolCase& c : kSymbolCases) {
        SCOPED_TRACE("omega " + std::to_string(c.omega) + " sps " + std::to_string(c.sps_true));
        std::mt19937 rng(17);
        std::vector<int> bits(6000);
        for (int& b : bits) b = int(rng() & 1);
        const std::vector<float> x = nrzStream(bits, c.sps_true, c.t0, c.noise_rms, 23);

        ClockRecoveryMMFF ff(c.omega, 0.25f * 0.175f * 0.175f, 0.5f, 0.175f, 0.002f);
        std::vector<float> out(x.size());
        size_t produced = 0;
        for (size_t i = 0; i < x.size(); i += 1000) {
            const size_t n = std::min<size_t>(1000, x.size() - i);
            produced += size_t(ff.work(x.data() + i, n, out.data() + produced));
        }
        out.resize(produced);
        // The 6000 bits plus the 4 extra periods of the stream give 6004 symbols; the slack of 6
        // leaves room for the loop's start and the values still in the backlog.
        EXPECT_NEAR(double(produced), bits.size() + 4.0, 6.0);
        EXPECT_LT(symbolErrorRate(out, bits, 300), 1e-3);
    }
}

TEST(ClockRecoveryMM, RecoversSymbolsAtKnownTiming) {
    for (const SymbolCase& c : kSymbolCases) {
        SCOPED_TRACE("omega " + std::to_string(c.omega) + " sps " + std::to_string(c.sps_true));
        std::mt19937 rng(29);
        std::vector<int> bits(6000);
        for (int& b : bits) b = int(rng() & 1);
        const std::vector<float> x = nrzStream(bits, c.sps_true, c.t0, c.noise_rms, 31);

        ClockRecoveryMM mm(c.omega, 0.25f * 0.175f * 0.175f, 0.5f, 0.175f, 0.002f);
        std::vector<float> buf, out(x.size()), all;
        for (size_t i = 0; i < x.size(); i += 777) {
            const size_t n = std::min<size_t>(777, x.size() - i);
            buf.insert(buf.end(), x.begin() + long(i), x.begin() + long(i + n));
            // process shortens buf to the values it has not used, so the next round appends new
            // samples right behind them and none is lost.
            const int k = mm.process(buf, int(buf.size()), out.data());
            all.insert(all.end(), out.begin(), out.begin() + k);
        }
        EXPECT_LT(symbolErrorRate(all, bits, 300), 1e-3);
    }
}

TEST(ClockRecovery, BlocksOfAnySizeGiveTheSameSymbols) {
    std::mt19937 rng(41);
    std::vector<int> bits(2000);
    for (int& b : bits) b = int(rng() & 1);
    const std::vector<float> x = nrzStream(bits, 5.002, 2.2, 0.2f, 43);

    ClockRecoveryMMFF whole(5.0f, 0.0076f, 0.5f, 0.175f, 0.002f);
    std::vector<float> ref(x.size());
    ref.resize(size_t(whole.work(x.data(), x.size(), ref.data())));

    ClockRecoveryMMFF pieces(5.0f, 0.0076f, 0.5f, 0.175f, 0.002f);
    std::vector<float> got, out(x.size());
    for (size_t i = 0; i < x.size();) {
        // Lengths run from 1 to 40, so some calls bring fewer than the nine values a step needs
        // and the loop must carry its state over.
        const size_t n = std::min<size_t>(x.size() - i, 1 + rng() % 40);
        const int k = pieces.work(x.data() + i, n, out.data());
        got.insert(got.end(), out.begin(), out.begin() + k);
        i += n;
    }
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], ref[i]) << i;

    // The double-precision form too, with the caller's vector.
    ClockRecoveryMM mm_whole(5.0f, 0.0076f, 0.5f, 0.175f, 0.002f);
    // v is a copy because process erases what it uses, and x is needed again for the pieces.
    std::vector<float> v = x, mm_ref(x.size());
    mm_ref.resize(size_t(mm_whole.process(v, int(v.size()), mm_ref.data())));
    ClockRecoveryMM mm_pieces(5.0f, 0.0076f, 0.5f, 0.175f, 0.002f);
    std::vector<float> buf, mm_got;
    for (size_t i = 0; i < x.size();) {
        const size_t n = std::min<size_t>(x.size() - i, 1 + rng() % 40);
        buf.insert(buf.end(), x.begin() + long(i), x.begin() + long(i + n));
        const int k = mm_pieces.process(buf, int(buf.size()), out.data());
        mm_got.insert(mm_got.end(), out.begin(), out.begin() + k);
        i += n;
    }
    ASSERT_EQ(mm_got.size(), mm_ref.size());
    for (size_t i = 0; i < mm_got.size(); i++) ASSERT_EQ(mm_got[i], mm_ref[i]) << i;
}

TEST(ClockRecovery, StaysWithinItsInputOnExtremeSettings) {
    // omega above 8: the last step jumps past the samples held.
    std::vector<float> v(30, 1.0f);
    float out[64];
    ClockRecoveryMM mm(20.0f, 0.0f, 0.5f, 0.0f, 0.001f);
    // With both gains at 0 every step advances 20: the first starts at 0, the second at 20 with
    // ten values left, and a third would start at 40, past the 30 held. The leftover must then be
    // empty, not a negative count.
    const int k = mm.process(v, 30, out);
    EXPECT_EQ(k, 2);
    EXPECT_TRUE(v.empty());

    ClockRecoveryMMFF ff(20.0f, 0.0f, 0.5f, 0.0f, 0.001f);
    std::vector<float> in(30, 1.0f);
    EXPECT_EQ(ff.work(in.data(), in.size(), out), 2);
    EXPECT_EQ(ff.backlogSize(), 0u);

    // Huge amplitudes would turn the advance negative: the output stays
    // within twice the nominal symbol count.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    std::vector<float> wild(4000);
    for (float& w : wild) w = u(rng);
    std::vector<float> big(wild.size() * 2);
    ClockRecoveryMMFF loud(5.0f, 0.0076f, 0.5f, 0.27f, 0.002f);
    const int produced = loud.work(wild.data(), wild.size(), big.data());
    // 2 x 4000 / 5 + 2 = 1602, well inside the 8000 values big can hold.
    EXPECT_LE(produced, int(2 * wild.size() / 5 + 2));
    EXPECT_GT(produced, 0);
    EXPECT_LT(loud.backlogSize(), 16u);
}

} // namespace
