/*
 * Feeds CarrierTracking with synthetic tones and checks the filter it designs, its two queues, the
 * samples and metadata that come out, and the frequency it settles on. A block goes in through
 * push and comes back through pop, with configure called first when a stage is wanted. Ownership
 * follows the return values: a push that returns 1 has taken the block, a push that returns 0
 * leaves it with the caller, and a popped block is the test's to free. Liquid's own filter and
 * phase-locked oscillator serve as references.
 */
#include "dsp/carrier_tracking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <liquid/liquid.h>

namespace {

using cf = std::complex<float>;

constexpr int64_t kCentreHz = 145800000;

// A CF32 block of a tone at offset_hz with white noise; phase carries on
// from block to block through *sample.
CpxBlock* toneBlock(int n, int64_t rate, double offset_hz, float noise_rms, int64_t* sample, std::mt19937& rng,
                    int channels = 1, float amplitude = 1.0f) {
    CpxBlock* b = CpxBlockAlloc(n, channels, CF32);
    b->length = uint32_t(n);
    b->samplerate = rate;
    b->center_freq = kCentreHz;
    b->timestamp = 1700000000123;
    b->gps_fix = 1;
    b->latitude = 48.5;
    b->longitude = 2.25;
    b->altitude = 120.0;
    b->from_stream = 0;
    // Real and imaginary parts get independent noise, so each takes 1/sqrt(2) of the rms: for 0.1
    // that is 0.0707 each, and the two powers of 0.005 add up to 0.01, the square of 0.1.
    std::normal_distribution<float> g(0.0f, noise_rms / std::sqrt(2.0f));
    auto* x = static_cast<cf*>(b->data);
    for (int i = 0; i < n; i++) {
        // The phase comes from the absolute sample index, not a running sum, so rounding does not
        // build up from sample to sample. At 400 Hz and 48000 samples per second a turn takes 120
        // samples.
        const double ph = 2.0 * M_PI * offset_hz * double(*sample + i) / double(rate) + 0.4;
        x[i] = amplitude * cf(float(std::cos(ph)), float(std::sin(ph))) + cf(g(rng), g(rng));
    }
    for (int c = 1; c < channels; c++)
        for (int i = 0; i < n; i++) x[c * n + i] = cf(-7.0f, float(c)); // never the first channel
    *sample += n;
    return b;
}

CpxBlock* constBlock(int n, cf value) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
    b->length = uint32_t(n);
    b->samplerate = 48000;
    b->center_freq = kCentreHz;
    auto* x = static_cast<cf*>(b->data);
    for (int i = 0; i < n; i++) x[i] = value;
    return b;
}

// Mean frequency of a block's samples in Hz, from the average phase step.
double residualHz(const CpxBlock* b, int from) {
    const auto* y = static_cast<const cf*>(b->data);
    std::complex<double> acc;
    // Each product has the phase step between neighbours as its angle, and summing before taking
    // the angle lets strong samples outweigh weak ones. A step of 0.01 rad at 48000 samples per
    // second reads as 76.4 Hz. Steps beyond half a turn would wrap.
    for (uint32_t i = uint32_t(from) + 1; i < b->length; i++) acc += std::complex<double>(y[i] * std::conj(y[i - 1]));
    return std::arg(acc) * double(b->samplerate) / (2.0 * M_PI);
}

// ---------------------------------------------------------------------------
// Configuration

TEST(CarrierTracking, LowPassIsLiquidsKaiserDesign) {
    struct Case {
        float cutoff;
        int taps;
    };
    for (const Case c : {Case{0.1f, 29}, Case{0.25f, 11}, Case{0.5f, 7}, Case{0.05f, 55}}) {
        SCOPED_TRACE("cutoff " + std::to_string(c.cutoff));
        CarrierTracking ct;
        // The four flags switch, in order, frequency tracking, the low-pass, gain control and the
        // dropping of unlocked blocks. With just the low-pass on, the output is the plain filter
        // response.
        ASSERT_TRUE(ct.configure(false, true, false, false, c.cutoff));
        EXPECT_EQ(ct.getFilterLength(), c.taps);

        // Impulse response against liquid's own filter with scale 2 x cutoff.
        CpxBlock* imp = constBlock(80, cf(0.0f, 0.0f));
        // One unit sample followed by zeros makes the output run through the taps. 80 samples
        // leave room for zeros after the longest case, 55 taps.
        static_cast<cf*>(imp->data)[0] = cf(1.0f, 0.0f);
        ASSERT_EQ(ct.push(imp), 1);
        CpxBlock* out = ct.pop(false);
        ASSERT_NE(out, nullptr);
        firfilt_crcf ref = firfilt_crcf_create_kaiser(unsigned(c.taps), c.cutoff, 60.0f, 0.0f);
        // liquid's Kaiser taps sum to roughly 1 / (2 x cutoff), so this scale brings the gain at 0
        // Hz close to 1.
        firfilt_crcf_set_scale(ref, 2.0f * c.cutoff);
        const auto* y = static_cast<const cf*>(out->data);
        for (int i = 0; i < 80; i++) {
            cf r;
            firfilt_crcf_push(ref, i == 0 ? cf(1.0f, 0.0f) : cf(0.0f, 0.0f));
            firfilt_crcf_execute(ref, &r);
            ASSERT_NEAR(y[i].real(), r.real(), 1e-7) << i;
            ASSERT_NEAR(y[i].imag(), r.imag(), 1e-7) << i;
            if (i >= c.taps) {
                ASSERT_EQ(y[i], cf(0.0f, 0.0f)) << i;
            }
        }
        // With the exact zeros checked above this pins the length from both sides: for 29 taps
        // y[28] is nonzero and y[29] is zero.
        EXPECT_NE(y[c.taps - 1], cf(0.0f, 0.0f));
        firfilt_crcf_destroy(ref);
        CpxBlockFree(out);
    }
}

TEST(CarrierTracking, RefusesCutoffOutsideTheBandButKeepsTheOtherStages) {
    std::mt19937 rng(1);
    CarrierTracking ct;
    ASSERT_TRUE(ct.configure(true, false, false, false, 0.0f)); // no filter asked: cutoff unused
    int64_t s = 0;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(ct.push(toneBlock(4096, 48000, 400.0, 0.05f, &s, rng)), 1);
        CpxBlockFree(ct.pop(false));
    }
    const float error = ct.getFrequencyError();
    const bool locked = ct.isLocked();
    EXPECT_NEAR(error, 400.0f, 3.0f);

    // 0.5 is accepted in the test above, so 0.6 lies past the upper edge, while 0 itself is
    // refused. NAN has its own entry because every ordered comparison with it is false.
    for (float bad : {0.6f, -0.1f, 0.0f, NAN}) {
        EXPECT_FALSE(ct.configure(true, true, false, false, bad)) << bad;
        EXPECT_EQ(ct.getFilterLength(), 0);
        EXPECT_EQ(ct.getFrequencyError(), error); // refusal leaves error and lock alone
        EXPECT_EQ(ct.isLocked(), locked);
    }
    // The oscillator was rebuilt and tracks again, unfiltered.
    for (int i = 0; i < 20; i++) {
        // The tone has moved from 400 to -600 Hz, so an estimate left over from the first run
        // cannot pass the check below.
        ASSERT_EQ(ct.push(toneBlock(4096, 48000, -600.0, 0.05f, &s, rng)), 1);
        CpxBlockFree(ct.pop(false));
    }
    EXPECT_NEAR(ct.getFrequencyError(), -600.0f, 3.0f);
}

// ---------------------------------------------------------------------------
// Queues

TEST(CarrierTracking, FullQueuesRefuseInsteadOfWaiting) {
    std::mt19937 rng(2);
    CarrierTracking ct;
    ASSERT_TRUE(ct.configure(true, true, false, false, 0.1f));
    int64_t s = 0;
    for (int i = 0; i < 10; i++) ASSERT_EQ(ct.push(toneBlock(1024, 48000, 100.0, 0.05f, &s, rng)), 1);
    EXPECT_NE(ct.getFrequencyError(), 0.0f);
    // Output full: blocks 11..20 wait in the input queue, each push reports the stall.
    for (int i = 0; i < 10; i++) {
        // The return value tells just who owns the block: these pushes give 1 because the input
        // queue took it, though it still waits to be processed. The stall shows in the lock and
        // the error.
        ASSERT_EQ(ct.push(toneBlock(1024, 48000, 100.0, 0.05f, &s, rng)), 1);
        EXPECT_FALSE(ct.isLocked());
        EXPECT_EQ(ct.getFrequencyError(), 0.0f);
    }
    // Building this block advances s although its samples do not enter the object, so the stream
    // later resumes with a gap of 1024 samples.
    CpxBlock* refused = toneBlock(1024, 48000, 100.0, 0.05f, &s, rng);
    EXPECT_EQ(ct.push(refused), 0); // not taken: still ours
    CpxBlockFree(refused);
    CpxBlock* empty = CpxBlockAlloc(0, 1, CF32);
    EXPECT_EQ(ct.push(empty), 0); // even an empty block waits for room
    CpxBlockFree(empty);

    auto drain = [&ct] {
        int n = 0;
        while (CpxBlock* b = ct.pop(false)) {
            n++;
            CpxBlockFree(b);
        }
        return n;
    };
    // Twenty blocks were taken but ten come out: popping does not process the waiting ones, push
    // and process() do.
    EXPECT_EQ(drain(), 10);
    // Room again: the next push first catches up on the ten waiting blocks,
    // then takes its own, which waits since the output is full once more.
    ASSERT_EQ(ct.push(toneBlock(1024, 48000, 100.0, 0.05f, &s, rng)), 1);
    EXPECT_EQ(drain(), 10);
    // With the output empty again, this push moves the 21st block through as well, hence the
    // single block drained next.
    EXPECT_EQ(ct.push(CpxBlockAlloc(0, 1, CF32)), 1); // empty: released, counts as taken
    EXPECT_EQ(drain(), 1);
    EXPECT_NEAR(ct.getFrequencyError(), 100.0f, 50.0f);
    // Leftovers in both queues are released by the destructor.
}

TEST(CarrierTracking, PopWaitsBoundedWhenTheSameTaskFeedsAndDrains) {
    CarrierTracking ct;
    ASSERT_TRUE(ct.configure(true, false, false, false, 0.0f));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ct.pop(true, 50), nullptr);
    EXPECT_EQ(ct.pop(true), nullptr); // default bound
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(CarrierTracking, AnotherThreadDrainsWhileOneFeeds) {
    CarrierTracking ct;
    ASSERT_TRUE(ct.configure(true, true, false, false, 0.1f));
    constexpr int kBlocks = 60;
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        // The loops on both threads have a deadline, so a lost block ends in a failed count rather
        // than a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received < kBlocks && std::chrono::steady_clock::now() < deadline) {
            if (CpxBlock* b = ct.pop(true, 20)) {
                EXPECT_EQ(b->length, 2048u);
                CpxBlockFree(b);
                received++;
            }
        }
        done = true;
    });
    std::mt19937 rng(3);
    int64_t s = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kBlocks && std::chrono::steady_clock::now() < deadline;) {
        // After a refusal i stays put and the next round builds a block further along the tone.
        // The skipped samples do not matter, since lengths and the count are checked.
        CpxBlock* b = toneBlock(2048, 48000, 200.0, 0.05f, &s, rng);
        if (ct.push(b) == 1) {
            i++;
        } else {
            CpxBlockFree(b);
            ct.process(); // output was full: try the waiting block again
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Blocks stranded in the input queue by a full output need more process() calls.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        ct.process();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    consumer.join();
    EXPECT_EQ(received.load(), kBlocks);
}

// ---------------------------------------------------------------------------
// Samples and metadata

TEST(CarrierTracking, WithoutTrackingSamplesAndCentrePassUnchanged) {
    std::mt19937 rng(4);
    CarrierTracking unconfigured, off;
    ASSERT_TRUE(off.configure(false, false, false, false, 0.0f));
    for (CarrierTracking* ct : {&unconfigured, &off}) {
        int64_t s = 0;
        CpxBlock* in = toneBlock(1000, 48000, 1234.0, 0.1f, &s, rng, 2);
        // push takes the block away, so the first channel and the id are copied beforehand; in
        // must not be read afterwards.
        std::vector<cf> first(static_cast<const cf*>(in->data), static_cast<const cf*>(in->data) + 1000);
        const int32_t in_id = in->id;
        ASSERT_EQ(ct->push(in), 1);
        CpxBlock* out = ct->pop(false);
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out->id, in_id);
        EXPECT_EQ(out->channels, 1);
        EXPECT_EQ(out->type, CF32);
        EXPECT_EQ(out->length, 1000u);
        EXPECT_EQ(out->center_freq, kCentreHz);
        EXPECT_EQ(out->samplerate, 48000);
        EXPECT_EQ(out->timestamp, 1700000000123);
        EXPECT_EQ(out->gps_fix, 1);
        EXPECT_EQ(out->latitude, 48.5);
        EXPECT_EQ(out->longitude, 2.25);
        EXPECT_EQ(out->altitude, 120.0);
        EXPECT_EQ(out->from_stream, 0);
        EXPECT_EQ(0, memcmp(out->data, first.data(), 1000 * sizeof(cf)));
        EXPECT_EQ(ct->getFrequencyError(), 0.0f);
        CpxBlockFree(out);
    }
}

TEST(CarrierTracking, IntegerBlocksAreConverted) {
    CarrierTracking ct;
    CpxBlock* in = CpxBlockAlloc(4, 1, CS16T);
    in->length = 4;
    in->scale = 32767.0f;
    in->samplerate = 48000;
    auto* v = static_cast<CS16*>(in->data);
    v[0] = {32767, 0};
    v[1] = {0, -32767};
    v[2] = {16384, 16384};
    v[3] = {-32767, 100};
    ASSERT_EQ(ct.push(in), 1);
    CpxBlock* out = ct.pop(false);
    ASSERT_NE(out, nullptr);
    const auto* y = static_cast<const cf*>(out->data);
    EXPECT_FLOAT_EQ(y[0].real(), 1.0f);
    EXPECT_FLOAT_EQ(y[1].imag(), -1.0f);
    EXPECT_FLOAT_EQ(y[2].real(), 16384.0f / 32767.0f);
    EXPECT_FLOAT_EQ(y[3].imag(), 100.0f / 32767.0f);
    CpxBlockFree(out);
}

TEST(CarrierTracking, GainControlBringsWeakSignalsToUnitLevel) {
    std::mt19937 rng(5);
    CarrierTracking ct;
    ASSERT_TRUE(ct.configure(false, false, true, false, 0.0f));
    int64_t s = 0;
    double rms = 0.0;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(ct.push(toneBlock(2048, 48000, 300.0, 0.0f, &s, rng, 1, 0.01f)), 1);
        CpxBlock* out = ct.pop(false);
        ASSERT_NE(out, nullptr);
        const auto* y = static_cast<const cf*>(out->data);
        double p = 0;
        for (int k = 0; k < 2048; k++) p += std::norm(y[k]);
        // The tone has amplitude 0.01, so unit level takes a gain of about 100. rms is overwritten
        // each round, which leaves the first 29 blocks for the gain to settle.
        rms = std::sqrt(p / 2048);
        CpxBlockFree(out);
    }
    EXPECT_NEAR(rms, 1.0, 0.1);
}

// ---------------------------------------------------------------------------
// Tracking

// liquid-dsp's own phase-locked oscillator, driven the way its examples do:
// mix down, take the angle as phase error, step.
double liquidPllHz(double offset_hz, int64_t rate, int samples, float noise_rms, unsigned seed) {
    std::mt19937 rng(seed);
    nco_crcf nco = nco_crcf_create(LIQUID_VCO);
    nco_crcf_pll_set_bandwidth(nco, 1e-4f);
    int64_t s = 0;
    for (int done = 0; done < samples; done += 4096) {
        CpxBlock* b = toneBlock(4096, rate, offset_hz, noise_rms, &s, rng);
        const auto* x = static_cast<const cf*>(b->data);
        for (int i = 0; i < 4096; i++) {
            cf y;
            nco_crcf_mix_down(nco, x[i], &y);
            // The residual angle steers the oscillator before it steps on, so each error belongs
            // to the sample just mixed.
            nco_crcf_pll_step(nco, std::arg(y));
            nco_crcf_step(nco);
        }
        CpxBlockFree(b);
    }
    // liquid gives the frequency in radians per sample: 1500 Hz at 48000 samples per second is
    // 0.19635.
    const double hz = nco_crcf_get_frequency(nco) * double(rate) / (2.0 * M_PI);
    nco_crcf_destroy(nco);
    return hz;
}

struct TrackCase {
    double offset_hz;
    int64_t rate;
    bool filter;
    float noise_rms; // tone amplitude 1
};

TEST(CarrierTracking, TracksTheFullOffsetWithItsSign) {
    // The filtered cases keep the tone inside the low-pass: a cutoff of 0.1 is 4800 Hz at 48000
    // samples per second, against 1500, and 24000 Hz at 240000, against 5000.
    const TrackCase cases[] = {
        {1500.0, 48000, true, 0.1f},  {-1500.0, 48000, true, 0.1f}, {250.0, 48000, false, 0.3f},
        {-700.0, 48000, false, 0.1f}, {5000.0, 240000, true, 0.1f}, {-12000.0, 2400000, false, 0.1f},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset_hz) + " rate " + std::to_string(c.rate));
        std::mt19937 rng(6);
        CarrierTracking ct;
        ASSERT_TRUE(ct.configure(true, c.filter, false, false, 0.1f));
        int64_t s = 0;
        const int blocks = 60;
        CpxBlock* last = nullptr;
        for (int i = 0; i < blocks; i++) {
            ASSERT_EQ(ct.push(toneBlock(4096, c.rate, c.offset_hz, c.noise_rms, &s, rng)), 1);
            CpxBlockFree(last);
            last = ct.pop(false);
            ASSERT_NE(last, nullptr);
        }
        // The loop's frequency jitters by about 1e-5 of the sample rate in this noise.
        const double tol = 2.0 + 3e-5 * double(c.rate);
        // tol is 3.44 Hz at 48000 samples per second and 74 Hz at 2400000.
        EXPECT_NEAR(ct.getFrequencyError(), c.offset_hz, tol);
        EXPECT_TRUE(ct.isLocked());
        // The carrier now sits at 0 Hz of the output, whose centre names its frequency.
        EXPECT_EQ(last->center_freq, kCentreHz + std::llround(double(ct.getFrequencyError())));
        EXPECT_NEAR(residualHz(last, 200), 0.0, tol);
        CpxBlockFree(last);

        // liquid-dsp's loop on the same signal settles on the same offset.
        const double ref = liquidPllHz(c.offset_hz, c.rate, blocks * 4096, c.noise_rms, 6);
        EXPECT_NEAR(ref, c.offset_hz, tol);
        // Both loops saw the same samples, since liquidPllHz is seeded with 6 as well. Each may
        // miss the true offset by tol, so they may differ by twice that.
        EXPECT_NEAR(ct.getFrequencyError(), ref, 2 * tol);
    }
}

TEST(CarrierTracking, DropsBlocksFinishedWhileUnlocked) {
    std::mt19937 rng(7);
    struct Case {
        double offset_hz;
        bool first_out; // estimate within 1000 Hz of 0 after the first block
    };
    for (const Case c : {Case{20000.0, false}, Case{-20000.0, false}, Case{500.0, true}}) {
        SCOPED_TRACE(c.offset_hz);
        CarrierTracking ct;
        ASSERT_TRUE(ct.configure(true, false, false, true, 0.0f));
        int64_t s = 0;
        // 16384 samples last 6.8 ms at this rate. At 20000 Hz the estimate moves more than 1000 Hz
        // away from 0 within the block, which ends unlocked and is dropped, yet push returns 1
        // because it was taken.
        ASSERT_EQ(ct.push(toneBlock(16384, 2400000, c.offset_hz, 0.05f, &s, rng)), 1);
        CpxBlock* first = ct.pop(false);
        EXPECT_EQ(first != nullptr, c.first_out);
        EXPECT_EQ(ct.isLocked(), c.first_out);
        CpxBlockFree(first);
        // Once the estimate holds still, blocks come out.
        ASSERT_EQ(ct.push(toneBlock(16384, 2400000, c.offset_hz, 0.05f, &s, rng)), 1);
        // The estimate now moves little from one block to the next, and that gives the lock,
        // however far from 0 it lies.
        CpxBlock* second = ct.pop(false);
        EXPECT_NE(second, nullptr);
        EXPECT_TRUE(ct.isLocked());
        EXPECT_NEAR(ct.getFrequencyError(), c.offset_hz, 72.0);
        CpxBlockFree(second);
    }
}

} // namespace
