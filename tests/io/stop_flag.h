// A stop query the test raises from any thread.
#pragma once

#include <atomic>

#include "base/stop_query.h"

struct StopFlag : StopQuery {
    std::atomic<bool> stop{false};
    bool shouldStop() const override { return stop.load(); }
};
