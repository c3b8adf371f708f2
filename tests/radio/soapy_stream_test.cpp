// Streams of the SoapySDR driver from the test module: block sizes, full and
// gap-free blocks whatever the reads return, time stamps, requests while
// streaming, failures, and a hub stream retuned from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "radio/iq_queue.h"
#include "radio/soapy_radio.h"
#include "radio/streamhub.h"
#include "tests/radio/soapy_fixture.h"

namespace {

using soapytest::BlockPtr;
using soapytest::StreamRun;

class SoapyStreamTest : public soapytest::SoapyFixture {};

// Starts the receiver feeding the named queue through its hub at `rate`.
bool feedAt(IQQueue& q, StreamControlQueue& commands, const std::shared_ptr<RadioDevice>& r, uint64_t rate) {
    tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
    start->samplerate = int64_t(rate);
    commands.add(start);
    return q.feedWithReceiver(r, &commands, -1);
}

TEST_F(SoapyStreamTest, BlockSizeFollowsRateAndWishedDuration) {
    struct Case {
        uint64_t rate;
        int ms;
        int64_t count;     // samples asked for by the start request (0: rate / 32)
        uint64_t block;    // samples per read
        uint32_t output;   // samples per output block
    } cases[] = {
        {2048000, 200, 0, 409600, 409600},  // exactly 200 ms; 64000 asked is less than one read
        {1000000, 1, 0, 1024, 30720},       // 1 ms fits 1024 samples; 31250 asked
        {1000000, 2, 7000, 2048, 6144},
        {250000, 200, 0, 50176, 50176},
        {3200000, 100, 0, 320512, 320512},
    };
    const std::string recording = cf32Recording(100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.ms));
        std::shared_ptr<RadioDevice> r = open(query(recording + ",paced=1,rate_ranges=1e5:4e6"));
        ASSERT_TRUE(r);
        StreamRun run;
        run.start(r.get(), c.ms, 0, int64_t(c.rate), c.count);
        BlockPtr b(run.next());
        ASSERT_TRUE(b);
        EXPECT_EQ(soapy(r)->getStreamBlockSize(), c.block);
        EXPECT_EQ(b->length, c.output);
        EXPECT_EQ(b->samplerate, int64_t(c.rate));
        EXPECT_TRUE(run.stop());
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
    }
}

TEST_F(SoapyStreamTest, BlocksAreFullAndLoseNoSampleWhateverTheReadsReturn) {
    constexpr uint64_t kTotal = 25000;  // the recording loops within a few blocks
    constexpr uint32_t kBlock = 10240;  // 10 ms at 1 MS/s
    const std::string recording = cf32Recording(kTotal);
    for (const char* faults : {"", "short=2;3;9;10,timeout=4;5,error=7;8;12"}) {
        SCOPED_TRACE(faults);
        std::shared_ptr<RadioDevice> r =
            open(query(recording + ",paced=1,mtu=4096,rate=1e6,rate_ranges=1e5:4e6," + faults));
        ASSERT_TRUE(r);
        clearLog();
        const int32_t id_before = nextBlockId();
        StreamRun run;
        run.start(r.get(), 10, 144000000, 1000000, kBlock);
        std::vector<BlockPtr> blocks;
        for (int k = 0; k < 6; k++) {
            blocks.emplace_back(run.next());
            ASSERT_TRUE(blocks.back());
        }
        EXPECT_TRUE(run.stop());
        while (CpxBlock* b = run.samples.tryPop()) blocks.emplace_back(b);
        EXPECT_EQ(r->getState(), DEVICE_IDLE);

        uint64_t position = 0;
        for (size_t k = 0; k < blocks.size(); k++) {
            const CpxBlock* b = blocks[k].get();
            SCOPED_TRACE(k);
            // Only the last block, handed over at the stop, may be partial.
            if (k + 1 < blocks.size() || b->length == kBlock)
                EXPECT_EQ(b->length, kBlock);
            else
                EXPECT_GT(b->length, 0u);
            EXPECT_GT(b->id, k ? blocks[k - 1]->id : id_before);
            EXPECT_EQ(b->from_stream, 1);
            EXPECT_EQ(b->center_freq, 144000000);
            EXPECT_EQ(b->samplerate, 1000000);
            // Time of the first sample: the first block's plus the samples before.
            EXPECT_EQ(b->timestamp - blocks[0]->timestamp, int64_t(position * 1000 / 1000000));
            if (!followsCf32(b, position, kTotal)) break;
            position += b->length;
        }
        EXPECT_EQ(countLog("setSampleRate 1000000"), 1);
        EXPECT_EQ(countLog("setFrequency 144000000"), 1);
        EXPECT_EQ(countLog("setupStream CF32"), 1);
        EXPECT_EQ(countLog("activateStream"), 1);
        EXPECT_EQ(countLog("deactivateStream"), 1);
        EXPECT_EQ(countLog("closeStream"), 1);
    }
}

// The numbers N of the lines "<key> <what>: N since HH:MM:SS" in text.
std::vector<uint64_t> saidCounts(const std::string& text, const std::string& key, const std::string& what) {
    std::vector<uint64_t> counts;
    const std::string head = "Soapy RX " + key + " " + what + ": ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
        counts.push_back(std::stoull(text.substr(at + head.size())));
    return counts;
}

TEST_F(SoapyStreamTest, ReadFaultsAreCountedPerStreamAndSaidAtMostOncePerSecond) {
    struct Case {
        const char* faults;
        const char* what;  // as the report line says it
        uint64_t overflows, timeouts, errors;
    } cases[] = {
        {"error=5:65", "overflow", 61, 0, 0},  // what SoapySDRUtil saw on a real receiver
        {"timeout=3:5", "time-out", 0, 3, 0},
        {"error=4;9,error_code=-2", "read error (STREAM_ERROR)", 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        std::shared_ptr<RadioDevice> r =
            open(query(cf32Recording(25000) + ",mtu=4096,rate=1e6,rate_ranges=1e5:4e6," + c.faults));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getStreamStats().since_ms, 0);  // never streamed
        const uint64_t total = c.overflows + c.timeouts + c.errors;
        for (int stream = 0; stream < 2; stream++) {
            testing::internal::CaptureStderr();
            StreamRun run;
            run.start(r.get(), 10, 0, 1000000, 10240);
            ASSERT_TRUE(testutil::waitUntil([&] {
                const StreamStats s = r->getStreamStats();
                return s.overflows + s.timeouts + s.errors >= total;
            }));
            // Reads go on after the faults: no sample was lost to them.
            uint64_t position = 0;
            for (int k = 0; k < 3; k++) {
                BlockPtr b(run.next());
                ASSERT_TRUE(b);
                followsCf32(b.get(), position, 25000);
                position += b->length;
            }
            EXPECT_TRUE(run.stop());
            const std::string err = testing::internal::GetCapturedStderr();
            // Counted for this stream only: the second counts anew.
            const StreamStats s = r->getStreamStats();
            EXPECT_EQ(s.overflows, c.overflows);
            EXPECT_EQ(s.timeouts, c.timeouts);
            EXPECT_EQ(s.errors, c.errors);
            // (Blocks the unpaced module made after the three taken are
            // dropped at the full queue and counted: not the faults' doing.)
            EXPECT_GT(s.since_ms, 0);
            // Said: every fault counted in few lines.
            const std::vector<uint64_t> said = saidCounts(err, r->registryKey(), c.what);
            uint64_t sum = 0;
            for (uint64_t n : said) sum += n;
            EXPECT_EQ(sum, total) << err;
            EXPECT_GE(said.size(), 1u) << err;
            EXPECT_LT(said.size(), 10u) << err;
        }
    }
}

TEST_F(SoapyStreamTest, AReceiverWhoseReadsKeepFailingIsAskedAgainAfterAPause) {
    // Every read fails at once, as a receiver that went bad does; a second
    // of it costs a few reads, not a core spinning through hundreds of
    // thousands. The stop is still heard at once.
    std::shared_ptr<RadioDevice> r = open(
        query(cf32Recording(25000) + ",mtu=4096,rate=1e6,rate_ranges=1e5:4e6,error=1:1000000,error_code=-2"));
    ASSERT_TRUE(r);
    testing::internal::CaptureStderr();
    StreamRun run;
    run.start(r.get(), 10, 0, 1000000, 10240);
    ASSERT_TRUE(testutil::waitUntil([&] { return r->getStreamStats().errors >= 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t errors = r->getStreamStats().errors;
    EXPECT_TRUE(run.stop());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(errors, 3u);
    EXPECT_LE(errors, 20u);
    EXPECT_EQ(run.next(0), nullptr);
    EXPECT_NE(err.find("read error (STREAM_ERROR)"), std::string::npos) << err;
}

TEST_F(SoapyStreamTest, DroppedBlocksStillAdvanceTheTimeBase) {
    constexpr uint64_t kTotal = 100000;
    constexpr uint32_t kBlock = 10240;
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(kTotal) + ",loop=0,rate=1e6,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    StreamRun run(2);  // nobody takes blocks for a while: all but two are dropped
    run.start(r.get(), 10, 0, 1000000, kBlock);
    // Unpaced, the whole recording is read at once; the rest waits for more.
    ASSERT_TRUE(testutil::waitUntil([&] { return soapy(r)->getDroppedBlocks() >= kTotal / kBlock - 2; }));
    BlockPtr first(run.next());
    BlockPtr second(run.next());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(run.stop());
    BlockPtr last(run.next(0));
    ASSERT_TRUE(last);  // the partial block at the stop
    EXPECT_EQ(soapy(r)->getDroppedBlocks(), kTotal / kBlock - 2);

    const uint64_t at = kTotal / kBlock * kBlock;
    EXPECT_EQ(last->length, kTotal - at);
    followsCf32(last.get(), at, kTotal);
    EXPECT_EQ(last->timestamp - first->timestamp, int64_t(at * 1000 / 1000000));
    EXPECT_GT(last->id, second->id);
}

TEST_F(SoapyStreamTest, SettersWhileStreamingTravelAsRequestsOrAreRefused) {
    std::shared_ptr<RadioDevice> r =
        open(query(cf32Recording(50000) + ",paced=1,rate=1e6,rate_ranges=1e5:4e6,freq_ranges=24e6:1766e6"));
    ASSERT_TRUE(r);
    clearLog();
    StreamRun run;
    run.start(r.get(), 10, 100000000, 1000000);
    BlockPtr b(run.next());
    ASSERT_TRUE(b);
    EXPECT_EQ(r->getState(), DEVICE_BUSY);

    EXPECT_EQ(r->setRxCenterFreq(433000000), 1);
    EXPECT_EQ(r->setRxCenterFreq(3000000000), 0);  // outside every range: not sent
    EXPECT_EQ(r->setGain(20.0, 0), 1.0);
    EXPECT_EQ(r->setRxSampleRate(2000000), 0);
    EXPECT_EQ(r->setBandwidth(1000000), 0);
    EXPECT_EQ(r->capture(100), nullptr);
    CS16SampleQueue q(2);
    tune_request req{};
    req.type = TR_TYPE_SETRXCENTER;
    EXPECT_FALSE(r->multiCaptureCS16(&q, &req, 1));

    // The control thread applies them while the blocks go on.
    ASSERT_TRUE(testutil::waitUntil([&] { return countLog("setFrequency 433000000") == 1; }));
    ASSERT_TRUE(testutil::waitUntil([&] { return countLog("setGain 20") == 1; }));
    EXPECT_EQ(r->getGain(0), 20.0);
    bool retuned = false;
    for (int k = 0; k < 50 && !retuned; k++) {
        BlockPtr next(run.next());
        ASSERT_TRUE(next);
        retuned = next->center_freq == 433000000;
        if (!retuned) {
            EXPECT_EQ(next->center_freq, 100000000);
        }
    }
    EXPECT_TRUE(retuned);
    BlockPtr after(run.next());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->center_freq, 433000000);
    EXPECT_EQ(r->getRxCenterFreq(), 433000000);
    EXPECT_EQ(countLog("setSampleRate 2000000"), 0);
    EXPECT_EQ(countLog("setFrequency 3000000000"), 0);

    EXPECT_TRUE(run.stop());
    EXPECT_EQ(r->getState(), DEVICE_IDLE);
    // Idle again: setters reach the hardware directly.
    EXPECT_EQ(r->setRxCenterFreq(145000000), 1);
    EXPECT_EQ(countLog("setFrequency 145000000"), 1);
    EXPECT_EQ(r->setRxSampleRate(2000000), 1);
}

TEST_F(SoapyStreamTest, AutomaticGainHoldsTheGainWhileStreaming) {
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=1,rate=1e6,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    r->setAGC(true);
    clearLog();
    StreamRun run;
    run.start(r.get(), 10, 0, 1000000);
    BlockPtr b(run.next());
    ASSERT_TRUE(b);
    EXPECT_EQ(countLog("setGainMode 1"), 1);
    EXPECT_EQ(r->setGain(20.0, 0), 0.0);
    EXPECT_TRUE(run.stop());
    for (const std::string& line : log()) EXPECT_NE(line.rfind("setGain ", 0), 0u) << line;
}

TEST_F(SoapyStreamTest, HandshakeDropsRequestsBeforeTheStart) {
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=1,rate=1e6,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    clearLog();
    StreamRun run;
    tune_request* early = makeTuneRequest(TR_TYPE_SETRXCENTER);
    early->center_freq = 50000000;
    run.control.add(early);
    run.start(r.get(), 10, 0, 1000000);
    BlockPtr b(run.next());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->center_freq, 100000000);
    EXPECT_TRUE(run.stop());
    EXPECT_EQ(countLog("setFrequency 50000000"), 0);
}

// A start sent right after a stop (a quick restart) reaches the next stream;
// a stop after it cancels it.
TEST_F(SoapyStreamTest, StartSentWhileTheStreamEndsStartsTheNextOne) {
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=1,rate=1e6,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "start then stop" : "start");
        StreamRun run;
        run.start(r.get(), 10, 0, 1000000);
        BlockPtr first(run.next());
        ASSERT_TRUE(first);
        run.control.add(makeTuneRequest(TR_TYPE_SHUTDOWN));
        run.control.add(makeTuneRequest(TR_TYPE_START_RX));
        if (cancelled) run.control.add(makeTuneRequest(TR_TYPE_SHUTDOWN));
        EXPECT_TRUE(run.join());
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
        tune_request* kept = run.control.tryPop();
        EXPECT_EQ(kept != nullptr, !cancelled);
        if (!kept) continue;
        EXPECT_TRUE(isStartRequest(kept));
        run.control.add(kept);
        while (CpxBlock* b = run.samples.tryPop()) CpxBlockFree(b);
        std::atomic<bool> again{false};
        std::thread next([&] { again = r->streamTo(&run.samples, &run.control, 10); });
        BlockPtr b(run.next());
        EXPECT_TRUE(b);
        run.control.addTimed(makeTuneRequest(TR_TYPE_SHUTDOWN), 1000);
        next.join();
        EXPECT_TRUE(again.load());
    }
}

// The module serves a 16-bit recording as CF32 divided by its full scale:
// every 16-bit value, for scales where it may use a faster exact form and
// where it must divide.
TEST_F(SoapyStreamTest, SixteenBitRecordingsArriveAsEveryValueOverTheFullScale) {
    constexpr uint64_t kTotal = 32768;  // I: -32768..-1, Q: 0..32767
    std::vector<int16_t> v(2 * kTotal);
    for (uint64_t k = 0; k < kTotal; k++) {
        v[2 * k] = int16_t(int(k) - 32768);
        v[2 * k + 1] = int16_t(k);
    }
    const std::string file =
        dir_.write("all_values.cs16", std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2));
    for (const char* scale : {"32767", "127", "3", "0.7", "0"}) {
        SCOPED_TRACE(scale);
        std::shared_ptr<RadioDevice> r =
            open(query("file=" + file + ",format=CS16,rate=1e6,rate_ranges=1e5:4e6,full_scale=" + scale));
        ASSERT_TRUE(r);
        const float fs = strtof(scale, nullptr);
        StreamRun run;
        run.start(r.get(), 10, 0, 1000000, int64_t(kTotal));
        uint64_t position = 0;
        int wrong = 0;
        while (position < kTotal) {
            BlockPtr b(run.next());
            ASSERT_TRUE(b);
            const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
            for (uint32_t i = 0; i < b->length && position < kTotal; i++, position++) {
                const float re = float(v[2 * position]) / fs, im = float(v[2 * position + 1]) / fs;
                // NaN for 0 / 0 at scale 0: compared by bits.
                wrong += memcmp(&s[i].re, &re, 4) != 0 || memcmp(&s[i].im, &im, 4) != 0;
            }
        }
        EXPECT_TRUE(run.stop());
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(SoapyStreamTest, StreamFailuresEndCleanly) {
    struct Case {
        const char* fault;
        int activations;
    } cases[] = {{"fail=setup", 0}, {"fail=activate", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::shared_ptr<RadioDevice> r = open(query(cf32Recording(1000) + "," + c.fault));
        ASSERT_TRUE(r);
        clearLog();
        StreamRun run;
        run.start(r.get(), 200, 0, 0);
        EXPECT_FALSE(run.join());
        EXPECT_EQ(r->getState(), DEVICE_IDLE);
        EXPECT_EQ(countLog("activateStream"), c.activations);
        EXPECT_EQ(countLog("closeStream"), c.activations);
        EXPECT_EQ(run.samples.size(), 0u);
        // No stream is left behind: setters reach the hardware directly.
        EXPECT_EQ(r->setRxCenterFreq(433000000), 1);
        EXPECT_EQ(countLog("setFrequency 433000000"), 1);
    }
}

// The whole path a script's readFromRx takes (driver, hub, named queue) at
// the fastest device rate, paced: every sample arrives, in order, and the
// device never overflows. Its buffer holds two seconds, so a loaded machine
// may fall behind for a while; a path that falls behind for good (fresh
// memory for every 98 MB block) overflows it within the run.
TEST_F(SoapyStreamTest, FastPacedStreamThroughHubAndNamedQueueLosesNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kRate = 4096000;  // what a build whose every access is checked keeps up with, loaded
#else
    constexpr uint64_t kRate = 61440000;
#endif
    constexpr uint64_t kTotal = 1 << 20;
    constexpr uint32_t kBlock = kRate / 5;  // 200 ms, a whole number of 1024 samples
    constexpr int kBlocks = 20;              // four seconds of the stream
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(kTotal) + ",paced=1,rate_ranges=1e6:61.44e6,buffer=" +
                                                std::to_string(2 * kRate)));
    ASSERT_TRUE(r);
    testutil::within(120000, "fast stream", [&] {
        IQQueue q("fast", 4);
        StreamControlQueue commands(2);
        ASSERT_TRUE(feedAt(q, commands, r, kRate));
        uint64_t position = 0;
        for (int k = 0; k < kBlocks; k++) {
            BlockPtr b(q.getQueue()->popTimed(30000));
            ASSERT_TRUE(b) << "block " << k;
            ASSERT_EQ(b->length, kBlock);
            // Checked sparsely: the check must not be what falls behind.
            const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
            for (uint32_t i = 0; i < kBlock; i += 4093) {
                const float want = soapytest::cf32At((position + i) % kTotal);
                ASSERT_EQ(s[i].re, want) << "block " << k << " sample " << i;
            }
            position += b->length;
        }
        q.stopStreaming();
    });
    const StreamStats s = r->getStreamStats();
    EXPECT_EQ(s.overflows, 0u);
    EXPECT_EQ(s.dropped_blocks, 0u);
    EXPECT_EQ(s.timeouts + s.errors, 0u);
}

// A consumer that stops reading its named queue: the stream goes on, the
// blocks it misses are counted in the receiver's stream stats, and it is said
// in one line, however many blocks go.
TEST_F(SoapyStreamTest, AStalledConsumerGetsItsDropsCountedAndSaidOnce) {
    // Ten times real time: a 200 ms block every 20 ms.
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=10,rate=1e6,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    testutil::within(60000, "stalled consumer", [&] {
        IQQueue q("stalled", 2);
        StreamControlQueue commands(2);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(feedAt(q, commands, r, 1000000));
        // The queue's two and the hub port's twenty fill, then blocks go.
        const bool dropped = testutil::waitUntil([&] { return r->getStreamStats().dropped_blocks >= 10; }, 30000);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(dropped);
        size_t lines = 0;
        for (size_t at = err.find("outQueue"); at != std::string::npos; at = err.find("outQueue", at + 1)) lines++;
        EXPECT_EQ(lines, 1u) << err;
        const char* said = "void hub_dispatch_data_thread(StreamHubParams*)() outQueue full";
        EXPECT_NE(err.find(said), std::string::npos) << err;
        // The stream itself went on: the device lost nothing.
        EXPECT_EQ(r->getStreamStats().overflows, 0u);
        // Reading again brings blocks again.
        for (int k = 0; k < 3; k++) {
            BlockPtr b(q.getQueue()->popTimed(10000));
            ASSERT_TRUE(b);
            EXPECT_GT(b->length, 0u);
        }
        q.stopStreaming();
    });
}

TEST_F(SoapyStreamTest, HubStreamRetunedFromAnotherThread) {
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=1,rate=250e3"));
    ASSERT_TRUE(r);
    testutil::within(30000, "hub stream", [&] {
        std::unique_ptr<StreamHub> hub(new StreamHub(r));
        StreamHubPort* port = hub->addPort(-1);
        port->sendStartCommand(144000000, 250000, false);
        CpxSampleQueue* out = port->getOutput();
        auto nextData = [&]() -> BlockPtr {
            for (int k = 0; k < 100; k++) {
                BlockPtr b(out->popTimed(100));
                if (b && b->length > 0) return b;
                EXPECT_FALSE(b) << "end marker while streaming";
            }
            return BlockPtr();
        };
        BlockPtr b = nextData();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->center_freq, 144000000);

        std::atomic<int> tuned{-1};
        std::atomic<double> gain{-1.0};
        std::thread other([&] {
            tuned = r->setRxCenterFreq(433000000);
            gain = r->setGain(10.0, 0);
        });
        bool retuned = false;
        for (int k = 0; k < 20 && !retuned; k++) {
            BlockPtr next = nextData();
            ASSERT_TRUE(next);
            retuned = next->center_freq == 433000000;
        }
        other.join();
        EXPECT_TRUE(retuned);
        EXPECT_EQ(tuned, 1);
        EXPECT_EQ(gain, 1.0);

        port->sendStopCommand();
        int markers = 0;
        for (int k = 0; k < 20 && markers == 0; k++)
            if (BlockPtr m{out->popTimed(100)}) markers += m->length == 0;
        EXPECT_EQ(markers, 1);
        EXPECT_TRUE(testutil::waitUntil([&] { return r->getState() == DEVICE_IDLE; }));
        EXPECT_EQ(out->popTimed(300), nullptr);  // nothing after the one end marker
        hub->unplug(port->getUUID());
        delete port;
    });
    EXPECT_EQ(r->getState(), DEVICE_IDLE);
}

// Blocks queued between a receiver and a consumer that paused come back to
// the pool all at once when it reads again: the pool keeps them for the next
// ones instead of handing their memory back, so that a stream is not made
// of fresh pages after every pause. The pool makes a buffer anew only when
// every one it made before is on the way at once, so a stream whose blocks
// all serve again makes no more than its path holds, however its threads
// are scheduled; one whose returned blocks were let go makes a path's worth
// again after each pause.
TEST_F(SoapyStreamTest, BlocksBackFromAPausedConsumerServeAgain) {
    constexpr int kNamed = 25;
    // The block the driver fills, the hub's input queue, the block its
    // dispatch thread holds, the port's queue, the block the named queue's
    // feeder holds, the named queue and the one block this consumer holds.
    constexpr uint64_t kPathBlocks =
        1 + StreamHub::kInputQueueBlocks + 1 + StreamHubPort::kPortQueueBlocks + 1 + kNamed + 1;
    // As fast as read: every queue on the way fills during a pause.
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",rate=250000,rate_ranges=1e5:4e6"));
    ASSERT_TRUE(r);
    testutil::within(120000, "paused consumer", [&] {
        IQQueue q("paused", kNamed);
        StreamControlQueue commands(2);
        const uint64_t fresh_before = sampleBufferPoolStats().fresh;
        ASSERT_TRUE(feedAt(q, commands, r, 250000));
        for (int pause = 0; pause < 4; pause++) {
            // The named queue fills and blocks go on the way to it.
            const uint64_t dropped = r->getStreamStats().dropped_blocks;
            ASSERT_TRUE(testutil::waitUntil(
                [&] { return q.getQueue()->isFull() && r->getStreamStats().dropped_blocks > dropped + 5; }, 30000));
            // Read what is queued at once, then go on as a quick reader.
            for (int k = 0; k < kNamed + 50; k++) CpxBlockFree(q.getQueue()->popTimed(10000));
        }
        const uint64_t made = sampleBufferPoolStats().fresh - fresh_before;
        q.stopStreaming();
        EXPECT_LE(made, kPathBlocks);
    });
}

// A slow stream's blocks (10240 samples at 48 kS/s) are smaller than what the
// pool keeps unasked: while the stream runs they serve again once their
// consumer frees them, instead of being fresh pages for every block.
TEST_F(SoapyStreamTest, ASlowStreamsBlocksServeAgain) {
    std::shared_ptr<RadioDevice> r = open(query(cf32Recording(50000) + ",paced=20,rate_ranges=1e4:4e6"));
    ASSERT_TRUE(r);
    testutil::within(120000, "slow stream", [&] {
        // A consumer held up (a loaded machine) lets the stream fill the
        // queue with new buffers first: more blocks than it holds show the
        // reuse whatever the timing.
        constexpr int kQueued = 25;
        constexpr int kBlocks = 4 * kQueued;
        IQQueue q("slow", kQueued);
        StreamControlQueue commands(2);
        ASSERT_TRUE(feedAt(q, commands, r, 48000));
        CpxBlockFree(q.getQueue()->popTimed(30000));
        const uint64_t reused_before = sampleBufferPoolStats().reused;
        for (int k = 0; k < kBlocks; k++) {
            CpxBlock* b = q.getQueue()->popTimed(30000);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->capacity, 10240);
            CpxBlockFree(b);
        }
        q.stopStreaming();
        // At most a queue's worth, and the blocks being read and held, are
        // made anew; every other block is one that came back.
        EXPECT_GE(sampleBufferPoolStats().reused - reused_before, uint64_t(kBlocks - kQueued - 3));
    });
}

}  // namespace
