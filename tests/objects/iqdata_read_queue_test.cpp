// IQData::setFromQueue across threads: a block from a feeding thread, a feed
// that ends while the task waits, and a kill that ends the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "../testutil.h"
#include "js/jstask.h"
#include "objects/iqdata.h"

namespace {

// The length is set separately after the allocation; the tests tell blocks apart by it alone.
CpxBlock* blockOf(int n) {
    CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
    b->length = uint32_t(n);
    return b;
}

} // namespace

TEST(IQDataReadQueue, TakesFedBlocksAndGivesUpOnAnEndedFeed) {
    JSTask task("iq-read-queue", {}, nullptr, 0);
    CpxSampleQueue queue(2, "feed");
    IQData iq(task.getContext(), &task);
    // Atomic because another thread sets it while the waiting call polls it through isEnded.
    std::atomic<bool> ended{false};
    auto isEnded = [&] { return ended.load(); };

    std::atomic<int> seen{-1};
    std::thread feeder([&] {
        // Holds the block back until the task is seen waiting, so that it arrives during the wait.
        // If that never happens, the block is still added after five seconds and seen records the
        // wrong state instead of the test hanging.
        testutil::waitUntil([&] { return task.getState() == DukThread::tsWaiting; }, 5000);
        seen = task.getState();
        queue.add(blockOf(7));
    });
    EXPECT_TRUE(iq.setFromQueue(&queue, isEnded));
    feeder.join();
    EXPECT_EQ(seen.load(), int(DukThread::tsWaiting));
    EXPECT_EQ(task.getState(), DukThread::tsRunning);
    EXPECT_EQ(iq.getLength(), 7u);

    // The feed ends while the task waits: it gives up, the block it holds stays.
    std::thread ender([&] {
        // Only the flag changes here and no block comes, so the wait must notice the end by asking
        // isEnded again.
        testutil::waitUntil([&] { return task.getState() == DukThread::tsWaiting; }, 5000);
        ended = true;
    });
    EXPECT_FALSE(iq.setFromQueue(&queue, isEnded));
    ender.join();
    EXPECT_EQ(iq.getLength(), 7u);
    // Ended, yet blocks remain: they are still handed out.
    queue.add(blockOf(3));
    EXPECT_TRUE(iq.setFromQueue(&queue, isEnded));
    EXPECT_EQ(iq.getLength(), 3u);
    // With the queue drained and the feed ended, the answer is false again.
    EXPECT_FALSE(iq.setFromQueue(&queue, isEnded));
}

TEST(IQDataReadQueue, AKillEndsTheWait) {
    JSTask task("iq-read-kill", {}, nullptr, 0);
    CpxSampleQueue queue(2, "never");
    IQData iq(task.getContext(), &task);
    std::thread killer([&] {
        testutil::waitUntil([&] { return task.getState() == DukThread::tsWaiting; }, 5000);
        task.killRequest();
    });
    std::string error;
    // The feed below never ends and stays empty, so only the kill can finish the call; the time
    // limit turns a missed kill into a failure.
    testutil::within(5000, "a killed wait", [&] {
        try {
            iq.setFromQueue(&queue, [] { return false; });
        } catch (const ScriptError& e) {
            // Caught inside the lambda, so the exception doesn't pass through within(); the text
            // is checked after the killer has been joined.
            error = e.text;
        }
    });
    killer.join();
    EXPECT_EQ(error, "Task killed");
    // The interrupted wait leaves the object as it was, without a block.
    EXPECT_EQ(iq.getLength(), 0u);
}

TEST(IQDataReadQueue, WithoutTaskTheWaitIsBoundedByTheFeed) {
    CpxSampleQueue queue(2, "plain");
    // Without a task there is no state to show and no kill to wait for, so a block or the end of
    // the feed must finish each call.
    IQData iq;
    std::atomic<bool> ended{false};
    std::thread feeder([&] {
        // Queued before the flag is set, so the first call succeeds however the threads
        // interleave: blocks left in an ended feed are still handed out. The second call then
        // finds nothing and returns once the flag is up, some 50 ms later.
        queue.add(blockOf(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = true;
    });
    EXPECT_TRUE(iq.setFromQueue(&queue, [&] { return ended.load(); }));
    EXPECT_FALSE(iq.setFromQueue(&queue, [&] { return ended.load(); }));
    feeder.join();
    // The call that gave up left the earlier block of 5 in place.
    EXPECT_EQ(iq.getLength(), 5u);
}
