/*
 * Supplies the clock, number parsing, random ids and the blocking primitives. Both number parsers
 * share one routine that reports failure through a string; only the wrapper ends the process.
 * Waiting tasks block on a KillSignal, whose sticky flag ends waits and whose notification counter
 * makes them test their condition again. A SignalList ties an event source to the signals waiting
 * on it; a waiter must register its Entry before first testing its condition, or a change in
 * between goes unnoticed.
 */
#include "js/tools.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

int64_t getTimeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before multiplying; 12 s and 345678 us give 12345, the rest of the millisecond being
    // cut off.
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t getSysPID() { return int64_t(syscall(SYS_gettid)); }

bool parseUint32Metric(const char* text, const char* prefix, uint32_t* out, std::string* error) {
    char msg[512];
    auto fail = [&](void) {
        if (error) *error = msg;
        return false;
    };
    if (!text) {
        snprintf(msg, sizeof msg, "%smissing number argument\n", prefix);
        return fail();
    }
    if (!*text) {
        snprintf(msg, sizeof msg, "%sempty number argument\n", prefix);
        return fail();
    }
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) {
        snprintf(msg, sizeof msg, "%sinvalid number argument (%s)\n", prefix, text);
        return fail();
    }
    if (value < 0) {
        snprintf(msg, sizeof msg, "%snon-negative number argument expected (%f)\n", prefix, value);
        return fail();
    }
    while (*end == ' ' || *end == '\t') end++;
    switch (*end) {
    case '\0': break;
    case 'G': case 'g': value *= 1e9; break;
    case 'M': case 'm': value *= 1e6; break;
    case 'K': case 'k': value *= 1e3; break;
    default:
        snprintf(msg, sizeof msg, "%sunknown number suffix (%s)\n", prefix, end);
        return fail();
    }
    // The negated comparison also rejects NaN, which strtod accepts and the negative test lets
    // through, so the conversion to uint32_t stays in range.
    if (!(value <= 4294967295.0)) {
        snprintf(msg, sizeof msg, "%snumber argument too big (%f)\n", prefix, value);
        return fail();
    }
    // Lifts products that rounding left just below a whole number, so floor does not lose one. An
    // input of 2.5 becomes 2.50001: the fraction 0.50001 prints the warning and 2 is stored.
    value += 0.00001;
    double integral = std::floor(value);
    double fraction = value - integral;
    if (fraction > 0.00002)
        fprintf(stderr, "%sdecimal fraction (%f) did you forget k, M, or G suffix?\n", prefix, fraction);
    *out = uint32_t(integral);
    return true;
}

uint32_t atouint32_metric(const char* text, const char* prefix) {
    uint32_t value = 0;
    std::string error;
    if (!parseUint32Metric(text, prefix, &value, &error)) {
        fputs(error.c_str(), stderr);
        exit(1);
    }
    return value;
}

namespace localuuid {
std::string generate_uuid() {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> digit(0, 15);
    std::uniform_int_distribution<int> variant(8, 11);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    auto put = [&](int n) {
        for (int i = 0; i < n; i++) s += hex[digit(gen)];
    };
    put(8);
    s += '-';
    put(4);
    s += "-4";
    put(3);
    s += '-';
    // The variant digit is 8, 9, a or b; with the fixed 4 above, this marks a version-4 UUID.
    s += hex[variant(gen)];
    put(3);
    s += '-';
    put(12);
    return s;
}
} // namespace localuuid

void MSemaphore::release(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
    }
    cond_.notify_one();
}

void MSemaphore::wait(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Takes all n units together or none, so a waiter never holds a partial share while it blocks.
    cond_.wait(lock, [&] { return count_ >= n; });
    count_ -= n;
}

bool MSemaphore::waitFor(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; }))
        return false;
    count_ -= n;
    return true;
}

void KillSignal::kill() {
    {
        // The flag is atomic, yet set under the lock: otherwise a waiter that has just tested it
        // but not yet blocked would miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        killed_.store(true, std::memory_order_release);
    }
    cond_.notify_all();
}

void KillSignal::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoch_++;
    }
    cond_.notify_all();
}

KillSignal::Wake KillSignal::waitFor(int64_t timeout_ms, const std::function<bool()>& ready) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout_ms < 0 || timeout_ms >= kForeverMs;
    // Fixed once, so repeated notifications do not extend the wait; the steady clock keeps it
    // independent of wall-clock changes.
    const Clock::time_point deadline = forever ? Clock::time_point::max()
                                               : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = epoch_;
        }
        // Tested before ready, so a kill wins when both hold.
        if (killed()) return Wake::Killed;
        // Looked at after the epoch was read: a change notified from now on
        // bumps the epoch, so the wait below cannot miss it.
        if (ready && ready()) return Wake::Ready;
        std::unique_lock<std::mutex> lock(mutex_);
        auto woken = [&] { return killed() || epoch_ != seen; };
        if (forever) {
            cond_.wait(lock, woken);
        } else if (!cond_.wait_until(lock, deadline, woken)) {
            // Released because ready must run without this lock. The last look catches a condition
            // that came true without a notification.
            lock.unlock();
            return ready && ready() ? Wake::Ready : Wake::TimedOut;
        }
    }
}

void SignalList::notifyAll() {
    // Held during the calls, so an Entry's destructor waits and its signal cannot leave the list
    // while being notified.
    std::lock_guard<std::mutex> lock(mutex_);
    for (KillSignal* s : signals_) s->notify();
}

SignalList::Entry::Entry(SignalList& list, KillSignal* signal) : list_(list), signal_(signal) {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    list_.signals_.push_back(signal_);
}

SignalList::Entry::~Entry() {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    auto& v = list_.signals_;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == signal_) {
            // Removes one occurrence only: the same signal may be registered by another Entry that
            // is still waiting.
            v.erase(it);
            break;
        }
}
