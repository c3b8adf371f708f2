/*
 * Checks how bins turn into frequencies, what an Activities object reports and when, how an unfed
 * detector answers, and how hubCapture gathers a fixed number of samples from a fake receiver. An
 * Activities object collects changes through its setters until dump emits them as one record, so
 * the order of setters and dumps matters in these tests. Captures run against FakeReceiver, whose
 * start and stop counts show whether a started stream was also stopped.
 */
#include <gtest/gtest.h>
#include "base/stop_query.h"
#include "base/kill_signal.h"
#include <thread>
#include <atomic>
#include <cstdint>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dsp/change_detector.h"
#include "dsp/spectrum_change_detector.h"
#include "base/clock.h"
#include "tests/dsp/detections.h"
#include "tests/dsp/ref/change_detector_fake_receiver.h"

namespace {

using detections::Record;

// Runs a single dump and wraps its result; a null Record means nothing was due to be reported.
// Each call counts as a report, so a second one without a change gives null.
Record dumpOne(Activities& a, int64_t span, int64_t centre, int bins) {
    std::vector<DetectedActivity*> out;
    a.dump(span, centre, bins, &out);
    EXPECT_LE(out.size(), 1u);
    return Record(out.empty() ? nullptr : out[0]);
}

}  // namespace

TEST(BinToHz, Table) {
    struct Case {
        int64_t span, centre;
        int bins, bin;
        int64_t hz;
    } cases[] = {
        {2048000, 100000000, 1024, 0, 98976000},  {2048000, 100000000, 1024, 5, 98986000},
        {2048000, 100000000, 1024, 512, 100000000}, {2048000, 100000000, 1024, 1023, 101022000},
        {1000, 0, 3, 1, -167},                      {2048000, 100000000, 0, 7, 0},
    };
    // The expected value is centre - span / 2 + bin x span / bins: 98976000 + 5 x 2000 = 98986000
    // for bin 5. With 3 bins over 1000 Hz, bin 1 falls at -166.67 and gives -167. Zero bins give 0
    // instead of a division.
    for (const Case& c : cases) EXPECT_EQ(binToHz(c.span, c.centre, c.bins, c.bin), c.hz) << c.bins << "/" << c.bin;
}

TEST(Activities, IdsComeFromOneCounter) {
    // The counter is shared by all objects and holds the last id given out, so setting it makes
    // the ids independent of tests run earlier.
    Activities::setActivityCounter(0);
    Activities a(0, 0, 8), b(0, 0, 8);
    EXPECT_EQ(a.getId(), 1u);
    EXPECT_EQ(b.getId(), 2u);
    Activities::setActivityCounter(41);
    EXPECT_EQ(Activities(0, 0, 8).getId(), 42u);
}

TEST(Activities, RecordGeometryAndSnr) {
    const int64_t span = 2048000, centre = 100000000;
    Activities one(span, centre, 1024);
    one.setFreqRange(5, 5);
    one.setSNR(75.3f, 10.0f);
    one.starts(1234);
    auto r = dumpOne(one, span, centre, 1024);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, 1);
    EXPECT_EQ(r->from_bin, 5);
    EXPECT_EQ(r->to_bin, 5);
    EXPECT_EQ(r->activity_id, int64_t(one.getId()));
    EXPECT_EQ(r->bandwidth_hz, 2000u);
    EXPECT_EQ(r->frequency_hz, 98986000);
    EXPECT_EQ(r->start_ms, 1234);
    EXPECT_FLOAT_EQ(r->level_db, 75.3f);
    // 75.3 - 10 would be 65.3, but the ratio is held between 0 and 60; the 5 against 9 below gives
    // 0 for the same reason.
    EXPECT_FLOAT_EQ(r->snr_db, 60.0f);

    // Wide, no peak known: the middle of the range; with a peak: the peak.
    Activities wide(span, centre, 1024);
    wide.setFreqRange(10, 14);
    wide.setSNR(5.0f, 9.0f);
    r = dumpOne(wide, span, centre, 1024);
    // The width is to - from in bins, 4 x 2000 Hz, whereas the single-bin range above still counts
    // as one bin wide, 2000 Hz.
    EXPECT_EQ(r->bandwidth_hz, 8000u);
    EXPECT_EQ(r->frequency_hz, 98976000 + 20000 + 4000);
    EXPECT_FLOAT_EQ(r->snr_db, 0.0f);
    EXPECT_EQ(r->state, 2);
    wide.setMaxLevel(13, 20.0f);
    r = dumpOne(wide, span, centre, 1024);
    EXPECT_EQ(r->frequency_hz, 98976000 + 26000);

    Activities nobins(span, centre, 0);
    nobins.setFreqRange(1, 2);
    r = dumpOne(nobins, span, centre, 0);
    EXPECT_EQ(r->bandwidth_hz, 0u);
    EXPECT_EQ(r->frequency_hz, 0);
}

TEST(Activities, OneRecordPerChange) {
    Activities a(1000, 0, 10);
    a.setFreqRange(3, 3);
    a.starts(10);
    a.setSNR(30.0f, 5.0f);
    // Raises the upper bin from 3 to 4 here. The start has not been dumped yet, so both go out in
    // one record, with the later state 2.
    a.rightReduction(4);
    auto r = dumpOne(a, 1000, 0, 10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->to_bin, 4);
    EXPECT_EQ(r->state, 2);
    EXPECT_EQ(dumpOne(a, 1000, 0, 10), nullptr);
    a.updateFreqRange(3, 4);  // same range: still reported
    EXPECT_EQ(dumpOne(a, 1000, 0, 10), nullptr);
    EXPECT_FALSE(a.setMaxLevel(0, 32.0f));  // same peak, within 3 dB
    EXPECT_TRUE(a.setMaxLevel(0, 36.0f));
    // The level stays at 36 but the peak moves from bin 0 to 4, which alone counts as a change.
    EXPECT_TRUE(a.setMaxLevel(4, 36.0f));
    a.ends(99);
    r = dumpOne(a, 1000, 0, 10);
    EXPECT_EQ(r->state, 3);
    EXPECT_EQ(r->end_ms, 99);
    a.setSNR(1.0f, 0.0f);
    a.dump(1000, 0, 10, nullptr);  // no vector: nothing, and still unreported
    EXPECT_FALSE(a.isReported());
}

TEST(Activities, JsonDescription) {
    Activities a(2048000, 100000000, 1024);
    a.setFreqRange(5, 6);
    a.setSNR(42.37f, 10.0f);
    a.starts(getTimeStamp() - 1500);
    auto j = nlohmann::json::parse(a.getJSONDescription());
    // The parsed form sorts keys; the text itself keeps the system's order.
    const std::string text = a.getJSONDescription();
    EXPECT_EQ(text.find("{\"id\":"), 0u);
    EXPECT_LT(text.find("\"from\""), text.find("\"to\""));
    EXPECT_LT(text.find("\"to\""), text.find("\"active_s\""));
    EXPECT_LT(text.find("\"active_s\""), text.find("\"power_level\""));
    EXPECT_LT(text.find("\"power_level\""), text.find("\"snr\""));
    EXPECT_LT(text.find("\"snr\""), text.find("\"state\""));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(j["id"].get<uint64_t>(), a.getId());
    EXPECT_DOUBLE_EQ(j["from"].get<double>(), 98.986);
    EXPECT_DOUBLE_EQ(j["to"].get<double>(), 98.988);
    EXPECT_NEAR(j["active_s"].get<double>(), 1.5, 0.5);
    // The level is cut to one decimal, as rounding would give 42.4. The SNR of 32.37 loses its
    // fraction but must still be written as a float.
    EXPECT_DOUBLE_EQ(j["power_level"].get<double>(), 42.3);
    EXPECT_DOUBLE_EQ(j["snr"].get<double>(), 32.0);
    EXPECT_TRUE(j["snr"].is_number_float());
    EXPECT_EQ(j["state"].get<int>(), 1);

    Activities early(0, 100000000, 1024);  // made before the span was known
    early.setFreqRange(5, 5);
    auto e = nlohmann::json::parse(early.getJSONDescription());
    EXPECT_TRUE(e["from"].is_number_integer());
    EXPECT_EQ(e["from"].get<int>(), 0);
    EXPECT_EQ(e["to"].get<int>(), 0);
}

TEST(ChangeDetector, UnfedDetectorIsQuiet) {
    SpectrumChangeDetector d(100000000, 256, 1);
    EXPECT_EQ(d.runDetector(), 0);
    EXPECT_EQ(d.getDetectionStatus(), "[]");
    EXPECT_EQ(d.popDetection(), nullptr);
    EXPECT_EQ(d.updateReference(), 0);
}

// The capture takes exactly the asked count out of larger stream blocks,
// skips end markers and foreign sample types, stops the stream and leaves
// the port empty.
TEST(HubCapture, CutsExactCountFromStream) {
    // Each sample holds its own stream index, so a lost or repeated block would show in x[39999].
    // Blocks of 16384 give 32768 after two, and 7232 samples of the third complete the count.
    FakeReceiver rx(2400000, 100000000, 16384, [](TYPECPX* x, uint32_t n, uint64_t first) {
        for (uint32_t i = 0; i < n; i++) x[i] = TYPECPX{float(first + i), 0.0f};
    });
    rx.send_junk_first = true;
    CpxBlock* b = hubCapture(rx, 0, 40000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 40000u);
    EXPECT_EQ(b->capacity, 40000);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->from_stream, 0);
    EXPECT_EQ(b->samplerate, 2400000);
    EXPECT_EQ(b->center_freq, 100000000);
    EXPECT_EQ(b->timestamp, rx.t0_ms);
    auto* x = static_cast<TYPECPX*>(b->data);
    EXPECT_FLOAT_EQ(x[0].re, 0.0f);
    EXPECT_FLOAT_EQ(x[39999].re, 39999.0f);
    CpxBlockFree(b);
    EXPECT_EQ(rx.starts, 1);
    EXPECT_EQ(rx.stops, 1);
    EXPECT_EQ(rx.port().size(), 0u);
}

TEST(HubCapture, GivesUpOnStalledStreamOrMissingPort) {
    FakeReceiver rx(2400000, 100000000, 1000);
    rx.max_blocks = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(hubCapture(rx, 0, 10000, 100), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("stalled after 3000 of 10000"), std::string::npos);
    EXPECT_EQ(rx.stops, 1);
    // Without a port the call gives up before starting anything, so starts stays at 1 from the
    // capture above.
    rx.has_port = false;
    EXPECT_EQ(hubCapture(rx, 0, 10000, 100), nullptr);
    EXPECT_EQ(rx.starts, 1);
}

// A stop request ends the wait on a stalled stream long before its idle
// time-out, whether the stop has a signal to block on or must be polled; a
// stop pending before the call sends nothing to the receiver.
TEST(HubCapture, StopsWhenAskedBetweenBlocks) {
    struct Stop : StopQuery {
        std::atomic<bool> stop{false};
        KillSignal signal;
        bool with_signal = false;
        bool shouldStop() const override { return stop; }
        KillSignal* stopSignal() override { return with_signal ? &signal : nullptr; }
    };
    for (bool with_signal : {false, true}) {
        SCOPED_TRACE(with_signal ? "signal" : "polled");
        FakeReceiver rx(2400000, 100000000, 1000);
        rx.max_blocks = 3;
        Stop stop;
        stop.with_signal = with_signal;
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The flag goes up before the signal, so a waiter woken by the signal already finds
            // shouldStop() true.
            stop.stop = true;
            stop.signal.kill();
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(hubCapture(rx, 0, 10000, 20000, &stop), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        killer.join();
        EXPECT_EQ(rx.starts, 1);
        EXPECT_EQ(rx.stops, 1);
        // stop is still set, so this call returns without starting the receiver a second time.
        EXPECT_EQ(hubCapture(rx, 0, 10000, 20000, &stop), nullptr);
        EXPECT_EQ(rx.starts, 1);
    }
}
