// Shares of named images between threads: the registry, the use count, and
// copies in opposite directions (run under the thread sanitizer too).
#include "objects/gfx/jimage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Size of the registry, read under the mutex that guards it. The caller compares it with an
// earlier reading instead of zero, so names registered elsewhere in the process don't disturb the
// result.
size_t shares() {
    std::lock_guard<std::mutex> lock(JImage::shared_mutex);
    return JImage::gif_instances.size();
}

TEST(JImageShare, LastReleaseDropsTheNameAndItsCanvas) {
    const size_t before = shares();
    auto* a = new JImage(nullptr, nullptr, "share-test");
    auto* b = new JImage(nullptr, nullptr, "share-test");
    EXPECT_EQ(a->share(), b->share());
    EXPECT_EQ(shares(), before + 1);
    // Set through a but looked up through b below: both names resolve to one share, so they see
    // the same canvas.
    a->replaceCanvas(new GifImage(3, 3));
    {
        // The lock starts empty and is filled through the call; the inner scope ends it before a
        // is deleted.
        std::unique_lock<std::mutex> lock;
        ASSERT_NE(b->canvas(lock), nullptr);
    }
    delete a;
    {
        std::unique_lock<std::mutex> lock;
        EXPECT_NE(b->canvas(lock), nullptr);  // still held by b
    }
    delete b;
    EXPECT_EQ(shares(), before);
    // The same name again, after its last holder has gone: a null canvas shows that a new share
    // was made and the old one not found again.
    JImage c(nullptr, nullptr, "share-test");
    std::unique_lock<std::mutex> lock;
    EXPECT_EQ(c.canvas(lock), nullptr);
}

TEST(JImageShare, OppositeCopiesNeitherDeadlockNorRace) {
    JImage a(nullptr, nullptr, "copy-a"), b(nullptr, nullptr, "copy-b");
    a.replaceCanvas(new GifImage(64, 64));
    b.replaceCanvas(new GifImage(32, 32));
    std::atomic<int> done{0};
    // Each thread draws into its source, then copies it to its destination. The second thread
    // swaps the two, so both images are used in both roles at once.
    auto loop = [&](JImage& dst, JImage& src, uint16_t colour) {
        for (int i = 0; i < 2000; i++) {
            {
                // This scope drops the source's lock before copyFrom() has to reach the same
                // image.
                std::unique_lock<std::mutex> lock;
                src.canvas(lock)->fillRect(0, 0, 8, 8, colour);
            }
            EXPECT_TRUE(dst.copyFrom(src));
        }
        done++;
    };
    std::thread t1(loop, std::ref(a), std::ref(b), 1);
    std::thread t2(loop, std::ref(b), std::ref(a), 2);
    t1.join();
    t2.join();
    EXPECT_EQ(done.load(), 2);
    std::unique_lock<std::mutex> lock;
    GifImage* c = a.canvas(lock);
    EXPECT_EQ(c->width, 64);  // a named canvas keeps its own size
}

TEST(JImageShare, SameShareAndSelfCopiesChangeNothing) {
    JImage a(nullptr, nullptr, "same"), b(nullptr, nullptr, "same"), empty(nullptr, nullptr);
    EXPECT_FALSE(a.copyFrom(b));  // no canvas yet
    a.replaceCanvas(new GifImage(2, 2));
    // b was given no canvas itself; it has one through the name it shares with a.
    EXPECT_TRUE(a.copyFrom(b));
    EXPECT_TRUE(a.copyFrom(a));
    EXPECT_FALSE(a.copyFrom(empty));
}

} // namespace
