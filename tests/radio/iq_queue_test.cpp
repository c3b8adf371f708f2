/*
 * Exercises the named sample queues and the background worker a queue can have: a feed from a file
 * reader, a feed from a receiver, or a drain into a file writer. Blocks enter through tryAdd or a
 * feed and leave through popTimed, tryPop or a drain, and a block of length zero marks the end of
 * the stream. Blocks are raw pointers, so whoever pops one, or has one refused, must free it.
 * Tests stop or delete a queue before emptying it for the last time, since a running worker could
 * add more blocks behind the emptying loop.
 */
#include "radio/iq_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "radio/iq_file_readers.h"
#include "radio/iq_file_writers.h"
#include "radio/nullradio.h"
#include "tests/radio/hub_util.h"
#include "tests/testutil.h"

using testutil::TempDir;
using testutil::waitUntil;
using testutil::within;

namespace {

// A headerless CF32 file of n samples: sample k = (k, -k).
std::string writeCF32(const TempDir& dir, const std::string& name, size_t n) {
    // A float holds whole numbers exactly up to 2^24, far above the largest file made here (70000
    // samples), so readers of these files can be checked with exact equality.
    std::vector<TYPECPX> s(n);
    for (size_t k = 0; k < n; k++) s[k] = TYPECPX{float(k), -float(k)};
    return dir.write(name, std::string(reinterpret_cast<const char*>(s.data()), n * sizeof(TYPECPX)));
}

// Returned as the base type because feedWithIQReader takes a unique_ptr<IQReader> by reference,
// which it can empty on success or leave alone on refusal.
std::unique_ptr<IQReader> cf32Reader(const std::string& path) {
    return std::unique_ptr<IQReader>(new FlatIQFileReader(path.c_str(), 0));
}

// Sample k is (first + k, k / 2), so blocks made with first = 0, 100, 200 and n = 100 join into
// one unbroken ramp in the real part. The length is set by hand after the allocation. The caller
// owns the block until a tryAdd succeeds.
CpxBlock* rampBlock(int n, float first) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
    b->length = uint32_t(n);
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    for (int k = 0; k < n; k++) s[k] = TYPECPX{first + k, 0.5f * k};
    return b;
}

// Each test its own queue: the registry is process-wide.
std::shared_ptr<IQQueue> freshQueue() {
    // The counter outlives the single test, so a name is not reused within the process even when
    // an earlier test left its queue registered.
    static int seq = 0;
    const std::string name = "iqq-test-" + std::to_string(++seq);
    return IQQueues::getInstance()->getQueue(name, true);
}

// Pops without waiting and stops at the first empty moment, so it only leaves the queue empty for
// good when no worker is still adding.
void drop(CpxSampleQueue* q) {
    while (CpxBlock* b = q->tryPop()) CpxBlockFree(b);
}

} // namespace

TEST(IQQueuesRegistry, CreateFindDeleteByName) {
    IQQueues* r = IQQueues::getInstance();
    // The explicit length covers the whole literal: 4 bytes for "reg ", 2 for the accented letter
    // in UTF-8 and 16 for the rest make 22. Spaces, slashes, dots and non-ASCII bytes must all
    // survive as part of the key.
    const std::string name = std::string("reg \xC3\xA9 name/with.parts", 22);
    // With false the lookup must not create anything; the same call after the creation finds the
    // queue.
    EXPECT_EQ(r->getQueue(name, false), nullptr);
    auto q = r->getQueue(name, true);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->getName(), name);
    EXPECT_EQ(q->getQueue()->maxSize(), IQQueue::kDefaultBlocks);
    // Asking to create a name that exists hands back the same queue, so two users of one name
    // share their blocks.
    EXPECT_EQ(r->getQueue(name, true), q);
    EXPECT_EQ(r->getQueue(name, false), q);
    auto keys = r->getKeys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), name), keys.end());
    EXPECT_FALSE(r->delQueue(""));
    EXPECT_TRUE(r->delQueue(name));
    // The first delete removed the name, so a repeated one reports false.
    EXPECT_FALSE(r->delQueue(name));
    EXPECT_EQ(r->getQueue(name, false), nullptr);
    // A holder keeps the removed queue alive, but closed: nobody could read
    // a block added now.
    CpxBlock* late = rampBlock(4, 0);
    // A refused tryAdd leaves the block with the caller, which is why it is freed by hand below.
    EXPECT_FALSE(q->getQueue()->tryAdd(late));
    CpxBlockFree(late);
    drop(q->getQueue());
}

TEST(IQQueueReader, FeedsNumberedBlocksStampedByOptionsThenAnEnd) {
    struct Case {
        const char* what;
        size_t samples;
        bool with_options;
        uint32_t block;
        size_t blocks;
    };
    // With 1000 samples a block, 2500 samples arrive as 1000, 1000 and 500, while 3000 fill three
    // blocks and must not yield an extra data block. The last case passes no options, so its block
    // size of 0 is never used; 70000 samples must then fit in exactly two blocks of the default
    // size.
    const Case cases[] = {
        {"three blocks with options", 3000, true, 1000, 3},
        {"short last block", 2500, true, 1000, 3},
        {"default block size", 70000, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = writeCF32(dir, "in.cf32", c.samples);
        auto q = freshQueue();
        FeedFromFileOptions o;
        o.block_size = c.block;
        // The fraction shows that the rate is cut, not rounded: blocks must carry 250000, where
        // rounding would give 250001.
        o.sample_rate = 250000.7f;
        o.center_freq = 100000000;
        auto reader = cf32Reader(path);
        ASSERT_TRUE(q->feedWithIQReader(reader, c.with_options ? &o : nullptr));
        // An accepted feed takes the reader over and leaves the caller's pointer null.
        EXPECT_EQ(reader, nullptr);
        size_t k = 0;
        for (size_t i = 0; i < c.blocks; i++) {
            // Checked before the pop: with a data block still queued, the feed must count as
            // running even if the whole file has already been read.
            EXPECT_TRUE(q->isFedByReader());
            CpxBlock* b = q->getQueue()->popTimed(5000);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->id, int32_t(i));
            ASSERT_GT(b->length, 0u);
            if (c.with_options) {
                EXPECT_EQ(b->samplerate, 250000);
                EXPECT_EQ(b->center_freq, 100000000);
            }
            const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
            // k runs on across blocks, so a sample lost or repeated at a block border fails here,
            // not only one inside a block.
            for (uint32_t j = 0; j < b->length; j++, k++) ASSERT_EQ(s[j].re, float(k));
            CpxBlockFree(b);
        }
        EXPECT_EQ(k, c.samples);
        // The end arrives as a block of its own, after the data, and has to be freed like the
        // others.
        CpxBlock* end = q->getQueue()->popTimed(5000);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->length, 0u);
        CpxBlockFree(end);
        // The feed ends once the consumer took the last block.
        EXPECT_TRUE(waitUntil([&] { return !q->isFedByReader(); }, 5000));
        // Nothing may follow the end block, so a second marker would show up here.
        EXPECT_TRUE(q->getQueue()->isEmpty());
        // Deleting closes the queue to new blocks, so the drop that follows leaves it empty.
        IQQueues::getInstance()->delQueue(q->getName());
        drop(q->getQueue());
    }
}

TEST(IQQueueReader, BusyQueueRefusesASecondFeedOrDrain) {
    TempDir dir;
    // 6400 samples at 64 a block make 100 blocks. The test relies on the queue holding fewer, so
    // that the worker gets stuck on a full queue with data left to deliver.
    auto path = writeCF32(dir, "big.cf32", 100 * 64);
    auto q = freshQueue();
    FeedFromFileOptions o;
    o.block_size = 64;
    auto reader = cf32Reader(path);
    ASSERT_TRUE(q->feedWithIQReader(reader, &o));
    // Once the queue is full the feed cannot finish by itself, which guarantees that the attempts
    // below meet a busy queue.
    ASSERT_TRUE(waitUntil([&] { return q->getQueue()->isFull(); }));
    auto second = cf32Reader(path);
    EXPECT_FALSE(q->feedWithIQReader(second, &o));
    EXPECT_NE(second, nullptr);  // still the caller's
    std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(dir.file("out.cf32").c_str(), FlatIQFileWriter::iqCF32, true));
    // The worker slot is shared by both directions: a running feed also blocks a drain, and the
    // refused writer stays with the caller.
    EXPECT_FALSE(q->sendToIQWriter(writer, 0));
    EXPECT_NE(writer, nullptr);
    writer.reset();
    // Nobody reads: the stop still returns at once.
    within(2000, "stop of a blocked reader feed", [&] { q->stopStreaming(); });
    EXPECT_FALSE(q->isFedByReader());
    EXPECT_FALSE(q->isStreaming());
    // Idle again: a new feed starts.
    drop(q->getQueue());
    // Reuses the reader refused above, which shows that the refusal left it fit for a feed.
    EXPECT_TRUE(q->feedWithIQReader(second, &o));
    within(2000, "second stop", [&] { q->stopStreaming(); });
    drop(q->getQueue());
}

TEST(IQQueueWriter, DrainsIntoAFileUntilTheEndMarker) {
    TempDir dir;
    auto q = freshQueue();
    // Real and imaginary parts alternate, as in the file. The values are copied before tryAdd
    // because the block belongs to the queue afterwards: 3 blocks of 100 samples give 600 floats.
    std::vector<float> expect;
    for (int i = 0; i < 3; i++) {
        CpxBlock* b = rampBlock(100, float(i * 100));
        const TYPECPX* s = static_cast<const TYPECPX*>(b->data);
        for (int k = 0; k < 100; k++) {
            expect.push_back(s[k].re);
            expect.push_back(s[k].im);
        }
        ASSERT_TRUE(q->getQueue()->tryAdd(b));
    }
    // A block with no samples is the end marker. Everything is queued before the drain starts, so
    // the result does not depend on timing.
    ASSERT_TRUE(q->getQueue()->tryAdd(CpxBlockAlloc(0, 1, CF32)));
    CpxBlock* after = rampBlock(10, 9999);
    ASSERT_TRUE(q->getQueue()->tryAdd(after));  // past the marker: stays queued
    const std::string out = dir.file("out.cf32");
    std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(out.c_str(), FlatIQFileWriter::iqCF32, true));
    ASSERT_TRUE(q->sendToIQWriter(writer, 0));
    EXPECT_EQ(writer, nullptr);
    // The file may be read only after the worker is done; before that its tail could still be
    // missing.
    ASSERT_TRUE(waitUntil([&] { return !q->isSendingToWriter(); }, 5000));
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    EXPECT_EQ(values, expect);
    // Only the block behind the marker is left. A drain that read past its end marker would leave
    // 0.
    EXPECT_EQ(q->getQueue()->size(), 1u);
    IQQueues::getInstance()->delQueue(q->getName());
    drop(q->getQueue());
}

// A stop right after the last block was queued ends the waiting, not the
// recording: every block queued before it reaches the file, however the
// worker's wait and the stop interleave.
TEST(IQQueueWriter, StopRightAfterQueuingStillWritesEveryQueuedBlock) {
    TempDir dir;
    // Repeated because the outcome depends on thread timing. Even rounds queue and stop at once,
    // perhaps before the worker has begun; odd rounds give it a millisecond to reach its wait.
    for (int round = 0; round < 50; round++) {
        auto q = freshQueue();
        const std::string out = dir.file("stop" + std::to_string(round) + ".cf32");
        std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(out.c_str(), FlatIQFileWriter::iqCF32, true));
        ASSERT_TRUE(q->sendToIQWriter(writer, 0));
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the worker wait first
        ASSERT_TRUE(q->getQueue()->tryAdd(rampBlock(100, 0)));
        ASSERT_TRUE(q->getQueue()->tryAdd(rampBlock(100, 100)));
        // The file size is read right after this call, so the stop must return only once the
        // worker has written out both blocks.
        q->stopStreaming();
        std::ifstream f(out, std::ios::binary | std::ios::ate);
        // Opened at the end, so tellg gives the size: 200 samples of two 4-byte floats are 1600
        // bytes. A file that cannot be opened counts as -1.
        EXPECT_EQ(f ? int64_t(f.tellg()) : -1, 200 * 8) << "round " << round;
        IQQueues::getInstance()->delQueue(q->getName());
        drop(q->getQueue());
    }
}

// A drain into a named pipe nobody opens for reading: the worker waits for
// a reader, and a stop still ends it at once; a reader coming in time gets
// the block.
TEST(IQQueueWriter, PipeWithoutReaderNeverHoldsAStop) {
    TempDir dir;
    const std::string fifo = dir.file("nobody.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto q = freshQueue();
    std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(fifo.c_str(), FlatIQFileWriter::iqCF32, true));
    ASSERT_TRUE(q->sendToIQWriter(writer, 0));
    ASSERT_TRUE(q->getQueue()->tryAdd(rampBlock(100, 0)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker now waits for a reader
    testutil::within(2000, "stop of a drain into a pipe without reader", [&] { q->stopStreaming(); });
    EXPECT_FALSE(q->isSendingToWriter());

    // The first writer was handed to the drain, so a second drain needs a new one on the same
    // pipe.
    std::unique_ptr<IQWriter> again(new FlatIQFileWriter(fifo.c_str(), FlatIQFileWriter::iqCF32, true));
    // Clears whatever the stopped drain left, since an old block would add to the byte count and
    // an old end marker would finish the new drain early.
    drop(q->getQueue());
    ASSERT_TRUE(q->sendToIQWriter(again, 0));
    ASSERT_TRUE(q->getQueue()->tryAdd(rampBlock(100, 0)));
    // Without O_NONBLOCK this open would wait until the worker opens its end, and the reads below
    // could hang the test instead of letting waitUntil time out.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string got;
    ASSERT_TRUE(waitUntil([&] {
        char buf[4096];
        // A result of 0 (no writer connected yet) or -1 (nothing to read yet) just means another
        // try. Pipe data can come in pieces, so it is gathered across calls until 100 samples of 8
        // bytes, 800 in all, are there.
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        return got.size() >= 800;
    }, 5000));
    EXPECT_EQ(got.size(), 800u);
    close(reader);
    q->stopStreaming();
    IQQueues::getInstance()->delQueue(q->getName());
    drop(q->getQueue());
}

// With no worker to end, a stop still tells a consumer that the stream is over by adding an end
// marker. On a full queue it adds none, and neither waits nor pushes a queued block out.
TEST(IQQueueStop, IdleQueueGetsOneEndMarkerWhenThereIsRoom) {
    auto q = freshQueue();
    q->stopStreaming();
    ASSERT_EQ(q->getQueue()->size(), 1u);
    CpxBlock* m = q->getQueue()->tryPop();
    EXPECT_EQ(m->length, 0u);
    EXPECT_EQ(m->capacity, 0);
    CpxBlockFree(m);
    while (!q->getQueue()->isFull()) q->getQueue()->tryAdd(rampBlock(1, 0));
    q->stopStreaming();
    // The count is unchanged, so the stop gave up its marker rather than exceed the limit.
    EXPECT_EQ(q->getQueue()->size(), unsigned(IQQueue::kDefaultBlocks));
    drop(q->getQueue());
}

// Gives receiver tests a ramp-producing radio, a queue of their own and a command queue. The
// commands steer the feed, so a test queues its first request before starting one, unless it wants
// the worker to wait for it.
class IQQueueReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        static int seq = 0;
        radio = std::make_shared<NullRadio>(("iqq" + std::to_string(++seq)).c_str(), NullRadio::RAMP, CF32);
        radio->setRxSampleRate(1000000);
        // At 1000000 samples a second a block of 1000 lasts 1 ms.
        radio->setBlockSamples(1000);
        q = freshQueue();
    }
    void TearDown() override {
        // The stop comes first because the worker was given the address of commands and can still
        // add blocks. Only afterwards can both queues be emptied without anything being added or
        // taken at the same time.
        within(5000, "queue stop", [this] { q->stopStreaming(); });
        drop(q->getQueue());
        while (tune_request* r = commands.tryPop()) free(r);
    }
    // The queue holds the request until a feed takes it; TearDown frees those nobody took.
    void request(uint16_t type) { commands.add(makeTuneRequest(type)); }

    std::shared_ptr<NullRadio> radio;
    std::shared_ptr<IQQueue> q;
    // Declared last and so destroyed first, before q. A worker still running at that point would
    // use a dead command queue, hence the stop in TearDown.
    StreamControlQueue commands{10};
};

TEST_F(IQQueueReceiver, FeedsTheRampAndStopLeavesAnEndBlock) {
    // 50 ms blocks: the queue cannot fill (and so leave no room for the end
    // block) while a loaded machine keeps this thread from the stop.
    radio->setBlockSamples(50000);
    request(TR_TYPE_START_RX);
    ASSERT_TRUE(q->feedWithReceiver(radio, &commands, -1));
    EXPECT_TRUE(waitUntil([&] { return q->isFedByReceiver(); }));
    // A second feed of any kind is refused while this one runs.
    EXPECT_FALSE(q->feedWithReceiver(radio, &commands, -1));
    uint64_t next = 0;
    for (int i = 0; i < 5; i++) {
        CpxBlock* b = q->getQueue()->popTimed(5000);
        ASSERT_NE(b, nullptr);
        ASSERT_GT(b->length, 0u);
        // The first value seen sets the start, so the ramp need not begin at 0. From there each
        // block must begin where the last one ended: after a block of 50000 starting at 0, the
        // next starts at 50000.
        if (i == 0) next = rampAt(b, 0);
        EXPECT_EQ(rampAt(b, 0), next);  // nothing lost while we keep up
        next += b->length;
        CpxBlockFree(b);
    }
    within(2000, "stop of a receiver feed", [&] { q->stopStreaming(); });
    EXPECT_FALSE(q->isFedByReceiver());
    bool end = false;
    while (CpxBlock* b = q->getQueue()->tryPop()) {
        // Overwritten for each block, so it ends up true only if the very last one is empty. Data
        // blocks before it are fine, but a queue with nothing in it fails.
        end = b->length == 0;
        CpxBlockFree(b);
    }
    EXPECT_TRUE(end);
}

TEST_F(IQQueueReceiver, StopReturnsPromptlyWhenNobodyReads) {
    radio->setRealTime(false);
    request(TR_TYPE_START_RX);
    ASSERT_TRUE(q->feedWithReceiver(radio, &commands, -1));
    // Nobody pops, so the feed ends up with a block it cannot place. The stop is tried only in
    // that state, where a plain wait for room would never end.
    ASSERT_TRUE(waitUntil([&] { return q->getQueue()->isFull(); }));
    within(2000, "stop of a blocked receiver feed", [&] { q->stopStreaming(); });
    EXPECT_FALSE(q->isStreaming());
    // Still exactly full: the stop neither discarded queued blocks nor squeezed in an end block.
    EXPECT_EQ(q->getQueue()->size(), unsigned(IQQueue::kDefaultBlocks));
}

TEST_F(IQQueueReceiver, AFirstStopRequestEndsTheFeedUntouched) {
    request(TR_TYPE_SHUTDOWN);
    // The start itself succeeds; the worker then meets the shutdown request and ends, leaving
    // neither data nor an end block.
    ASSERT_TRUE(q->feedWithReceiver(radio, &commands, -1));
    ASSERT_TRUE(waitUntil([&] { return !q->isFedByReceiver(); }));
    EXPECT_TRUE(q->getQueue()->isEmpty());
    // A worker that waits for its first request stops at once too.
    ASSERT_TRUE(q->feedWithReceiver(radio, &commands, -1));
    within(2000, "stop of a feed without request", [&] { q->stopStreaming(); });
}

TEST(IQQueueDelete, DeleteWhileBlockedReturnsPromptlyAndHoldersKeepTheQueue) {
    TempDir dir;
    auto path = writeCF32(dir, "big.cf32", 100 * 64);
    auto q = freshQueue();
    const std::string name = q->getName();
    FeedFromFileOptions o;
    o.block_size = 64;
    auto reader = cf32Reader(path);
    ASSERT_TRUE(q->feedWithIQReader(reader, &o));
    ASSERT_TRUE(waitUntil([&] { return q->getQueue()->isFull(); }));
    // The delete has to end the worker as well as remove the name, although nobody makes room in
    // the queue.
    within(2000, "delete of a busy queue", [&] { EXPECT_TRUE(IQQueues::getInstance()->delQueue(name)); });
    EXPECT_FALSE(q->isStreaming());
    EXPECT_EQ(IQQueues::getInstance()->getQueue(name, false), nullptr);
    // The blocks stay readable for a holder, as the delete does not empty the queue.
    EXPECT_EQ(q->getQueue()->size(), unsigned(IQQueue::kDefaultBlocks));
    // The registry has already let go, so this releases the queue while it is still full, and that
    // must not wait either.
    within(2000, "last holder lets go", [&] { q.reset(); });
}

// What each query answers for each kind of worker, while it runs and after a
// stop. A reader feed stopped with blocks still queued no longer counts as
// fed: the answer follows the worker, not the queue's content.
TEST(IQQueueQueries, EachWorkerShowsOnlyInItsOwnQuery) {
    using Start = std::function<bool(IQQueue&, const TempDir&, StreamControlQueue&)>;
    // The flags are the answers expected while the worker runs. Streaming is true whenever one of
    // the other three is, and false for the idle queue.
    struct Case {
        const char* what;
        Start start;
        bool receiver, reader, writer, streaming;
    };
    // Static, so the capture-free lambda below can use it to number its radios.
    static int seq = 0;
    const Case cases[] = {
        {"idle", [](IQQueue&, const TempDir&, StreamControlQueue&) { return true; }, false, false, false, false},
        {"reader feed, queue full",
         [](IQQueue& q, const TempDir& dir, StreamControlQueue&) {
             FeedFromFileOptions o;
             o.block_size = 64;
             auto reader = cf32Reader(writeCF32(dir, "big.cf32", 100 * 64));
             // Waiting for a full queue keeps the feed alive during the checks; with room for all
             // 100 blocks it could finish first.
             return q.feedWithIQReader(reader, &o) && waitUntil([&] { return q.getQueue()->isFull(); });
         },
         false, true, false, true},
        {"writer drain, waiting for blocks",
         [](IQQueue& q, const TempDir& dir, StreamControlQueue&) {
             std::unique_ptr<IQWriter> w(
                 new FlatIQFileWriter(dir.file("out.cf32").c_str(), FlatIQFileWriter::iqCF32, true));
             // No wait is needed: the drain must show as sending as soon as the call returns, even
             // with nothing to write.
             return q.sendToIQWriter(w, 0);
         },
         false, false, true, true},
        {"receiver feed",
         [](IQQueue& q, const TempDir&, StreamControlQueue& commands) {
             auto radio = std::make_shared<NullRadio>(("iqq-roles" + std::to_string(++seq)).c_str(),
                                                      NullRadio::RAMP, CF32);
             radio->setRxSampleRate(1000000);
             radio->setBlockSamples(1000);
             commands.add(makeTuneRequest(TR_TYPE_START_RX));
             // Waits for a first block, so the queries are asked of a feed that is really
             // delivering.
             return q.feedWithReceiver(radio, &commands, -1) && waitUntil([&] { return !q.getQueue()->isEmpty(); });
         },
         true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        StreamControlQueue commands{10};
        auto q = freshQueue();
        ASSERT_TRUE(c.start(*q, dir, commands));
        EXPECT_EQ(q->isFedByReceiver(), c.receiver);
        EXPECT_EQ(q->isFedByReader(), c.reader);
        EXPECT_EQ(q->isSendingToWriter(), c.writer);
        EXPECT_EQ(q->isStreaming(), c.streaming);
        within(2000, "stop", [&] { q->stopStreaming(); });
        EXPECT_FALSE(q->isFedByReceiver());
        EXPECT_FALSE(q->isFedByReader());
        EXPECT_FALSE(q->isSendingToWriter());
        EXPECT_FALSE(q->isStreaming());
        IQQueues::getInstance()->delQueue(q->getName());
        drop(q->getQueue());
        while (tune_request* r = commands.tryPop()) free(r);
    }
}

// A drain whose first block is the end marker still hands it to the writer:
// the file is made, empty, and the queue is left empty.
TEST(IQQueueWriter, EndMarkerAloneStillMakesTheFile) {
    TempDir dir;
    auto q = freshQueue();
    ASSERT_TRUE(q->getQueue()->tryAdd(CpxBlockAlloc(0, 1, CF32)));
    const std::string out = dir.file("only-end.cf32");
    std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(out.c_str(), FlatIQFileWriter::iqCF32, true));
    ASSERT_TRUE(q->sendToIQWriter(writer, 0));
    ASSERT_TRUE(waitUntil([&] { return !q->isSendingToWriter(); }, 5000));
    struct stat st;
    // The success of stat proves that the file exists, which a size of 0 alone could not tell
    // apart from a file never made.
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(q->getQueue()->isEmpty());
    IQQueues::getInstance()->delQueue(q->getName());
    drop(q->getQueue());
}

// A drain into a file that cannot be made loses every block: the stop that
// ends it says so (false), with at most one line and a count of the blocks
// after it, however many blocks were lost.
TEST(IQQueueWriter, StopIsFalseWhenTheFileCannotBeMade) {
    TempDir dir;
    const std::string ro = dir.file("read-only");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    const bool root = geteuid() == 0;  // root writes into a read-only folder
    // Three ways for the open to fail: a folder without write permission, a parent folder that
    // does not exist, and a path that is itself a folder. Only the first depends on who runs the
    // test.
    const struct {
        std::string path;
        bool skip;
    } cases[] = {{ro + "/out.cs16", root}, {dir.file("missing") + "/out.cs16", false}, {dir.path(), false}};
    for (const auto& c : cases) {
        if (c.skip) continue;
        SCOPED_TRACE(c.path);
        auto q = freshQueue();
        for (int i = 0; i < 5; i++) ASSERT_TRUE(q->getQueue()->tryAdd(rampBlock(100, float(i))));
        // The marker lets the drain finish by itself, so the later stop has to report a failure
        // that happened before it was called.
        ASSERT_TRUE(q->getQueue()->tryAdd(CpxBlockAlloc(0, 1, CF32)));
        std::unique_ptr<IQWriter> writer(new FlatIQFileWriter(c.path.c_str(), FlatIQFileWriter::iqCS16, true));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(q->sendToIQWriter(writer, 0));
        // Both results are stored and checked only after the captured output is fetched, because a
        // failed assertion here would leave the test with stderr still redirected.
        const bool ended = waitUntil([&] { return !q->isSendingToWriter(); }, 5000);
        const bool stopped = q->stopStreaming();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(stopped);
        // The line is limited across writers: an earlier one may hold it back.
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2) << err;
        if (!err.empty()) {
            EXPECT_NE(err.find("cannot open file for writing: " + c.path), std::string::npos) << err;
        }
        // The failure was handed out by the previous stop. With no new worker since then, this one
        // has nothing to report.
        EXPECT_TRUE(q->stopStreaming());  // said once
        IQQueues::getInstance()->delQueue(q->getName());
        drop(q->getQueue());
    }
}
