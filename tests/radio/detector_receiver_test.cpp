// The change detectors on a live receiver: the null receiver streams through
// its real stream hub, the detectors capture through their own port, and the
// test switches tones on and off between runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/spectrum_change_detector.h"
#include "dsp/stat_change_detector.h"
#include "base/clock.h"
#include "radio/detector_receiver.h"
#include "radio/nullradio.h"
#include "radio/streamhub.h"
#include "radio/streamhubs.h"
#include "tests/dsp/detections.h"
#include "tests/radio/hub_util.h"
#include "tests/testutil.h"

namespace {


constexpr uint64_t kRate = 1024000;
constexpr int64_t kCentre = 100000000;  // the null receiver's default tuning
constexpr unsigned kBlock = 4096;       // 4 ms per block

using testutil::waitUntil;
using testutil::within;

using detections::Record;

std::shared_ptr<NullRadio> makeRadio(const char* serial, NullRadio::Pattern pattern) {
    auto radio = std::make_shared<NullRadio>(serial, pattern);
    radio->setRxSampleRate(kRate);
    radio->setBlockSamples(kBlock);
    return radio;
}

StreamHub* hubOf(const std::shared_ptr<RadioDevice>& radio) { return StreamHubs::getInstance()->getDeviceFor(radio); }

// Another consumer of the same receiver: its own started port, drained on its
// own thread. On a ramp it checks that the stream reaches it without a gap.
// Its queue is deep (2 s of blocks) as it stands for a consumer that keeps up:
// a test process starved for a moment under load must not lose blocks here.
class Consumer {
public:
    explicit Consumer(StreamHub* hub) : hub_(hub), port_(hub->addQueuePort(&queue_, -1)) {
        port_->sendStartCommand(0, 0, false);
        thread_ = std::thread([this] { drain(); });
    }
    ~Consumer() {
        stop();
        hub_->unplug(port_->getUUID());
        delete port_;
        while (CpxBlock* b = queue_.tryPop()) CpxBlockFree(b);
    }
    // The hub must take the stop before the port is unplugged, or it is lost.
    void stop() {
        if (port_->acceptsData()) {
            port_->sendStopCommand();
            waitUntil([this] { return !port_->hasCommand(); });
        }
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t blocks() const { return blocks_.load(); }
    uint64_t samples() const { return samples_.load(); }
    uint64_t gaps() const { return gaps_.load(); }
    uint64_t lost() const { return port_->getLostBlocks(); }
    // Ramp range seen, [first, next).
    uint64_t firstSample() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }
    uint64_t nextSample() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_;
    }

private:
    void drain() {
        while (!done_) {
            CpxBlock* b = port_->getOutput()->popTimed(20);
            if (!b) continue;
            if (b->length > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                const uint64_t n0 = rampAt(b, 0);
                if (blocks_ == 0) first_ = n0;
                else if (n0 != next_) gaps_++;
                next_ = rampAt(b, b->length - 1) + 1;
                blocks_++;
                samples_ += b->length;
            }
            CpxBlockFree(b);
        }
    }

    CpxSampleQueue queue_{500};
    StreamHub* hub_;
    StreamHubPort* port_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> blocks_{0}, gaps_{0}, samples_{0};
    std::mutex mutex_;
    uint64_t first_ = 0, next_ = 0;
};

// A receiver that claims to be busy but cannot stream: its hub hands out
// nothing but an end marker every few hundred ms.
class DeadRadio : public NullRadio {
public:
    explicit DeadRadio(const char* serial) : NullRadio(serial) {}
    TDeviceState getState() override { return DEVICE_BUSY; }
    bool streamTo(CpxSampleQueue*, StreamControlQueue* commands, int) override {
        if (tune_request* r = commands->popTimed(50)) free(r);
        return false;
    }
};

// A capture of n samples through the detector's receiver, under the watchdog.
void expectCapture(SpectrumChangeDetector& d, unsigned n, int timeout_ms, const char* what) {
    within(timeout_ms, what, [&] {
        CpxBlock* c = d.getIQ(0, n);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->length, n);
        CpxBlockFree(c);
    });
}

// One detector run under the watchdog, and when it ended.
struct DetectorRun {
    int pending;
    int64_t after_ms;
};

DetectorRun timedRun(ChangeDetector& d, const char* what) {
    DetectorRun r{};
    within(10000, what, [&] {
        r.pending = d.runDetector();
        r.after_ms = getTimeStamp();
    });
    return r;
}

// The one record of a run that reported one change; null, and a failure,
// otherwise.
Record changeOf(ChangeDetector& d, const DetectorRun& r) {
    EXPECT_EQ(r.pending, 1);
    return r.pending == 1 ? detections::onlyRecord(d) : nullptr;
}

// A record's state and place: its bins, peak frequency and width.
void expectRecord(const DetectedActivity& rec, int state, int from_bin, int to_bin, int64_t hz, int64_t width_hz) {
    EXPECT_EQ(rec.state, state);
    EXPECT_EQ(rec.from_bin, from_bin);
    EXPECT_EQ(rec.to_bin, to_bin);
    EXPECT_EQ(rec.frequency_hz, hz);
    EXPECT_EQ(rec.bandwidth_hz, uint32_t(width_hz));
}

// The run after the signal went off at off_ms ends activity `id`, stamped no
// later than the run, and leaves nothing active.
void expectEnded(ChangeDetector& d, const DetectorRun& r, int64_t id, int64_t off_ms) {
    Record rec = changeOf(d, r);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->state, 3);
    EXPECT_EQ(rec->activity_id, id);
    EXPECT_GE(rec->end_ms, off_ms - 5);
    EXPECT_LE(rec->end_ms, r.after_ms);
    EXPECT_EQ(d.getDetectionStatus(), "[]");
}

}  // namespace

// ---------------------------------------------------------------------------
// The adapter and its port

TEST(RadioDetectorReceiver, PortComesWithFirstUseAndGoesWithTheAdapter) {
    auto radio = makeRadio("detwire-port", NullRadio::RAMP);
    StreamHub* hub = hubOf(radio);
    std::string uuid;
    {
        RadioDetectorReceiver rx(radio);
        EXPECT_TRUE(rx.isValid());
        EXPECT_EQ(rx.getRxSampleRate(), int64_t(kRate));
        EXPECT_EQ(rx.getState(), 0);
        EXPECT_EQ(rx.getHub(), nullptr);
        EXPECT_EQ(hub->getPortCount(), 0);

        CpxSampleQueue* q = rx.portOutput();
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(rx.portOutput(), q);  // one port, kept
        EXPECT_EQ(rx.getHub(), hub);
        EXPECT_EQ(hub->getPortCount(), 1);
        uuid = rx.getPortUUID();
        ASSERT_NE(hub->findPort(uuid), nullptr);
        EXPECT_EQ(hub->findPort(uuid)->getOwnerTid(), -1);

        EXPECT_EQ(rx.setRxCenterFreq(kCentre + 5000), 1);
        EXPECT_EQ(radio->getRxCenterFreq(), kCentre + 5000);
        CpxBlock* b = rx.capture(1000);  // idle receiver: a direct capture
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->length, 1000u);
        CpxBlockFree(b);
        rx.setRxCenterFreq(kCentre);
    }
    EXPECT_EQ(hub->getPortCount(), 0);
    EXPECT_EQ(hub->findPort(uuid), nullptr);

    // Without a receiver nothing is plugged anywhere.
    RadioDetectorReceiver none(nullptr);
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getRxSampleRate(), 0);
    EXPECT_EQ(none.portOutput(), nullptr);
    EXPECT_EQ(none.capture(10), nullptr);
    none.sendStartCommand(0, 0, false);
    none.sendStopCommand();
}

// An adapter dropped while its port still accepts data stops it first, so
// the receiver does not stream on for nobody.
TEST(RadioDetectorReceiver, DroppedWhileStartedStopsTheReceiver) {
    auto radio = makeRadio("detwire-drop", NullRadio::RAMP);
    StreamHub* hub = hubOf(radio);
    // A second port that has stopped: the hub keeps serving it, so only a stop
    // request, not the port count, can end the adapter's stream.
    Consumer idle(hub);
    idle.stop();
    ASSERT_TRUE(waitUntil([&] { return radio->streamsStarted() == 1 && radio->getState() == DEVICE_IDLE; }));
    within(10000, "started adapter", [&] {
        auto rx = std::make_unique<RadioDetectorReceiver>(radio);
        rx->portOutput();
        rx->sendStartCommand(0, 0, false);
        ASSERT_TRUE(waitUntil([&] { return radio->streamsStarted() == 2 && radio->getState() == DEVICE_BUSY; }));
        rx.reset();
        EXPECT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    });
    EXPECT_EQ(hub->getPortCount(), 1);
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 2);
}

// ---------------------------------------------------------------------------
// Attaching the detectors

TEST(RadioDetectorReceiver, DetectorsAttachOnceAndUnplugWhenDestroyed) {
    auto radio = makeRadio("detwire-attach", NullRadio::RAMP);
    auto other = makeRadio("detwire-attach-other", NullRadio::RAMP);
    other->setRxSampleRate(2048000);
    StreamHub* hub = hubOf(radio);
    StreamHub* other_hub = hubOf(other);

    auto spectrum = std::make_unique<SpectrumChangeDetector>(kCentre, 256, 1);
    EXPECT_FALSE(spectrum->isConfigured());
    setRadioDevice(*spectrum, nullptr);
    EXPECT_FALSE(spectrum->isConfigured());
    setRadioDevice(*spectrum, radio);
    EXPECT_TRUE(spectrum->isConfigured());
    EXPECT_EQ(spectrum->getSpan(), int64_t(kRate));
    EXPECT_EQ(hub->getPortCount(), 1);  // hub and port come with the receiver
    setRadioDevice(*spectrum, other);    // attached once
    setRadioDevice(*spectrum, radio);
    EXPECT_EQ(spectrum->getSpan(), int64_t(kRate));
    EXPECT_EQ(hub->getPortCount(), 1);
    EXPECT_EQ(other_hub->getPortCount(), 0);

    testing::internal::CaptureStdout();
    auto stat = std::make_unique<StatisticalChangeDetector>(kCentre, 64);
    testing::internal::GetCapturedStdout();
    setRadioDevice(*stat, radio);
    setRadioDevice(*stat, other);
    EXPECT_EQ(stat->getSpan(), int64_t(kRate));
    EXPECT_EQ(hub->getPortCount(), 2);
    EXPECT_EQ(other_hub->getPortCount(), 0);

    spectrum.reset();
    EXPECT_EQ(hub->getPortCount(), 1);
    stat.reset();
    EXPECT_EQ(hub->getPortCount(), 0);
}

// ---------------------------------------------------------------------------
// Captures beside another consumer

// The capture is cut to exactly the count asked for, from one contiguous
// stretch of the stream, while the other port gets every block and keeps the
// receiver streaming after the detector's stop request.
TEST(RadioDetectorReceiver, CaptureTakesExactCountWhileAnotherPortGetsEveryBlock) {
    auto radio = makeRadio("detwire-count", NullRadio::RAMP);
    radio->setBlockSamples(5000);  // the count below is no multiple of it
    StreamHub* hub = hubOf(radio);
    Consumer consumer(hub);
    ASSERT_TRUE(waitUntil([&] { return consumer.blocks() >= 2; }));

    SpectrumChangeDetector d(0, 256, 1);
    setRadioDevice(d, radio);
    constexpr unsigned kCount = 123457;
    within(10000, "captures", [&] {
        for (int round = 0; round < 3; round++) {
            CpxBlock* c = d.getIQ(0, kCount);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->length, kCount);
            EXPECT_EQ(c->capacity, int32_t(kCount));
            EXPECT_EQ(c->type, CF32);
            EXPECT_EQ(c->channels, 1);
            EXPECT_EQ(c->samplerate, int64_t(kRate));
            EXPECT_EQ(c->center_freq, kCentre);
            EXPECT_EQ(c->from_stream, 0);
            const uint64_t n0 = rampAt(c, 0);
            size_t bad = 0;
            for (size_t k = 0; k < kCount; k++) bad += rampAt(c, k) != n0 + k;
            EXPECT_EQ(bad, 0u) << "round " << round;
            // The other port saw these samples too.
            EXPECT_TRUE(waitUntil([&] { return consumer.nextSample() >= n0 + kCount; }));
            EXPECT_LE(consumer.firstSample(), n0);
            CpxBlockFree(c);
        }
    });
    EXPECT_EQ(d.getCenter(), kCentre);
    EXPECT_EQ(d.getSpan(), int64_t(kRate));

    // The detector's stop stayed in the hub: the stream runs on for the consumer.
    const uint64_t seen = consumer.blocks();
    EXPECT_TRUE(waitUntil([&] { return consumer.blocks() >= seen + 5; }));
    EXPECT_EQ(radio->streamsStarted(), 1u);
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 0);
    consumer.stop();
    EXPECT_EQ(consumer.gaps(), 0u);
    EXPECT_EQ(consumer.lost(), 0u);
}

// Blocks that reached the port before its start request (late arrivals of an
// earlier capture, end markers) are older than the request and stay out.
TEST(RadioDetectorReceiver, BlocksQueuedBeforeTheStartStayOutOfTheCapture) {
    auto radio = makeRadio("detwire-stale", NullRadio::RAMP);
    StreamHub* hub = hubOf(radio);
    RadioDetectorReceiver rx(radio);
    CpxSampleQueue* q = rx.portOutput();
    StreamHubPort* port = hub->findPort(rx.getPortUUID());
    ASSERT_NE(port, nullptr);
    StreamHubPort* watcher = hub->addPort(-1);  // never starts: sees the end marker only

    // Blocks the port did not ask for pile up while another consumer streams.
    port->setAcceptsData(true);
    {
        Consumer consumer(hub);
        ASSERT_TRUE(waitUntil([&] { return q->size() >= 5; }));
        port->setAcceptsData(false);
    }
    bool ended = waitUntil([&] {
        CpxBlock* b = watcher->getOutput()->tryPop();
        const bool marker = b && b->length == 0;
        CpxBlockFree(b);
        return marker;
    });
    ASSERT_TRUE(ended);
    const uint64_t made = radio->samplesMade();  // the next stream starts here

    within(10000, "capture over stale blocks", [&] {
        CpxBlock* c = hubCapture(rx, 0, 3 * kBlock);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->length, 3 * kBlock);
        EXPECT_GE(rampAt(c, 0), made);
        CpxBlockFree(c);
    });
    hub->unplug(watcher->getUUID());
    delete watcher;
}

// A port that the capturing task itself holds and does not drain while the
// detector captures only loses blocks; neither waits on the other.
TEST(RadioDetectorReceiver, UndrainedPortOfTheSameTaskDoesNotHoldUpACapture) {
    auto radio = makeRadio("detwire-same-task", NullRadio::RAMP);
    radio->setRealTime(false);
    StreamHub* hub = hubOf(radio);
    StreamHubPort* own = hub->addPort(-1);
    own->sendStartCommand(0, 0, false);

    SpectrumChangeDetector d(0, 64, 1);
    setRadioDevice(d, radio);
    testing::internal::CaptureStderr();  // full-queue lines of the undrained port
    expectCapture(d, 40 * kBlock, 15000, "capture beside an undrained port");
    own->sendStopCommand();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(own->getLostBlocks(), 0u);
    hub->unplug(own->getUUID());
    delete own;
}

// ---------------------------------------------------------------------------
// Detection on a live stream

// Spectrum detector alone on the receiver: every run starts and stops the
// stream. 256 bins of 4 kHz, 64 frames per run; a tone on a bin centre fills
// that bin and two on each side (the Blackman window's main lobe).
TEST(RadioDetectorReceiver, SpectrumDetectorFollowsAToneOnTheReceiver) {
    auto radio = makeRadio("detwire-spectrum", NullRadio::TONE);
    radio->setNoise(0.01f);
    constexpr int kBins = 256;
    constexpr int64_t kStep = int64_t(kRate) / kBins;
    auto binOffset = [](int bin) { return double((bin - kBins / 2) * kStep); };

    SpectrumChangeDetector d(kCentre, kBins, 1);
    d.configureDetector(64);
    setRadioDevice(d, radio);
    StreamHub* hub = hubOf(radio);
    // A port that never starts sees only the end marker of each stream, after
    // every block of that stream has been handed out.
    StreamHubPort* watcher = hub->addPort(-1);
    int runs = 0, markers = 0;

    // Tones change only once the last run's stream has ended and left the
    // hub, so no block of the next run predates the change.
    auto setTones = [&](const std::vector<NullRadio::Tone>& tones) {
        EXPECT_TRUE(waitUntil([&] {
            while (CpxBlock* b = watcher->getOutput()->tryPop()) {
                markers += b->length == 0;
                CpxBlockFree(b);
            }
            return markers >= runs;
        }));
        radio->setTones(tones);
        return getTimeStamp();
    };
    auto run = [&] {
        runs++;
        const DetectorRun r = timedRun(d, "spectrum run");
        const CpxBlock* c = d.getLastCapture();
        EXPECT_TRUE(c && c->length == uint32_t(64 * kBins));
        return r;
    };

    for (int i = 0; i < 3; i++) EXPECT_EQ(run().pending, 0) << "noise run " << i;

    const int64_t on_ms = setTones({{binOffset(100), 0.1f}});
    DetectorRun r = run();
    Record rec = changeOf(d, r);
    ASSERT_NE(rec, nullptr);
    expectRecord(*rec, 1, 98, 102, kCentre + int64_t(binOffset(100)), 4 * kStep);
    EXPECT_GE(rec->start_ms, on_ms - 5);
    EXPECT_LE(rec->start_ms, r.after_ms);
    EXPECT_GT(rec->snr_db, 30.0f);
    const int64_t id = rec->activity_id, start_ms = rec->start_ms;

    EXPECT_EQ(run().pending, 0);  // unchanged: no record

    setTones({{binOffset(100), 0.1f}, {binOffset(104), 0.05f}});
    rec = changeOf(d, run());
    ASSERT_NE(rec, nullptr);
    // The peak stays on the stronger tone.
    expectRecord(*rec, 2, 98, 106, kCentre + int64_t(binOffset(100)), 8 * kStep);
    EXPECT_EQ(rec->activity_id, id);
    EXPECT_EQ(rec->start_ms, start_ms);

    const int64_t off_ms = setTones({});
    ASSERT_NO_FATAL_FAILURE(expectEnded(d, run(), id, off_ms));
    EXPECT_EQ(run().pending, 0);

    // Each run was one stream, started and stopped by the detector's port.
    EXPECT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }, 20000));  // a loaded machine
    auto log = radio->takenRequests();
    EXPECT_EQ(countTypes(log, TR_TYPE_START_RX), 8);
    EXPECT_EQ(countTypes(log, TR_TYPE_SHUTDOWN), 8);
    hub->unplug(watcher->getUUID());
    delete watcher;
    EXPECT_EQ(hub->getPortCount(), 1);
}

// Statistical detector while another consumer keeps the receiver busy: its
// runs go through the hub. 64 bands of 16 kHz.
TEST(RadioDetectorReceiver, StatDetectorFollowsAToneThroughTheHub) {
    auto radio = makeRadio("detwire-stat", NullRadio::TONE);
    radio->setNoise(0.01f);
    constexpr int kBands = 64;
    constexpr int64_t kStep = int64_t(kRate) / kBands;
    constexpr int64_t kLow = kCentre - int64_t(kRate) / 2;
    auto bandOffset = [](int band) { return double((band - kBands / 2) * kStep); };
    StreamHub* hub = hubOf(radio);
    Consumer consumer(hub);
    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_BUSY; }));

    testing::internal::CaptureStdout();
    StatisticalChangeDetector d(kCentre, kBands);
    testing::internal::GetCapturedStdout();
    setRadioDevice(d, radio);

    // The stream runs on: let the blocks made before a change go by. The
    // consumer's stream is the receiver's only one, so its sample count is
    // the receiver's sample index.
    auto setTones = [&](const std::vector<NullRadio::Tone>& tones) {
        const int64_t ms = getTimeStamp();
        radio->setTones(tones);
        const uint64_t made = radio->samplesMade();
        EXPECT_TRUE(waitUntil([&] { return consumer.samples() >= made + 2 * kBlock; }));
        return ms;
    };
    auto run = [&] { return timedRun(d, "statistical run"); };

    for (int i = 0; i < 2; i++) EXPECT_EQ(run().pending, 0) << "noise run " << i;
    for (int b = 0; b < kBands; b++) EXPECT_FALSE(d.isBandActive(b)) << b;

    const int64_t on_ms = setTones({{bandOffset(20), 0.1f}});
    DetectorRun r = run();
    Record rec = changeOf(d, r);
    ASSERT_NE(rec, nullptr);
    expectRecord(*rec, 1, 20, 20, kLow + 20 * kStep, kStep);
    EXPECT_GE(rec->start_ms, on_ms - 5);
    EXPECT_LE(rec->start_ms, r.after_ms);
    const int64_t id = rec->activity_id;

    setTones({{bandOffset(20), 0.1f}, {bandOffset(21), 0.1f}});
    rec = changeOf(d, run());
    ASSERT_NE(rec, nullptr);
    expectRecord(*rec, 2, 20, 21, kLow + 20 * kStep + kStep / 2, kStep);
    EXPECT_EQ(rec->activity_id, id);

    const int64_t off_ms = setTones({});
    ASSERT_NO_FATAL_FAILURE(expectEnded(d, run(), id, off_ms));

    // The detector's stops never reached the receiver: the consumer still wants data.
    EXPECT_EQ(radio->streamsStarted(), 1u);
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 0);
    consumer.stop();
    EXPECT_EQ(consumer.lost(), 0u);
}

// ---------------------------------------------------------------------------
// Receivers that stop delivering

// The stream is stopped under the capture (a stop sent to the receiver
// straight through the hub): the run gives up after the idle time-out, its
// own stop still goes out, and the next capture starts a new stream.
TEST(RadioDetectorReceiver, StreamStoppedUnderACaptureGivesUp) {
    auto radio = makeRadio("detwire-stopped", NullRadio::RAMP);
    radio->setRxSampleRate(256000);  // one run of 1024 x 256 samples lasts about a second
    StreamHub* hub = hubOf(radio);
    SpectrumChangeDetector d(kCentre, 256, 1);
    setRadioDevice(d, radio);

    std::thread stopper([&] {
        if (waitUntil([&] { return radio->blocksStreamed() >= 3; })) hub->sendCommand(makeTuneRequest(TR_TYPE_SHUTDOWN));
    });
    int pending = -1;
    testing::internal::CaptureStderr();
    within(15000, "run on a stopped stream", [&] { pending = d.runDetector(); });
    stopper.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(d.getLastCapture(), nullptr);
    EXPECT_NE(err.find("stalled"), std::string::npos) << err;  // given up, not cut short
    // The test's stop and the detector's own.
    EXPECT_TRUE(waitUntil([&] { return countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN) == 2; }));

    expectCapture(d, 1000, 10000, "capture after the stall");
    EXPECT_EQ(radio->streamsStarted(), 2u);
}

// A receiver that reports itself busy but cannot stream: the hub sends only
// end markers, which must not keep either detector's run waiting.
TEST(RadioDetectorReceiver, ReceiverThatCannotStreamGivesZeroInBoundedTime) {
    auto radio = std::make_shared<DeadRadio>("detwire-dead");
    radio->setRxSampleRate(kRate);
    SpectrumChangeDetector spectrum(kCentre, 256, 1);
    setRadioDevice(spectrum, radio);
    testing::internal::CaptureStdout();
    StatisticalChangeDetector stat(kCentre, 64);
    testing::internal::GetCapturedStdout();
    setRadioDevice(stat, radio);

    for (ChangeDetector* d : std::initializer_list<ChangeDetector*>{&spectrum, &stat}) {
        int pending = -1;
        testing::internal::CaptureStderr();
        within(15000, "run on a receiver that cannot stream", [&] { pending = d->runDetector(); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pending, 0);
        EXPECT_NE(err.find("stalled after 0 of"), std::string::npos) << err;
        EXPECT_EQ(d->getDetectionStatus(), "[]");
    }
    EXPECT_EQ(hubOf(radio)->getPortCount(), 2);
}
