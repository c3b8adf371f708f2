// The engine's execution time-out check (see cmake/TavexEngine.cmake), built
// into the engine library itself so that every program linking the engine
// has it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "js/jstask.h"

namespace {
std::mutex g_runs_mutex;
// Never destroyed: heaps may be torn down while the process exits.
auto* g_runs = new std::unordered_set<const void*>();
} // namespace

DukThread::DukThread() {
    std::lock_guard<std::mutex> lock(g_runs_mutex);
    g_runs->insert(this);
}

DukThread::~DukThread() {
    std::lock_guard<std::mutex> lock(g_runs_mutex);
    g_runs->erase(this);
}

// The allocator data of any heap comes here; only a task's run block is asked.
extern "C" int tavex_engine_should_stop(void* udata) {
    if (!udata) return 0;
    {
        std::lock_guard<std::mutex> lock(g_runs_mutex);
        if (!g_runs->count(udata)) return 0;
    }
    return static_cast<const DukThread*>(udata)->engineShouldStop();
}

bool DukThread::killEnforced() const {
    if (!signal.killed()) return false;
    int64_t since = last_words_ms.load();
    return since == 0 || last_words_over.load() || getTimeStamp() - since >= kLastWordsMs;
}

bool DukThread::engineShouldStop() const {
    if (killEnforced()) return true;
    int64_t deadline = deadline_ms.load(std::memory_order_relaxed);
    if (deadline != 0 && getTimeStamp() > deadline) return true;
    int64_t since = teardown_ms.load(std::memory_order_relaxed);
    return since != 0 && getTimeStamp() - since > kTeardownGraceMs;
}
