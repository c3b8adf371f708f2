/*
 * Checks the FM and AM modems sample by sample, against closed formulas and against liquid-dsp,
 * which runs as a separate process fed through scratch files. Most tests build a message, modulate
 * it into a block, copy the samples out and then compare them or demodulate them again. The modems
 * keep state between calls (FM phase, last discriminator sample, envelope average), so splitting a
 * signal over two calls on one object and starting afresh on a new object are different tests. The
 * configure tests first bring a modem into a known state and then check that refused settings
 * leave it as it was.
 */
#include "dsp/analog_modems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ref/pyref.h"
#include "tests/emulator.h"

namespace {

// One deleter serves both pointer aliases, since overloading picks the free function that fits the
// block type. Blocks returned by the modems belong to the caller, so each is wrapped at once and
// is freed even when an ASSERT leaves the test early.
struct BlockFree {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
    void operator()(FloatBlock* b) const { FloatBlockFree(b); }
};
using Cpx = std::unique_ptr<CpxBlock, BlockFree>;
using Flt = std::unique_ptr<FloatBlock, BlockFree>;

// The length has to be set by hand, because samples() and the modems go by b->length and not by
// the size asked for at allocation.
Cpx cf32(const std::vector<TYPECPX>& x, int64_t rate = 48000, int64_t centre = 0) {
    CpxBlock* b = CpxBlockAlloc(int(x.size()), 1, CF32);
    b->length = uint32_t(x.size());
    b->samplerate = rate;
    b->center_freq = centre;
    std::copy(x.begin(), x.end(), static_cast<TYPECPX*>(b->data));
    return Cpx(b);
}

// Copies the samples out, so the result stays valid after the block is freed. The cast holds for
// CF32 blocks.
std::vector<TYPECPX> samples(const CpxBlock* b) {
    const auto* p = static_cast<const TYPECPX*>(b->data);
    return std::vector<TYPECPX>(p, p + b->length);
}

std::vector<float> values(const FloatBlock* b) { return std::vector<float>(b->data, b->data + b->length); }

// liquid-dsp's own modem (the C harness) on `input`; Out is float or TYPECPX.
template <typename Out, typename In>
std::vector<Out> liquid(const std::string& args, const std::vector<In>& input) {
    // The string from testutil::emulator() is pasted directly before the quoted harness path, so a
    // non-empty one has to bring its own trailing space. The scratch name sits inside single
    // quotes and must not contain one.
    const std::string base = pyref::scratchName("liquid");
    EXPECT_TRUE(pyref::writeRaw(base + ".in", input));
    const std::string cmd = "timeout 60 " + testutil::emulator() + "'" + TAVEX_LIQUID_REF + "' " + args + " < '" + base +
                            ".in' > '" + base + ".out'";
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failure the function still reads what is there, and the size checks in the callers stop the
    // comparison. A harness that hangs is ended by timeout, whose non-zero status fails here too.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto out = pyref::readRaw<Out>(base + ".out");
    std::remove((base + ".in").c_str());
    std::remove((base + ".out").c_str());
    return out;
}

// A speech-like test signal within +-1.
std::vector<float> audio(size_t n) {
    // The two amplitudes add up to 0.9 at most, which leaves the message inside +-1.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = float(0.6 * std::sin(0.031 * double(i)) + 0.3 * std::sin(0.17 * double(i) + 1.0));
    return v;
}

// Amplitude swings between 0.5 and 1.5 while the phase advances by a constant 0.07 rad per sample,
// so a detector that looks at phase steps alone must give a constant.
std::vector<TYPECPX> noisyCarrier(size_t n) {
    std::vector<TYPECPX> x(n);
    for (size_t i = 0; i < n; i++) {
        const double a = 1.0 + 0.5 * std::sin(0.02 * double(i));
        const double ph = 0.07 * double(i);
        x[i] = {float(a * std::cos(ph)), float(a * std::sin(ph))};
    }
    return x;
}

} // namespace

// ---------------------------------------------------------------------------
// FM

TEST(NbfmModem, ConstantInputStepsThePhaseAcrossCalls) {
    NbfmModem m;
    ASSERT_EQ(m.configure(0.3f, false, 0), NbfmModem::Config::Ok);
    const std::vector<float> v(500, 0.2f);
    Flt first;
    Cpx a(m.modulate(v.data(), uint32_t(v.size()), 48000.0));
    Cpx b(m.modulate(v.data(), uint32_t(v.size()), 48000.0));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->samplerate, 48000);
    EXPECT_EQ(a->center_freq, 0);
    std::vector<TYPECPX> all = samples(a.get());
    const auto more = samples(b.get());
    all.insert(all.end(), more.begin(), more.end());
    // Sample n stands at phase n x 2 pi k v: no jump where the calls meet.
    const double step = 2 * M_PI * double(0.3f) * double(0.2f);
    // The step is built from 0.3f and 0.2f and not from 0.3 and 0.2, because an error in the step
    // is multiplied by n. The rounding of the two floats alone adds up to about 2e-5 rad at n =
    // 999, as much as the tolerance.
    for (size_t n = 0; n < all.size(); n++) {
        ASSERT_NEAR(all[n].re, std::cos(step * double(n)), 2e-5) << n;
        ASSERT_NEAR(all[n].im, std::sin(step * double(n)), 2e-5) << n;
    }
}

TEST(NbfmModem, DemodulatesItsOwnSignalOneSampleLateLikeLiquid) {
    NbfmModem m;
    ASSERT_EQ(m.configure(0.25f, false, 0), NbfmModem::Config::Ok);
    const auto v = audio(3000);
    Cpx fm(m.modulate(v.data(), uint32_t(v.size()), 48000.0));
    ASSERT_TRUE(fm);
    // Two calls: the discriminator remembers the last sample of the first.
    const auto x = samples(fm.get());
    // The cut makes y[1234] depend on x[1233], which arrived in the earlier call. Losing that
    // sample would spoil the first value of the second block.
    Cpx head = cf32(std::vector<TYPECPX>(x.begin(), x.begin() + 1234));
    Cpx tail = cf32(std::vector<TYPECPX>(x.begin() + 1234, x.end()));
    Flt y1(m.demodulate(head.get())), y2(m.demodulate(tail.get()));
    ASSERT_TRUE(y1 && y2);
    EXPECT_EQ(y1->samplerate, 48000.0);
    std::vector<float> y = values(y1.get());
    const auto y2v = values(y2.get());
    y.insert(y.end(), y2v.begin(), y2v.end());
    ASSERT_EQ(y.size(), v.size());
    // Sample n of the modulated signal holds the sum of v[0] to v[n-1], so the phase step from
    // x[n-1] to x[n] gives back v[n-1]. y[0] has no earlier sample to compare with and is left out
    // here.
    for (size_t n = 1; n < v.size(); n++) ASSERT_NEAR(y[n], v[n - 1], 1e-4) << n;

    // liquid sees the signal in one piece, so agreement also shows that the cut at 1234 leaves no
    // trace. Here y[0] is compared as well, which requires both to start from the same initial
    // state.
    const auto ref = liquid<float>("freqdem 0.25", x);
    ASSERT_EQ(ref.size(), y.size());
    for (size_t n = 0; n < y.size(); n++) ASSERT_FLOAT_EQ(y[n], ref[n]) << n;
}

TEST(NbfmModem, ConfigureRefusalsChangeNothing) {
    NbfmModem m;
    EXPECT_FLOAT_EQ(m.modulationIndex(), 12500.0f / 48000.0f);
    EXPECT_FALSE(m.hasDemodulator());
    // Both values differ from the defaults and from those in the cases below, so a refused call
    // that stored even one of its arguments would show.
    ASSERT_EQ(m.configure(0.5f, true, 4), NbfmModem::Config::Ok);
    EXPECT_EQ(m.interpolation(), 4);
    struct Case {
        float index;
        // Tells whether the interpolation option was given. When it is false the factor is ignored
        // and the current interpolation stays.
        bool set;
        double factor;
        NbfmModem::Config want;
    };
    // The index range excludes both ends, 0 and 1. NAN needs its own case, since it compares false
    // with everything and slips through a check such as index <= 0 || index >= 1. The BadFactor
    // cases carry a valid index of 0.3, which proves that the index is not stored before the
    // factor has been checked.
    for (const Case c : {Case{0.0f, false, 0, NbfmModem::Config::BadIndex},
                         Case{1.0f, false, 0, NbfmModem::Config::BadIndex},
                         Case{-0.1f, true, 2, NbfmModem::Config::BadIndex},
                         Case{NAN, false, 0, NbfmModem::Config::BadIndex},
                         Case{0.3f, true, 1e9, NbfmModem::Config::BadFactor},
                         Case{0.3f, true, NbfmModem::kMaxInterpolation + 1.0, NbfmModem::Config::BadFactor}}) {
        EXPECT_EQ(m.configure(c.index, c.set, c.factor), c.want) << c.index << " " << c.factor;
        EXPECT_FLOAT_EQ(m.modulationIndex(), 0.5f);
        EXPECT_EQ(m.interpolation(), 4);
    }
    ASSERT_EQ(m.configure(0.25f, false, 0), NbfmModem::Config::Ok);
    EXPECT_EQ(m.interpolation(), 4);  // kept without the option
    // With the option given, 0 and negative factors count as 1 and are not refused, unlike factors
    // above kMaxInterpolation.
    ASSERT_EQ(m.configure(0.25f, true, 0), NbfmModem::Config::Ok);
    EXPECT_EQ(m.interpolation(), 1);
    ASSERT_EQ(m.configure(0.25f, true, -7), NbfmModem::Config::Ok);
    EXPECT_EQ(m.interpolation(), 1);
}

TEST(NbfmModem, InterpolationMultipliesSamplesAndRate) {
    NbfmModem m;
    ASSERT_EQ(m.configure(0.5f, true, 4), NbfmModem::Config::Ok);
    const auto v = audio(250);
    Cpx a(m.modulate(v.data(), uint32_t(v.size()), 12000.5));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->length, 1000u);
    // The rate is multiplied before it is cut to an integer: 12000.5 x 4 = 48002. Cutting first
    // would give 48000.
    EXPECT_EQ(a->samplerate, 48002);
    // The IQ form keeps the centre and multiplies the integer rate.
    std::vector<TYPECPX> iq(100);
    for (size_t i = 0; i < iq.size(); i++) iq[i] = {v[i], 5.0f};
    Cpx in = cf32(iq, 12000, 145000000);
    Cpx b(m.modulate(in.get()));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 400u);
    EXPECT_EQ(b->samplerate, 48000);
    EXPECT_EQ(b->center_freq, 145000000);
    // FM puts the message into the phase, so the magnitude stays 1 for the interpolated samples
    // too, whatever the input holds.
    for (const auto& s : samples(b.get())) ASSERT_NEAR(std::hypot(s.re, s.im), 1.0, 1e-5);
    // Nothing to modulate: no block.
    EXPECT_EQ(m.modulate(v.data(), 0, 48000.0), nullptr);
}

TEST(NbfmModem, InPlaceNeedsADemodulatorFirst) {
    NbfmModem m;
    std::vector<TYPECPX> x = noisyCarrier(64);
    const auto before = x;
    // No configure() has run yet, so there is no demodulator and the call must leave the buffer
    // alone.
    m.demodulateInPlace(x.data(), int(x.size()));
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(x[i].re, before[i].re);
    ASSERT_EQ(m.configure(0.25f, false, 0), NbfmModem::Config::Ok);
    m.demodulateInPlace(x.data(), int(x.size()));
    // Each sample carries the phase step in both parts.
    for (size_t i = 1; i < x.size(); i++) {
        ASSERT_EQ(x[i].re, x[i].im);
        // The expected value is 0.07 / 1.571 = 0.0446 for each sample, although the amplitude
        // varies by a factor of three. Sample 0 is skipped because it has no predecessor.
        ASSERT_NEAR(x[i].re, 0.07 / (2 * M_PI * 0.25), 1e-4);
    }
}

// ---------------------------------------------------------------------------
// AM

TEST(AmModem, ModulationAndSuppressedCarrierDemodulationMatchLiquid) {
    struct Case {
        AmModem::Type type;
        bool suppressed;
        float index;
    };
    const auto v = audio(2000);
    for (const Case c : {Case{AmModem::kDSB, false, 0.6f}, Case{AmModem::kDSB, true, 0.8f},
                         Case{AmModem::kUSB, true, 0.6f}, Case{AmModem::kLSB, true, 0.5f},
                         Case{AmModem::kUSB, false, 0.6f}}) {
        // The harness gets the type as its enum number, so the values of AmModem::Type have to
        // agree with what it expects. to_string keeps six decimals, enough for the indices used
        // here; an index with more digits would reach the harness rounded.
        const std::string args = std::to_string(c.index) + " " + std::to_string(int(c.type)) + " " +
                                 std::to_string(int(c.suppressed));
        AmModem m;
        ASSERT_TRUE(m.configure(c.index, c.type, c.suppressed, -1));
        Cpx am(m.modulate(v.data(), uint32_t(v.size()), 8000.9));
        ASSERT_TRUE(am);
        // The rate is cut and not rounded: 8000.9 becomes 8000.
        EXPECT_EQ(am->samplerate, 8000);
        const auto ref = liquid<TYPECPX>("ampmod " + args, v);
        ASSERT_EQ(ref.size(), v.size());
        const auto got = samples(am.get());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_FLOAT_EQ(got[i].re, ref[i].re) << args << " @" << i;
            ASSERT_FLOAT_EQ(got[i].im, ref[i].im) << args << " @" << i;
        }
        // The in-place form uses the same modulator state: a fresh modem.
        AmModem m2;
        ASSERT_TRUE(m2.configure(c.index, c.type, c.suppressed, -1));
        std::vector<TYPECPX> inplace(v.size());
        // The 9.0 in the imaginary part must have no effect, as the message is taken from the real
        // part.
        for (size_t i = 0; i < v.size(); i++) inplace[i] = {v[i], 9.0f};
        m2.modulateInPlace(inplace.data(), int(inplace.size()));
        for (size_t i = 0; i < got.size(); i++) ASSERT_FLOAT_EQ(inplace[i].re, ref[i].re) << args;
        // With a carrier the modem uses its own envelope detector, which is checked against its
        // recursion in the next test and not against liquid.
        if (!c.suppressed) continue;
        // The harness demodulates got and not ref, so both demodulators work on identical input
        // and modulator rounding stays out of the comparison.
        const auto ref_dem = liquid<float>("ampdemod " + args, got);
        Flt dem(m.demodulate(am.get()));
        ASSERT_TRUE(dem);
        ASSERT_EQ(dem->length, ref_dem.size());
        for (size_t i = 0; i < ref_dem.size(); i++) ASSERT_FLOAT_EQ(dem->data[i], ref_dem[i]) << args << " @" << i;
    }
}

TEST(AmModem, EnvelopeDetectorFollowsItsRecursion) {
    AmModem m;
    // Not configured yet: the block form refuses, the in-place form detects.
    std::vector<TYPECPX> x(40, TYPECPX{0.6f, 0.8f});  // magnitude 1
    for (size_t i = 20; i < x.size(); i++) x[i] = {1.8f, 2.4f};  // a step to 3
    Cpx blk = cf32(x);
    // The refused call must not advance the detector either, since the model below starts from s =
    // 0 for the in-place call.
    EXPECT_EQ(m.demodulate(blk.get()), nullptr);
    auto y = x;
    m.demodulateInPlace(y.data(), int(y.size()));
    // s' = 0.98 s + a, y = s' - s, in float as the model in double steps.
    float s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const float a = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
        const float s2 = float(0.98 * double(s) + double(a));
        ASSERT_FLOAT_EQ(y[i].re, s2 - s) << i;
        ASSERT_EQ(y[i].re, y[i].im);
        s = s2;
    }
    // A constant decays by 0.98 per sample; the step's spike is its height.
    EXPECT_NEAR(y[0].re, 1.0, 1e-6);
    EXPECT_NEAR(y[5].re / y[4].re, 0.98, 1e-4);
    // Since y = a - 0.02 s, the jump at the step is 2 minus 0.02 times the growth of s, and that
    // growth is y[19] = 0.98^19, about 0.681. The result is about 1.986.
    EXPECT_NEAR(y[20].re - y[19].re, 2.0 - 0.02 * y[19].re, 1e-4);

    // configure() must leave the envelope state alone. The model's s is not reset, so the block
    // form has to continue where the in-place form stopped.
    ASSERT_TRUE(m.configure(0.6f, AmModem::kUSB, false, -1));  // with carrier: the envelope again
    Flt d(m.demodulate(blk.get()));
    ASSERT_TRUE(d);
    for (size_t i = 0; i < x.size(); i++) {
        const float a = std::sqrt(x[i].re * x[i].re + x[i].im * x[i].im);
        const float s2 = float(0.98 * double(s) + double(a));
        ASSERT_FLOAT_EQ(d->data[i], s2 - s) << i;  // the state ran on
        s = s2;
    }
}

TEST(AmModem, ConfigureRefusalsAndWhatItKeeps) {
    AmModem m;
    EXPECT_FALSE(m.isConfigured());
    EXPECT_EQ(m.modulate(nullptr, 0, 8000), nullptr);
    // A sideband without carrier would divide by an index of 0.
    EXPECT_FALSE(m.configure(0.0f, AmModem::kUSB, true, 1));
    EXPECT_FALSE(m.configure(0.0f, AmModem::kLSB, true, 1));
    EXPECT_FALSE(m.isConfigured());
    // The refused calls asked for gain control, and that part must not take effect either.
    EXPECT_FALSE(m.agcEnabled());
    // Index 0 is accepted here, because double sideband with carrier does not divide by it.
    ASSERT_TRUE(m.configure(0.0f, AmModem::kDSB, false, 1));
    EXPECT_TRUE(m.agcEnabled());
    // An AGC argument of -1 keeps the current setting, 0 turns it off and 1 turns it on.
    ASSERT_TRUE(m.configure(0.6f, AmModem::kLSB, true, -1));
    EXPECT_TRUE(m.agcEnabled());
    EXPECT_FALSE(m.configure(0.0f, AmModem::kUSB, true, 0));
    EXPECT_EQ(m.type(), AmModem::kLSB);
    EXPECT_TRUE(m.suppressedCarrier());
    EXPECT_FLOAT_EQ(m.modulationIndex(), 0.6f);
    EXPECT_TRUE(m.agcEnabled());
}

TEST(AmModem, GainControlLevelsTheDemodulatedAudio) {
    const auto v = audio(48000);
    float level[2];
    for (int agc = 0; agc < 2; agc++) {
        AmModem m;
        ASSERT_TRUE(m.configure(0.6f, AmModem::kDSB, false, agc));
        std::vector<TYPECPX> x(v.size());
        // A weak carrier of 0.001 keeps the plain envelope between about 0.0005 and 0.0015, so the
        // gain control has a lot to make up.
        for (size_t i = 0; i < v.size(); i++) x[i] = {0.001f * (1.0f + 0.6f * v[i]), 0.0f};
        Cpx b = cf32(x);
        Flt d(m.demodulate(b.get()));
        ASSERT_TRUE(d);
        double q = 0;
        // The first half is left out to give the gain loop and the envelope average time to
        // settle. The level is the mean power of the rest in dB.
        for (size_t i = v.size() / 2; i < v.size(); i++) q += double(d->data[i]) * d->data[i];
        level[agc] = float(10 * std::log10(q / double(v.size() / 2)));
    }
    EXPECT_GT(level[1], level[0] + 20) << level[0] << " " << level[1];
}
