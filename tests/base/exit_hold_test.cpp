#include "base/exit_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What a finisher meets: a free file, a write that ends within the wait, a
// writer that never lets go in time.
TEST(ExitHoldLockFor, TakesAFreeOrFreedLockAndGivesUpOnOneHeldTooLong) {
    std::mutex m;
    ASSERT_TRUE(exithold::lockFor(m, 0));
    m.unlock();

    std::atomic<bool> held{false}, release{false};
    std::thread writer([&] {
        std::lock_guard<std::mutex> lock(m);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(exithold::lockFor(m, 100));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_TRUE(exithold::lockFor(m, 60000));
    m.unlock();
    releaser.join();
    writer.join();
}

} // namespace
