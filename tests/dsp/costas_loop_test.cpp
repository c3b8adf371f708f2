/*
 * Drives CostasLoop first through its setters and single samples with errors worked by hand, then
 * over long streams. The loop carries phase, frequency and gains from one process call to the
 * next, so the streaming tests cut the same input into random chunks and expect the result of one
 * pass. Lock is judged on noisy PSK by mean frequency and symbol decisions after a settling time.
 * The last test runs ReferenceLoop beside the class from the same starting state and compares
 * outputs and final state bit for bit. Fixed random seeds make failures repeatable.
 */
#include "dsp/costas_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

namespace {

using cf = std::complex<float>;

TYPECPX T(cf v) { return {v.real(), v.imag()}; }
cf C(TYPECPX v) { return {v.re, v.im}; }

// ---------------------------------------------------------------------------
// Gains, detectors and setters

TEST(CostasLoop, GainsFollowBandwidthAndDamping) {
    // With bandwidth 0 both gains come out exactly 0, not merely small, so equality is tested
    // without a tolerance.
    CostasLoop zero(0.0f, 2, 1.0f, -1.0f);
    EXPECT_EQ(zero.get_alpha(), 0.0f);
    EXPECT_EQ(zero.get_beta(), 0.0f);

    // With B = 0.01 and the default damping z = 0.7071, the common denominator 1 + 2zB + B^2 is
    // 1.014242. Then alpha = 4zB / 1.014242 = 0.027887 and beta = 4B^2 / 1.014242 = 0.000394.
    CostasLoop loop(0.01f, 4, 1.0f, -1.0f);
    EXPECT_NEAR(loop.get_alpha(), 0.027887f, 1e-6);
    EXPECT_NEAR(loop.get_beta(), 0.000394f, 1e-6);
    EXPECT_FLOAT_EQ(loop.get_damping_factor(), 0.70710677f);

    // The setters give the same gains through the stored damping.
    CostasLoop later(0.0f, 4, 1.0f, -1.0f);
    // Starting from bandwidth 0 means the expected gains can come only from the setter recomputing
    // them, not from leftovers of the constructor.
    later.set_loop_bandwidth(0.01f);
    EXPECT_NEAR(later.get_alpha(), loop.get_alpha(), 1e-7);
    EXPECT_NEAR(later.get_beta(), loop.get_beta(), 1e-9);

    // Critical damping: alpha = 4 B / (1 + 2 B + B^2) = 4 B / (1 + B)^2.
    later.set_damping_factor(1.0f);
    // For B = 0.01 this is 0.04 / 1.0201 = 0.03921 for alpha and a hundredth of that for beta.
    EXPECT_NEAR(later.get_alpha(), 0.04f / (1.01f * 1.01f), 1e-7);
    EXPECT_NEAR(later.get_beta(), 0.0004f / (1.01f * 1.01f), 1e-9);
}

TEST(CostasLoop, ZeroBandwidthPassesSamplesUnchanged) {
    CostasLoop loop(0.0f, 4, 1.0f, -1.0f);
    std::vector<TYPECPX> in{{0.3f, -0.7f}, {1.0f, 1.0f}, {-2.0f, 0.5f}, {0.0f, 0.0f}};
    std::vector<TYPECPX> out(in.size());
    loop.process(in.data(), out.data(), int(in.size()));
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_FLOAT_EQ(out[i].re, in[i].re);
        EXPECT_FLOAT_EQ(out[i].im, in[i].im);
    }
    // The order 4 detector does see errors here: the first sample gives 1 * -0.7 + 1 * 0.3 = -0.4.
    // The phase stays at exactly 0 because both gains are 0, which is also why the samples come
    // out unturned.
    EXPECT_EQ(loop.get_phase(), 0.0f);
    EXPECT_EQ(loop.get_frequency(), 0.0f);
}

// Each case uses a fresh loop, so phase and frequency start at 0 and the state after one sample
// depends on that sample's error alone.
TEST(CostasLoop, OneSampleMovesTheLoopByItsClippedError) {
    struct Case {
        unsigned order;
        TYPECPX x;
        float error; // after clipping
    };
    const Case cases[] = {
        {2, {1.0f, 0.0f}, 0.0f},   // on the BPSK axis: no error
        {4, {1.0f, 0.0f}, 1.0f},   // Im 0 counts as negative: the loop turns
        {2, {10.0f, 10.0f}, 1.0f}, // 100 clipped to 1
        {2, {0.5f, -0.4f}, -0.2f},
        {4, {0.6f, 0.5f}, -0.1f},  // 1 * 0.5 - 1 * 0.6
        {4, {-3.0f, 2.0f}, 1.0f},  // -2 + 3
    };
    for (const Case& c : cases) {
        CostasLoop loop(0.01f, c.order, 1.0f, -1.0f);
        const float a = loop.get_alpha(), b = loop.get_beta();
        TYPECPX y;
        loop.process(&c.x, &y, 1);
        const float expect = c.error;
        SCOPED_TRACE("order " + std::to_string(c.order) + " x " + std::to_string(c.x.re));
        EXPECT_NEAR(loop.get_error(), expect, 1e-6);
        // The frequency takes beta times the error first, and the phase then advances by the new
        // frequency plus alpha times the error. For error -0.2 the frequency becomes about
        // -0.0000789 and the phase -0.0000789 - 0.0055774 = -0.0056563. Adding the old frequency
        // instead would miss the beta term.
        EXPECT_NEAR(loop.get_frequency(), b * expect, 1e-9);
        EXPECT_NEAR(loop.get_phase(), b * expect + a * expect, 1e-7);
        // Phase 0 at the first sample: output equals input.
        EXPECT_FLOAT_EQ(y.re, c.x.re);
        EXPECT_FLOAT_EQ(y.im, c.x.im);
    }
}

// Order 3 has no phase detector, so the error stays at its initial 0 and nothing corrects the
// loop: ten samples at 0.1 rad give phase 1.0 even though the gains are not zero.
TEST(CostasLoop, OtherOrdersFreeRunAtTheirFrequency) {
    CostasLoop loop(0.01f, 3, 1.0f, -1.0f);
    loop.set_frequency(0.1f);
    std::vector<TYPECPX> in(10, TYPECPX{1.0f, 0.0f}), out(10);
    loop.process(in.data(), out.data(), 10);
    EXPECT_NEAR(loop.get_phase(), 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(loop.get_frequency(), 0.1f);
    // Sample i is turned back by i x 0.1 rad.
    for (int i = 0; i < 10; i++) EXPECT_NEAR(std::arg(C(out[i])), -0.1f * i, 1e-5);
}

TEST(CostasLoop, PhaseWrapsAndFrequencyStaysBounded) {
    CostasLoop loop(0.01f, 4, 1.0f, -1.0f);
    loop.set_phase(13.0f);
    // One turn off 13 leaves 6.717, still above 2 pi, so a second has to come off to reach 0.4336.
    // A single subtraction would not be enough.
    EXPECT_NEAR(loop.get_phase(), 13.0 - 4.0 * M_PI, 1e-5);
    EXPECT_NEAR(loop.get_phase(), 0.4336f, 1e-4);
    loop.set_phase(-13.0f);
    EXPECT_NEAR(loop.get_phase(), -13.0 + 4.0 * M_PI, 1e-5);
    loop.set_phase(6.0f);
    EXPECT_FLOAT_EQ(loop.get_phase(), 6.0f); // within 2 pi: untouched

    loop.set_frequency(2.0f);
    EXPECT_EQ(loop.get_frequency(), 1.0f);
    loop.set_frequency(-3.0f);
    EXPECT_EQ(loop.get_frequency(), -1.0f);

    // Bounds apply from the next sample on.
    loop.set_max_freq(0.5f);
    loop.set_min_freq(-0.5f);
    // Narrowing the bounds does not touch the stored frequency: it stays at -1 until process runs.
    EXPECT_EQ(loop.get_frequency(), -1.0f);
    // Beta 1 adds the whole clipped error to the frequency at each sample, up to 1 against bounds
    // of 0.5, so the limits are really put to work in the run below.
    loop.set_beta(1.0f);
    std::vector<TYPECPX> in(50, TYPECPX{1.0f, 0.0f}), out(50);
    loop.process(in.data(), out.data(), 50);
    EXPECT_GE(loop.get_frequency(), -0.5f);
    EXPECT_LE(loop.get_frequency(), 0.5f);
    EXPECT_LE(std::fabs(loop.get_phase()), 2.0 * M_PI);
}

TEST(CostasLoop, RefusesBadParametersAndKeepsItsState) {
    // The constructor refuses a negative bandwidth with the same exception type and text as
    // set_loop_bandwidth.
    EXPECT_THROW(CostasLoop(-0.01f, 2, 1.0f, -1.0f), std::out_of_range);
    try {
        CostasLoop(-1.0f, 4, 1.0f, -1.0f);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "control_loop: invalid bandwidth. Must be >= 0.");
    }

    CostasLoop loop(0.01f, 4, 1.0f, -1.0f);
    const float a = loop.get_alpha(), b = loop.get_beta(), bw = loop.get_loop_bandwidth(),
                z = loop.get_damping_factor();
    struct Case {
        // A pointer to member lets one loop call four different setters, since they share the
        // signature void(float).
        void (CostasLoop::*set)(float);
        float value;
        const char* text;
    };
    const Case cases[] = {
        {&CostasLoop::set_loop_bandwidth, -0.1f, "control_loop: invalid bandwidth. Must be >= 0."},
        {&CostasLoop::set_damping_factor, 0.0f, "control_loop: invalid damping factor. Must be > 0."},
        {&CostasLoop::set_damping_factor, -1.0f, "control_loop: invalid damping factor. Must be > 0."},
        {&CostasLoop::set_alpha, 1.5f, "control_loop: invalid alpha. Must be in [0,1]."},
        {&CostasLoop::set_alpha, -0.1f, "control_loop: invalid alpha. Must be in [0,1]."},
        {&CostasLoop::set_beta, 1.1f, "control_loop: invalid beta. Must be in [0,1]."},
        {&CostasLoop::set_beta, -0.5f, "control_loop: invalid beta. Must be in [0,1]."},
    };
    for (const Case& c : cases) {
        try {
            (loop.*c.set)(c.value);
            // ADD_FAILURE records the miss and carries on, so the state checks below and the
            // remaining cases still run. FAIL would leave the test at once.
            ADD_FAILURE() << "no throw for " << c.text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // Both gains, the bandwidth and the damping are compared exactly, so a setter that stored
        // its value before checking it would be caught. The snapshot stays valid for the whole
        // table because a refused call changes none of the four.
        EXPECT_EQ(loop.get_alpha(), a);
        EXPECT_EQ(loop.get_beta(), b);
        EXPECT_EQ(loop.get_loop_bandwidth(), bw);
        EXPECT_EQ(loop.get_damping_factor(), z);
    }
    // The edges of the ranges are accepted.
    loop.set_alpha(1.0f);
    loop.set_beta(0.0f);
    EXPECT_EQ(loop.get_alpha(), 1.0f);
    EXPECT_EQ(loop.get_beta(), 0.0f);
}

// ---------------------------------------------------------------------------
// Streaming

std::vector<TYPECPX> rotatedNoise(int n, float freq, unsigned seed) {
    // The generator is local and seeded by the caller, so equal arguments give the same samples
    // whatever tests ran before.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<TYPECPX> x(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) x[size_t(i)] = T(cf(g(rng), g(rng)) * std::polar(1.0f, freq * i));
    return x;
}

TEST(CostasLoop, ChunkedAndInPlaceProcessingMatchOneCall) {
    const std::vector<TYPECPX> x = rotatedNoise(5000, 0.03f, 7);
    CostasLoop whole(0.01f, 4, 1.0f, -1.0f);
    std::vector<TYPECPX> ref(x.size());
    whole.process(x.data(), ref.data(), int(x.size()));

    CostasLoop chunked(0.01f, 4, 1.0f, -1.0f);
    std::vector<TYPECPX> buf = x; // in place
    std::mt19937 rng(3);
    size_t pos = 0;
    while (pos < buf.size()) {
        // Chunks are 1 to 300 samples long and the last is cut to what is left. Single-sample
        // chunks are possible, which exercises the hand-over of state between calls.
        const size_t n = std::min<size_t>(buf.size() - pos, 1 + rng() % 300);
        chunked.process(buf.data() + pos, buf.data() + pos, int(n));
        pos += n;
    }
    for (size_t i = 0; i < x.size(); i++) {
        // Equality is exact: a chunk border must not change even the rounding. Input and output
        // share one buffer, so an output written before its input was read would show up here too.
        ASSERT_EQ(buf[i].re, ref[i].re) << i;
        ASSERT_EQ(buf[i].im, ref[i].im) << i;
    }
    EXPECT_EQ(chunked.get_phase(), whole.get_phase());
    EXPECT_EQ(chunked.get_frequency(), whole.get_frequency());

    // n < 1 does nothing.
    chunked.process(buf.data(), buf.data(), 0);
    chunked.process(buf.data(), buf.data(), -5);
    EXPECT_EQ(chunked.get_phase(), whole.get_phase());
}

// PSK symbols at one sample per symbol, turned by a carrier offset and phase,
// in white noise: the loop must settle on the offset (with its sign) and give
// back the symbols, up to the constellation's phase ambiguity.
struct LockCase {
    unsigned order;
    float freq;     // rad/sample
    float phase;    // rad
    float esn0_db;
};

TEST(CostasLoop, LocksOnCarrierAndRecoversSymbols) {
    const LockCase cases[] = {
        {4, 0.02f, 0.7f, 20.0f},  {4, -0.02f, -2.0f, 20.0f}, {4, 0.005f, 1.2f, 14.0f},
        {2, 0.02f, 0.3f, 15.0f},  {2, -0.03f, 2.5f, 15.0f},  {2, 0.0f, 1.0f, 10.0f},
    };
    // The first 10000 samples are left to acquisition and count neither for the frequency nor for
    // the symbol errors.
    const int n = 30000, settle = 10000;
    for (const LockCase& c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.order) + " freq " + std::to_string(c.freq));
        std::mt19937 rng(11 + c.order);
        std::normal_distribution<float> g(0.0f, 1.0f);
        // Symbols lie on the unit circle, so Es = 1 and the noise power is 10^(-EsN0/10), half in
        // each component. At 20 dB that is 0.01 in all, 0.005 per component, and sigma = 0.0707.
        const float sigma = std::sqrt(0.5f * std::pow(10.0f, -c.esn0_db / 10.0f));
        const int m = int(c.order);
        std::vector<int> sym(static_cast<size_t>(n));
        std::vector<TYPECPX> x(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            sym[size_t(i)] = int(rng() % unsigned(m));
            // QPSK on the diagonals, BPSK on the real axis.
            const float a = m == 4 ? float(M_PI / 4 + M_PI / 2 * sym[size_t(i)]) : float(M_PI * sym[size_t(i)]);
            const cf s = std::polar(1.0f, a + c.freq * i + c.phase);
            x[size_t(i)] = T(s + cf(sigma * g(rng), sigma * g(rng)));
        }

        CostasLoop loop(0.01f, c.order, 1.0f, -1.0f);
        std::vector<TYPECPX> y(static_cast<size_t>(n));
        double freq_sum = 0.0;
        for (int i = 0; i < n; i += 100) {
            loop.process(x.data() + i, y.data() + i, 100);
            // The frequency jitters with the noise, so it is read once per block of 100 and
            // averaged over (30000 - 10000) / 100 = 200 readings.
            if (i >= settle) freq_sum += loop.get_frequency();
        }
        const double freq_mean = freq_sum / ((n - settle) / 100);
        EXPECT_NEAR(freq_mean, c.freq, 0.001);

        // Best of the m rotations the constellation cannot tell apart.
        int best_errors = n;
        // The loop may settle a multiple of 2 pi / m away from the true phase, which shifts every
        // decision by the same number. Trying each shift and keeping the lowest count removes that
        // ambiguity without hiding real errors.
        for (int rot = 0; rot < m; rot++) {
            int errors = 0;
            for (int i = settle; i < n; i++) {
                const cf v = C(y[size_t(i)]);
                int d;
                // The signs pick the quadrant, numbered as the symbols were made: 0 at 45 degrees,
                // 1 at 135, 2 at 225 and 3 at 315.
                if (m == 4)
                    d = v.real() > 0 ? (v.imag() > 0 ? 0 : 3) : (v.imag() > 0 ? 1 : 2);
                else
                    d = v.real() > 0 ? 0 : 1;
                if ((d + rot) % m != sym[size_t(i)]) errors++;
            }
            best_errors = std::min(best_errors, errors);
        }
        const double ser = double(best_errors) / (n - settle);
        // Out of 20000 counted symbols, at most 19 may be wrong.
        EXPECT_LT(ser, 1e-3);
    }
}

} // namespace

namespace {

// The loop as one sample at a time through every step, asking the order at
// each sample: what the loop computed before its orders had loops of their own.
struct ReferenceLoop {
    // The test fills this struct by position in braces, so the order of the fields matters.
    float phase = 0, freq = 0, error = 0, alpha, beta, fmax, fmin;
    unsigned order;

    TYPECPX step(TYPECPX x) {
        const float c = std::cos(phase), s = std::sin(phase);
        const TYPECPX y{x.re * c + x.im * s, x.im * c - x.re * s};
        if (order == 2) {
            error = y.re * y.im;
        } else if (order == 4) {
            const float sr = y.re > 0.0f ? 1.0f : -1.0f, si = y.im > 0.0f ? 1.0f : -1.0f;
            error = sr * y.im - si * y.re;
        }
        // Clips to [-1, 1] without a branch: 100 gives (101 - 99) / 2 = 1, and -0.2 gives (0.8 -
        // 1.2) / 2 = -0.2. Near 1e12 a float cannot hold the added 1, both terms are equal and the
        // result is 0. A plain clamp would differ there.
        error = (std::fabs(1.0f + error) - std::fabs(error - 1.0f)) * 0.5f;
        freq = freq + beta * error;
        // The phase uses the frequency before it is limited below, so an excess still turns the
        // phase for this one sample. The wrap subtracts in double and rounds once to float; doing
        // it in float could change the last bits.
        phase = phase + freq + alpha * error;
        while (phase > 2.0 * M_PI) phase = float(phase - 2.0 * M_PI);
        while (phase < -2.0 * M_PI) phase = float(phase + 2.0 * M_PI);
        if (freq > fmax)
            freq = fmax;
        else if (freq < fmin)
            freq = fmin;
        return y;
    }
};

// Equal bits; any NaN equals any NaN.
bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint32_t ua, ub;
    // Comparing bits tells +0 from -0, which == would call equal.
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    return ua == ub;
}

} // namespace

// Every order, with the default gains and with gains too small to be halved
// exactly, on carriers it locks to, ones it cannot follow, errors beyond the
// clip (and so large that the clip gives 0), frequency bounds it runs into,
// and samples that are no number: the same samples and state, bit for bit,
// as the step-by-step loop.
TEST(CostasLoop, TracksBitForBitAsTheStepByStepLoop) {
    struct Gains {
        const char* name;
        float bw, alpha, beta, fmax;  // alpha, beta < 0: from the bandwidth
    };
    const Gains gains[] = {
        {"default", 0.01f, -1, -1, 1.0f},   {"wide", 0.2f, -1, -1, 1.0f},
        {"narrow bounds", 0.05f, -1, -1, 0.004f}, {"zero", 0.0f, -1, -1, 1.0f},
        // Gains whose products with the error are below the normal numbers.
        {"tiny alpha", 0.01f, 1e-44f, 0.0f, 1.0f}, {"tiny beta", 0.01f, 0.0f, 1e-44f, 1.0f},
        {"small gains", 0.01f, 3e-36f, 2e-37f, 1.0f},
    };
    struct Input {
        const char* name;
        float freq, phase, amplitude, sigma;
    };
    const Input inputs[] = {
        {"locked", 0.02f, 0.7f, 1.0f, 0.1f},     {"negative", -0.05f, -2.0f, 0.6f, 0.05f},
        {"too fast", 0.9f, 1.0f, 1.0f, 0.2f},     {"clipped", 0.01f, 0.3f, 40.0f, 4.0f},
        {"clipped to 0", 0.0f, 0.8f, 3e6f, 0.0f}, {"tiny", 0.03f, 1.1f, 1e-4f, 1e-5f},
        {"still", 0.0f, 0.5f, 1.0f, 0.05f},
    };
    for (unsigned order : {2u, 4u, 3u}) {
        for (const Gains& gn : gains) {
            for (const Input& in : inputs) {
                SCOPED_TRACE(std::string("order ") + std::to_string(order) + ", " + gn.name + ", " + in.name);
                std::mt19937 rng(order * 131 + unsigned(in.freq * 1000));
                std::normal_distribution<float> g(0.0f, 1.0f);
                std::vector<TYPECPX> x(6000);
                for (size_t i = 0; i < x.size(); i++) {
                    const float a = float(M_PI / 4 + M_PI / 2 * double(rng() % 4));
                    x[i] = T(std::polar(in.amplitude, a + in.freq * float(i) + in.phase) +
                             cf(in.sigma * g(rng), in.sigma * g(rng)));
                }
                // In orders 2 and 4 the NaN enters the error, then frequency and phase, and later
                // outputs stay NaN, even with zero gains because 0 * NaN is NaN. In order 3 only
                // this one output is affected.
                if (std::string(in.name) == "tiny") x[100] = TYPECPX{NAN, 0.5f};  // a sample that is no number

                CostasLoop loop(gn.bw, order, gn.fmax, -gn.fmax);
                if (gn.alpha >= 0) loop.set_alpha(gn.alpha);
                if (gn.beta >= 0) loop.set_beta(gn.beta);
                loop.set_frequency(in.freq * 0.5f);
                // The start values are read back from the loop after its setters ran, so the
                // reference gets the limited frequency: with bounds of 0.004, a request for 0.01
                // starts at 0.004.
                ReferenceLoop ref{0, loop.get_frequency(), 0, loop.get_alpha(), loop.get_beta(), gn.fmax, -gn.fmax, order};

                std::vector<TYPECPX> y(x.size());
                size_t pos = 0;
                while (pos < x.size()) {
                    const size_t n = std::min<size_t>(x.size() - pos, 1 + rng() % 700);
                    loop.process(x.data() + pos, y.data() + pos, int(n));
                    pos += n;
                }
                bool ok = true;
                for (size_t i = 0; i < x.size() && ok; i++) {
                    const TYPECPX want = ref.step(x[i]);
                    ok = same(y[i].re, want.re) && same(y[i].im, want.im);
                    EXPECT_TRUE(ok) << "sample " << i;
                }
                // After a mismatch the reference has stopped partway through the stream, so its
                // final state cannot be compared with the loop's.
                if (!ok) continue;
                EXPECT_TRUE(same(loop.get_phase(), ref.phase)) << loop.get_phase() << " " << ref.phase;
                EXPECT_TRUE(same(loop.get_frequency(), ref.freq)) << loop.get_frequency() << " " << ref.freq;
                EXPECT_TRUE(same(loop.get_error(), ref.error)) << loop.get_error() << " " << ref.error;
            }
        }
    }
}
