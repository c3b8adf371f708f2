// Waits of the link endpoints that a stop request must be able to end: a
// descriptor, a library's timed read or a poll cannot block on the task's
// kill signal, so they wait in bounded steps and ask between them.
#pragma once

#include "base/stop_query.h"

namespace stepwait {

// The longest single step: a stop request is seen within about this time.
constexpr int kStepMs = 50;

// Calls step(ms), a wait of at most ms milliseconds (-1: no bound) that
// returns true once it is done, until it is done (true) or `stop` asks to
// give up (false). Without `stop` the steps have no bound.
template <typename Step>
bool untilDone(StopQuery* stop, Step&& step) {
    if (!stop) {
        while (!step(-1)) {
        }
        return true;
    }
    for (;;) {
        if (stop->shouldStop()) return false;
        if (step(kStepMs)) return true;
    }
}

// Waits until fd has data, an error or a hang-up to report (true); false
// when `stop` asked first. A descriptor that poll refuses reports at once.
bool waitReadable(int fd, StopQuery* stop);

}  // namespace stepwait
