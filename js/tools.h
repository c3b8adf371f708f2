// Process-wide small services: the time base, thread ids, UUIDs, semaphore,
// and the one wait helper of script tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Wall-clock milliseconds since the Unix epoch; the one time base of the system.
int64_t getTimeStamp();

// Kernel thread id of the calling thread.
int64_t getSysPID();

// Parses a number with an optional k/M/G suffix ("2.4M" -> 2400000). Bad input
// prints a message starting with `prefix` and ends the process, so only
// command-line style options may use it.
uint32_t atouint32_metric(const char* text, const char* prefix);

// The same parse for values that come from scripts: false with the message in
// *error instead of ending the process. A decimal-fraction warning is printed
// and the value still accepted.
bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error);

namespace localuuid {
// Random version-4 UUID, 36 lower-case characters.
std::string generate_uuid();
}

// Counting semaphore.
class MSemaphore {
public:
    explicit MSemaphore(int count = 0) : count_(count) {}
    void release(int n = 1);
    void wait(int n = 1);
    // Waits at most timeout_ms; false when the units were not taken.
    bool waitFor(int n, int timeout_ms);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int32_t count_;
};

// What every wait of a task blocks on. kill() is sticky and ends every wait
// at once; notify() makes the waits look at their condition again. No wait
// polls: an idle task costs nothing until one of the two happens.
class KillSignal {
public:
    enum class Wake { Ready, TimedOut, Killed };
    // Longer waits than this (or negative ones) last until ready or killed.
    static constexpr int64_t kForeverMs = int64_t(1) << 50;

    void kill();
    bool killed() const { return killed_.load(std::memory_order_acquire); }
    void notify();

    // Blocks until ready() holds, timeout_ms passes or kill() is called.
    // ready runs without the signal's lock, so it may take any lock that a
    // notifier does not hold while it calls notify().
    Wake waitFor(int64_t timeout_ms, const std::function<bool()>& ready = nullptr);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> killed_{false};
    uint64_t epoch_ = 0;  // bumped by notify(), under mutex_
};

// The signals of the waits on one event source (a mailbox, task ends):
// the source calls notifyAll() after each change a waiter may look for.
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
