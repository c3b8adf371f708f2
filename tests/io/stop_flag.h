// Stop queries for tests: one the test raises from any thread, and one that
// gives up by itself, so that a wait that nothing ends fails the test
// instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>

#include "base/stop_query.h"

struct StopFlag : StopQuery {
    std::atomic<bool> stop{false};
    bool shouldStop() const override { return stop.load(); }
};

// Asks to stop once `ms` have passed since it was made: the bound on all the
// waits it is passed to together.
struct StopAfter : StopQuery {
    explicit StopAfter(int ms) : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool shouldStop() const override { return std::chrono::steady_clock::now() >= end; }
    const std::chrono::steady_clock::time_point end;
};
