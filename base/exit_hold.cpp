#include "base/exit_hold.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace exithold {

namespace {

std::atomic<int> g_writes{0};
std::atomic<int> g_draining{0};
std::atomic<bool> g_ending{false};
std::mutex g_finishers_mutex;
// Never destroyed: writers may close while the process exits.
auto& g_finishers = *new std::vector<Finisher*>();

// Once the end has begun, new work waits for the process to go: a write
// begun now would be cut short anyway.
[[noreturn]] void holdForever() {
    for (;;) pause();
}

// CLOCK_MONOTONIC in ms: read in a signal handler too.
int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The end hurry() asked for; INT64_MAX while none.
std::atomic<int64_t> g_hurried{INT64_MAX};

// How long the finishers may make no progress before another helper takes
// the next file, and how many helpers at most (each one caught in a disk).
constexpr int64_t kStuckMs = 50;
constexpr int kMostHelpers = 64;

// The registered files' finishing, shared with the helpers: the ending
// thread hands each file out once it is ready. Leaked: a helper caught in
// a disk may outlive finishAll until the process goes.
struct Finishing {
    std::mutex mutex;
    std::condition_variable more;
    std::deque<Finisher*> ready;
    size_t handed = 0;  // under mutex
    std::atomic<size_t> taken{0}, done{0};
    size_t count = 0;

    // With wait, until every file was handed out; else those handed out now.
    void help(bool wait = true) {
        for (;;) {
            Finisher* f;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (wait) more.wait(lock, [this] { return !ready.empty() || handed == count; });
                if (ready.empty()) return;
                f = ready.front();
                ready.pop_front();
            }
            taken.fetch_add(1);
            f->finishForExit();
            done.fetch_add(1);
        }
    }
    void hand(Finisher* f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(f);
            handed++;
        }
        more.notify_one();
    }
    size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex);
        return ready.size();
    }
};

// Runs the finishers within deadline(): each is handed out as soon as its
// write under way has returned (all of them kLateMs before the deadline);
// a helper finishes them in order, and while a file waits and none is
// finished for kStuckMs another helper starts.
template <typename Deadline>
void finishEvery(const Deadline& deadline) {
    if (g_finishers.empty()) return;
    auto* run = new Finishing;
    run->count = g_finishers.size();
    std::vector<Finisher*> pending(g_finishers.begin(), g_finishers.end());
    int helpers = 0;
    auto helper = [&] {
        try {
            std::thread([run] { run->help(); }).detach();
            helpers++;
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
    const bool threads = helper();
    size_t seen = 0;
    int64_t since = nowMs();
    for (;;) {
        const bool late = nowMs() >= deadline() - kLateMs;
        for (auto it = pending.begin(); it != pending.end();) {
            if (late || (*it)->readyForExit()) {
                run->hand(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // Without a thread the files are finished here, one after another.
        if (!threads) {
            run->help(false);
            if (pending.empty()) return;
        }
        if (run->done.load() >= run->count || nowMs() >= deadline()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const size_t done = run->done.load();
        if (done != seen) {
            seen = done;
            since = nowMs();
        } else if (nowMs() - since >= kStuckMs && run->waiting() > 0 && helpers < kMostHelpers) {
            helper();
            since = nowMs();
        }
    }
}

// Stops every registered file's writes.
void stopEvery() {
    std::lock_guard<std::mutex> lock(g_finishers_mutex);
    for (Finisher* f : g_finishers) f->stopForExit();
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

Draining::Draining() { g_draining.fetch_add(1, std::memory_order_acq_rel); }
Draining::~Draining() { g_draining.fetch_sub(1, std::memory_order_acq_rel); }
int drainingNow() { return g_draining.load(std::memory_order_acquire); }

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
    static std::atomic<bool> ran{false};
    // The first caller ends the process once the files are finished.
    if (ran.exchange(true)) holdForever();
    const int64_t end = nowMs() + std::max<int64_t>(0, wait_ms);
    auto deadline = [end] { return std::min(end, g_hurried.load()); };
    auto writes_deadline = [&deadline] { return deadline() - kFinishShareMs; };
    // Their disks' time goes to the writes under way and the headers.
    stopEvery();
    while (g_writes.load(std::memory_order_acquire) > 0 && nowMs() < writes_deadline())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_ending.store(true, std::memory_order_seq_cst);
    // Writes that began before the flag was set.
    while (g_writes.load(std::memory_order_seq_cst) > 0 && nowMs() < writes_deadline())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Taken for good: no finisher may go away before the process does.
    g_finishers_mutex.lock();
    for (Finisher* f : g_finishers) f->stopForExit();  // those opened meanwhile
    finishEvery(deadline);
}

void hurry(int64_t ms) {
    const int64_t at = nowMs() + ms;
    int64_t now = g_hurried.load();
    while (at < now && !g_hurried.compare_exchange_weak(now, at)) {
    }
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
