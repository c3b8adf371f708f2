#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "dsp/spectrum_change_detector.h"
#include "tests/dsp/detections.h"
#include "tests/dsp/ref/change_detector_fake_receiver.h"
#include "tests/dsp/ref/fft_accumulator_ref.h"

namespace {

using spectrum_ref::Tone;

constexpr int kBins = 256;
constexpr int kFrames = 64;
constexpr int kRunSamples = kBins * kFrames;
constexpr int64_t kRate = 256000;  // 1000 Hz per bin
constexpr int64_t kCentre = 100000000;
constexpr int64_t kT0 = 1700000000000;

using detections::popAll;

// Cycles per sample of a tone centred on bin `bin` (bin N/2 is 0 Hz).
double binTone(int bin, int bins = kBins) { return double(bin - bins / 2) / bins; }

CpxBlock* makeBlock(const std::vector<TYPECPX>& x, int64_t ts, bool from_stream = false) {
    CpxBlock* b = detections::cf32Block(x, kRate, kCentre, ts);
    b->from_stream = from_stream;
    return b;
}

// One run's samples: noise plus the given tones, run `i` of the stream.
std::vector<TYPECPX> runSamples(int i, const std::vector<Tone>& tones) {
    return spectrum_ref::makeSignal(kRunSamples, tones, 0.001f, uint32_t(1000 + i), size_t(i) * kRunSamples);
}

// Feeds one run in window mode and analyses it; returns the run's result.
int feedAndRun(SpectrumChangeDetector& d, const std::vector<TYPECPX>& x, int64_t ts) {
    EXPECT_EQ(d.addIQData(makeBlock(x, ts), true), 1);
    return d.runDetector();
}

// Exact levels through an external spectrum: a floor with raised bins.
std::vector<float> spectrum(int bins, float floor_db, std::map<int, float> raised) {
    std::vector<float> v(bins, floor_db);
    for (auto& [k, db] : raised) v[k] = db;
    return v;
}

}  // namespace

TEST(SpectrumChangeDetector, Config) {
    EXPECT_THROW(SpectrumChangeDetector(0, 0, 1), std::invalid_argument);
    SpectrumChangeDetector d(kCentre, kBins, 0);
    EXPECT_DOUBLE_EQ(d.getThreshold(), 10.0);
    d.setThreshold(6.5);
    EXPECT_DOUBLE_EQ(d.getThreshold(), 6.5);
    EXPECT_FALSE(d.isConfigured());
    EXPECT_EQ(d.ignoreSpan(kCentre - 1000, kCentre), 0);  // span unknown
    EXPECT_EQ(d.runDetector(), 0);
    d.configureDetector(4);
    EXPECT_TRUE(d.isConfigured());
    EXPECT_EQ(d.getFrames(), 4);
    EXPECT_EQ(d.runDetector(), 0);  // configured, but no samples
    EXPECT_EQ(d.getLastCapture(), nullptr);
    EXPECT_FALSE(d.getPowerSpectrum(nullptr));
    CpxBlock* cs16 = CpxBlockAlloc(1024, 1, CS16T);
    cs16->length = 1024;
    EXPECT_FALSE(d.getPowerSpectrum(cs16));
    EXPECT_EQ(d.addIQData(cs16, false), 0);
    CpxBlockFree(cs16);
    d.setSpan(kRate);
    EXPECT_EQ(d.getSpan(), kRate);
}

// Levels against numpy, with a short last frame zero-padded, for even and odd N.
TEST(SpectrumChangeDetector, SpectrumMatchesNumpy) {
    for (int bins : {256, 255}) {
        SpectrumChangeDetector d(kCentre, bins, 1);
        d.configureDetector(8);
        auto x = spectrum_ref::makeSignal(size_t(bins) * 8 - 100,
                                          {{binTone(40, bins), 0.3}, {0.1234, 0.05}, {0.0, 0.02}}, 0.001f, 7);
        const auto ref = spectrum_ref::run("detector", x, bins, 8);
        ASSERT_EQ(ref.size(), size_t(bins));
        CpxBlock* b = makeBlock(x, 0);
        ASSERT_TRUE(d.getPowerSpectrum(b));
        CpxBlockFree(b);
        for (int k = 0; k < bins; k++) EXPECT_NEAR(d.levels()[k], ref[k], 0.01) << bins << " bin " << k;
    }
}

// Bursts at known times and frequencies: start, update and end records with
// their geometry, level and SNR, the levels checked against numpy.
TEST(SpectrumChangeDetector, BurstsGiveRecordsAtKnownTimes) {
    SpectrumChangeDetector d(0, kBins, 1);
    const std::vector<Tone> none, one = {{binTone(100), 0.1}}, two = {{binTone(100), 0.1}, {binTone(104), 0.2}};
    std::vector<TYPECPX> all;
    std::vector<std::vector<Tone>> plan;
    for (int i = 0; i < 24; i++) plan.push_back(i < 10 ? none : i < 15 ? one : i < 21 ? two : none);
    for (int i = 0; i < 24; i++) {
        auto x = runSamples(i, plan[i]);
        all.insert(all.end(), x.begin(), x.end());
    }
    const auto ref = spectrum_ref::run("detector", all, kBins, kFrames);
    ASSERT_EQ(ref.size(), size_t(24 * kBins));
    auto refLevel = [&](int run, int bin) { return ref[size_t(run) * kBins + bin]; };
    std::vector<float> lowest(kBins, 10.0f);  // the reference line: lowest level seen
    auto lowestUpTo = [&](int run) {
        for (int k = 0; k < kBins; k++) lowest[k] = std::min(lowest[k], refLevel(run, k));
    };

    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(feedAndRun(d, std::vector<TYPECPX>(all.begin() + i * kRunSamples, all.begin() + (i + 1) * kRunSamples),
                             kT0 + 100 * i), 0) << i;
        lowestUpTo(i);
    }
    EXPECT_EQ(d.getFrames(), kFrames);
    EXPECT_EQ(d.getCenter(), kCentre);
    EXPECT_EQ(d.getSpan(), kRate);
    for (int k = 0; k < kBins; k++) ASSERT_NEAR(d.references()[k], lowest[k], 0.01) << k;

    auto run = [&](int i) {
        return feedAndRun(d, std::vector<TYPECPX>(all.begin() + i * kRunSamples, all.begin() + (i + 1) * kRunSamples),
                          kT0 + 100 * i);
    };
    // The tone at bin 100 leaks two bins each side through the Blackman window.
    EXPECT_EQ(run(10), 1);
    lowestUpTo(10);
    auto start = popAll(d);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]->state, 1);
    EXPECT_EQ(start[0]->from_bin, 98);
    EXPECT_EQ(start[0]->to_bin, 102);
    EXPECT_EQ(start[0]->frequency_hz, kCentre - kRate / 2 + 100 * 1000);
    EXPECT_EQ(start[0]->bandwidth_hz, 4000u);
    EXPECT_EQ(start[0]->start_ms, kT0 + 1000);
    EXPECT_EQ(start[0]->end_ms, 0);
    EXPECT_NEAR(start[0]->level_db, refLevel(10, 100), 0.01);
    const float min_ref = *std::min_element(lowest.begin() + 98, lowest.begin() + 103);
    EXPECT_NEAR(start[0]->snr_db, std::min(60.0f, std::floor(refLevel(10, 100) - min_ref)), 1.0f);
    auto status = nlohmann::json::parse(d.getDetectionStatus());
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["id"].get<int64_t>(), start[0]->activity_id);
    EXPECT_DOUBLE_EQ(status[0]["from"].get<double>(), 99.97);
    EXPECT_DOUBLE_EQ(status[0]["to"].get<double>(), 99.974);

    for (int i = 11; i < 15; i++) EXPECT_EQ(run(i), 0) << i;
    // Activity time counts on the samples' clock, up to the latest run.
    status = nlohmann::json::parse(d.getDetectionStatus());
    EXPECT_DOUBLE_EQ(status[0]["active_s"].get<double>(), 0.4);

    // A stronger tone at bin 104 widens the activity; its peak moves there.
    EXPECT_EQ(run(15), 1);
    auto update = popAll(d);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0]->state, 2);
    EXPECT_EQ(update[0]->activity_id, start[0]->activity_id);
    EXPECT_EQ(update[0]->from_bin, 98);
    EXPECT_EQ(update[0]->to_bin, 106);
    EXPECT_EQ(update[0]->frequency_hz, kCentre - kRate / 2 + 104 * 1000);
    EXPECT_EQ(update[0]->bandwidth_hz, 8000u);
    EXPECT_EQ(update[0]->start_ms, kT0 + 1000);
    EXPECT_NEAR(update[0]->level_db, refLevel(15, 104), 0.01);

    for (int i = 16; i < 21; i++) EXPECT_EQ(run(i), 0) << i;  // unchanged: no record

    EXPECT_EQ(run(21), 1);
    auto end = popAll(d);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]->state, 3);
    EXPECT_EQ(end[0]->activity_id, start[0]->activity_id);
    EXPECT_EQ(end[0]->start_ms, kT0 + 1000);
    EXPECT_EQ(end[0]->end_ms, kT0 + 2100);
    // The freed bins' reference jumps to their current level.
    for (int k = 98; k <= 106; k++) EXPECT_FLOAT_EQ(d.references()[k], d.levels()[k]) << k;
    EXPECT_EQ(d.getDetectionStatus(), "[]");
    EXPECT_EQ(run(22), 0);
    ASSERT_NE(d.getLastCapture(), nullptr);
    EXPECT_EQ(d.getLastCapture()->timestamp, kT0 + 2200);
}

// A lone bin follows its signal to a free neighbour; one whose neighbour
// belongs to another activity has merged into it and ends. Every activity
// gets its end record.
TEST(SpectrumChangeDetector, LoneBinMovesOrMerges) {
    const int n = 64;
    SpectrumChangeDetector d(kCentre, n, 1);
    d.setPolicy(1);
    d.setSpan(64000);
    auto feed = [&](std::map<int, float> raised) {
        auto v = spectrum(n, -80.0f, raised);
        return d.runWithPowerSpectrum(v.data(), 0, 0, n, false);
    };
    auto base = spectrum(n, -80.0f, {});
    EXPECT_EQ(d.runWithPowerSpectrum(base.data(), 0, 0, n, true), 0);

    EXPECT_EQ(feed({{40, -60.0f}}), 1);
    auto r = popAll(d);
    EXPECT_EQ(r[0]->state, 1);
    EXPECT_EQ(r[0]->from_bin, 40);
    EXPECT_EQ(r[0]->bandwidth_hz, 1000u);
    EXPECT_FLOAT_EQ(r[0]->snr_db, 20.0f);
    const int64_t lone = r[0]->activity_id;
    EXPECT_EQ(feed({{41, -60.0f}}), 1);
    r = popAll(d);
    EXPECT_EQ(r[0]->state, 2);
    EXPECT_EQ(r[0]->activity_id, lone);
    EXPECT_EQ(r[0]->from_bin, 41);
    EXPECT_EQ(r[0]->to_bin, 41);
    EXPECT_EQ(r[0]->frequency_hz, kCentre - 32000 + 41000);

    std::map<int64_t, int> last_state;
    auto note = [&] {
        for (auto& rec : popAll(d)) last_state[rec->activity_id] = rec->state;
    };
    // B at 10..12 and A at 16; B grows up to A; A's bin goes quiet beside B.
    feed({{41, -60.0f}, {10, -60.0f}, {11, -60.0f}, {12, -60.0f}, {16, -60.0f}});
    note();
    feed({{41, -60.0f}, {10, -60.0f}, {11, -60.0f}, {12, -60.0f}, {13, -60.0f}, {14, -60.0f}, {15, -60.0f},
          {16, -60.0f}});
    note();
    feed({{41, -60.0f}, {10, -60.0f}, {11, -60.0f}, {12, -60.0f}, {13, -60.0f}, {14, -60.0f}, {15, -60.0f}});
    note();
    auto status = nlohmann::json::parse(d.getDetectionStatus());
    ASSERT_EQ(status.size(), 2u);  // B (10..15) and the lone one at 41
    int ended = 0;
    for (auto& [id, st] : last_state) ended += st == 3;
    EXPECT_EQ(ended, 1);  // A
    feed({});
    note();
    EXPECT_EQ(d.getDetectionStatus(), "[]");
    last_state.erase(lone);
    EXPECT_EQ(last_state.size(), 2u);
    for (auto& [id, st] : last_state) EXPECT_EQ(st, 3) << id;
}

// Bins of a new activity cannot start another one within 1000 ms of its
// start; freezeFor holds an activity's bins and their neighbours longer.
TEST(SpectrumChangeDetector, HoldAndFreeze) {
    const std::vector<Tone> on = {{binTone(60), 0.1}};
    auto timeline = [&](bool freeze) {
        SpectrumChangeDetector d(0, kBins, 1);
        std::vector<int64_t> starts;
        for (int i = 0; i < 80; i++) {
            const bool tone = i == 10 || (i >= 12 && i < 80);
            feedAndRun(d, runSamples(i, tone ? on : std::vector<Tone>{}), kT0 + 100 * i);
            for (auto& r : popAll(d)) {
                if (r->state == 1) starts.push_back(r->start_ms - kT0);
                if (freeze && r->state == 1) d.freezeFor(uint64_t(r->activity_id), 5000);
            }
        }
        return starts;
    };
    EXPECT_EQ(timeline(false), (std::vector<int64_t>{1000, 2000}));
    EXPECT_EQ(timeline(true), (std::vector<int64_t>{1000, 6000}));
}

TEST(SpectrumChangeDetector, IgnoredSpanStartsNothing) {
    const int n = 1024;
    SpectrumChangeDetector d(0, n, 1);
    d.setPolicy(1);
    d.setSpan(1024000);
    EXPECT_EQ(d.ignoreSpan(-512000, 0), 1);  // bins 0..511
    EXPECT_EQ(d.ignoreSpan(600000, 700000), 1);  // outside the span: nothing
    auto base = spectrum(n, -80.0f, {});
    d.runWithPowerSpectrum(base.data(), 0, 0, n, true);
    auto v = spectrum(n, -80.0f, {{300, -50.0f}, {511, -50.0f}, {512, -50.0f}, {700, -50.0f}});
    EXPECT_EQ(d.runWithPowerSpectrum(v.data(), 0, 0, n, false), 2);
    auto r = popAll(d);
    EXPECT_EQ(r[0]->from_bin, 512);
    EXPECT_EQ(r[1]->from_bin, 700);
}

TEST(SpectrumChangeDetector, ExternalSpectrumOffsetAndReferenceOnly) {
    const int n = 32;
    SpectrumChangeDetector d(0, n, 1);
    d.setPolicy(1);
    std::vector<float> values(100, -70.0f);
    EXPECT_EQ(d.runWithPowerSpectrum(values.data(), 50, 8, 16, true), 0);
    for (int k = 0; k < n; k++) {
        const bool fed = k >= 8 && k < 24;
        EXPECT_FLOAT_EQ(d.levels()[k], fed ? -70.0f : 10.0f) << k;
        EXPECT_FLOAT_EQ(d.references()[k], fed ? -70.0f : 10.0f) << k;
    }
    values[50 + 12 - 8] = -40.0f;
    EXPECT_EQ(d.runWithPowerSpectrum(values.data(), 50, 8, 16, false), 1);
    auto r = popAll(d);
    EXPECT_EQ(r[0]->from_bin, 12);
}

// The reference line is lowered to the new levels, then smoothed over five bins.
TEST(SpectrumChangeDetector, UpdateReferenceSmooths) {
    SpectrumChangeDetector d(0, kBins, 1);
    for (int i = 0; i < 2; i++) d.addIQData(makeBlock(runSamples(i, {{binTone(70), 0.05}}), kT0 + 100 * i), true);
    EXPECT_EQ(d.runDetector(), 0);
    const std::vector<float> before = d.references();
    EXPECT_EQ(d.updateReference(), 1);
    std::vector<float> m(kBins);
    for (int k = 0; k < kBins; k++) m[k] = std::min(before[k], d.levels()[k]);
    const auto& r = d.references();
    EXPECT_FLOAT_EQ(r[0], m[0]);
    EXPECT_NEAR(r[1], (m[0] + m[1] + m[2]) / 3, 1e-4);
    for (int k = 2; k < kBins - 2; k++) EXPECT_NEAR(r[k], (m[k - 2] + m[k - 1] + m[k] + m[k + 1] + m[k + 2]) / 5, 1e-4) << k;
    EXPECT_NEAR(r[kBins - 2], (m[kBins - 3] + m[kBins - 2] + m[kBins - 1]) / 3, 1e-4);
    EXPECT_FLOAT_EQ(r[kBins - 1], m[kBins - 1]);
    EXPECT_EQ(d.updateReference(), 0);  // no slice left
}

// Stream blocks make runs of 1024 frames; the task that feeds also drains,
// and a burst of blocks without runs in between never blocks it.
TEST(SpectrumChangeDetector, StreamBlocksAndSameThreadFeeding) {
    const int n = 64;
    SpectrumChangeDetector d(0, n, 1);
    auto feeding = std::async(std::launch::async, [&d] {
        for (int i = 0; i < 100; i++) {
            std::vector<TYPECPX> x(n * 1024 / 2, TYPECPX{0.001f, 0.0f});
            d.addIQData(makeBlock(x, kT0 + i, true), true);
        }
        for (int i = 0; i < 20; i++) d.runDetector();
    });
    ASSERT_EQ(feeding.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(d.getFrames(), 1024);
    ASSERT_NE(d.getLastCapture(), nullptr);
    EXPECT_EQ(d.getLastCapture()->length, uint32_t(n * 1024));
}

// Capture mode: M defaults to 1024 frames, the hub is asked for M x N
// samples, and the detector takes centre and span from the capture.
TEST(SpectrumChangeDetector, CaptureModeTakesMFramesFromHub) {
    auto rx = std::make_shared<FakeReceiver>(2048000, 100000000, 65536, [](TYPECPX* x, uint32_t n, uint64_t first) {
        for (uint32_t i = 0; i < n; i++) x[i] = TYPECPX{0.001f * float((first + i) % 7), 0.0f};
    });
    SpectrumChangeDetector d(0, 1024, 1);
    d.setReceiver(rx);
    EXPECT_EQ(rx->port().getName(), "changedetect");
    EXPECT_TRUE(d.isConfigured());
    EXPECT_EQ(d.getSpan(), 2048000);
    auto other = std::make_shared<FakeReceiver>(1000, 0, 10);
    d.setReceiver(other);  // attached once
    EXPECT_EQ(d.getSpan(), 2048000);
    CpxBlock* b = makeBlock(std::vector<TYPECPX>(1024), 0);
    EXPECT_EQ(d.addIQData(b, false), 0);  // a valid receiver takes precedence
    CpxBlockFree(b);

    EXPECT_EQ(d.runDetector(), 0);
    EXPECT_EQ(d.getFrames(), 1024);
    ASSERT_NE(d.getLastCapture(), nullptr);
    EXPECT_EQ(d.getLastCapture()->length, 1048576u);
    EXPECT_EQ(d.getCenter(), 100000000);
    EXPECT_EQ(rx->starts, 1);
    EXPECT_EQ(rx->stops, 1);

    SpectrumChangeDetector r(0, 1024, 1);
    r.setReceiver(rx);
    EXPECT_EQ(r.updateReference(), 1);
    EXPECT_EQ(r.getFrames(), 200);  // about 100 ms of frames

    rx->max_blocks = 2;  // the stream stalls: the run gives up
    SpectrumChangeDetector s(0, 1024, 1);
    s.setReceiver(rx);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.runDetector(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.getLastCapture(), nullptr);
}
