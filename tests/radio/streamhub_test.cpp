// The stream hub driven by the test receiver: fan-out, arbitration of the
// ports' requests, slow ports, odd blocks and a clean shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <cstdint>

#include "base/clock.h"
#include "radio/nullradio.h"
#include "radio/streamhub.h"
#include "tests/radio/hub_util.h"
#include "tests/testutil.h"

namespace {

using std::chrono::milliseconds;

constexpr unsigned kBlock = 10000;       // samples per block: 10 ms at 1 MS/s
constexpr uint64_t kRate = 1000000;

using testutil::waitUntil;
using testutil::within;

// True when the block holds the ramp n0, n0 + 1, ... in every sample.
bool isRamp(const CpxBlock* b, uint64_t n0) {
    for (size_t k = 0; k < b->length; k++)
        if (rampAt(b, k) != n0 + k) return false;
    return true;
}

class HubTest : public ::testing::Test {
protected:
    void startHub(IQSampleType type = CF32) {
        radio = std::make_shared<NullRadio>("hubtest", NullRadio::RAMP, type);
        radio->setRxSampleRate(kRate);
        radio->setBlockSamples(kBlock);
        hub = new StreamHub(radio);
    }

    StreamHubPort* plug(int64_t tid = -1, const std::string& name = std::string()) {
        StreamHubPort* p = hub->addPort(tid, name);
        ports.push_back(p);
        return p;
    }

    // A port over a deep queue of the fixture (2 s of blocks): a reader that
    // keeps up, even when the test thread is starved for a moment under load.
    StreamHubPort* plugReader() {
        readers.push_back(std::make_unique<CpxSampleQueue>(200));
        StreamHubPort* p = hub->addQueuePort(readers.back().get(), -1);
        ports.push_back(p);
        return p;
    }

    // N readers, all plugged before any starts, so that none misses a block.
    template <size_t N>
    std::array<StreamHubPort*, N> startedPorts() {
        std::array<StreamHubPort*, N> p;
        for (StreamHubPort*& port : p) port = plugReader();
        for (StreamHubPort* port : p) port->sendStartCommand(0, 0, false);
        return p;
    }

    // The next data block or end marker of a port; null after timeout_ms.
    CpxBlock* next(StreamHubPort* p, int timeout_ms = 3000) { return p->getOutput()->popTimed(timeout_ms); }

    // Whether the next item of a port is a block with samples (not an end
    // marker, not nothing); the block is freed.
    ::testing::AssertionResult nextIsData(StreamHubPort* p) {
        CpxBlock* b = next(p);
        if (!b) return ::testing::AssertionFailure() << "nothing came";
        const bool data = b->length > 0;
        CpxBlockFree(b);
        if (!data) return ::testing::AssertionFailure() << "an end marker came";
        return ::testing::AssertionSuccess();
    }

    // Reads until an end marker arrives; false when none comes.
    bool drainToMarker(StreamHubPort* p) {
        for (;;) {
            CpxBlock* b = next(p);
            if (!b) return false;
            bool marker = b->length == 0;
            CpxBlockFree(b);
            if (marker) return true;
        }
    }

    void TearDown() override {
        within(10000, "hub shutdown", [this] {
            for (StreamHubPort* p : ports) {
                if (hub) hub->unplug(p->getUUID());
                delete p;
            }
            delete hub;
        });
        // What a hub left in queues it was given is the test's to free.
        while (tune_request* r = given.tryPop()) free(r);
        while (CpxBlock* b = input.tryPop()) CpxBlockFree(b);
        for (auto& q : readers)
            while (CpxBlock* b = q->tryPop()) CpxBlockFree(b);
    }

    std::shared_ptr<NullRadio> radio;
    // Queues a hub is built over outlive it (TearDown deletes the hub).
    CpxSampleQueue input{20};
    StreamControlQueue given{10};
    std::vector<std::unique_ptr<CpxSampleQueue>> readers;
    StreamHub* hub = nullptr;
    std::vector<StreamHubPort*> ports;
};

// ---------------------------------------------------------------------------
// Fan-out

TEST_F(HubTest, EveryPortGetsEveryBlockInOrder) {
    startHub();
    const auto p = startedPorts<3>();

    constexpr int kBlocks = 40;
    std::vector<std::vector<int32_t>> ids(p.size());
    std::vector<uint64_t> expect(p.size());
    for (int k = 0; k < kBlocks; k++) {
        for (size_t i = 0; i < p.size(); i++) {  // all ports read alike: none falls behind
            CpxBlock* b = next(p[i]);
            ASSERT_NE(b, nullptr) << "port " << i << " block " << k;
            ASSERT_EQ(b->length, kBlock);
            if (k == 0) expect[i] = rampAt(b, 0);
            EXPECT_TRUE(isRamp(b, expect[i])) << "port " << i << " block " << k;  // nothing lost or reordered
            expect[i] += kBlock;
            EXPECT_EQ(b->samplerate, int64_t(kRate));
            EXPECT_EQ(b->type, CF32);
            ids[i].push_back(b->id);
            CpxBlockFree(b);
        }
    }
    for (StreamHubPort* port : p) EXPECT_EQ(port->getLostBlocks(), 0u);
    // The copies keep the ids: the ports saw the same blocks.
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
}

// Over a queue, so the test holds the block itself: the first port gets that
// very block, the second a deep copy.
TEST_F(HubTest, FirstPortGetsTheBlockItselfLaterPortsADeepCopy) {
    hub = new StreamHub(&input, nullptr);
    const auto [first, second] = startedPorts<2>();

    CpxBlock* b = CpxBlockAlloc(100, 2, CF32);
    b->length = 60;
    b->center_freq = 1090000000;
    b->samplerate = 2400000;
    b->timestamp = 1700000000123;
    b->from_stream = 1;
    b->gps_fix = 1;
    b->latitude = 48.85;
    b->longitude = 2.35;
    b->altitude = 35.0;
    b->scale = 1.0f;
    b->offset = 0.25f;
    b->attributes = strdup("{\"src\":\"test\"}");
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    for (int k = 0; k < 200; k++) s[k] = {float(k), float(-k)};  // beyond length: must not be copied
    const int32_t id = b->id;
    input.add(b);

    CpxBlock* got1 = next(first);
    CpxBlock* got2 = next(second);
    ASSERT_NE(got1, nullptr);
    ASSERT_NE(got2, nullptr);
    EXPECT_EQ(got1, b);
    EXPECT_NE(got2, b);
    EXPECT_EQ(got2->id, id);
    EXPECT_EQ(got2->length, 60u);
    EXPECT_EQ(got2->capacity, 60);
    EXPECT_EQ(got2->channels, 2);
    EXPECT_EQ(got2->type, CF32);
    EXPECT_EQ(got2->center_freq, 1090000000);
    EXPECT_EQ(got2->samplerate, 2400000);
    EXPECT_EQ(got2->timestamp, 1700000000123);
    EXPECT_EQ(got2->from_stream, 1);
    EXPECT_EQ(got2->gps_fix, 1);
    EXPECT_EQ(got2->latitude, 48.85);
    EXPECT_EQ(got2->longitude, 2.35);
    EXPECT_EQ(got2->altitude, 35.0);
    EXPECT_EQ(got2->offset, 0.25f);
    ASSERT_NE(got2->attributes, nullptr);
    EXPECT_NE(got2->attributes, got1->attributes);
    EXPECT_STREQ(got2->attributes, "{\"src\":\"test\"}");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(got2->data) % 64, 0u);
    // Channels lie one after another, length samples each: 120 samples in all.
    const TYPECPX* c = static_cast<const TYPECPX*>(got2->data);
    for (int k = 0; k < 120; k++) {
        EXPECT_EQ(c[k].re, float(k));
        EXPECT_EQ(c[k].im, float(-k));
    }
    CpxBlockFree(got1);
    CpxBlockFree(got2);
}

TEST_F(HubTest, CS16BlocksReachEveryPortAsCF32ScaledOnce) {
    startHub(CS16T);
    radio->setConversionScale(127.0);
    delete hub;  // the hub copies the scale when it is made
    hub = new StreamHub(radio);
    StreamHubPort* a = plug();
    StreamHubPort* b = plug();
    EXPECT_EQ(a->getConversionScale(), 127.0f);
    a->sendStartCommand(0, 0, false);
    b->sendStartCommand(0, 0, false);
    for (StreamHubPort* p : {a, b}) {
        for (int k = 0; k < 3; k++) {
            CpxBlock* blk = next(p);
            ASSERT_NE(blk, nullptr);
            EXPECT_EQ(blk->type, CF32);
            EXPECT_EQ(blk->scale, 1.0f);
            EXPECT_EQ(blk->offset, 0.0f);
            const TYPECPX* s = static_cast<const TYPECPX*>(blk->data);
            // Ramp in CS16: I = n mod 2^15, so consecutive I values step by 1/127.
            for (size_t i = 1; i < 50; i++) {
                float step = s[i].re - s[i - 1].re;
                if (s[i].re != 0.0f) {
                    EXPECT_NEAR(step, 1.0f / 127.0f, 1e-4f);
                }
                EXPECT_NEAR(s[i].re * 127.0f, std::round(s[i].re * 127.0f), 0.01f);
                EXPECT_NEAR(s[i].im * 127.0f, std::round(s[i].im * 127.0f), 0.01f);
            }
            EXPECT_LE(s[0].re, 32767.0f / 127.0f);
            CpxBlockFree(blk);
        }
    }
}

// ---------------------------------------------------------------------------
// Arbitration of start and stop

TEST_F(HubTest, APortThatNeverStartedGetsOnlyEndMarkers) {
    startHub();
    StreamHubPort* active = plug();
    StreamHubPort* idle = plug();
    active->sendStartCommand(0, 0, false);
    for (int k = 0; k < 10; k++) CpxBlockFree(next(active));
    EXPECT_EQ(idle->getOutput()->size(), 0u);

    active->sendStopCommand();
    EXPECT_TRUE(drainToMarker(active));
    CpxBlock* m = next(idle);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, 0u);
    CpxBlockFree(m);
    EXPECT_EQ(next(idle, 100), nullptr);
}

TEST_F(HubTest, OnePortOfTwoStopsAndTheReceiverKeepsStreamingForTheOther) {
    startHub();
    const auto [a, b] = startedPorts<2>();
    for (int k = 0; k < 5; k++) CpxBlockFree(next(a));

    a->sendStopCommand();
    EXPECT_FALSE(a->acceptsData());
    ASSERT_TRUE(waitUntil([&] { return !a->hasCommand(); }));  // the command thread took it
    a->flushQueue();

    uint64_t expect = 0;
    for (int k = 0; k < 10; k++) {
        CpxBlock* blk = next(b);
        ASSERT_NE(blk, nullptr);
        ASSERT_NE(blk->length, 0u) << "the stream must not end";
        if (k == 0) expect = rampAt(blk, 0);
        EXPECT_TRUE(isRamp(blk, expect));
        expect += kBlock;
        CpxBlockFree(blk);
    }
    EXPECT_EQ(a->getOutput()->size(), 0u);  // stopped: no further data
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 0);
    EXPECT_EQ(radio->getState(), DEVICE_BUSY);
}

TEST_F(HubTest, TheLastAcceptingPortStopsTheStreamAndEveryPortGetsOneMarker) {
    startHub();
    // Deep queues: a reads nothing until the end and must not miss it.
    StreamHubPort* a = plugReader();
    StreamHubPort* b = plugReader();
    StreamHubPort* never = plug();
    a->sendStartCommand(0, 0, false);
    b->sendStartCommand(0, 0, false);
    CpxBlockFree(next(b));
    b->sendStopCommand();
    // Arbitration reads the flags when it handles a stop: let b's go first.
    // The command thread takes it and decides in one pass under the hub
    // mutex, which getPortCount waits for.
    ASSERT_TRUE(waitUntil([&] { return !b->hasCommand(); }));
    hub->getPortCount();
    a->sendStopCommand();

    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 1);
    for (StreamHubPort* p : {a, b, never}) {
        EXPECT_TRUE(drainToMarker(p));
        EXPECT_EQ(next(p, 100), nullptr) << "one marker only";
    }

    // A later start starts a new stream.
    b->sendStartCommand(0, 0, false);
    EXPECT_TRUE(nextIsData(b));
    EXPECT_EQ(radio->streamsStarted(), 2u);
}

// A consumer that stops and at once starts again through a new port (a named
// queue fed again right after stop()): the new port starts while the stream
// ends, and must not take that stream's end marker for the end of its own.
TEST_F(HubTest, AStartWhileTheStreamEndsGetsTheNextStreamNotTheOldEnd) {
    startHub();
    StreamHubPort* a = plug();
    a->sendStartCommand(0, 0, false);
    CpxBlockFree(next(a));
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; round++) {
        a->sendStopCommand();
        // Forwarded: no other port accepts data. The stream now ends.
        ASSERT_TRUE(waitUntil([&] { return !a->hasCommand(); }));
        StreamHubPort* b = plug();
        b->sendStartCommand(0, 0, false);
        ASSERT_TRUE(nextIsData(b)) << "round " << round;
        EXPECT_TRUE(drainToMarker(a)) << "round " << round << ": the stopped port's own end";
        ASSERT_TRUE(hub->unplug(a->getUUID()));
        ports.erase(std::find(ports.begin(), ports.end(), a));
        delete a;
        a = b;
    }
    EXPECT_EQ(radio->streamsStarted(), uint64_t(kRounds + 1));
}

// A queue stops as its feeder does: stop, unplug at once, and a new port
// starts. Whichever order the command thread sees these in, the new port
// must not get the end of the stream being stopped: its first three items
// are data.
TEST_F(HubTest, APortStartedRightAfterAnotherStopsAndLeavesTakesNoOldEnd) {
    startHub();
    StreamHubPort* a = hub->addPort(-1);
    a->sendStartCommand(0, 0, false);
    ASSERT_TRUE(nextIsData(a));
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        a->sendStopCommand();
        hub->unplug(a->getUUID());
        delete a;
        a = hub->addPort(-1);
        a->sendStartCommand(0, 0, false);
        for (int k = 0; k < 3; k++) ASSERT_TRUE(nextIsData(a)) << "round " << round << ", item " << k;
    }
    hub->unplug(a->getUUID());
    delete a;
}

// A port plugged some time before it starts gets the end markers of streams
// meanwhile (it does not accept data); its start drops them, and it receives
// the stream its start began.
TEST_F(HubTest, APortThatStartsDropsTheEndsItGotBeforeIt) {
    startHub();
    StreamHubPort* a = plug();
    StreamHubPort* later = plug();
    a->sendStartCommand(0, 0, false);
    CpxBlockFree(next(a));
    a->sendStopCommand();
    ASSERT_TRUE(waitUntil([&] { return later->getOutput()->size() == 1; }));

    later->sendStartCommand(0, 0, false);
    EXPECT_TRUE(nextIsData(later));
    EXPECT_EQ(radio->streamsStarted(), 2u);
}

// A port unplugged before the command thread read its stop: the stop still
// counts, so the receiver stops although an idle port stays plugged.
TEST_F(HubTest, AStopLeftUnreadByAnUnpluggedPortStillStopsTheReceiver) {
    startHub();
    plug();  // never starts
    for (int round = 0; round < 20; round++) {
        StreamHubPort* a = hub->addPort(-1);
        a->sendStartCommand(0, 0, false);
        ASSERT_TRUE(nextIsData(a)) << "round " << round;
        a->sendStopCommand();
        hub->unplug(a->getUUID());
        delete a;
        ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; })) << "round " << round;
    }
}

TEST_F(HubTest, AStopFromAPortThatNeverStartedIsDroppedWithAMessage) {
    startHub();
    StreamHubPort* p = plug();
    testing::internal::CaptureStdout();
    p->sendStopCommand();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "void StreamHubPort::sendCommand(tune_request*) command TR_TYPE_SHUTDOWN deleted\n");
    EXPECT_FALSE(p->hasCommand());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(radio->takenRequests().empty());
}

TEST_F(HubTest, UnpluggingTheLastPortAsksTheReceiverToStop) {
    startHub();
    StreamHubPort* p = plug();
    p->sendStartCommand(0, 0, false);
    CpxBlockFree(next(p));
    EXPECT_TRUE(hub->unplug(p->getUUID()));
    EXPECT_FALSE(hub->unplug(p->getUUID()));
    EXPECT_EQ(hub->getPortCount(), 0);
    EXPECT_EQ(hub->findPort(p->getUUID()), nullptr);
    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    auto log = radio->takenRequests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().type, TR_TYPE_SHUTDOWN);
}

TEST_F(HubTest, AStopForNoPortEndsTheStreamOnlyWhenNoPortTakesData) {
    startHub();
    const auto [a] = startedPorts<1>();
    CpxBlockFree(next(a));

    hub->sendStopUnlessRead();  // a still reads: dropped
    for (int k = 0; k < 5; k++) ASSERT_TRUE(nextIsData(a)) << "the stream must not end";
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 0);

    a->setAcceptsData(false);
    hub->sendStopUnlessRead();
    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 1);
    EXPECT_TRUE(drainToMarker(a));
}

TEST_F(HubTest, SetAcceptsDataWithoutAStartReceivesWhileOthersStream) {
    startHub();
    StreamHubPort* a = plug();
    StreamHubPort* listener = plug();
    EXPECT_EQ(hub->findPort(listener->getUUID()), listener);
    a->sendStartCommand(0, 0, false);
    CpxBlockFree(next(a));
    listener->setAcceptsData(true);
    CpxBlock* blk = next(listener);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->length, kBlock);
    CpxBlockFree(blk);
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_START_RX), 1);
}

// A script's Hub made anew each session: the old output leaves, a new one
// accepting data (no start of its own) is plugged, and a start goes to the
// hub. Blocks of the old stream still waiting in the hub (its dispatch thread
// held up here) must not reach the new output ahead of the new stream,
// whether it was plugged as soon as the stop was sent or once the receiver
// was idle.
TEST_F(HubTest, AnOutputAddedAfterAStreamEndedGetsNoneOfItsLateBlocks) {
    startHub();
    auto hubRequest = [&](uint16_t type) { hub->sendCommand(makeTuneRequest(type)); };
    auto output = [&] {
        StreamHubPort* p = plugReader();
        p->setAcceptsData(true);
        return p;
    };
    // Holds the dispatch thread outside the hub mutex until opened: the
    // release of the share of a closed queue, which the thread gives back
    // there. It opens on every way out of the test.
    struct Gate {
        std::promise<void> entered, open;
        std::shared_future<void> opened{open.get_future().share()};
        bool done = false;
        void letGo() {
            if (!done) open.set_value();
            done = true;
        }
    };

    for (const bool plug_when_idle : {false, true}) {
        SCOPED_TRACE(plug_when_idle ? "plugged once the receiver is idle" : "plugged right after the stop");
        StreamHubPort* old = output();
        auto gate = std::make_shared<Gate>();
        std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->letGo(); });
        StreamHubPort* holder = plugReader();
        holder->holdQueueShare(std::shared_ptr<void>(nullptr, [gate](void*) {
            gate->entered.set_value();
            gate->opened.wait();
        }));

        hubRequest(TR_TYPE_START_RX);
        ASSERT_TRUE(nextIsData(old));
        holder->getOutput()->close();
        ASSERT_EQ(gate->entered.get_future().wait_for(milliseconds(5000)), std::future_status::ready);
        // Some blocks of the old stream wait in the hub; then it ends.
        const uint64_t streamed = radio->blocksStreamed();
        ASSERT_TRUE(waitUntil([&] { return radio->blocksStreamed() >= streamed + 3; }));
        hubRequest(TR_TYPE_SHUTDOWN);
        StreamHubPort* fresh = plug_when_idle ? nullptr : output();
        ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
        ASSERT_TRUE(hub->unplug(old->getUUID()));
        if (!fresh) fresh = output();
        uint64_t expect = radio->samplesMade();  // the next stream starts here
        hubRequest(TR_TYPE_START_RX);
        gate->letGo();

        for (int k = 0; k < 5; k++) {
            CpxBlock* b = next(fresh);
            ASSERT_NE(b, nullptr) << "item " << k;
            const uint32_t length = b->length;
            const uint64_t at = length ? rampAt(b, 0) : 0;
            const bool ramp = isRamp(b, expect);
            CpxBlockFree(b);
            ASSERT_NE(length, 0u) << "item " << k << ": an end marker";
            ASSERT_TRUE(ramp) << "item " << k << " starts at " << at << ", not " << expect;
            expect += length;
        }
        hubRequest(TR_TYPE_SHUTDOWN);
        ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
        ASSERT_TRUE(hub->unplug(fresh->getUUID()));
    }
}

TEST_F(HubTest, StartRateAndCentreAndLaterSettingsReachTheReceiver) {
    startHub();
    StreamHubPort* p = plug();
    p->sendStartCommand(433920000, 2000000, true);
    CpxBlock* blk = next(p);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->center_freq, 433920000);
    EXPECT_EQ(blk->samplerate, 2000000);
    CpxBlockFree(blk);

    p->sendTuneCommand(144800000);
    p->sendGainCommand(20.5, 1);
    ASSERT_TRUE(waitUntil([&] { return radio->getGain(0) == 20.5; }));
    ASSERT_TRUE(waitUntil([&] {
        CpxBlock* b = next(p);
        bool tuned = b && b->center_freq == 144800000;
        CpxBlockFree(b);
        return tuned;
    }));
    auto log = radio->takenRequests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].type, TR_TYPE_START_RX);
    EXPECT_EQ(log[0].all_channels, 1);
    EXPECT_EQ(log[1].type, TR_TYPE_SETRXCENTER);
    EXPECT_EQ(log[1].center_freq, 144800000u);
    EXPECT_EQ(log[2].type, TR_TYPE_SETGAINV);
    EXPECT_EQ(log[2].gain_stage, 1);
}

TEST_F(HubTest, HubKeys) {
    startHub();
    EXPECT_STREQ(hub->getUKey(), "null:hubtest");
    EXPECT_EQ(hub->getRadio(), radio);
    CpxSampleQueue q(2);
    StreamHub qhub(&q, nullptr);
    std::string k = qhub.getUKey();
    EXPECT_EQ(k.size(), 36u);
    EXPECT_EQ(qhub.getUKey(), qhub.getUKey());
    EXPECT_EQ(std::string(qhub.getUKey()), k);
    EXPECT_EQ(qhub.getRadio(), nullptr);
}

// ---------------------------------------------------------------------------
// Slow ports, owner tasks

class HubTaskTest : public HubTest {
protected:
    const int64_t tid = 7;
};

TEST_F(HubTaskTest, OwnerTasksNameThePortQueues) {
    startHub();
    StreamHubPort* owned = plug(tid, "owner");
    EXPECT_EQ(owned->getOwnerTid(), tid);
    EXPECT_EQ(owned->getOutput()->getName(), "Samples:owner");
    EXPECT_EQ(owned->getOwnerHUB(), hub);

    StreamHubPort* none = plug(-1);
    EXPECT_EQ(none->getOwnerTid(), -1);
    EXPECT_EQ(none->getOutput()->getName(), "");
    EXPECT_EQ(plug(0, "boot")->getOutput()->getName(), "");  // task 0 does not name queues
    StreamHubPort* unnamed = plug(987654);
    EXPECT_EQ(unnamed->getOwnerTid(), 987654);
    EXPECT_EQ(unnamed->getOutput()->getName(), "");

    CpxSampleQueue named(25, "myqueue");
    StreamHubPort* qp = hub->addQueuePort(&named, tid, "owner");
    ports.push_back(qp);
    EXPECT_EQ(qp->getOutput(), &named);
    EXPECT_EQ(named.getName(), "Samples:owner");
    EXPECT_EQ(hub->addQueuePort(nullptr, tid, "owner"), nullptr);
}

// The slow port is never read: it loses its own blocks, one line each, while
// the fast port gets every block in order.
TEST_F(HubTaskTest, ASlowPortLosesOnlyItsOwnBlocks) {
    startHub();
    StreamHubPort* fast = plugReader();
    StreamHubPort* slow = plug(tid, "owner");
    testing::internal::CaptureStderr();
    fast->sendStartCommand(0, 0, false);
    slow->sendStartCommand(0, 0, false);

    uint64_t expect = 0;
    for (int k = 0; k < 50; k++) {
        CpxBlock* blk = next(fast);
        ASSERT_NE(blk, nullptr);
        if (k == 0) expect = rampAt(blk, 0);
        EXPECT_TRUE(isRamp(blk, expect)) << k;
        expect += kBlock;
        CpxBlockFree(blk);
    }
    fast->sendStopCommand();
    slow->sendStopCommand();
    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    EXPECT_TRUE(drainToMarker(fast));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fast->getLostBlocks(), 0u);
    EXPECT_TRUE(slow->isFull());
    EXPECT_GE(slow->getLostBlocks(), 25u);
    // Every missed block (the end marker included) is counted; the lines
    // saying so are few: one, then one per 10 s.
    const std::string line = "void hub_dispatch_data_thread(StreamHubParams*)() outQueue <<Samples:owner>> full";
    size_t lines = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u);

    // What it kept is the stream's beginning, in order.
    CpxBlock* first = next(slow);
    ASSERT_NE(first, nullptr);
    uint64_t n = rampAt(first, 0) + kBlock;
    CpxBlockFree(first);
    for (int k = 1; k < StreamHubPort::kPortQueueBlocks; k++) {
        CpxBlock* blk = next(slow);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(isRamp(blk, n));
        n += kBlock;
        CpxBlockFree(blk);
    }
    slow->flushQueue();
    EXPECT_EQ(slow->getOutput()->size(), 0u);
}

// A queue nobody drains (a web stream no client has opened) is full for
// good; the line saying so comes at most once a minute, so a run longer
// than the general ten-second limit still shows one line.
TEST_F(HubTaskTest, AQueueThatStaysFullIsSaidOnceAMinute) {
    startHub();
    StreamHubPort* never_read = plug(tid, "iq");
    testing::internal::CaptureStderr();
    never_read->sendStartCommand(0, 0, false);
    ASSERT_TRUE(waitUntil([&] { return never_read->getLostBlocks() >= 1; }));
    const uint64_t lost_at_start = never_read->getLostBlocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    const uint64_t lost = never_read->getLostBlocks() - lost_at_start;
    never_read->sendStopCommand();
    ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_IDLE; }));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "void hub_dispatch_data_thread(StreamHubParams*)() outQueue <<Samples:iq>> full";
    size_t lines = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) lines++;
    EXPECT_GT(lost, 50u);  // missing blocks all along
    // One in a run of its own; none when another test said it in the last minute.
    EXPECT_LE(lines, 1u) << err;
}

// ---------------------------------------------------------------------------
// Hubs over queues, odd blocks, waits

TEST_F(HubTest, AHubOverAQueueDeliversInOrderAndItsOwnCommandQueueNeverBlocks) {
    hub = new StreamHub(&input, nullptr);
    CpxSampleQueue out(64);  // room for every block: none may be lost here
    StreamHubPort* p = hub->addQueuePort(&out, -1);
    ports.push_back(p);
    within(5000, "requests to a queue hub", [&] {
        for (int k = 0; k < 50; k++) hub->sendCommand(makeTuneRequest(TR_TYPE_START_RX));
        for (int k = 0; k < 20; k++) {
            p->sendStartCommand(0, 0, false);
            p->sendStopCommand();
        }
    });
    p->sendStartCommand(0, 0, false);
    std::vector<CpxBlock*> sent;
    for (int k = 0; k < 30; k++) {
        CpxBlock* b = CpxBlockAlloc(8, 1, CF32);
        b->length = 8;
        sent.push_back(b);
    }
    std::thread feeder([&] {
        for (CpxBlock* b : sent) input.add(b);
    });
    for (CpxBlock* want : sent) {
        CpxBlock* got = next(p);
        EXPECT_EQ(got, want);
        CpxBlockFree(got);
    }
    feeder.join();
    EXPECT_EQ(p->getLostBlocks(), 0u);
    hub->unplug(p->getUUID());  // before out goes
}

TEST_F(HubTest, BlocksTheHubCannotCarryAreDroppedAndTheHubCarriesOn) {
    hub = new StreamHub(&input, nullptr);
    const auto [a, b] = startedPorts<2>();

    testing::internal::CaptureStderr();
    CpxBlock* three = CpxBlockAlloc(16, 3, CF32);
    three->length = 16;
    const int three_id = three->id;  // the hub frees what it drops
    CpxBlock* longer = CpxBlockAlloc(16, 1, CF32);
    longer->length = 1000;  // beyond its buffer
    CpxBlock* nodata = CpxBlockAlloc(0, 1, CF32);
    nodata->length = 5;
    CpxBlock* odd = CpxBlockAlloc(0, 1, CF32);
    odd->type = IQSampleType(7);
    CpxBlock* good = CpxBlockAlloc(16, 2, CS8T);
    good->length = 16;
    for (CpxBlock* x : {three, longer, nodata, odd, good}) input.add(x);

    CpxBlock* got = next(a);
    ASSERT_EQ(got, good);
    CpxBlockFree(got);
    got = next(b);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, CS8T);  // CS8 passes as it is
    EXPECT_EQ(got->channels, 2);
    CpxBlockFree(got);
    EXPECT_EQ(next(a, 50), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Said once; the other three are held back for the hub's summary.
    EXPECT_EQ(err, "void hub_dispatch_data_thread(StreamHubParams*)() block " + std::to_string(three_id) +
                       " dropped: 3 channels, type 0, length 16 of 16\n");
}

// A sender waiting for room in its port's command queue holds no port lock:
// the hub can still ask the port whether it accepts data. Here the receiver
// command queue is someone else's and nobody reads it, so the command thread
// is stuck and the port's queue fills.
TEST_F(HubTest, ASenderWaitingForRoomHoldsNoPortLock) {
    StreamControlQueue& commands = given;
    hub = new StreamHub(&input, &commands);
    StreamHubPort* p = plug();
    for (int k = 0; k < 10; k++) p->sendTuneCommand(1000 + k);
    ASSERT_TRUE(waitUntil([&] { return commands.size() == 10; }));

    testing::internal::CaptureStderr();
    auto sender = std::async(std::launch::async, [&] {
        for (int k = 0; k < 4; k++) p->sendTuneCommand(2000 + k);
    });
    ASSERT_TRUE(waitUntil([&] { return p->hasCommand() && commands.isFull(); }));
    EXPECT_EQ(sender.wait_for(milliseconds(200)), std::future_status::timeout);  // waiting for room
    auto t0 = std::chrono::steady_clock::now();
    p->setAcceptsData(true);
    EXPECT_TRUE(p->acceptsData());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(100));

    // The receiver side stays full: the hub gives up on each request in
    // bounded time instead of hanging, and the sender gets through.
    ASSERT_EQ(sender.wait_for(milliseconds(15000)), std::future_status::ready);
    ASSERT_TRUE(waitUntil([&] { return !p->hasCommand(); }, 20000));
    std::this_thread::sleep_for(milliseconds(4000));  // the last one's bounded wait
    std::string err = testing::internal::GetCapturedStderr();
    size_t drops = 0;
    for (size_t at = err.find("request type 1 dropped"); at != std::string::npos;
         at = err.find("request type 1 dropped", at + 1))
        drops++;
    EXPECT_EQ(drops, 4u);
    for (int k = 0; k < 10; k++) {
        tune_request* r = commands.pop();
        EXPECT_EQ(r->center_freq, uint64_t(1000 + k));
        free(r);
    }
}

// ---------------------------------------------------------------------------
// Requests and identities

// What a port queues reaches the receiver's command queue as it was made:
// here the hub forwards into a queue the test reads.
TEST_F(HubTest, PortRequestsReachTheReceiverQueueWithTheirFields) {
    hub = new StreamHub(&input, &given);
    StreamHubPort* p = plug();
    EXPECT_EQ(p->getOutput()->maxSize(), StreamHubPort::kPortQueueBlocks);
    EXPECT_EQ(StreamHubPort::kPortQueueBlocks, 20);

    struct Case {
        uint64_t centre;
        unsigned rate;
        bool all;
    };
    const Case cases[] = {
        {0, 0, false},           {433920000, 0, true},         {0, 2400000, false},
        {1090000000, 2000000, true}, {UINT64_MAX, UINT32_MAX, false},
    };
    for (const Case& c : cases) {
        const int64_t before = getTimeStamp();
        p->sendStartCommand(c.centre, c.rate, c.all);
        EXPECT_TRUE(p->acceptsData());
        tune_request* r = given.popTimed(3000);
        ASSERT_NE(r, nullptr) << c.centre;
        EXPECT_EQ(r->type, TR_TYPE_START_RX);
        EXPECT_EQ(r->center_freq, c.centre);  // 0: left as the receiver has it
        EXPECT_EQ(r->samplerate, int64_t(c.rate));
        EXPECT_EQ(r->all_channels, c.all ? 1 : 0);
        EXPECT_GE(r->timestamp, before);
        EXPECT_LE(r->timestamp, getTimeStamp());
        free(r);
    }

    const int64_t before = getTimeStamp();
    p->sendStopCommand();
    EXPECT_FALSE(p->acceptsData());
    tune_request* r = given.popTimed(3000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, TR_TYPE_SHUTDOWN);
    EXPECT_GE(r->timestamp, before);
    EXPECT_LE(r->timestamp, getTimeStamp());
    free(r);
    EXPECT_EQ(given.popTimed(100), nullptr);
}

// The hub's own sendCommand passes no arbitration: requests go in order into
// the receiver's command queue. It waits for room, but only for a bounded
// time: a receiver that no longer reads loses the request with a message.
TEST_F(HubTest, HubSendCommandWaitsForRoomButNotForEver) {
    hub = new StreamHub(&input, &given);
    plug();  // with no port at all the hub asks the receiver to stop
    std::vector<tune_request*> sent;
    for (uint16_t type : {TR_TYPE_START_RX, TR_TYPE_SETRXCENTER, TR_TYPE_SHUTDOWN}) {
        sent.push_back(makeTuneRequest(type));
        hub->sendCommand(sent.back());
    }
    for (tune_request* want : sent) {
        tune_request* got = given.popTimed(100);
        EXPECT_EQ(got, want);
        free(got);
    }
    hub->sendCommand(nullptr);

    for (int k = 0; k < given.maxSize(); k++) given.add(makeTuneRequest(TR_TYPE_SETGAINV));
    tune_request* waiting = makeTuneRequest(TR_TYPE_SETRATE);
    auto sender = std::async(std::launch::async, [&] { hub->sendCommand(waiting); });
    EXPECT_EQ(sender.wait_for(milliseconds(100)), std::future_status::timeout);
    free(given.pop());
    ASSERT_EQ(sender.wait_for(milliseconds(10000)), std::future_status::ready);
    std::vector<tune_request*> queued;
    while (tune_request* r = given.tryPop()) queued.push_back(r);
    ASSERT_EQ(queued.size(), size_t(given.maxSize()));
    EXPECT_EQ(queued.back(), waiting);  // not dropped: it came in last
    for (tune_request* r : queued) free(r);

    for (int k = int(given.size()); k < given.maxSize(); k++) given.add(makeTuneRequest(TR_TYPE_SETGAINV));
    testing::internal::CaptureStderr();
    within(10000, "a request to a full receiver queue", [&] { hub->sendCommand(makeTuneRequest(TR_TYPE_SETRATE)); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("receiver command queue full, request type 4 dropped"), std::string::npos) << err;
    EXPECT_EQ(given.size(), unsigned(given.maxSize()));
    while (tune_request* r = given.tryPop()) free(r);  // room for the stop that unplugging sends
}

// The receive thread asks the receiver for blocks of 200 ms, once per stream.
TEST_F(HubTest, TheReceiveThreadStreamsInBlocksOf200Ms) {
    struct BlockMsRadio : NullRadio {
        BlockMsRadio() : NullRadio("blockms") {}
        std::atomic<int> calls{0}, other{0};
        bool streamTo(CpxSampleQueue* samples, StreamControlQueue* commands, int block_ms) override {
            calls++;
            if (block_ms != 200) other++;
            return NullRadio::streamTo(samples, commands, block_ms);
        }
    };
    auto r = std::make_shared<BlockMsRadio>();
    r->setRxSampleRate(kRate);
    r->setBlockSamples(kBlock);
    hub = new StreamHub(r);
    StreamHubPort* p = plug();
    for (int stream = 0; stream < 2; stream++) {
        p->sendStartCommand(0, 0, false);
        CpxBlockFree(next(p));
        p->sendStopCommand();
        EXPECT_TRUE(drainToMarker(p));
    }
    EXPECT_EQ(r->streamsStarted(), 2u);
    EXPECT_GE(r->calls.load(), 2);
    EXPECT_EQ(r->other.load(), 0);
}

// Switched off, a port gets no more data while the others still stream.
TEST_F(HubTest, SetAcceptsDataOffStopsDeliveryToThatPortOnly) {
    startHub();
    const auto [a, b] = startedPorts<2>();
    CpxBlockFree(next(b));
    b->setAcceptsData(false);
    EXPECT_FALSE(b->acceptsData());
    // A block being handed out while the switch happened may still arrive:
    // two later blocks on the other port, and none can any more.
    for (int k = 0; k < 2; k++) CpxBlockFree(next(a));
    b->flushQueue();
    for (int k = 0; k < 5; k++) {
        CpxBlock* blk = next(a);
        ASSERT_NE(blk, nullptr);
        EXPECT_GT(blk->length, 0u);
        CpxBlockFree(blk);
    }
    EXPECT_TRUE(b->getOutput()->isEmpty());
    EXPECT_EQ(countTypes(radio->takenRequests(), TR_TYPE_SHUTDOWN), 0);
}

bool isUuidV4(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST_F(HubTest, PortsAndQueueHubsCarryDistinctVersion4Uuids) {
    hub = new StreamHub(&input, nullptr);
    CpxSampleQueue other_input(2);
    StreamHub other(&other_input, nullptr);
    const std::string key = hub->getUKey();
    EXPECT_TRUE(isUuidV4(key)) << key;
    EXPECT_NE(key, std::string(other.getUKey()));
    EXPECT_EQ(std::string(hub->getUKey()), key);  // made once, then kept

    std::vector<std::string> seen = {key, other.getUKey()};
    for (int k = 0; k < 8; k++) {
        std::string u = plug()->getUUID();
        EXPECT_TRUE(isUuidV4(u)) << u;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), u), 0) << u;
        seen.push_back(u);
    }
}

// ---------------------------------------------------------------------------
// Life of ports and hubs

// The ports stay their owners': the task's script objects still delete them.
TEST_F(HubTest, AnEndedTasksPortsAreUnpluggedNotDeleted) {
    startHub();
    StreamHubPort* other = plug(-1);
    StreamHubPort* a = plug(4242);
    StreamHubPort* b = plug(4242);
    other->sendStartCommand(0, 0, false);
    a->sendStartCommand(0, 0, false);
    EXPECT_EQ(hub->getPortCount(), 3);
    hub->notifyTaskEnded(4242);
    EXPECT_EQ(hub->getPortCount(), 1);
    EXPECT_EQ(hub->findPort(a->getUUID()), nullptr);
    EXPECT_EQ(hub->findPort(b->getUUID()), nullptr);
    EXPECT_EQ(hub->findPort(other->getUUID()), other);
    // The one consumer left still streams; the unplugged ones get nothing new.
    a->flushQueue();
    for (int k = 0; k < 3; k++) CpxBlockFree(next(other));
    EXPECT_TRUE(a->getOutput()->isEmpty());
    hub->notifyTaskEnded(1);
    hub->notifyTaskEnded(-1);  // ports without an owner are nobody's to unplug
    EXPECT_EQ(hub->getPortCount(), 1);
}

TEST_F(HubTest, DeletingAPortStillPluggedUnplugsItFirst) {
    startHub();
    StreamHubPort* keep = plug();
    StreamHubPort* gone = hub->addPort(-1);
    keep->sendStartCommand(0, 0, false);
    gone->sendStartCommand(0, 0, false);
    CpxBlockFree(next(keep));
    delete gone;  // while blocks flow to it
    EXPECT_EQ(hub->getPortCount(), 1);
    for (int k = 0; k < 5; k++) {
        CpxBlock* blk = next(keep);
        ASSERT_NE(blk, nullptr);
        CpxBlockFree(blk);
    }
}

// Hubs run until the process ends, but their threads must stop when one is
// deleted: idle, streaming, with ports still plugged and full.
TEST_F(HubTest, DeletingAHubStopsItsThreadsInEveryState) {
    for (int state = 0; state < 3; state++) {
        startHub();
        StreamHubPort* p = hub->addPort(-1);
        if (state >= 1) {
            p->sendStartCommand(0, 0, false);
            ASSERT_TRUE(waitUntil([&] { return radio->getState() == DEVICE_BUSY; }));
        }
        if (state == 2) {
            ASSERT_TRUE(waitUntil([&] { return p->isFull(); }));  // nobody reads
        }
        within(10000, "hub deletion", [&] { delete hub; });
        hub = nullptr;
        EXPECT_EQ(radio->getState(), DEVICE_IDLE) << state;
        // A detached port's requests do not wait for a hub that is gone.
        within(5000, "requests to a detached port", [&] {
            for (int k = 0; k < 5; k++) p->sendTuneCommand(1);
        });
        delete p;
        EXPECT_EQ(radio.use_count(), 1);
        radio.reset();
    }
}

}  // namespace
