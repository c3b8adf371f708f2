// Time base, number parsing, UUIDs and the counting semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/metric.h"
#include "base/uuid.h"
#include "base/semaphore.h"

namespace {

TEST(Tools, MetricNumbersParse) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        const char* message;  // start of the error text
    };
    const Case cases[] = {
        {"2.4M", true, 2400000, nullptr},
        {"1.5", true, 1, nullptr},  // accepted with a warning
        {"4294967295", true, 4294967295u, nullptr},
        {"12 k", true, 12000, nullptr},
        {"10kHz", true, 10000, nullptr},
        {"2g", true, 2000000000u, nullptr},
        {"4.3G", false, 0, "-t bandwidth= number argument too big"},
        {"5x", false, 0, "-t bandwidth= unknown number suffix (x)"},
        {"", false, 0, "-t bandwidth= empty number argument"},
        {"abc", false, 0, "-t bandwidth= invalid number argument (abc)"},
        {"-3", false, 0, "-t bandwidth= non-negative number argument expected"},
        {nullptr, false, 0, "-t bandwidth= missing number argument"},
    };
    for (const Case& c : cases) {
        uint32_t v = 0;
        std::string err;
        testing::internal::CaptureStderr();
        bool ok = parseUint32Metric(c.text, "-t bandwidth= ", &v, &err);
        std::string warn = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(ok, c.ok);
        if (c.ok) EXPECT_EQ(v, c.value);
        else EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        EXPECT_EQ(!warn.empty(), c.text && std::string(c.text) == "1.5") << warn;
    }
}

TEST(Tools, UuidsAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        std::string u = localuuid::generate_uuid();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[13], '-');
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        for (char ch : u) EXPECT_TRUE(ch == '-' || isdigit(ch) || (ch >= 'a' && ch <= 'f'));
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Tools, TimeStampIsWallClockMilliseconds) {
    int64_t ts = getTimeStamp();
    int64_t sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::llabs(ts - sys), 50);
    EXPECT_GT(getSysPID(), 0);
}

TEST(Tools, SemaphoreCountsUnits) {
    MSemaphore sem(0);
    std::atomic<int> passed{0};
    std::thread a([&] { sem.wait(1); passed++; });
    std::thread b([&] { sem.wait(1); passed++; });
    sem.release(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (passed < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passed.load(), 1);  // the second waiter still blocks
    sem.release(1);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);

    sem.release(2);  // released twice before anybody waits
    EXPECT_TRUE(sem.waitFor(1, 0));
    EXPECT_TRUE(sem.waitFor(1, 0));
    EXPECT_FALSE(sem.waitFor(1, 10));
}

// Waiters asking for different counts: a release that satisfies one of them
// lets that one go, whichever waits longest.
TEST(Tools, SemaphoreWaitersTakeTheirOwnCounts) {
    MSemaphore sem(0);
    std::atomic<bool> big_done{false}, small_done{false};
    std::atomic<bool> big_ok{false}, small_ok{false};
    std::thread big([&] {
        big_ok = sem.waitFor(3, 10000);
        big_done = true;
    });
    // Lets the big waiter block first, then the small one, where a single
    // wake-up would reach the big one; the outcome must be the same in any order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread small([&] {
        small_ok = sem.waitFor(1, 10000);
        small_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.release(1);  // enough for the small waiter only
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!small_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(small_ok.load());
    EXPECT_FALSE(big_done.load());
    for (int i = 0; i < 4; i++) sem.release(1);  // one unit more than the big waiter takes
    big.join();
    small.join();
    EXPECT_TRUE(big_ok.load());
    EXPECT_TRUE(sem.waitFor(1, 0));
    EXPECT_FALSE(sem.waitFor(1, 0));
}

} // namespace
