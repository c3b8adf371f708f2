// The satellite clock: 250 ms ticks from the real-time clock, changes that
// last until the next tick, and the registry of moved objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "orbit/moving_object.h"
#include "orbit/sat_clock.h"
#include "tests/testutil.h"

namespace {

struct Counter : MovingObject {
    std::atomic<int> calls{0};
    std::atomic<int64_t> last{0};
    void estimateNewPosition(DateTime t) override {
        last = t.TickCount();
        calls++;
    }
};

// Waits for the next tick; returns the clock's time just after it.
DateTime nextTick(ClockMaster& c) {
    const DateTime before = c.now();
    EXPECT_TRUE(testutil::waitUntil([&] { return c.now() != before; }, 2000));
    return c.now();
}

TEST(SatClock, TicksFromTheRealTimeClock) {
    ClockMaster& c = ClockMaster::getInstance();
    EXPECT_EQ(&c, &ClockMaster::getInstance());
    const DateTime t1 = nextTick(c);
    const DateTime real = DateTime::CurrentTime(true);
    EXPECT_LE(t1, real);
    EXPECT_LT(real.TickCount() - t1.TickCount(), 200000);  // read a moment ago
    // Between two ticks the time stands still.
    EXPECT_EQ(c.now(), t1);
    const DateTime t2 = nextTick(c);
    EXPECT_GE(t2.TickCount() - t1.TickCount(), 240000);
    EXPECT_LT(t2.TickCount() - t1.TickCount(), 1000000);
}

TEST(SatClock, ChangesLastUntilTheNextTick) {
    ClockMaster& c = ClockMaster::getInstance();
    const DateTime t = nextTick(c);
    c.addTime(1, 30, 500);
    EXPECT_EQ(c.now().TickCount(), t.TickCount() + 90500000);
    c.raz();
    EXPECT_EQ(c.now(), c.startTime());
    c.setToRealNow();
    EXPECT_GT(c.now(), t);
    const DateTime after = nextTick(c);
    EXPECT_LT(DateTime::CurrentTime(true).TickCount() - after.TickCount(), 300000);
}

TEST(SatClock, RegistryMovesEachObjectOnce) {
    ClockMaster& c = ClockMaster::getInstance();
    const size_t before = c.registeredCount();
    Counter a, b;
    c.registerMovingObject(&a);
    c.registerMovingObject(&a);
    EXPECT_EQ(c.registeredCount(), before + 1);
    c.unregisterMovingObject(&b);  // not registered: nothing changes
    EXPECT_EQ(c.registeredCount(), before + 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return a.calls >= 2; }, 3000));
    c.unregisterMovingObject(&a);
    EXPECT_EQ(c.registeredCount(), before);
    EXPECT_EQ(b.calls, 0);
    // After its removal (and the tick that may be running) no more calls.
    nextTick(c);
    const int n = a.calls;
    nextTick(c);
    EXPECT_EQ(a.calls, n);
}

}  // namespace
