// The engine's execution time-out check (see cmake/TavexEngine.cmake), built
// into the engine library itself so that every program linking the engine
// has it.
#include "js/jstask.h"

extern "C" int tavex_engine_should_stop(void* udata) {
    return udata && static_cast<const DukThread*>(udata)->engineShouldStop();
}

bool DukThread::engineShouldStop() const {
    if (signal.killed()) return true;
    int64_t since = teardown_ms.load(std::memory_order_relaxed);
    return since != 0 && getTimeStamp() - since > kTeardownGraceMs;
}
