// Reuse of large sample buffers: a released buffer comes back for a request
// of about its size, zero-filled where the caller asked for zeros, never for
// a much smaller request, and threads taking and releasing at once never
// share one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpxblock.h"

namespace {

constexpr size_t kLarge = 3203072;  // a receiver block of 400384 CF32 samples

bool allZero(const void* p, size_t bytes) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < bytes; i++)
        if (c[i]) return false;
    return true;
}

TEST(SampleBuffers, ReleasedLargeBuffersAreReusedAndZeroedWhereAsked) {
    void* a = alignedAlloc(kLarge);
    ASSERT_TRUE(a);
    memset(a, 0x5a, kLarge);
    releaseSampleBuffer(a);
    void* b = alignedAlloc(kLarge);
    EXPECT_EQ(b, a);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    memset(b, 0x5a, kLarge);
    releaseSampleBuffer(b);

    void* z = alignedZeroAlloc(kLarge);
    EXPECT_EQ(z, a);
    EXPECT_TRUE(allZero(z, kLarge));
    memset(z, 0x5a, kLarge);
    releaseSampleBuffer(z);

    // Blocks promise zero-filled samples, reused buffer or not.
    CpxBlock* blk = CpxBlockAlloc(int(kLarge / sizeof(TYPECPX)), 1, CF32);
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk->data, a);
    EXPECT_TRUE(allZero(blk->data, kLarge));
    memset(blk->data, 0x5a, kLarge);
    CpxBlockFree(blk);

    // A much smaller request leaves the large buffer for one of its size.
    void* small = alignedAlloc(kLarge / 4);
    ASSERT_TRUE(small);
    EXPECT_NE(small, a);
    void* again = alignedAlloc(kLarge);
    EXPECT_EQ(again, a);
    free(small);
    free(again);  // kept buffers stay plain heap memory
}

TEST(SampleBuffers, ConvertedBlocksHandTheirOldBufferOn) {
    const int n = int(kLarge / sizeof(CS16));
    CpxBlock* b = CpxBlockAlloc(n, 1, CS16T);
    ASSERT_TRUE(b);
    b->length = uint32_t(n);
    b->scale = 2.0f;
    CS16* s = static_cast<CS16*>(b->data);
    for (int i = 0; i < n; i++) s[i] = {int16_t(i & 0x3FFF), int16_t(-(i & 0x3FFF))};
    void* old = b->data;
    do_cs16_to_f32(b);
    const TYPECPX* f = static_cast<const TYPECPX*>(b->data);
    for (int i : {0, 1, 16383, n - 1}) {
        EXPECT_EQ(f[i].re, float(i & 0x3FFF) / 2.0f);
        EXPECT_EQ(f[i].im, -float(i & 0x3FFF) / 2.0f);
    }
    void* next = alignedAlloc(kLarge);
    EXPECT_EQ(next, old);
    free(next);
    CpxBlockFree(b);
}

// The VmFlags line of the mapping that holds p, from /proc/self/smaps.
std::string mappingFlags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t from, to;
        char dash;
        std::istringstream range(line);
        if (line.find(':') > line.find(' ') && range >> std::hex >> from >> dash >> to && dash == '-')
            inside = at >= from && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// A whole recording's buffer, and a stream's block, are faulted in by huge
// pages: 512 times fewer faults, each of which costs far more than its copy
// on a virtual machine.
TEST(SampleBuffers, LargeBuffersStartOnAHugePageAndAskForHugePages) {
    if (getenv("TAVEX_EMULATOR")) GTEST_SKIP() << "qemu-user maps the program's memory in its own way";
    const size_t bytes = (size_t(80) << 20) + 4096;  // beyond what is kept for reuse
    void* p = alignedAlloc(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u);
    const std::string flags = mappingFlags(static_cast<char*>(p) + bytes / 2);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    free(p);
    // A 2 MS/s receiver's block too, up to its last byte: small faults for
    // its 800 pages cost ten milliseconds of a virtual machine's time.
    char* block = static_cast<char*>(alignedAlloc(kLarge));
    ASSERT_TRUE(block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2u << 20), 0u);
    for (size_t at : {size_t(0), kLarge - 1}) {
        const std::string block_flags = mappingFlags(block + at);
        EXPECT_NE(block_flags.find(" hg"), std::string::npos) << "byte " << at << ": " << block_flags;
    }
    free(block);
    // Buffers under a huge page stay as they were.
    void* small = alignedAlloc(kLarge / 4);
    ASSERT_TRUE(small);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
    free(small);
}

// Each thread fills what it takes with its own pattern and checks it before
// releasing: a buffer handed to two threads at once shows as a foreign pattern.
TEST(SampleBuffers, ThreadsNeverShareABuffer) {
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &faults] {
            const size_t words = (kLarge + size_t(t) * 4096) / sizeof(uint32_t);
            for (int r = 0; r < kRounds; r++) {
                uint32_t* p = static_cast<uint32_t*>(alignedAlloc(words * sizeof(uint32_t)));
                if (!p) {
                    faults[t]++;
                    continue;
                }
                const uint32_t mark = uint32_t(t) << 24 | uint32_t(r);
                for (size_t i = 0; i < words; i += 1024) p[i] = mark;
                std::this_thread::yield();
                for (size_t i = 0; i < words; i += 1024) faults[t] += p[i] != mark;
                releaseSampleBuffer(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace

namespace {

// Buffers of a fast stream's 200 ms blocks: more than the pool's base room.
constexpr uint64_t kStreamBlock = uint64_t(80) << 20;

// Takes n buffers of `bytes` at once and releases them; how many of the n
// came from the pool.
uint64_t cycle(int n, uint64_t bytes = kStreamBlock) {
    const uint64_t reused = sampleBufferPoolStats().reused;
    std::vector<void*> taken;
    for (int k = 0; k < n; k++) taken.push_back(alignedAlloc(bytes));
    const uint64_t got = sampleBufferPoolStats().reused - reused;
    for (void* p : taken) {
        EXPECT_TRUE(p);
        releaseSampleBuffer(p);
    }
    return got;
}

}  // namespace

// Untouched buffers: the pool keeps address space, not pages, in this test.
TEST(SampleBuffers, AStreamReservesRoomForItsBlocksWithinThePoolLimit) {
    const uint64_t limit = sampleBufferPoolLimit();
    EXPECT_EQ(limit, defaultSampleBufferPoolLimit());
    EXPECT_GE(limit, uint64_t(64) << 20);
    struct Case {
        const char* what;
        uint64_t limit;     // of the pool
        bool reserved;      // a stream of such blocks runs
        uint64_t reused;    // of three taken again
    } cases[] = {
        {"no stream: too large for the base room", limit, false, 0},
        {"a stream reserves four", uint64_t(512) << 20, true, 3},
        {"a limit of 200 MiB keeps two", uint64_t(200) << 20, true, 2},
        {"a limit of 16 MiB keeps none", uint64_t(16) << 20, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setSampleBufferPoolLimit(c.limit);
        {
            std::unique_ptr<SampleBufferReservation> room;
            if (c.reserved) room.reset(new SampleBufferReservation(kStreamBlock, 4));
            cycle(3);
            EXPECT_LE(sampleBufferPoolStats().kept_bytes, c.limit);
            EXPECT_EQ(cycle(3), c.reused);
        }
        // The stream ended: what it kept beyond the base room goes.
        EXPECT_LE(sampleBufferPoolStats().kept_bytes, uint64_t(64) << 20);
    }
    setSampleBufferPoolLimit(limit);
}

// Warming takes what the pool holds and makes the rest, touched, so that a
// stream starts on buffers that cost nothing more.
TEST(SampleBuffers, WarmingLeavesTheStreamsBuffersInThePool) {
    constexpr uint64_t kBlock = 5000000;  // no other test's size
    SampleBufferReservation room(kBlock, 4);
    SampleBufferReservation::warm(kBlock, 3);
    const uint64_t fresh = sampleBufferPoolStats().fresh;
    EXPECT_EQ(cycle(3, kBlock), 3u);
    SampleBufferReservation::warm(kBlock, 3);  // all there: nothing new made
    EXPECT_EQ(sampleBufferPoolStats().fresh, fresh);
}

// A slow stream's blocks (10240 CF32 samples: 48 kS/s in 200 ms) are below
// the size the pool keeps unasked; freed by their consumer's thread they
// would be fresh pages every time. Kept while a stream of their size runs,
// and only then.
TEST(SampleBuffers, SmallBlocksAreKeptOnlyWhileAStreamOfTheirSizeRuns) {
    constexpr uint64_t kSmall = 10240 * sizeof(TYPECPX);
    struct Case {
        const char* what;
        uint64_t stream_block;  // 0: no stream
        uint64_t reused;        // of three taken again
    } cases[] = {
        {"no stream", 0, 0},
        {"a stream of that size", kSmall, 3},
        {"a stream of blocks a third as large", kSmall / 3, 0},
        {"a stream of large blocks", uint64_t(4) << 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t kept_before = sampleBufferPoolStats().kept_buffers;
        {
            std::unique_ptr<SampleBufferReservation> room;
            if (c.stream_block) room.reset(new SampleBufferReservation(c.stream_block, 4));
            // Taken here, released by another thread, as a consumer does.
            std::vector<void*> taken;
            for (int k = 0; k < 3; k++) taken.push_back(alignedAlloc(kSmall));
            std::thread([&] {
                for (void* p : taken) releaseSampleBuffer(p);
            }).join();
            EXPECT_EQ(cycle(3, kSmall), c.reused);
        }
        // Ended: nothing of that size stays in the pool.
        EXPECT_EQ(sampleBufferPoolStats().kept_buffers, kept_before);
    }
}
