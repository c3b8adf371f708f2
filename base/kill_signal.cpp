#include "base/kill_signal.h"

#include <chrono>
#include <thread>

KillSignal::~KillSignal() {
    // A notifier pinned it under the list's lock and is inside notify() now:
    // a matter of microseconds.
    while (pins_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

void KillSignal::kill() {
    {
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
    const Clock::time_point deadline = forever ? Clock::time_point::max()
                                               : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = epoch_;
        }
        if (killed()) return Wake::Killed;
        // Looked at after the epoch was read: a change notified from now on
        // bumps the epoch, so the wait below cannot miss it.
        if (ready && ready()) return Wake::Ready;
        std::unique_lock<std::mutex> lock(mutex_);
        auto woken = [&] { return killed() || epoch_ != seen; };
        if (forever) {
            cond_.wait(lock, woken);
        } else if (!cond_.wait_until(lock, deadline, woken)) {
            lock.unlock();
            return ready && ready() ? Wake::Ready : Wake::TimedOut;
        }
    }
}

void SignalList::notifyAll() {
    constexpr size_t kPinned = 8;  // few waits share a source; beyond that, woken under the lock
    KillSignal* pinned[kPinned];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signals_.size() > kPinned) {
            for (KillSignal* s : signals_) s->notify();
            return;
        }
        for (KillSignal* s : signals_) {
            s->pins_.fetch_add(1, std::memory_order_relaxed);
            pinned[n++] = s;
        }
    }
    for (size_t i = 0; i < n; i++) {
        pinned[i]->notify();
        pinned[i]->pins_.fetch_sub(1, std::memory_order_release);
    }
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
            v.erase(it);
            break;
        }
}
