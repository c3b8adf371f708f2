#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// Runs f on a thread of its own with a stack of the given size and waits
// for it: for work that needs more stack than the calling thread has (an
// HTTP worker's is about 100 KiB). False when the thread cannot start.
bool runOnStack(size_t stack_bytes, const std::function<void()>& f);

// Long-lived threads with big stacks that run work for callers who wait
// for it: what runOnStack does, without starting and joining a thread (and
// faulting in its stack) for every call. Threads start as callers need
// them, up to max_threads, and then stay; callers beyond that wait in a
// queue of at most max_waiting. Each piece of work holds its caller, so no
// more runs at once than there are callers waiting. A thread of the pool
// that calls run() gets a thread of its own, so work never waits for the
// thread it runs on.
class StackPool {
public:
    enum class Result {
        kDone,      // f ran (and returned, or threw and run() rethrew)
        kFull,      // the queue was full; f did not run
        kTimedOut,  // no thread took f within start_ms; f did not run
        kNoThread,  // no thread could start; f did not run
    };

    // stack_bytes : stack of each thread, >= PTHREAD_STACK_MIN [bytes]
    // max_threads : threads at most, >= 1
    // max_waiting : callers waiting for a thread at most, >= 0
    StackPool(size_t stack_bytes, int max_threads, int max_waiting);
    // Ends the threads; work still queued is withdrawn. No run() may be
    // under way.
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // Runs f on one of the threads and waits until it ends; an exception f
    // throws is rethrown here. start_ms bounds only the wait for a thread:
    // once f runs it holds the caller until it returns (it may use the
    // caller's objects), so f bounds itself.
    Result run(const std::function<void()>& f, int64_t start_ms);

    // Threads started so far (they never end before the pool).
    int threads() const;
    // Callers waiting for a thread now.
    int waiting() const;

    // The process's pool for page scripts and template renders: 2 MiB
    // stacks, as many threads as HTTP workers can ask for. Never destroyed:
    // pages may run while the process exits.
    static StackPool& shared();

private:
    struct Job;
    static void* threadMain(void* self);
    void serve();
    bool startThread();  // under mutex_

    const size_t stack_bytes_;
    const int max_threads_;
    const size_t max_waiting_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Job*> queue_;
    std::vector<pthread_t> threads_;
    int idle_ = 0;      // threads waiting for work
    int starting_ = 0;  // threads started that have not yet looked for work
    bool stop_ = false;
};
