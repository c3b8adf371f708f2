// The pool of long-lived big-stack threads: work runs on a deep stack on a
// thread kept for the next call, what it throws reaches the caller, and
// callers beyond the threads wait in a bounded queue for a bounded time.
#include "base/stack_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace {

size_t stackSizeHere() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// Work that holds its thread until opened (or 10 s have passed).
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waiting(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

constexpr size_t kStack = size_t(2) << 20;

TEST(StackPool, RunsOnABigStackOnAThreadKeptForTheNextCall) {
    StackPool pool(kStack, 4, 4);
    std::vector<pthread_t> ran;
    for (int i = 0; i < 3; i++) {
        size_t stack = 0;
        ASSERT_EQ(pool.run([&] {
                      stack = stackSizeHere();
                      ran.push_back(pthread_self());
                  }, 1000),
                  StackPool::Result::kDone);
        EXPECT_GE(stack, kStack);
    }
    EXPECT_FALSE(pthread_equal(ran[0], pthread_self()));
    EXPECT_TRUE(pthread_equal(ran[0], ran[1]) && pthread_equal(ran[1], ran[2]));
    EXPECT_EQ(pool.threads(), 1);
}

TEST(StackPool, WhatTheWorkThrowsReachesTheCaller) {
    StackPool pool(kStack, 2, 2);
    try {
        pool.run([] { throw std::runtime_error("render failed"); }, 1000);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "render failed");
    }
    EXPECT_THROW(pool.run([] { throw 7; }, 1000), int);
    // The thread lives on.
    bool ran = false;
    EXPECT_EQ(pool.run([&] { ran = true; }, 1000), StackPool::Result::kDone);
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.threads(), 1);
}

// Callers beyond the threads wait their turn, up to the queue's size and
// the start time each gives; no more work runs at once than threads.
TEST(StackPool, CallersBeyondTheThreadsQueueBoundedInNumberAndTime) {
    StackPool pool(kStack, 2, 1);
    Gate gate;
    std::atomic<int> running{0}, most{0};
    auto held = [&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        gate.pass();
        --running;
    };
    std::vector<StackPool::Result> results(3, StackPool::Result::kNoThread);
    std::vector<std::thread> callers;
    // A failed check still lets the callers go before the pool ends.
    struct Release {
        Gate& gate;
        std::vector<std::thread>& callers;
        ~Release() {
            gate.open();
            for (auto& t : callers)
                if (t.joinable()) t.join();
        }
    } release{gate, callers};
    for (int i = 0; i < 2; i++) callers.emplace_back([&, i] { results[size_t(i)] = pool.run(held, 10000); });
    ASSERT_TRUE(gate.waiting(2));
    // A third waits in the queue; its wait for a thread runs out.
    EXPECT_EQ(pool.run(held, 50), StackPool::Result::kTimedOut);
    callers.emplace_back([&] { results[2] = pool.run(held, 10000); });
    // A fourth finds the queue full while the third waits in it.
    ASSERT_TRUE(testutil::waitUntil([&] { return pool.waiting() == 1; }));
    EXPECT_EQ(pool.run([] {}, 10000), StackPool::Result::kFull);
    gate.open();
    for (auto& t : callers) t.join();
    for (StackPool::Result r : results) EXPECT_EQ(r, StackPool::Result::kDone);
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(pool.threads(), 2);
}

// Work that itself needs a deep stack is not queued behind the thread it
// holds.
TEST(StackPool, WorkCallingThePoolRunsAtOnce) {
    StackPool pool(kStack, 1, 0);
    int depth = 0;
    testutil::within(10000, "nested run", [&] {
        EXPECT_EQ(pool.run([&] {
                      depth = 1;
                      EXPECT_EQ(pool.run([&] { depth = 2; }, 0), StackPool::Result::kDone);
                  }, 1000),
                  StackPool::Result::kDone);
    });
    EXPECT_EQ(depth, 2);
}

}  // namespace
