// Bounded blocking FIFO that hands heap objects between threads by pointer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/cpxblock.h"
#include "base/kill_signal.h"

template <typename T>
class ConsumerProducerQueue {
public:
    explicit ConsumerProducerQueue(int max_size, std::string name = std::string())
        : name_(std::move(name)), max_size_(max_size) {}

    ~ConsumerProducerQueue() {
        std::lock_guard<std::mutex> lock(mutex_);
        cond_.notify_all();
    }

    ConsumerProducerQueue(const ConsumerProducerQueue&) = delete;
    ConsumerProducerQueue& operator=(const ConsumerProducerQueue&) = delete;

    // Waits while full, appends, wakes all waiters; returns the new size.
    // (It takes the item even after close(): its callers own no way back.)
    unsigned add(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return int(fifo_.size()) < max_size_; });
        fifo_.push_back(item);
        unsigned n = unsigned(fifo_.size());
        lock.unlock();
        cond_.notify_all();
        item_waiters_.notifyAll();
        return n;
    }

    // Like add, but gives up after timeout_ms; false when the item was not
    // taken (at once on a closed queue).
    bool addTimed(T item, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return closed_ || int(fifo_.size()) < max_size_; }) ||
            closed_)
            return false;
        fifo_.push_back(item);
        lock.unlock();
        cond_.notify_all();
        item_waiters_.notifyAll();
        return true;
    }

    // Appends only when there is room and the queue is open; never waits.
    bool tryAdd(T item) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_ || int(fifo_.size()) >= max_size_) return false;
        fifo_.push_back(item);
        lock.unlock();
        cond_.notify_all();
        item_waiters_.notifyAll();
        return true;
    }

    // Waits while empty, removes and returns the oldest item.
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !fifo_.empty(); });
        return takeFront(lock);
    }

    // Waits at most timeout_ms; null (T{}) when still empty.
    T popTimed(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !fifo_.empty(); }))
            return T{};
        return takeFront(lock);
    }

    // Never waits; null (T{}) when empty.
    T tryPop() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (fifo_.empty()) return T{};
        return takeFront(lock);
    }

    unsigned size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unsigned(fifo_.size());
    }
    bool isEmpty() { return size() == 0; }
    bool isFull() {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(fifo_.size()) >= max_size_;
    }
    int maxSize() const { return max_size_; }

    // The sum of measure(item) over the items waiting now.
    template <typename Measure>
    uint64_t total(Measure measure) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t sum = 0;
        for (const T& item : fifo_) sum += measure(item);
        return sum;
    }

    // Calls f(item) for the items waiting now, oldest first, under the
    // queue's lock: f must not use the queue.
    template <typename F>
    void forEach(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const T& item : fifo_) f(item);
    }

    // For a queue that nobody will read again: every later tryAdd and
    // addTimed is refused, and producers waiting for room are woken so that
    // they give up. What is queued stays to be taken.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cond_.notify_all();
        room_waiters_.notifyAll();
        item_waiters_.notifyAll();
    }
    bool isClosed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // The signals of waits for room that block on a kill signal instead of
    // the queue (see SignalList): each removal notifies them.
    SignalList& roomWaiters() { return room_waiters_; }
    // The same for waits for an item: each addition notifies them.
    SignalList& itemWaiters() { return item_waiters_; }

    // The label used in diagnostics; owners may rename a queue others use.
    std::string getName() {
        std::lock_guard<std::mutex> lock(mutex_);
        return name_;
    }
    void setName(std::string name) {
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = std::move(name);
    }

private:
    // Removes the oldest item under `lock`, then wakes adders and room waiters.
    T takeFront(std::unique_lock<std::mutex>& lock) {
        T item = fifo_.front();
        fifo_.pop_front();
        lock.unlock();
        cond_.notify_all();
        room_waiters_.notifyAll();
        return item;
    }

    std::string name_;
    std::condition_variable cond_;
    std::mutex mutex_;
    std::deque<T> fifo_;
    int max_size_;
    bool closed_ = false;
    SignalList room_waiters_;
    SignalList item_waiters_;
};

using CpxSampleQueue = ConsumerProducerQueue<CpxBlock*>;
using StreamControlQueue = ConsumerProducerQueue<tune_request*>;
using CS16SampleQueue = ConsumerProducerQueue<CS16Block*>;
