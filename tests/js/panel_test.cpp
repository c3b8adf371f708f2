// The plot-figure sample feed IQWidget: bounded copies of pushed blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "js/panel.h"

namespace {

// Checks that an IQWidget queues its own copies of pushed blocks, drops blocks while its queue is
// full, and copes with several pushing threads beside one popping thread. makeBlock builds source
// blocks whose timestamp, frequency and payload vary with a seed; the tests push them through
// pushIQ and take the copies from getQueue(). The pusher keeps and frees its source, and whoever
// pops a copy frees that copy. Payload bytes are i * 7 + seed cut to eight bits, so seed 3 starts
// 3, 10, 17.
CpxBlock* makeBlock(int samples, int channels, IQSampleType type, int seed) {
    CpxBlock* b = CpxBlockAlloc(samples, channels, type);
    b->length = uint32_t(samples);
    b->timestamp = 1700000000000 + seed;
    b->center_freq = 145800000 + seed;
    b->samplerate = 2400000;
    b->scale = 127.5f;
    b->offset = 0.25f;
    b->from_stream = 0;
    b->gps_fix = 1;
    b->latitude = 48.5;
    b->longitude = -2.25;
    b->altitude = 100.0;
    b->attributes = strdup("{\"src\":\"test\"}");
    auto* bytes = static_cast<unsigned char*>(b->data);
    size_t n = size_t(samples) * size_t(channels) * iqSampleWidth(type);
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return b;
}

TEST(IQWidget, QueuesIndependentCopies) {
    struct Case {
        int samples, channels;
        IQSampleType type;
    } cases[] = {{256, 1, CF32}, {100, 3, CS16T}, {33, 2, CS8T}, {0, 1, CF32}};
    for (const Case& c : cases) {
        IQWidget w(2, 17);
        EXPECT_EQ(w.getType(), 2);
        EXPECT_EQ(w.getTaskID(), 17);
        CpxBlock* src = makeBlock(c.samples, c.channels, c.type, 3);
        w.pushIQ(src);
        CpxBlock* copy = w.getQueue()->tryPop();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, src);
        EXPECT_EQ(copy->id, src->id);
        EXPECT_EQ(copy->type, src->type);
        EXPECT_EQ(copy->channels, src->channels);
        EXPECT_EQ(copy->length, src->length);
        EXPECT_EQ(copy->timestamp, src->timestamp);
        EXPECT_EQ(copy->center_freq, src->center_freq);
        EXPECT_EQ(copy->samplerate, src->samplerate);
        EXPECT_EQ(copy->scale, src->scale);
        EXPECT_EQ(copy->offset, src->offset);
        EXPECT_EQ(copy->from_stream, src->from_stream);
        EXPECT_EQ(copy->gps_fix, src->gps_fix);
        EXPECT_EQ(copy->latitude, src->latitude);
        EXPECT_EQ(copy->longitude, src->longitude);
        EXPECT_EQ(copy->altitude, src->altitude);
        ASSERT_NE(copy->attributes, nullptr);
        EXPECT_NE(copy->attributes, src->attributes);
        EXPECT_STREQ(copy->attributes, src->attributes);
        size_t n = size_t(c.samples) * size_t(c.channels) * iqSampleWidth(c.type);
        // The case without samples gives n = 0, so there are no bytes to compare; 100 samples on 3
        // channels give 300 times the sample width.
        if (n) {
            EXPECT_NE(copy->data, src->data);
            EXPECT_EQ(memcmp(copy->data, src->data, n), 0);
        }
        // The caller still owns its block: both can be freed independently.
        CpxBlockFree(src);
        CpxBlockFree(copy);
    }
    IQWidget w(0, 0);
    // A null block is ignored: no entry reaches the queue.
    w.pushIQ(nullptr);
    EXPECT_TRUE(w.getQueue()->isEmpty());
}

TEST(IQWidget, SkipsBlocksWhileFull) {
    IQWidget w(1, 1);
    CpxBlock* src[12];
    for (int i = 0; i < 12; i++) {
        // The seed gives each source its own timestamp, by which the last check below tells which
        // source a copy came from.
        src[i] = makeBlock(16, 1, CF32, i);
        w.pushIQ(src[i]);
    }
    EXPECT_EQ(w.getQueue()->size(), 10u);
    // A consumer makes room; the next block is taken again.
    CpxBlock* first = w.getQueue()->tryPop();
    EXPECT_EQ(first->id, src[0]->id);
    CpxBlockFree(first);
    w.pushIQ(src[11]);
    EXPECT_EQ(w.getQueue()->size(), 10u);
    int64_t last_ts = 0;
    for (int i = 0; i < 10; i++) {
        CpxBlock* b = w.getQueue()->tryPop();
        // After ten pops this holds the timestamp of the newest copy, 1700000000011 for source 11.
        last_ts = b->timestamp;
        CpxBlockFree(b);
    }
    EXPECT_EQ(last_ts, src[11]->timestamp);
    // Blocks 10 and 11 were skipped while full; 1..9 and the second 11 remain.
    for (CpxBlock* b : src) CpxBlockFree(b);
    // Whatever is still queued when the widget goes is freed by it (ASan).
    IQWidget left(1, 1);
    CpxBlock* b = makeBlock(8, 1, CS16T, 0);
    // Each push queues a separate copy, so the source can go while both are still queued.
    left.pushIQ(b);
    left.pushIQ(b);
    CpxBlockFree(b);
}

TEST(IQWidget, ProducersAndAConsumerAtOnce) {
    IQWidget w(1, 1);
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        // Leaving only when done is set and the queue is empty makes the consumer free what the
        // producers left behind; the short timed pop lets it look at done again.
        while (!done || !w.getQueue()->isEmpty()) {
            CpxBlock* b = w.getQueue()->popTimed(5);
            if (!b) continue;
            taken++;
            CpxBlockFree(b);
        }
    });
    std::thread producers[3];
    for (auto& p : producers) {
        p = std::thread([&] {
            CpxBlock* src = makeBlock(64, 1, CF32, 1);
            for (int i = 0; i < 500; i++) w.pushIQ(src);
            CpxBlockFree(src);
        });
    }
    for (auto& p : producers) p.join();
    // Set after the joins, so nothing can be pushed once the consumer sees it.
    done = true;
    consumer.join();
    EXPECT_GT(taken.load(), 0);
    // Three producers push 500 blocks each, so 1500 is the ceiling; blocks met by a full queue are
    // dropped and lower the count.
    EXPECT_LE(taken.load(), 1500);
}

} // namespace
