// The one wait of the system: it blocks until its condition holds, its time
// is up, or a kill request signals it. Nothing polls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/stop_query.h"

// What every wait of a task blocks on. kill() is sticky and ends every wait
// at once; notify() makes the waits look at their condition again. No wait
// polls: an idle task costs nothing until one of the two happens.
class KillSignal {
public:
    enum class Wake { Ready, TimedOut, Killed };
    // Longer waits than this (or negative ones) last until ready or killed.
    // About 35 years: a deadline this far in nanoseconds stays well inside
    // the clock's 64-bit range, where one of 2^50 ms wrapped to the past.
    static constexpr int64_t kForeverMs = int64_t(1) << 40;

    KillSignal() = default;
    // Waits for a SignalList that is still notifying this signal.
    ~KillSignal();
    KillSignal(const KillSignal&) = delete;
    KillSignal& operator=(const KillSignal&) = delete;

    void kill();
    bool killed() const { return killed_.load(std::memory_order_acquire); }
    void notify();

    // Blocks until ready() holds, timeout_ms passes or kill() is called.
    // ready runs without the signal's lock, so it may take any lock that a
    // notifier does not hold while it calls notify().
    Wake waitFor(int64_t timeout_ms, const std::function<bool()>& ready = nullptr);

private:
    friend class SignalList;

    std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> killed_{false};
    uint64_t epoch_ = 0;        // bumped by notify(), under mutex_
    std::atomic<int> pins_{0};  // SignalLists notifying it outside their lock
};

// What a worker with a signal of its own asks while it waits: stop once the
// signal is killed, and block on that signal.
class SignalStop : public StopQuery {
public:
    explicit SignalStop(KillSignal* signal) : signal_(signal) {}
    bool shouldStop() const override { return signal_->killed(); }
    KillSignal* stopSignal() override { return signal_; }

private:
    KillSignal* signal_;
};

// The signals of the waits on one event source (a mailbox, task ends):
// the source calls notifyAll() after each change a waiter may look for.
// The wake-ups go out after the list's lock is released: a waiter woken on
// the notifier's own CPU runs at once, and leaving (its Entry takes that
// lock) must not put it back to sleep until the notifier runs again.
class SignalList {
public:
    void notifyAll();

    // Registers a signal for the scope of one wait.
    class Entry {
    public:
        Entry(SignalList& list, KillSignal* signal);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        SignalList& list_;
        KillSignal* signal_;
    };

private:
    std::mutex mutex_;
    std::vector<KillSignal*> signals_;
};
