// Bounded queues, receiver requests and the block functions every stream uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/cpxblock.h"
#include "base/sample_queue.h"

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// duration_cast cuts toward zero, so 99.9 ms reads as 99. The lower bounds in the tests therefore
// sit 10 ms under the wait they ask for: 90 for a wait of 100, 40 for one of 50.
long elapsedMs(clk::time_point since) {
    return long(std::chrono::duration_cast<milliseconds>(clk::now() - since).count());
}

// The queues here carry plain pointers, so ownership travels with the item: whoever pops it
// deletes it, and an item the queue refused stays with the caller.
int* item(int v) { return new int(v); }

// ---------------------------------------------------------------------------
// ConsumerProducerQueue

TEST(SampleQueue, AddOnFullQueueWaitsForAConsumerThenReturnsNewSize) {
    ConsumerProducerQueue<int*> q(2, "q");
    EXPECT_EQ(q.add(item(1)), 1u);
    EXPECT_EQ(q.add(item(2)), 2u);
    EXPECT_TRUE(q.isFull());

    // The add blocks, so it needs a thread of its own. Without launch::async the library may defer
    // the call until get(), and wait_for() would then report deferred instead of timeout.
    auto third = std::async(std::launch::async, [&] { return q.add(item(3)); });
    EXPECT_EQ(third.wait_for(milliseconds(100)), std::future_status::timeout);  // still waiting for room

    int* first = q.pop();
    ASSERT_EQ(third.wait_for(milliseconds(5000)), std::future_status::ready);
    // The pop left one item and the waiting add made it two, so the size returned is the one after
    // the add, not the 3 items added in all.
    EXPECT_EQ(third.get(), 2u);
    EXPECT_EQ(*first, 1);
    delete first;
    for (int want : {2, 3}) {
        int* v = q.pop();
        EXPECT_EQ(*v, want);
        delete v;
    }
    EXPECT_TRUE(q.isEmpty());
}

TEST(SampleQueue, PopTimedGivesNullAfterTimeoutAndAnItemAddedMeanwhileAtOnce) {
    ConsumerProducerQueue<int*> q(4);
    auto t0 = clk::now();
    EXPECT_EQ(q.popTimed(100), nullptr);
    EXPECT_GE(elapsedMs(t0), 90);

    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        q.add(item(7));
    });
    t0 = clk::now();
    int* v = q.popTimed(5000);
    // Taken before the join, so that only the wait inside popTimed() counts and not the end of the
    // producer thread.
    long waited = elapsedMs(t0);
    producer.join();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 7);
    EXPECT_LT(waited, 2500);  // woken by the add, not by the deadline
    delete v;
}

TEST(SampleQueue, TryAddAndTimedAddRefuseWhenFullAndLeaveTheItemToTheCaller) {
    ConsumerProducerQueue<int*> q(1);
    int* a = item(1);
    int* b = item(2);
    EXPECT_TRUE(q.tryAdd(a));
    EXPECT_FALSE(q.tryAdd(b));
    auto t0 = clk::now();
    // Both refusals leave b outside the queue. That is why the size stays 1, the only item popped
    // is a, and the test deletes b itself.
    EXPECT_FALSE(q.addTimed(b, 50));
    EXPECT_GE(elapsedMs(t0), 40);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.tryPop(), a);
    EXPECT_EQ(q.tryPop(), nullptr);
    delete a;
    delete b;
}

// Many producers and consumers: every item arrives exactly once, and the
// items of one producer arrive in the order they were added.
TEST(SampleQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
    // Eight places for 20000 items keep the producers running into a full queue, so the waiting
    // paths on both sides are exercised and not just the quick ones.
    ConsumerProducerQueue<int*> q(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            // The value names both its producer and its place in that producer's sequence. 12345,
            // for example, is item 2345 of producer 2, since 12345 / 5000 = 2.
            for (int i = 0; i < kPerProducer; i++) q.add(item(p * kPerProducer + i));
        });
    std::mutex m;
    std::vector<int> seen;
    std::atomic<int> taken{0};
    std::atomic<bool> order_ok{true};
    for (int c = 0; c < kConsumers; c++)
        threads.emplace_back([&] {
            // Each consumer keeps its own record, because it sees just a part of each producer's
            // items. In a first-in, first-out queue that part still rises strictly. The start
            // value -1 lets item 0 of producer 0 pass the check.
            std::vector<int> last(kProducers, -1);
            while (taken.load() < kProducers * kPerProducer) {
                // The wait must be bounded. A consumer can find taken still short of the total
                // while another consumer holds the last item. A plain pop() would then wait
                // forever on an empty queue, whereas the timeout brings it back to the loop
                // condition.
                int* v = q.popTimed(100);
                if (!v) continue;
                taken++;
                int p = *v / kPerProducer;
                if (*v <= last[p]) order_ok = false;
                last[p] = *v;
                // The lock guards the shared vector only. The order check above needs none, as
                // last belongs to this thread and order_ok is atomic.
                std::lock_guard<std::mutex> l(m);
                seen.push_back(*v);
                delete v;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(order_ok.load());
    std::set<int> unique(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), size_t(kProducers * kPerProducer));
    // The two sizes work together: the first shows that 20000 items arrived, this one that no
    // value came twice. A lost item made up for by a duplicate would pass the first check and fail
    // here.
    EXPECT_EQ(unique.size(), seen.size());
}

// ---------------------------------------------------------------------------
// Requests

TEST(TuneRequest, TypeBitsClassifyStartStopAndSetting) {
    struct Case {
        uint16_t type;
        bool start, stop;
    };
    // The start types are 16 and 17 and the stop types 8 and 9, so the classes hang on single bits
    // and not on whole values. 24 carries both bits (16 + 8) and counts as a start, not as a stop.
    // 3 and 0 carry neither.
    const Case cases[] = {
        {TR_TYPE_SETRXCENTER, false, false}, {TR_TYPE_SETGAINV, false, false}, {TR_TYPE_SETRATE, false, false},
        {TR_TYPE_SHUTDOWN, false, true},     {TR_TYPE_SUSPEND, false, true},   {TR_TYPE_START_RX, true, false},
        {TR_TYPE_START_TRX, true, false},    {3, false, false},                {24, true, false},
        {0, false, false},
    };
    for (const Case& c : cases) {
        tune_request r{};
        r.type = c.type;
        EXPECT_EQ(isStartRequest(&r), c.start) << c.type;
        EXPECT_EQ(isStopRequest(&r), c.stop) << c.type;
    }
}

TEST(TuneRequest, MadeZeroFilledAndStampedNow) {
    // Read before the request is made and again in the check below, so the stamp is held between
    // two readings of the same clock and no tolerance is needed.
    int64_t before = getTimeStamp();
    tune_request* r = makeTuneRequest(TR_TYPE_SETGAINV);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, TR_TYPE_SETGAINV);
    EXPECT_EQ(r->center_freq, 0u);
    EXPECT_EQ(r->samplerate, 0);
    EXPECT_EQ(r->gain_value, 0.0);
    EXPECT_GE(r->timestamp, before);
    EXPECT_LE(r->timestamp, getTimeStamp());
    // A request is released with free(), not delete.
    free(r);
}

TEST(TuneRequest, DumpPrintsTheRequestBetweenDashedLinesOnlyWhenEnabled) {
    const std::string dashes(62, '-');
    tune_request r{};
    r.type = TR_TYPE_START_RX;
    // Printed in millions with three decimals: 1090000000 becomes 1090.000 in the dump.
    r.center_freq = 1090000000;
    r.samples = 4096;
    r.all_channels = 1;
    r.samplerate = 2400000;

    testing::internal::CaptureStdout();
    TRDump(&r, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    TRDump(&r, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dashes + "\n" +
                                                          "request_type : 16 TR_TYPE_START_RX \n"
                                                          "center_freq  : 1090.000\n"
                                                          "samples  : 4096\n"
                                                          "all channels: YES\n"
                                                          "samplerate  : 2400000\n" +
                                                          dashes + "\n");

    struct Name {
        uint16_t type;
        const char* line;
    };
    const Name names[] = {
        {1, "request_type : 1 TR_TYPE_SETRXCENTER \n"}, {2, "request_type : 2 TR_TYPE_SETGAINV \n"},
        {4, "request_type : 4 TR_TYPE_SETRATE \n"},     {8, "request_type : 8 TR_TYPE_SHUTDOWN \n"},
        {9, "request_type : 9 TR_TYPE_SUSPEND \n"},     {17, "request_type : 17 TR_TYPE_START_TRX \n"},
        {3, "request_type : 3 ?? \n"},
    };
    // r keeps the frequency, sample count and rate set above. Only the type and the channel flag
    // change, so it is enough to look for these two lines in the output.
    for (const Name& n : names) {
        r.type = n.type;
        r.all_channels = 0;
        testing::internal::CaptureStdout();
        TRDump(&r, true);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(n.line), std::string::npos) << out;
        EXPECT_NE(out.find("all channels: NO\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Blocks

TEST(CpxBlock, AllocGivesFreshIdsAlignedZeroedBuffersAndBufferlessMarkers) {
    CpxBlock* a = CpxBlockAlloc(1000, 2, CS16T);
    // A capacity of 0 is a valid request and gives a block without a buffer, the form used to mark
    // the end of a stream. The negative capacity further down is refused instead.
    CpxBlock* b = CpxBlockAlloc(0, 1, CF32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Holds only while nothing else allocates a block between the two calls.
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(a->capacity, 1000);
    EXPECT_EQ(a->length, 0u);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->from_stream, 1);
    EXPECT_EQ(a->scale, 1.0f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 64, 0u);
    const auto* bytes = static_cast<const uint8_t*>(a->data);
    size_t nonzero = 0;
    // Capacity counts samples per channel, so the buffer holds 1000 * 2 elements of CS16. The loop
    // covers the whole of it, not just the first channel.
    for (size_t i = 0; i < 1000 * 2 * sizeof(CS16); i++) nonzero += bytes[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->capacity, 0);
    EXPECT_EQ(b->length, 0u);

    EXPECT_EQ(CpxBlockAlloc(10, 0, CF32), nullptr);
    // 0 and 17 channels lie outside the accepted range and give null, as does a negative capacity,
    // so a caller has to check the result before using it.
    EXPECT_EQ(CpxBlockAlloc(10, 17, CF32), nullptr);
    EXPECT_EQ(CpxBlockAlloc(-1, 1, CF32), nullptr);
    CpxBlockFree(a);
    CpxBlockFree(b);
}

// The sanitizer build shows leaks and double frees here.
TEST(CpxBlock, FreeReleasesBufferAndTextAndIgnoresNull) {
    CpxBlockFree(nullptr);
    CpxBlock* marker = CpxBlockAlloc(0, 1, CS8T);
    CpxBlockFree(marker);
    CpxBlock* b = CpxBlockAlloc(64, 1, CF32);
    // The block takes over this text: CpxBlockFree() releases it with the buffer, so it must come
    // from the malloc family, as strdup() does, and must not be freed here as well.
    b->attributes = strdup("{\"k\":1}");
    CpxBlockFree(b);
}

TEST(CpxBlock, CS16ToF32ConvertsEveryChannelWithTheBlocksScaleAndOffset) {
    struct Case {
        float scale, offset;
        int16_t in;
        float want;
    };
    // The expected value is (in - offset) / scale, with the division left out for a scale below 1.
    // With scale 127 and offset 127 an input of 0 gives (0 - 127) / 127 = -1; with scale 0.5 and
    // offset 10, 1234 gives 1224.
    const Case cases[] = {
        {32767.0f, 0.0f, 32767, 1.0f},
        {32767.0f, 0.0f, -32767, -1.0f},
        {32767.0f, 0.0f, 0, 0.0f},
        {127.0f, 0.0f, 127, 1.0f},
        {127.0f, 0.0f, -64, -64.0f / 127.0f},
        {127.0f, 127.0f, 0, -1.0f},
        {1.0f, 0.0f, 1234, 1234.0f},
        {0.5f, 0.0f, 1234, 1234.0f},      // scale below 1: unscaled
        {0.5f, 10.0f, 1234, 1224.0f},     // ... but offset-corrected
        {0.0f, -3.0f, -100, -97.0f},
    };
    for (const Case& c : cases) {
        CpxBlock* b = CpxBlockAlloc(3, 2, CS16T);
        b->length = 3;
        b->scale = c.scale;
        b->offset = c.offset;
        b->center_freq = 433920000;
        b->samplerate = 250000;
        b->timestamp = 42;
        // These fields get distinct values so that the checks below can tell that the conversion
        // keeps them. Scale and offset are reset to 1 and 0 instead, because the samples now have
        // them worked in and a second use would apply them twice.
        b->id = 5;
        CS16* s = static_cast<CS16*>(b->data);
        // Three samples on two channels make six elements. Q is the negated I, so swapped or
        // skipped parts show up. No case uses -32768, whose negation does not fit in int16_t.
        for (int k = 0; k < 6; k++) s[k] = {c.in, int16_t(-c.in)};
        do_cs16_to_f32(b);
        EXPECT_EQ(b->type, CF32);
        EXPECT_EQ(b->scale, 1.0f);
        EXPECT_EQ(b->offset, 0.0f);
        EXPECT_EQ(b->length, 3u);
        EXPECT_EQ(b->capacity, 3);
        EXPECT_EQ(b->channels, 2);
        EXPECT_EQ(b->center_freq, 433920000);
        EXPECT_EQ(b->samplerate, 250000);
        EXPECT_EQ(b->timestamp, 42);
        EXPECT_EQ(b->id, 5);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 64, 0u);
        // Fetched from the block again instead of reusing s: the elements are now float pairs,
        // which need more room than the 16-bit ones.
        const TYPECPX* f = static_cast<const TYPECPX*>(b->data);
        // Follows the rule for small scales, which also keeps the last case, with scale 0, from
        // dividing by zero.
        const float factor = c.scale < 1.0f ? 1.0f : 1.0f / c.scale;
        for (int k = 0; k < 6; k++) {  // both channels, I and Q
            EXPECT_NEAR(f[k].re, c.want, 1e-6) << "scale " << c.scale << " in " << c.in;
            EXPECT_NEAR(f[k].im, (float(-c.in) - c.offset) * factor, 1e-6);
        }
        CpxBlockFree(b);
    }
}

TEST(CpxBlock, CS16ToF32OfAnEmptyBlockLeavesAnEmptyCF32Block) {
    CpxBlock* b = CpxBlockAlloc(0, 1, CS16T);
    b->scale = 127.0f;
    // There is no buffer to convert, yet type and scale must still change, so that a consumer sees
    // an end marker in the same format as the data before it.
    do_cs16_to_f32(b);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->scale, 1.0f);
    CpxBlockFree(b);
}

// A consumer ends its stream on a block of length 0 and frees it.
TEST(CpxBlock, EndMarkerEndsAConsumersStream) {
    CpxSampleQueue q(8);
    for (int i = 0; i < 3; i++) {
        CpxBlock* b = CpxBlockAlloc(16, 1, CF32);
        b->length = 16;
        q.add(b);
    }
    q.add(CpxBlockAlloc(0, 1, CF32));
    CpxBlock* after = CpxBlockAlloc(16, 1, CF32);
    after->length = 16;
    q.add(after);

    int data_blocks = 0;
    for (;;) {
        CpxBlock* b = q.popTimed(1000);
        ASSERT_NE(b, nullptr);
        // The length has to be read before the block is freed on the next line.
        bool end = b->length == 0;
        CpxBlockFree(b);
        if (end) break;
        data_blocks++;
    }
    EXPECT_EQ(data_blocks, 3);
    // The consumer stopped at the marker and did not drain the queue. The block left over is
    // popped and freed here, since it still belongs to someone.
    EXPECT_EQ(q.size(), 1u);  // the next stream's block is still there
    CpxBlockFree(q.pop());
}

}  // namespace
