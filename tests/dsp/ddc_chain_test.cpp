/*
 * Drives a DDCChain through its whole cycle: blocks of complex samples are pushed in, finished
 * blocks are popped until null comes back, and the caller frees both. The output is compared with
 * known tones, with scipy's resampler and with another chain fed the same samples differently.
 * Bandwidth and offset are usually set before the first push, because the chain takes its input
 * rate from the block and configures itself then. The queue has to be drained between writes,
 * since push fails once it is full.
 */
#include "dsp/ddc_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/analog_modems.h"
#include "ref/pyref.h"
#include "test_signals.h"

namespace {

struct BlockFree {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using Block = std::unique_ptr<CpxBlock, BlockFree>;

constexpr int64_t kRate = 2400000;
constexpr int64_t kCentre = 145800000;

// x holds the channels one after another, so channel c starts at c * n. Its size must be a
// multiple of channels: the length is rounded down, while the copy takes all of x.
Block makeBlock(const std::vector<TYPECPX>& x, int64_t rate = kRate, int channels = 1) {
    const size_t n = x.size() / size_t(channels);
    CpxBlock* b = CpxBlockAlloc(int(n), channels, CF32);
    b->length = uint32_t(n);
    b->samplerate = rate;
    b->center_freq = kCentre;
    b->timestamp = 1700000000123;
    b->gps_fix = 1;
    b->latitude = 48.5;
    b->longitude = 2.25;
    b->altitude = 120;
    std::copy(x.begin(), x.end(), static_cast<TYPECPX*>(b->data));
    return Block(b);
}

// Writes x in pieces cycling through `sizes`, collecting every output.
std::vector<TYPECPX> runChain(DDCChain& d, const std::vector<TYPECPX>& x, const std::vector<size_t>& sizes,
                              int64_t rate = kRate, std::vector<Block>* blocks = nullptr) {
    std::vector<TYPECPX> out;
    size_t pos = 0, i = 0;
    while (pos < x.size()) {
        const size_t n = std::min(x.size() - pos, sizes[i++ % sizes.size()]);
        // Each write gets its own copy, because push can mix the samples in place and the caller's
        // x has to stay usable for another run.
        Block b = makeBlock(std::vector<TYPECPX>(x.begin() + long(pos), x.begin() + long(pos + n)), rate);
        EXPECT_TRUE(d.push(b.get(), 0));
        while (CpxBlock* o = d.pop()) {
            const auto* p = static_cast<const TYPECPX*>(o->data);
            out.insert(out.end(), p, p + o->length);
            if (blocks)
                blocks->emplace_back(o);
            else
                CpxBlockFree(o);
        }
        pos += n;
    }
    return out;
}

// from skips the start-up transient and must be below y.size(), or the division is 0 / 0. The
// 1e-30 keeps the logarithm finite on silence, which then reads -300 dB.
double meanPowerDb(const std::vector<TYPECPX>& y, size_t from) {
    double q = 0;
    for (size_t k = from; k < y.size(); k++) q += double(y[k].re) * y[k].re + double(y[k].im) * y[k].im;
    return 10 * std::log10(q / double(y.size() - from) + 1e-30);
}

std::vector<TYPECPX> toTypecpx(const std::vector<std::complex<float>>& v) {
    std::vector<TYPECPX> out(v.size());
    for (size_t i = 0; i < v.size(); i++) out[i] = {v[i].real(), v[i].imag()};
    return out;
}

} // namespace

TEST(DDCChain, CutsTheChannelToTheBandwidthAndRejectsLikeResamplePoly) {
    // A tone at +25 kHz comes out at 0 Hz, 48000 samples per second, centre
    // moved by the offset. The LO set before the first write waits for it.
    DDCChain d;
    EXPECT_EQ(d.getLastRMS(), -140.0f);
    EXPECT_FALSE(d.setLO(25000));
    ASSERT_TRUE(d.setOutBandwidth(48000));
    std::vector<Block> blocks;
    const auto y = runChain(d, testsig::tone(480000, 25000.0 / kRate), {65536}, kRate, &blocks);
    ASSERT_TRUE(d.resampling());
    ASSERT_FALSE(blocks.empty());
    for (const Block& b : blocks) {
        EXPECT_EQ(b->samplerate, 48000);
        EXPECT_EQ(b->center_freq, kCentre + 25000);
        EXPECT_EQ(b->timestamp, 1700000000123);
        EXPECT_EQ(b->gps_fix, 1);
        EXPECT_EQ(b->latitude, 48.5);
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(b->type, CF32);
    }
    // 0.975 is sqrt(0.95), the gain at which the mixer settles; the first 2000 outputs are left
    // out because mixer and filters are still settling there.
    EXPECT_NEAR(testsig::toneAmplitude(y, 2000, y.size() - 2000, 0.0), 0.975, 0.03);
    EXPECT_TRUE(d.setLO(25000));  // now the input rate is known

    // Stop band: level of tones outside +-24 kHz of the channel relative to
    // one inside, beside scipy's resample_poly on the same mixing job.
    constexpr double kMarginDb = 6.0;
    // Each call builds a new chain, so no tone meets the filter history of the one before. The
    // result is an absolute level; subtracting the level of a tone 5 kHz inside the channel
    // cancels the fixed gains of the two implementations.
    auto level = [](double cycles, bool ref) {
        const auto x = testsig::tone(480000, cycles);
        std::vector<TYPECPX> out;
        if (ref) {
            out = toTypecpx(pyref::run<std::complex<float>>("ddc_ref.py", "", x, "2400000 25000 1 50"));
        } else {
            DDCChain c;
            c.setOutBandwidth(48000);
            c.setLO(25000);
            out = runChain(c, x, {131072});
        }
        return meanPowerDb(out, 2000);
    };
    const double pass_tavex = level((25000.0 + 5000) / kRate, false);
    const double pass_ref = level((25000.0 + 5000) / kRate, true);
    // Each offset lies outside the 24 kHz half width and would fold into the channel at 48000
    // samples per second if it were not filtered first: 40000 - 48000 = -8000 Hz, and -300000 + 6
    // * 48000 = -12000 Hz.
    for (const double off : {40000.0, 60000.0, 100000.0, 250000.0, -300000.0}) {
        const double cycles = (25000.0 + off) / kRate;
        const double tavex = level(cycles, false) - pass_tavex;
        const double ref = level(cycles, true) - pass_ref;
        printf("stop band at %+.0f Hz: tavex %.1f dB, resample_poly %.1f dB\n", off, tavex, ref);
        EXPECT_LT(tavex, ref + kMarginDb) << off;
    }
}

TEST(DDCChain, WriteSizesDoNotChangeTheOutput) {
    const auto x = testsig::noise(400000, 7, 0.3f);
    std::vector<TYPECPX> first;
    // The first entry, one whole write, becomes the reference; the mixed sizes, down to a single
    // sample, make the chain carry its state over at awkward places.
    for (const std::vector<size_t>& sizes :
         {std::vector<size_t>{400000}, {65536}, {1000, 7, 33333, 1}, {131073, 4096}}) {
        DDCChain d;
        d.setOutBandwidth(48000);
        d.setLO(-31000);
        const auto y = runChain(d, x, sizes);
        if (first.empty()) {
            first = y;
            ASSERT_GT(first.size(), 5000u);
            continue;
        }
        ASSERT_EQ(y.size(), first.size()) << sizes[0];
        for (size_t k = 0; k < y.size(); k++) {
            ASSERT_EQ(y[k].re, first[k].re) << sizes[0] << " @" << k;
            ASSERT_EQ(y[k].im, first[k].im) << sizes[0] << " @" << k;
        }
    }
}

TEST(DDCChain, SwallowsOneDelayAfterConfigurationAndReset) {
    // 2.4 MS/s to 75 kS/s is four halvings and then the resampler; writes
    // of whole fast-filter blocks give a steady count per write.
    DDCChain d;
    d.setOutBandwidth(48000);
    // n is 131072, which becomes 8192 samples at the stage rate of 150000, and the resampler makes
    // 8192 * 48000 / 150000 = 2621.44 of them. The count per write can therefore differ by a
    // sample, hence the tolerance of 2.
    const size_t n = 2048 * 16 * 4;
    const auto x = testsig::noise(n * 3, 3, 0.3f);
    auto count = [&](size_t part) {
        Block b = makeBlock(std::vector<TYPECPX>(x.begin() + long(part * n), x.begin() + long((part + 1) * n)));
        EXPECT_TRUE(d.push(b.get(), 0));
        size_t got = 0;
        while (CpxBlock* o = d.pop()) {
            got += o->length;
            CpxBlockFree(o);
        }
        return long(got);
    };
    const long first = count(0);
    ASSERT_EQ(d.stageRate(), 150000);
    const int swallowed = d.outputDelay();
    EXPECT_GT(swallowed, 1000);
    const long steady = count(1);
    EXPECT_NEAR(double(steady), double(n) * 48000 / kRate, 2);
    // The first write comes out short by outputDelay() samples, so adding them back has to give
    // the steady count; after reset() the same loss must appear again.
    EXPECT_NEAR(double(first + swallowed), double(steady), 2);
    d.reset();
    EXPECT_NEAR(double(count(2) + swallowed), double(steady), 2);
}

TEST(DDCChain, SameRateOnlyShiftsAndGivesOneBlockPerWrite) {
    DDCChain d;
    d.setOutBandwidth(250000);
    d.setLO(10000);
    for (const size_t n : {size_t(262144), size_t(1000), size_t(77777)}) {
        auto x = testsig::tone(n, 10000.0 / 250000);
        Block b = makeBlock(x, 250000);
        ASSERT_TRUE(d.push(b.get(), 0));
        // Output and input rate are equal, so no resampler is in use and no output is held back:
        // each write of n samples gives n at once, even for odd sizes like 77777.
        EXPECT_FALSE(d.resampling());
        EXPECT_EQ(d.outputDelay(), 0);
        Block o(d.pop());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->length, n);
        EXPECT_EQ(o->samplerate, 250000);
        EXPECT_EQ(d.pop(), nullptr);
        // The input was mixed in place, to a constant: the written block
        // changed as well.
        const auto* in = static_cast<const TYPECPX*>(b->data);
        EXPECT_NEAR(in[n - 1].re, in[n - 2].re, 1e-3);
        EXPECT_NEAR(in[n - 1].im, in[n - 2].im, 1e-3);
        EXPECT_NEAR(std::hypot(in[n - 1].re, in[n - 1].im), 0.975, 0.01);
        float moved = 0;
        // The tone's imaginary part swings between -1 and 1 while the mixed one stands still, so a
        // gap above 0.5 proves that the input block itself was overwritten.
        for (size_t k = 0; k < n; k++) moved = std::max(moved, std::fabs(x[k].im - in[k].im));
        EXPECT_GT(moved, 0.5f);
        EXPECT_EQ(memcmp(in, o->data, n * sizeof(TYPECPX)), 0);
    }
}

TEST(DDCChain, ChannelOfAMultiChannelBlock) {
    const size_t n = 300000;
    // Channels 0 and 1 stay zero, so if push read the wrong channel, the output would be silence
    // and differ from the single-channel run.
    std::vector<TYPECPX> x(3 * n);
    const auto two = testsig::tone(n, 0.01);
    std::copy(two.begin(), two.end(), x.begin() + long(2 * n));
    DDCChain d, one;
    d.setOutBandwidth(48000);
    one.setOutBandwidth(48000);
    Block b = makeBlock(x, kRate, 3);
    EXPECT_FALSE(d.push(b.get(), 3));
    ASSERT_TRUE(d.push(b.get(), 2));
    Block single = makeBlock(two);
    ASSERT_TRUE(one.push(single.get(), 0));
    Block a(d.pop()), r(one.pop());
    ASSERT_TRUE(a && r);
    ASSERT_EQ(a->length, r->length);
    EXPECT_EQ(memcmp(a->data, r->data, a->length * sizeof(TYPECPX)), 0);
    // The other channels are untouched.
    EXPECT_EQ(static_cast<TYPECPX*>(b->data)[0].re, 0.0f);
}

TEST(DDCChain, SquelchOnSilenceQueuesNothing) {
    DDCChain d;
    d.setOutBandwidth(48000);
    d.setSquelch(-60, true);
    Block z = makeBlock(std::vector<TYPECPX>(300000));
    // push returns true although nothing is queued: a closed squelch is a normal result, not a
    // refusal. The level of pure zeros is the logarithm of 0, minus infinity, and not the -140
    // reported before the first write.
    ASSERT_TRUE(d.push(z.get(), 0));
    EXPECT_EQ(d.queued(), 0);
    EXPECT_TRUE(std::isinf(d.getLastRMS()) && d.getLastRMS() < 0);
    // Loud enough passes.
    Block t = makeBlock(testsig::tone(300000, 0.001, 0.5));
    ASSERT_TRUE(d.push(t.get(), 0));
    EXPECT_GT(d.queued(), 0);
    EXPECT_NEAR(d.getLastRMS(), 20 * std::log10(0.5 * 0.975), 1.0);
    EXPECT_FLOAT_EQ(DDCChain::rmslvl(testsig::tone(100, 0.1, 0.1).data(), 100), -20.0f);
}

TEST(DDCChain, FullQueueRefusesAndOverflowIsDroppedAloud) {
    DDCChain d("ovf");
    d.setOutBandwidth(250000);
    Block b = makeBlock(testsig::noise(1000, 1), 250000);
    for (int i = 0; i < DDCChain::kQueueBlocks; i++) ASSERT_TRUE(d.push(b.get(), 0));
    EXPECT_FALSE(d.push(b.get(), 0));
    while (CpxBlock* o = d.pop()) CpxBlockFree(o);
    // 25 chunks in one write: 20 queued, 5 dropped, said once in two lines.
    const size_t n = size_t(DDCChain::kDefaultChunk) * 25;
    Block big = makeBlock(std::vector<TYPECPX>(n), 250000);
    testing::internal::CaptureStderr();
    // push still returns true when part of the write is dropped; the text on stderr tells of the
    // loss.
    EXPECT_TRUE(d.push(big.get(), 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.queued(), DDCChain::kQueueBlocks);
    EXPECT_EQ(err,
              "DDC(ovf) : outqueue is full, one packet [length=262144 samples] dropped.\n"
              "DDC(ovf) : Reduce length of input packets!!!\n");
}

TEST(DDCChain, RefusesWhatItCannotConfigure) {
    DDCChain d;
    Block b = makeBlock(testsig::noise(1000, 1));
    EXPECT_FALSE(d.push(b.get(), 0));  // no bandwidth
    EXPECT_FALSE(d.setOutBandwidth(0));
    EXPECT_FALSE(d.setOutBandwidth(-5));
    // 1 and 3000000 are accepted by setOutBandwidth and refused later by push, which has the
    // source rate at hand to compare with.
    ASSERT_TRUE(d.setOutBandwidth(1));
    EXPECT_FALSE(d.push(b.get(), 0));  // 1 Hz is no bandwidth
    ASSERT_TRUE(d.setOutBandwidth(3000000));
    EXPECT_FALSE(d.push(b.get(), 0));  // wider than its source
    ASSERT_TRUE(d.setOutBandwidth(48000));
    EXPECT_TRUE(d.push(b.get(), 0));
    EXPECT_FALSE(d.setLO(1300000));  // beyond half the input rate
    // NaN compares false with every number, so a range check written the wrong way round would let
    // it pass.
    EXPECT_FALSE(d.setLO(NAN));
    Block slow = makeBlock(testsig::noise(1000, 1), 0);
    // A source rate of 0 does more than fail: the chain is no longer configured afterwards,
    // although the push at 48000 had succeeded.
    EXPECT_FALSE(d.push(slow.get(), 0));
    EXPECT_FALSE(d.configured());
    Block cs16(CpxBlockAlloc(100, 1, CS16T));
    EXPECT_FALSE(d.push(cs16.get(), 0));
    EXPECT_FALSE(d.push(nullptr, 0));
}

TEST(DDCChain, AttachedFmDemodulatorGivesTheModulatingTone) {
    // FM at +25 kHz: 3 kHz deviation by a 1 kHz tone.
    const size_t n = 480000;
    std::vector<TYPECPX> x(n);
    double ph = 0;
    for (size_t k = 0; k < n; k++) {
        x[k] = {float(std::cos(ph)), float(std::sin(ph))};
        const double f = 25000 + 3000 * std::sin(2 * M_PI * 1000 * double(k) / kRate);
        // Summing the phase step by step keeps it continuous while the frequency swings between 22
        // and 28 kHz.
        ph += 2 * M_PI * f / kRate;
    }
    auto fm = std::make_shared<NbfmModem>();
    DDCChain plain, with_idle, with_fm;
    for (DDCChain* d : {&plain, &with_idle, &with_fm}) {
        d->setOutBandwidth(48000);
        d->setLO(25000);
    }
    with_idle.setDemodulator(std::make_shared<NbfmModem>());  // never configured: passes samples
    ASSERT_EQ(fm->configure(3000.0f / 48000, false, 0), NbfmModem::Config::Ok);
    with_fm.setDemodulator(fm);
    const auto a = runChain(plain, x, {65536});
    const auto b = runChain(with_idle, x, {65536});
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(TYPECPX)), 0);

    const auto y = runChain(with_fm, x, {65536});
    ASSERT_GT(y.size(), 5000u);
    double best_hz = 0, best = 0;
    for (double hz = 100; hz <= 10000; hz += 50) {
        std::complex<double> acc = 0;
        for (size_t k = 0; k < y.size(); k++) {
            // The demodulator writes the same real value to both parts, so the correlation can use
            // re alone.
            ASSERT_EQ(y[k].re, y[k].im);
            acc += double(y[k].re) * std::polar(1.0, -2 * M_PI * hz * double(k) / 48000);
        }
        if (std::abs(acc) > best) best = std::abs(acc), best_hz = hz;
    }
    EXPECT_EQ(best_hz, 1000);
    // Deviation 3 kHz over index 3000/48000: amplitude 1.
    EXPECT_NEAR(2 * best / double(y.size()), 1.0, 0.1);
}
