/*
 * Tests a bank of overlap-save channels that cuts one wideband stream into several narrower ones.
 * Samples enter through put, which runs a block whenever N samples have gathered and then steps on
 * by S = N - 4096. Awake channels queue decimated output, and get hands it out as blocks the
 * caller must free. One channel acts as feeder and put answers -3 without one, so the tests
 * allocate a channel, set its centre and wake it before feeding. Results are held against a numpy
 * script run through pyref, tones of known frequency, or exact sample counts.
 */
#include "dsp/os_channelizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/fftwmt.h"
#include "ref/pyref.h"
#include "test_signals.h"

namespace {

using cpx = std::complex<double>;
using testsig::relError;
using testsig::toneDb;

// Input rate for nearly all tests. Divided by a bandwidth it gives the decimation g, rounded up:
// 2048000 / 25000 = 81.92 becomes 82, while 2048000 / 64000 is exactly 32.
const double kRate = 2048000.0;

// Gaussian noise (sigma per component) plus tones {Hz, amplitude}.
std::vector<TYPECPX> wideband(size_t n, unsigned seed, std::vector<std::pair<double, double>> tones = {},
                              float sigma = 0.3f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<TYPECPX> v(n);
    for (size_t i = 0; i < n; i++) {
        cpx s(d(rng), d(rng));
        // The phase is worked out from the index for each sample instead of being accumulated, so
        // rounding does not build up over long signals. A tone at 310000 Hz advances 310000 /
        // 2048000, about 0.151 turns a sample.
        for (auto& t : tones) s += std::polar(t.second, 2 * M_PI * t.first / kRate * double(i));
        v[i] = TYPECPX{float(s.real()), float(s.imag())};
    }
    return v;
}

// Puts `in` in pieces of at most `piece` samples and collects every listed
// channel's output after each piece.
std::vector<std::vector<TYPECPX>> channelize(OverlapSaveMultichannel& bank, const std::vector<TYPECPX>& in,
                                             const std::vector<int>& channels, size_t piece, unsigned seed = 1) {
    // The seed fixes the piece sizes, so a failing run can be repeated. Sizes from 1 to piece make
    // block ends fall inside pieces as well as between them.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(1, piece);
    std::vector<std::vector<TYPECPX>> out(channels.size());
    for (size_t pos = 0; pos < in.size();) {
        const size_t n = std::min(size(rng), in.size() - pos);
        const int rc = bank.put(in.data() + pos, long(n));
        // 1 means at least one block ran, -2 that the samples were stored but no block is complete
        // yet. Other codes are refusals, and the samples would then be missing from the output.
        EXPECT_TRUE(rc == 1 || rc == -2) << rc;
        pos += n;
        for (size_t c = 0; c < channels.size(); c++) {
            // A count of 0 asks for everything queued, and null ends the loop. Emptying each
            // channel after each piece keeps the output room from filling up, which would make the
            // bank skip blocks and break the comparison with a continuous reference.
            while (CpxBlock* b = bank.get(channels[c], 0)) {
                const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
                out[c].insert(out[c].end(), s, s + b->length);
                CpxBlockFree(b);
            }
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, design and configuration

TEST(OverlapSaveChannelizer, Config) {
    EXPECT_THROW(OverlapSaveMultichannel(kRate, 4, 4097, 4097), std::invalid_argument);
    // With N = 4096 the step N - 4096 would be 0 and the stream could never move on. 4097, which
    // would leave a step of 1, is refused too.
    EXPECT_THROW(OverlapSaveMultichannel(kRate, 4, 4096, 4096), std::invalid_argument);
    EXPECT_THROW(OverlapSaveMultichannel(0.0, 4, 8192, 8192), std::invalid_argument);
    EXPECT_THROW(OverlapSaveMultichannel(kRate, 0, 8192, 8192), std::invalid_argument);
    EXPECT_THROW(OverlapSaveMultichannel(kRate, 4, 8192, 0), std::invalid_argument);

    OverlapSaveMultichannel bank(kRate, 6, 8192, 8192);
    EXPECT_EQ(bank.getChannelCount(), 6);
    // The output rate is kRate / g, with g the ratio rounded up and not below 2. Oversampling is
    // kept only when it divides g: 32 is a multiple of 4, so 4 stays, but 21 is not, so the
    // channel falls back to 1.
    struct Case {
        int bandwidth, oversampling;
        double rate;
        int expectOversampling;
    } cases[] = {
        {25000, 1, kRate / 82, 1},     // g = 82
        {1024000, 1, kRate / 2, 1},    // R/2 <= B: g = 2
        {5000000, 1, kRate / 2, 1},
        {100000, 4, kRate / 21, 1},    // g = 21 is no multiple of 4
        {64000, 4, kRate / 32, 4},     // exact ratio: g = 32
        {64001, 2, kRate / 32, 2},
    };
    for (const Case& c : cases) {
        // The six cases fill the six slots in order. The checks below rely on this: slot 0 holds
        // the 25000 Hz channel, and no slot is left over.
        const int idx = bank.allocChannel(c.bandwidth, c.oversampling);
        ASSERT_GE(idx, 0);
        EXPECT_DOUBLE_EQ(bank.getOLASOutSampleRate(idx), c.rate) << c.bandwidth;
        EXPECT_EQ(bank.getOLASOutOversampling(idx), c.expectOversampling) << c.bandwidth;
        EXPECT_FALSE(bank.isActiveState(idx));
    }
    EXPECT_NEAR(bank.getOLASOutSampleRate(0), 24975.6, 0.1);
    EXPECT_FALSE(bank.hasSpareChannel());
    EXPECT_EQ(bank.allocChannel(25000, 1), -1);
    // Frees one slot in the middle. The two refused bandwidths must not use it up, which shows
    // when the next valid request still gets index 3.
    bank.releaseChannel(3);
    EXPECT_TRUE(bank.hasSpareChannel());
    EXPECT_EQ(bank.allocChannel(0, 1), -1);  // bandwidth refused
    EXPECT_EQ(bank.allocChannel(-5, 1), -1);
    EXPECT_EQ(bank.allocChannel(25000, 1), 3);

    // Bad indexes and empty slots.
    bank.releaseChannel(5);
    // Covers a negative index, the slot just released, the first index past the end of six, and
    // one far outside. Getters must answer with their fixed defaults, and the setters below must
    // do nothing.
    for (int bad : {-1, 5, 6, 1000}) {
        EXPECT_DOUBLE_EQ(bank.getOLASOutSampleRate(bad), -1.0);
        EXPECT_EQ(bank.getOLASOutOversampling(bad), -1);
        EXPECT_DOUBLE_EQ(bank.getCenterOfWindow(bad), -1.0);
        EXPECT_FLOAT_EQ(bank.getRmsPowerThreshold(bad), -160.0f);
        EXPECT_FLOAT_EQ(bank.getRmsPowerLevel(bad), 0.0f);
        EXPECT_FALSE(bank.isRmsAboveThreshold(bad));
        EXPECT_FALSE(bank.isActiveState(bad));
        EXPECT_FALSE(bank.amIFeeder(bad));
        EXPECT_FALSE(bank.hasData(bad, 0));
        EXPECT_EQ(bank.get(bad, 0), nullptr);
        bank.enterActiveState(bad);
        bank.setCenterOfWindow(bad, 1000.0);
        bank.reset(bad);
    }
    // Allocated channels start asleep, and waking a bad index must not count, so the total is
    // still zero.
    EXPECT_EQ(bank.getActiveChannelCount(), 0);

    // RMS values are stored, not measured.
    EXPECT_FLOAT_EQ(bank.getRmsPowerThreshold(0), -160.0f);
    bank.setRmsPowerThreshold(0, -20.0f);
    EXPECT_FLOAT_EQ(bank.getRmsPowerThreshold(0), -20.0f);
    EXPECT_FLOAT_EQ(bank.getRmsPowerLevel(0), 0.0f);
    // The level stays at 0.0, so only the threshold decides: 0 is above -20 but not above 3.
    EXPECT_TRUE(bank.isRmsAboveThreshold(0));
    bank.setRmsPowerThreshold(0, 3.0f);
    EXPECT_FALSE(bank.isRmsAboveThreshold(0));
    bank.clearRmsPowerThreshold(0);
    EXPECT_FLOAT_EQ(bank.getRmsPowerThreshold(0), -160.0f);
}

TEST(OverlapSaveChannelizer, Centring) {
    // One bin is 2048000 / 65536 = 31.25 Hz wide. The first case asks for 28.125 Hz and the second
    // for -15.625 Hz; both are less than a bin from zero and are set to 0.
    const int N = 65536;
    OverlapSaveMultichannel bank(kRate, 2, N, N);
    const int c = bank.allocChannel(25000, 1);  // g = 82
    // The centre is limited so that the channel's whole output band stays inside the input band:
    // (2048000 - 24975.61) / 2 is about 1011512.195 Hz. Requests beyond that on either side end at
    // the limit and print a warning.
    struct Case {
        double asked, expect;
        bool warns;
    } cases[] = {
        {kRate / N * 0.9, 0.0, false},   // below one bin: 0
        {-kRate / N * 0.5, 0.0, false},
        {300000.0, 300000.0, false},
        {-512345.5, -512345.5, false},
        {kRate / 2, (kRate - kRate / 82) / 2, true},
        {-kRate, -(kRate - kRate / 82) / 2, true},
    };
    for (const Case& k : cases) {
        // Output is captured per case, so a warning from one request cannot be mistaken for that
        // of another, and a silent case can be checked for printing nothing.
        testing::internal::CaptureStdout();
        bank.setCenterOfWindow(c, k.asked);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NEAR(bank.getCenterOfWindow(c), k.expect, 1e-6) << k.asked;
        if (k.warns) {
            char line[200];
            // The whole line is compared, including the function signature, the six decimals of %f
            // and the newline. Changing the wording of the message breaks this test.
            snprintf(line, sizeof line, "void OverlapSaveChannel::setCenterOfWindow(double) warning, freq outside "
                                        "window, fixed at = %f\n", k.expect);
            EXPECT_EQ(printed, line);
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

// Follows the feeder role through one long sequence. Each step starts from the state the previous
// one left, so inserting or reordering calls changes the later expectations.
TEST(OverlapSaveChannelizer, FeederHandOver) {
    OverlapSaveMultichannel bank(kRate, 4, 8192, 8192);
    std::vector<TYPECPX> in(8192, TYPECPX{0.1f, 0});
    EXPECT_EQ(bank.put(in.data(), 100), -3);  // no channel at all
    EXPECT_EQ(bank.allocChannel(50000, 1), 0);
    // The first channel allocated becomes the feeder although it is still asleep, so put accepts
    // samples before any channel is awake.
    EXPECT_TRUE(bank.amIFeeder(0));
    EXPECT_EQ(bank.put(in.data(), 8000), -2);
    // The block runs, no channel is awake: the feeder is dropped.
    EXPECT_EQ(bank.put(in.data(), 192), 1);
    EXPECT_FALSE(bank.amIFeeder(0));
    EXPECT_EQ(bank.put(in.data(), 10), -3);

    EXPECT_EQ(bank.allocChannel(50000, 1), 1);
    EXPECT_TRUE(bank.amIFeeder(1));  // there was none
    EXPECT_EQ(bank.allocChannel(50000, 1), 2);
    EXPECT_TRUE(bank.amIFeeder(1));
    bank.enterActiveState(2);  // the feeder sleeps: 2 takes over
    EXPECT_TRUE(bank.amIFeeder(2));
    bank.enterActiveState(0);  // channel 0 always becomes the feeder
    EXPECT_TRUE(bank.amIFeeder(0));
    bank.enterActiveState(1);  // an awake feeder stays
    EXPECT_TRUE(bank.amIFeeder(0));
    EXPECT_EQ(bank.getActiveChannelCount(), 3);

    bank.enterSleepingState(0);  // lowest other awake channel
    EXPECT_TRUE(bank.amIFeeder(1));
    bank.releaseChannel(1);  // lowest awake
    EXPECT_TRUE(bank.amIFeeder(2));
    bank.enterSleepingState(2);  // nobody awake: none
    EXPECT_FALSE(bank.amIFeeder(0));
    EXPECT_FALSE(bank.amIFeeder(2));
    EXPECT_EQ(bank.put(in.data(), 10), -3);

    // Waking a channel while there is no feeder gives it the role at once, so put would work again
    // from here.
    bank.enterActiveState(2);
    EXPECT_TRUE(bank.amIFeeder(2));
    bank.releaseChannel(2);  // only sleepers remain: the lowest one
    EXPECT_TRUE(bank.amIFeeder(0));
    EXPECT_FALSE(bank.isActiveState(0));
    // With the last channel gone the bank is back where it started, and put refuses as it did
    // before the first allocation.
    bank.releaseChannel(0);
    EXPECT_EQ(bank.put(in.data(), 10), -3);
}

TEST(OverlapSaveChannelizer, PutRefusals) {
    OverlapSaveMultichannel bank(kRate, 2, 8192, 4096);
    bank.allocChannel(50000, 1);
    bank.enterActiveState(0);
    std::vector<TYPECPX> in(20000, TYPECPX{0, 0});
    EXPECT_EQ(bank.put(nullptr, 10), -1);
    EXPECT_EQ(bank.put(in.data(), -1), -1);
    // Capacity N + block + 4097: a caller that puts at most a block at a time
    // is never refused.
    EXPECT_EQ(bank.put(in.data(), 8192 + 4096 + 4097), -1);
    // The refusals above must leave the bank usable. Fifty puts of 4096 are 204800 samples, many
    // times the capacity, so this also shows that running blocks frees input space again.
    for (int i = 0; i < 50; i++) {
        const int rc = bank.put(in.data(), 4096);
        EXPECT_TRUE(rc == 1 || rc == -2) << rc;
    }

    // The CpxBlock form of put accepts CF32 data only. A block of CS16T is refused, and the caller
    // still owns and frees the block after a refusal as well as after success.
    CpxBlock* cs16 = CpxBlockAlloc(100, 1, CS16T);
    cs16->length = 100;
    EXPECT_EQ(bank.put(cs16), -1);
    CpxBlockFree(cs16);
    EXPECT_EQ(bank.put(static_cast<const CpxBlock*>(nullptr)), -1);
    CpxBlock* cf32 = CpxBlockAlloc(100, 1, CF32);
    cf32->length = 100;
    const int rc = bank.put(cf32);
    EXPECT_TRUE(rc == 1 || rc == -2);
    CpxBlockFree(cf32);
}

// ---------------------------------------------------------------------------
// Against numpy

TEST(OverlapSaveChannelizer, ChannelsMatchNumpy) {
    const int N = 16384;
    const auto in = wideband(300000, 3, {{310000, 0.5}, {-500000, 0.2}, {1000, 0.3}});
    // The decimations are 82, 21, 32 and 9. At N = 16384 a bin is 125 Hz, so 300000 and 700000
    // fall on bins while -512345.6 lies between two, which also tests the part of the shift that
    // whole bins cannot give.
    struct Case {
        int bandwidth;
        double centre;
    } cases[] = {{25000, 300000.0}, {100000, -512345.6}, {64000, 0.0}, {250000, 700000.0}};
    OverlapSaveMultichannel bank(kRate, 4, N, N);
    std::vector<int> idx;
    for (const Case& c : cases) {
        const int i = bank.allocChannel(c.bandwidth, 1);
        bank.setCenterOfWindow(i, c.centre);
        bank.enterActiveState(i);
        idx.push_back(i);
    }
    // All four channels are fed by the same run with random pieces, so they must work side by side
    // from one input without disturbing each other.
    const auto out = channelize(bank, in, idx, size_t(N), 7);
    for (size_t c = 0; c < idx.size(); c++) {
        char args[200];
        // The script takes rate, bandwidth, centre and N in this order. Channels and script must
        // get the same centre, hence the six decimals.
        snprintf(args, sizeof args, "%.3f %d %.6f %d", kRate, cases[c].bandwidth, cases[c].centre, N);
        const auto ref = pyref::run<TYPECPX>("os_channelizer_ref.py", "", in, args);
        // Whole blocks only: outputs up to the end of the last full block.
        const size_t S = N - 4096, blocks = (in.size() - 4096) / S;
        const int g = int(std::lround(kRate / bank.getOLASOutSampleRate(idx[c])));
        // The count is blocks * S / g rounded up, since sample 0 of the grid is also an output.
        // Here S = 12288 and blocks = 24, so for g = 82 it is 294912 / 82 = 3596.5, giving 3597.
        const size_t expect = (4096 + blocks * S - 4096 + size_t(g) - 1) / size_t(g);
        EXPECT_EQ(out[c].size(), expect) << cases[c].bandwidth;
        // The comparison below runs over the length of our output, so the reference must be at
        // least that long. An ASSERT stops the test before relError could read past it.
        ASSERT_GE(ref.size(), out[c].size());
        EXPECT_LT(relError(out[c], ref, out[c].size()), 1e-4) << cases[c].bandwidth;
    }
}

TEST(OverlapSaveChannelizer, DecimationLongerThanABlock) {
    // g = 20480 > S = 4096: most blocks hold no output sample, and the grid
    // must still run on every g input samples.
    const int N = 8192;
    // 72 blocks of 4096 fit, which is 294912 samples or 14.4 grid steps, so 15 outputs are due.
    // One falls in every fifth block, as 20480 / 4096 = 5. The 20 Hz tone lies inside the 100 Hz
    // channel.
    const auto in = wideband(300000, 5, {{20, 1.0}});
    OverlapSaveMultichannel bank(kRate, 1, N, N);
    const int c = bank.allocChannel(100, 1);
    ASSERT_DOUBLE_EQ(bank.getOLASOutSampleRate(c), 100.0);
    bank.enterActiveState(c);
    const auto out = channelize(bank, in, {c}, size_t(N));
    const auto ref = pyref::run<TYPECPX>("os_channelizer_ref.py", "", in, "2048000 100 0 8192");
    ASSERT_GE(out[0].size(), 10u);
    ASSERT_GE(ref.size(), out[0].size());
    EXPECT_LT(relError(out[0], ref, out[0].size()), 1e-4);
}

// ---------------------------------------------------------------------------
// Behaviour a radio user sees

TEST(OverlapSaveChannelizer, ToneShiftSignAndRejection) {
    const int N = 32768;
    const double centre = -300000.0, delta = 3000.0;
    const double outRate = kRate / 82;
    // Builds a new bank for each signal, so no filter history or queued output carries over from
    // one tone to the next. A sigma of 0 leaves only the tones.
    auto run = [&](std::vector<std::pair<double, double>> tones) {
        OverlapSaveMultichannel bank(kRate, 1, N, N);
        const int c = bank.allocChannel(25000, 1);
        bank.setCenterOfWindow(c, centre);
        bank.enterActiveState(c);
        return channelize(bank, wideband(400000, 9, tones, 0.0f), {c}, 5000)[0];
    };
    // The wanted tone sits at +delta with unity gain; its mirror is absent.
    const auto wanted = run({{centre + delta, 1.0}});
    ASSERT_GT(wanted.size(), 4000u);
    // Frequencies here are fractions of the output rate: 3000 / 24975.6 is about 0.12. If the
    // shift had the wrong sign or the spectrum were mirrored, the energy would not show up at this
    // place.
    EXPECT_NEAR(toneDb(wanted, delta / outRate, 0), 0.0, 0.05);
    EXPECT_LT(toneDb(wanted, -delta / outRate, 0), -60.0);
    // Neighbours 40 and 60 kHz away leave next to nothing.
    for (double away : {40000.0, -60000.0, 400000.0}) {
        const auto rejected = run({{centre + away, 1.0}});
        // Total power is measured because a leftover tone folds to some other place after
        // decimation: 40000 Hz away would appear at 40000 - 2 * 24975.6, about -9951 Hz. The input
        // has power 1, so the result is directly the rejection in dB.
        double pow = 0;
        for (auto& v : rejected) pow += double(v.re) * v.re + double(v.im) * v.im;
        EXPECT_LT(10 * std::log10(pow / double(rejected.size()) + 1e-30), -100.0) << away;
    }

    OverlapSaveMultichannel bank(kRate, 1, N, N);
    const int c = bank.allocChannel(25000, 1);
    bank.setCenterOfWindow(c, centre);
    bank.enterActiveState(c);
    CpxBlock* b = nullptr;
    // Output blocks carry the rate and the centre.
    std::vector<TYPECPX> more = wideband(20000, 10);
    bank.put(more.data(), long(more.size()));
    b = bank.get(c, 0);
    // 20000 samples are fewer than N = 32768, so the first put cannot complete a block. The second
    // brings the total to 40000, enough for one.
    if (!b) {
        bank.put(more.data(), long(more.size()));
        b = bank.get(c, 0);
    }
    ASSERT_NE(b, nullptr);
    // The block stores the rate as an integer, so 24975.6 is cut to 24975.
    EXPECT_EQ(b->samplerate, int64_t(outRate));
    EXPECT_EQ(b->center_freq, -300000);
    EXPECT_EQ(b->timestamp, 0);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->type, CF32);
    EXPECT_FLOAT_EQ(b->scale, 1.0f);
    CpxBlockFree(b);
}

TEST(OverlapSaveChannelizer, OutputHandling) {
    const int N = 8192;
    OverlapSaveMultichannel bank(kRate, 3, N, N);  // output room 8192 samples
    const int c = bank.allocChannel(512000, 1);    // g = 4: 1024 outputs a block
    bank.enterActiveState(c);
    // N samples complete the first block and each further 4096 one more, which makes 4 blocks of
    // 1024 outputs, 4096 in all.
    const auto in = wideband(N + 4096 * 3, 2);
    bank.put(in.data(), N);
    bank.put(in.data() + N, 4096 * 3);
    EXPECT_TRUE(bank.hasData(c, 4096));
    // hasData(c, n) asks for at least n samples, so 4096 passes and 4097 fails. A count of 0 asks
    // whether there is anything at all.
    EXPECT_FALSE(bank.hasData(c, 4097));
    CpxBlock* part = bank.get(c, 1000);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->length, 1000u);
    // A negative count takes everything that is left, as 0 does: 4096 - 1000 = 3096.
    CpxBlock* rest = bank.get(c, -1);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->length, 3096u);
    EXPECT_EQ(bank.get(c, 0), nullptr);
    CpxBlockFree(part);
    CpxBlockFree(rest);

    // Uncollected output: whole blocks are skipped once the room is used up.
    const auto lots = wideband(4096 * 40, 3);
    // 40 blocks would make 40960 outputs, five times the room. put still accepts all the input;
    // only the uncollected channel loses blocks.
    for (size_t p = 0; p < lots.size(); p += 4096) bank.put(lots.data() + p, 4096);
    CpxBlock* all = bank.get(c, 0);
    ASSERT_NE(all, nullptr);
    // Blocks are skipped whole, so the length is a multiple of 1024, and the room is not filled to
    // the last sample. At most 7 blocks, 7168 samples, can be waiting.
    EXPECT_LT(all->length, 8192u);
    EXPECT_EQ(all->length % 1024, 0u);
    CpxBlockFree(all);

    // A reset of the feeder resets every channel.
    const int d = bank.allocChannel(512000, 1);
    bank.enterActiveState(d);
    for (size_t p = 0; p < 4096 * 4; p += 4096) bank.put(lots.data() + p, 4096);
    EXPECT_TRUE(bank.hasData(c, 0));
    EXPECT_TRUE(bank.hasData(d, 0));
    bank.reset(d);  // not the feeder: only d
    EXPECT_TRUE(bank.hasData(c, 0));
    EXPECT_FALSE(bank.hasData(d, 0));
    ASSERT_TRUE(bank.amIFeeder(c));
    bank.reset(c);
    EXPECT_FALSE(bank.hasData(c, 0));
}

TEST(OverlapSaveChannelizer, TimeShifts) {
    // A channel used alone, without a bank. A shift that would add as many samples as the room
    // holds is refused with 0, and so is one that would remove as many as are queued, so 40 queued
    // allow -39 but not -40.
    OverlapSaveChannel ch(kRate, 512000, 1, 100, 8192);  // output room 100
    EXPECT_EQ(ch.shiftOutTimeDomain(0), 0);
    EXPECT_EQ(ch.shiftOutTimeDomain(-1), 0);  // no negative count
    EXPECT_EQ(ch.shiftOutTimeDomain(100), 0);
    EXPECT_EQ(ch.shiftOutTimeDomain(40), 1);
    EXPECT_TRUE(ch.hasData(40));
    EXPECT_EQ(ch.shiftOutTimeDomain(-40), 0);
    EXPECT_EQ(ch.shiftOutTimeDomain(-39), 1);
    CpxBlock* b = ch.get(0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 1u);
    CpxBlockFree(b);
    EXPECT_EQ(ch.shiftInTimeDomain(-1), 0);
    // 99 stays below the room of 100 and is taken; after it even one more sample is refused.
    EXPECT_EQ(ch.shiftInTimeDomain(99), 1);
    EXPECT_EQ(ch.shiftInTimeDomain(1), 0);
    // Outside a bank the channel has no index, starts asleep and takes no samples.
    EXPECT_EQ(ch.getChannelID(), -1);
    EXPECT_TRUE(ch.getSleepingState());
    EXPECT_FALSE(ch.acceptsSamples());
    EXPECT_EQ(ch.getDecimation(), 4);
    // A bandwidth of 0 is refused and must leave the old decimation of 4 in place. The valid call
    // after it changes both rate and bandwidth: 1024000 / 25000 = 40.96 becomes 41.
    EXPECT_EQ(ch.reconfigure(kRate, 0), 0);
    EXPECT_EQ(ch.getDecimation(), 4);
    EXPECT_EQ(ch.reconfigure(kRate / 2, 25000), 1);
    EXPECT_EQ(ch.getDecimation(), 41);
}

TEST(OverlapSaveChannelizer, FrequencyAndPhaseShifts) {
    // Channels driven block by block as the bank drives them.
    const int N = 8192, S = N - 4096;
    // 4096 samples of overlap plus 20 steps give exactly 20 blocks. At g = 32 each yields 128
    // outputs, 2560 in all, which fits the output room of 8192.
    const auto in = wideband(4096 + 20 * S, 4, {{10000, 1.0}});
    OverlapSaveChannel plain(kRate, 64000, 1, N, N), moved(kRate, 64000, 1, N, N), turned(kRate, 64000, 1, N, N);
    moved.shiftOutputCenterFrequency(2000.0f);  // output spectrum up by 2 kHz
    turned.shiftOutPhase(float(M_PI / 2));
    fftwf_complex* buf = fftwf_alloc_complex(N);
    fftwf_complex* spec = fftwf_alloc_complex(N);
    // Planning can overwrite the buffers in FFTW, so the plan is made before any samples are
    // copied in. The -1 selects the forward transform.
    fftwf_plan plan = FFTWMT::getInstance()->planAlloc(N, buf, spec, -1);
    for (int j = 0; j < 20; j++) {
        // The bank's spectrum: the block delayed circularly by 2048 samples.
        memcpy(buf + 2048, in.data() + size_t(j) * S, sizeof(fftwf_complex) * (N - 2048));
        // The last 2048 samples wrap round to the front, which completes the circular delay.
        // Leaving the block undelayed would not match what the channel expects and would change
        // its output.
        memcpy(buf, in.data() + size_t(j) * S + N - 2048, sizeof(fftwf_complex) * 2048);
        fftwf_execute(plan);
        // The three channels get the same spectrum, so any difference between their outputs comes
        // from the shifts set above.
        for (auto* ch : {&plain, &moved, &turned}) ch->processSpectrum(spec);
    }
    FFTWMT::getInstance()->planFree(plan);
    fftwf_free(buf);
    fftwf_free(spec);
    auto take = [](OverlapSaveChannel& ch) {
        // get returns null when nothing is queued and the pointer is used unchecked, so take may
        // only be called on a channel with output waiting.
        CpxBlock* b = ch.get(0, 0);
        std::vector<TYPECPX> v(static_cast<TYPECPX*>(b->data), static_cast<TYPECPX*>(b->data) + b->length);
        CpxBlockFree(b);
        return v;
    };
    const auto a = take(plain), b = take(moved), c = take(turned);
    ASSERT_EQ(a.size(), size_t(20 * S / 32));
    // At 64000 Hz the tone sits at 10000 / 64000 = 0.15625. Moving the spectrum up by 2000 Hz puts
    // it at 0.1875 in the second channel, and the old place must be empty there.
    EXPECT_NEAR(toneDb(a, 10000 / 64000.0, 0), 0.0, 0.05);
    EXPECT_NEAR(toneDb(b, 12000 / 64000.0, 0), 0.0, 0.05);
    EXPECT_LT(toneDb(b, 10000 / 64000.0, 0), -40.0);
    // A quarter turn: c = j a.
    double err = 0;
    for (size_t i = 0; i < a.size(); i++)
        err = std::max(err, std::abs(cpx(c[i].re, c[i].im) - cpx(0, 1) * cpx(a[i].re, a[i].im)));
    EXPECT_LT(err, 1e-4);
    turned.razOutPhase();
    plain.reset();
    EXPECT_FALSE(plain.hasData(0));
}

TEST(OverlapSaveChannelizer, Reconfigure) {
    const int N = 16384;
    OverlapSaveMultichannel bank(kRate, 4, N, N);
    for (int i = 0; i < 3; i++) bank.allocChannel(25000, 1);
    bank.enterActiveState(2);
    const double newRate = 1024000;
    // The fields are bandwidth, centre and whether the channel is awake. The map holds plain
    // pointers, so these objects must live through the reconfigure call.
    DDCConfiguration one{50000, 200000, true}, two{12500, -100000, true}, off{25000, 0, false};
    std::map<int, DDCConfiguration*> cfg{{1, &one}, {2, &two}, {0, &off}};
    EXPECT_EQ(bank.reconfigure(newRate, cfg), 1);
    EXPECT_FALSE(bank.isActiveState(0));
    EXPECT_TRUE(bank.isActiveState(1));
    EXPECT_TRUE(bank.isActiveState(2));
    // Channel 2 was the only one awake before the call. Now 1 and 2 are, and the role goes to the
    // lower index.
    EXPECT_TRUE(bank.amIFeeder(1));
    EXPECT_DOUBLE_EQ(bank.getOLASOutSampleRate(1), newRate / 21);
    EXPECT_DOUBLE_EQ(bank.getCenterOfWindow(1), 200000);
    EXPECT_DOUBLE_EQ(bank.getCenterOfWindow(2), -100000);
    EXPECT_DOUBLE_EQ(bank.getOLASOutSampleRate(0), newRate / 32);  // rate/32 when not configured
    EXPECT_DOUBLE_EQ(bank.getCenterOfWindow(0), 0);

    // The reconfigured channels match numpy at the new rate.
    const std::vector<TYPECPX> in = testsig::noise(200000, 12);
    const auto out = channelize(bank, in, {1, 2}, N);
    const auto ref1 = pyref::run<TYPECPX>("os_channelizer_ref.py", "", in, "1024000 50000 200000 16384");
    const auto ref2 = pyref::run<TYPECPX>("os_channelizer_ref.py", "", in, "1024000 12500 -100000 16384");
    ASSERT_GT(out[0].size(), 1000u);
    ASSERT_GT(out[1].size(), 1000u);
    EXPECT_LT(relError(out[0], ref1, out[0].size()), 1e-4);
    EXPECT_LT(relError(out[1], ref2, out[1].size()), 1e-4);
}

// ---------------------------------------------------------------------------
// Threads

TEST(OverlapSaveChannelizer, FeederAndConsumerThreads) {
    const int N = 8192;
    OverlapSaveMultichannel bank(kRate, 3, N, N);
    for (int i = 0; i < 3; i++) {
        bank.allocChannel(128000, 1);
        bank.setCenterOfWindow(i, -400000.0 + 400000.0 * i);
        bank.enterActiveState(i);
    }
    const auto in = wideband(N * 4, 6);
    // taken is added to by the consumer only and read after both joins. stop is set once the
    // feeder has done its last put, so the consumer knows when to make a final pass.
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::thread feeder([&] {
        // 60 rounds of 8 puts, with a time limit so a slow machine ends the test early instead of
        // hanging. The limit is checked between rounds only.
        for (int round = 0; round < 60 && std::chrono::steady_clock::now() < deadline; round++)
            for (size_t p = 0; p < in.size(); p += 4096) bank.put(in.data() + p, 4096);
        stop = true;
    });
    std::thread consumer([&] {
        int flip = 0;
        while (!stop.load()) {
            for (int i = 0; i < 3; i++) {
                if (CpxBlock* b = bank.get(i, 0)) {
                    taken += b->length;
                    CpxBlockFree(b);
                }
            }
            // Channel 2 comes and goes; channel 0 keeps feeding.
            if (++flip % 7 == 0) bank.enterSleepingState(2);
            // When flip is a multiple of 77 both calls run, sleep first, so the channel ends
            // awake. Waking it does not move the feeder role, because channel 0 is awake
            // throughout.
            if (flip % 11 == 0) bank.enterActiveState(2);
            if (flip % 13 == 0) bank.setCenterOfWindow(2, 100000.0 * (flip % 5));
            std::this_thread::yield();
        }
        // On a loaded machine the feeder may finish before this thread first
        // ran: what it left queued is still there to take.
        for (int i = 0; i < 3; i++)
            while (CpxBlock* b = bank.get(i, 0)) {
                taken += b->length;
                CpxBlockFree(b);
            }
    });
    feeder.join();
    consumer.join();
    EXPECT_GT(taken.load(), 0);
}
