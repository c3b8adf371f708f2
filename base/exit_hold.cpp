#include "base/exit_hold.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace exithold {

namespace {

std::atomic<int> g_writes{0};
std::atomic<bool> g_ending{false};
std::mutex g_finishers_mutex;
// Never destroyed: writers may close while the process exits.
auto& g_finishers = *new std::vector<Finisher*>();

// Once the end has begun, new work waits for the process to go: a write
// begun now would be cut short anyway.
[[noreturn]] void holdForever() {
    for (;;) pause();
}

} // namespace

// Counted before the flag is read, both in one total order with the end's
// store and count (seq_cst): either the end waits for this write or this
// write sees the end. Read first, a write could begin between the end's
// last count and the process going, and be cut short.
WriteScope::WriteScope() {
    g_writes.fetch_add(1, std::memory_order_seq_cst);
    if (g_ending.load(std::memory_order_seq_cst)) {
        g_writes.fetch_sub(1, std::memory_order_seq_cst);
        holdForever();
    }
}

WriteScope::~WriteScope() { g_writes.fetch_sub(1, std::memory_order_acq_rel); }

void add(Finisher* f) {
    if (!f) return;
    std::lock_guard<std::mutex> lock(g_finishers_mutex);
    g_finishers.push_back(f);
}

void remove(Finisher* f) {
    std::lock_guard<std::mutex> lock(g_finishers_mutex);
    for (auto it = g_finishers.begin(); it != g_finishers.end(); ++it)
        if (*it == f) {
            g_finishers.erase(it);
            return;
        }
}

void finishAll(int64_t wait_ms) {
    using Clock = std::chrono::steady_clock;
    static std::atomic<bool> ran{false};
    // The first caller ends the process once the files are finished.
    if (ran.exchange(true)) holdForever();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (g_writes.load(std::memory_order_acquire) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_ending.store(true, std::memory_order_seq_cst);
    // Writes that began before the flag was set.
    while (g_writes.load(std::memory_order_seq_cst) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Taken for good: no finisher may go away before the process does.
    g_finishers_mutex.lock();
    for (Finisher* f : g_finishers) f->finishForExit();
}

int writesUnderWay() { return g_writes.load(std::memory_order_acquire); }

// Polled: a timed lock goes through pthread_mutex_clocklock, which this
// toolchain's ThreadSanitizer does not see, so it then reports every unlock.
bool lockFor(std::mutex& m, int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace exithold
