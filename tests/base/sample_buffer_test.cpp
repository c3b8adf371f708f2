// Reuse of large sample buffers: a released buffer comes back for a request
// of about its size, zero-filled where the caller asked for zeros, never for
// a much smaller request, and threads taking and releasing at once never
// share one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// A whole recording's buffer is faulted in by huge pages: 512 times fewer
// faults, each of which costs far more than its copy on a virtual machine.
TEST(SampleBuffers, LargeBuffersStartOnAHugePageAndAskForHugePages) {
    const size_t bytes = (size_t(80) << 20) + 4096;  // beyond what is kept for reuse
    void* p = alignedAlloc(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2u << 20), 0u);
    const std::string flags = mappingFlags(static_cast<char*>(p) + bytes / 2);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    free(p);
    // Stream blocks stay as they were.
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
