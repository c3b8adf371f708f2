#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "dsp/stat_change_detector.h"
#include "tests/dsp/detections.h"
#include "tests/dsp/ref/change_detector_fake_receiver.h"
#include "tests/dsp/ref/fft_accumulator_ref.h"

namespace {

using spectrum_ref::Tone;

constexpr int kBands = 64;
constexpr int64_t kRate = 6400000;  // 100 kHz per band
constexpr int64_t kCentre = 100000000;
constexpr int64_t kT0 = 1700000000000;
constexpr int kRun = kBands * (16 + 100 * 16);  // priming steps, then 16 passes of 100

using detections::popAll;
using detections::Record;

// Cycles per sample of a tone at the centre of band `b` (band B/2 is 0 Hz).
double bandTone(int b) { return double(b - kBands / 2) / kBands; }

CpxBlock* makeBlock(int n, const std::vector<Tone>& tones, int64_t ts, uint32_t seed = 3) {
    return detections::cf32Block(spectrum_ref::makeSignal(size_t(n), tones, 0.01f, seed), kRate, kCentre, ts);
}

// One run's per-band results for updateActivity: every band tested, quiet
// (score 0, level -60 dB) unless listed as active (score 90, level -20 dB).
struct Results {
    std::vector<float> level, score, spread;
    std::unique_ptr<bool[]> tested;
    explicit Results(int bands, std::initializer_list<int> active = {})
        : level(bands, -60.0f), score(bands, 0.0f), spread(bands, 0.0f), tested(new bool[bands]) {
        for (int b = 0; b < bands; b++) tested[b] = true;
        for (int b : active) level[b] = -20.0f, score[b] = 90.0f;
    }
    int apply(StatisticalChangeDetector& d, int64_t t) {
        return d.updateActivity(t, level.data(), tested.get(), score.data(), spread.data());
    }
};

}  // namespace

TEST(StatisticalChangeDetector, TapsPerBand) {
    struct Case {
        int bands, taps;
    } cases[] = {{64, 16}, {63, 24}, {32, 32}, {16, 64}, {1024, 16}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        StatisticalChangeDetector d(kCentre, c.bands);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.getTapsPerBand(), c.taps) << c.bands;
        EXPECT_EQ(out, "StatisticalChangeDetector::StatisticalChangeDetector(int64_t, int)() using " +
                           std::to_string(c.taps) + " taps x " + std::to_string(c.bands) + " bands\n");
    }
    EXPECT_THROW(StatisticalChangeDetector(kCentre, 0), std::invalid_argument);
}

TEST(StatisticalChangeDetector, Config) {
    StatisticalChangeDetector d(kCentre, kBands);
    EXPECT_EQ(d.getSamplesPerPass(), 100);
    EXPECT_EQ(d.getPasses(), 16);
    EXPECT_EQ(d.samplesPerRun(), 64 * (16 + 1600));
    EXPECT_FALSE(d.configureDetector(0, 16));
    EXPECT_FALSE(d.configureDetector(100, -1));
    EXPECT_EQ(d.samplesPerRun(), 64 * (16 + 1600));
    EXPECT_TRUE(d.configureDetector(50, 4));
    EXPECT_EQ(d.samplesPerRun(), 64 * (16 + 200));
    d.setThreshold(12.0);
    EXPECT_DOUBLE_EQ(d.getThreshold(), 0.0);
    EXPECT_EQ(d.runDetector(), 0);  // no receiver, no window
    EXPECT_EQ(d.getDetectionStatus(), "[]");
    EXPECT_EQ(d.addIQData(nullptr), 0);
}

// Noise stays quiet; a tone at a band's centre makes that band, and only it,
// active. The run is stamped with its first sample.
TEST(StatisticalChangeDetector, ToneInOneBand) {
    StatisticalChangeDetector d(0, kBands);
    EXPECT_EQ(d.addIQData(makeBlock(kRun, {}, kT0)), 1);
    EXPECT_EQ(d.getCenter(), kCentre);
    EXPECT_EQ(d.getSpan(), kRate);
    EXPECT_EQ(d.runDetector(), 0);
    for (int b = 0; b < kBands; b++) EXPECT_FALSE(d.isBandActive(b)) << b;
    EXPECT_EQ(d.scoreRows(), 16);
    EXPECT_EQ(d.scoreCols(), kBands);

    d.addIQData(makeBlock(kRun, {{bandTone(20), 0.1}}, kT0 + 1000, 4));
    EXPECT_EQ(d.runDetector(), 1);
    for (int b = 0; b < kBands; b++) EXPECT_EQ(d.isBandActive(b), b == 20) << b;
    auto r = popAll(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->state, 1);
    EXPECT_EQ(r[0]->from_bin, 20);
    EXPECT_EQ(r[0]->to_bin, 20);
    EXPECT_EQ(r[0]->frequency_hz, kCentre - kRate / 2 + 20 * 100000);
    EXPECT_EQ(r[0]->bandwidth_hz, 100000u);
    EXPECT_EQ(r[0]->start_ms, kT0 + 1000);
    // The tone's band level is its power in dB; the reference the noise's.
    EXPECT_NEAR(r[0]->level_db, 20 * std::log10(0.1), 0.5);
    EXPECT_NEAR(d.getBandLevel(20), 20 * std::log10(0.1), 0.5);
    EXPECT_LT(d.getBandReference(20), -50.0f);
    EXPECT_FLOAT_EQ(r[0]->snr_db, std::min(60.0f, std::floor(d.getBandLevel(20) - d.getBandReference(20))));

    d.addIQData(makeBlock(kRun, {}, kT0 + 2000, 5));
    EXPECT_EQ(d.runDetector(), 1);
    r = popAll(d);
    EXPECT_EQ(r[0]->state, 3);
    EXPECT_EQ(r[0]->end_ms, kT0 + 2000);
    EXPECT_EQ(d.getDetectionStatus(), "[]");
}

TEST(StatisticalChangeDetector, IgnoredBandsAreNeverTested) {
    StatisticalChangeDetector d(0, kBands);
    d.addIQData(makeBlock(kRun, {}, kT0));
    d.runDetector();
    d.ignoreSpan(kCentre - kRate / 2, kCentre - kRate / 2 + 25 * 100000);  // bands 0..24
    d.addIQData(makeBlock(kRun, {{bandTone(20), 0.1}, {bandTone(40), 0.1}}, kT0 + 1000, 6));
    EXPECT_EQ(d.runDetector(), 1);
    auto r = popAll(d);
    EXPECT_EQ(r[0]->from_bin, 40);
    EXPECT_FALSE(d.isBandActive(20));
}

// The band decision: mean score above 15 or spread above 20 is active; the
// first and last bands never are.
TEST(StatisticalChangeDetector, BandDecisions) {
    StatisticalChangeDetector d(kCentre, 16);
    Results r(16);
    const float s10 = 100.0f * (1.0f - std::exp(-0.3f));  // 10 % misfit: about 25.9
    const float s5 = 100.0f * (1.0f - std::exp(-0.15f));  // 5 %: about 13.9
    EXPECT_NEAR(s10, 25.9, 0.05);
    r.score[3] = s10;
    r.score[6] = s5;
    r.score[9] = s5, r.spread[9] = 25.0f;
    r.score[0] = r.score[15] = 90.0f;
    r.apply(d, kT0);
    for (int b = 0; b < 16; b++) EXPECT_EQ(d.isBandActive(b), b == 3 || b == 9) << b;
    // A quiet test lets the reference follow the level (weight 0.9).
    EXPECT_FLOAT_EQ(d.getBandReference(6), 0.1f * -140.0f + 0.9f * -60.0f);
    EXPECT_FLOAT_EQ(d.getBandReference(3), -140.0f);

    // Untested bands with a reference fall back to the level rule.
    Results u(16);
    for (int b = 0; b < 16; b++) u.tested[b] = false;
    u.level[6] = d.getBandReference(6) + 4.0f;
    u.level[7] = d.getBandReference(7) + 2.0f;
    u.apply(d, kT0 + 1);
    EXPECT_TRUE(d.isBandActive(6));
    EXPECT_FALSE(d.isBandActive(7));
}

// Activities grow into active neighbours, keep going while they hold an
// active band, and always end with a record, even when the bands they once
// covered are taken by another activity.
TEST(StatisticalChangeDetector, ActivitiesGrowShrinkAndAlwaysEnd) {
    StatisticalChangeDetector d(kCentre, 32);
    std::map<int64_t, int> last;
    auto step = [&](std::initializer_list<int> active, int64_t t) {
        Results(32, active).apply(d, t);
        std::vector<Record> recs = popAll(d);
        for (auto& rec : recs) last[rec->activity_id] = rec->state;
        return recs;
    };
    auto r = step({10, 11, 12}, 100);
    ASSERT_EQ(r.size(), 1u);
    const int64_t a = r[0]->activity_id;
    EXPECT_EQ(r[0]->from_bin, 10);
    EXPECT_EQ(r[0]->to_bin, 12);
    EXPECT_EQ(r[0]->frequency_hz, kCentre);  // span unknown yet: step 0
    r = step({10, 11, 12, 13}, 200);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->state, 2);
    EXPECT_EQ(r[0]->to_bin, 13);
    EXPECT_TRUE(step({11, 12, 13}, 300).empty());  // band 10 leaves; the range stays
    r = step({10, 11, 12, 13}, 400);              // band 10 is free again: a new activity
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->state, 1);
    EXPECT_EQ(r[0]->from_bin, 10);
    r = step({10}, 500);  // a's bands go quiet while b holds band 10 of a's old range
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->activity_id, a);
    EXPECT_EQ(r[0]->state, 3);
    EXPECT_EQ(r[0]->end_ms, 500);
    step({}, 600);
    EXPECT_EQ(d.getDetectionStatus(), "[]");
    ASSERT_EQ(last.size(), 2u);
    for (auto& [id, st] : last) EXPECT_EQ(st, 3) << id;
}

// Capture mode: an idle receiver is tuned and captures directly, a busy one
// is captured through the hub; a capture one sample short gives nothing.
TEST(StatisticalChangeDetector, CaptureFromReceiver) {
    auto fill = [](TYPECPX* x, uint32_t n, uint64_t first) {
        auto s = spectrum_ref::makeSignal(n, {{bandTone(40), 0.1}}, 0.01f, 9, first);
        memcpy(x, s.data(), n * sizeof(TYPECPX));
    };
    auto rx = std::make_shared<FakeReceiver>(kRate, 0, 16384, fill);
    testing::internal::CaptureStdout();
    StatisticalChangeDetector d(kCentre, kBands);
    testing::internal::GetCapturedStdout();
    d.setReceiver(rx);
    EXPECT_EQ(d.getSpan(), kRate);
    CpxBlock* b = makeBlock(1000, {}, 0);
    EXPECT_EQ(d.addIQData(b), 0);  // a valid receiver takes precedence; still ours
    CpxBlockFree(b);

    rx->state = 0;
    EXPECT_EQ(d.runDetector(), 1);
    EXPECT_EQ(rx->direct_captures, 1);
    EXPECT_EQ(rx->tunedCenter(), kCentre);
    EXPECT_TRUE(d.isBandActive(40));

    rx->state = 1;
    d.runDetector();
    EXPECT_EQ(rx->starts, 1);
    EXPECT_EQ(rx->stops, 1);
    EXPECT_TRUE(d.isBandActive(40));

    rx->state = 0;
    rx->capture_short = 1;
    EXPECT_EQ(d.runDetector(), 0);
    rx->valid = false;
    EXPECT_EQ(d.runDetector(), 0);
}

TEST(StatisticalChangeDetector, RunWaitsForAFullSlice) {
    testing::internal::CaptureStdout();
    StatisticalChangeDetector d(kCentre, kBands);
    testing::internal::GetCapturedStdout();
    d.addIQData(makeBlock(kRun - 1, {}, kT0));
    EXPECT_EQ(d.runDetector(), 0);
    d.addIQData(makeBlock(1, {}, kT0 + 16));
    EXPECT_EQ(d.runDetector(), 0);  // one slice of kRun samples, all quiet
    EXPECT_EQ(d.getBandReference(10) > -140.0f, true);
}
