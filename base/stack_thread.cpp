/*
 * Runs a function on a thread with a chosen stack size while the caller waits, on a thread made
 * for that call or on one of a pool. In the pool, run() queues a Job that lives on its own stack;
 * serve() takes it, marks it started, runs it unlocked and marks it done, and run() waits for the
 * two marks in turn. The queue, the counters and the marks change only under mutex_.
 */
#include "base/stack_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>

bool runOnStack(size_t stack_bytes, const std::function<void()>& f) {
    // f is passed by address, which the join below keeps valid. Nothing here catches what f
    // throws, so run() wraps its function in runKeeping() first.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t t;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool started = pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&f)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(t, nullptr);
    return started;
}

namespace {
// The pool whose thread this is, if any.
thread_local const StackPool* t_pool = nullptr;

// Runs f and keeps what it throws.
void runKeeping(const std::function<void()>& f, std::exception_ptr* error) {
    try {
        f();
    } catch (...) {
        *error = std::current_exception();
    }
}
}  // namespace

// One call of run(), on its caller's stack.
struct StackPool::Job {
    const std::function<void()>* f;
    std::exception_ptr error;
    bool started = false;
    bool done = false;
    std::condition_variable changed;
};

StackPool::StackPool(size_t stack_bytes, int max_threads, int max_waiting)
    : stack_bytes_(stack_bytes), max_threads_(std::max(max_threads, 1)), max_waiting_(size_t(std::max(max_waiting, 0))) {}

StackPool::~StackPool() {
    std::vector<pthread_t> threads;
    {
        // The threads are joined after this lock is released, because serve() needs it to wake and
        // see stop_.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        threads.swap(threads_);
    }
    work_.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
}

StackPool& StackPool::shared() {
    // More threads than the HTTP servers have workers: a caller waits for
    // one only when something else also renders.
    static StackPool* pool = new StackPool(size_t(2) << 20, 64, 256);
    return *pool;
}

int StackPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(threads_.size());
}

int StackPool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(queue_.size());
}

void* StackPool::threadMain(void* self) {
    static_cast<StackPool*>(self)->serve();
    return nullptr;
}

void StackPool::serve() {
    t_pool = this;
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread moves from starting_ to idle_ without releasing the lock, so run() counts it as
    // free throughout.
    --starting_;
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        if (stop_) return;
        Job* job = queue_.front();
        queue_.pop_front();
        job->started = true;
        lock.unlock();
        std::exception_ptr error;
        runKeeping(*job->f, &error);
        lock.lock();
        job->error = error;
        job->done = true;
        // Under the lock: the caller cannot leave (and end the job) before
        // this returns.
        job->changed.notify_one();
    }
}

bool StackPool::startThread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes_);
    pthread_t t;
    const bool started = pthread_create(&t, &attr, &StackPool::threadMain, this) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
        // The new thread blocks on mutex_, which run() holds, so starting_ is raised here before
        // serve() lowers it.
        threads_.push_back(t);
        ++starting_;
    }
    return started;
}

StackPool::Result StackPool::run(const std::function<void()>& f, int64_t start_ms) {
    if (t_pool) {
        // Waiting here for another of the pool's threads could wait for
        // ever once every thread waits so.
        std::exception_ptr error;
        if (!runOnStack(stack_bytes_, [&] { runKeeping(f, &error); })) return Result::kNoThread;
        if (error) std::rethrow_exception(error);
        return Result::kDone;
    }
    Job job;
    job.f = &f;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return Result::kNoThread;
    // Threads that will take queued work without another starting.
    const size_t free = size_t(idle_ + starting_);
    // A woken thread stays in idle_ until it holds the lock, and its job stays in queue_ as long,
    // so the two balance. With 2 free threads and 1 job queued, another job just joins. With 64 of
    // 64 threads busy and 256 jobs waiting, 256 - 0 >= 256 gives kFull.
    if (queue_.size() >= free) {
        if (int(threads_.size()) < max_threads_ && startThread()) {
        } else if (threads_.empty()) {
            // With no thread at all nobody would take the job; if others exist, a failed start
            // still lets it queue.
            return Result::kNoThread;
        } else if (queue_.size() - free >= max_waiting_) {
            return Result::kFull;
        }
    }
    queue_.push_back(&job);
    work_.notify_one();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(start_ms, 0));
    if (!job.changed.wait_until(lock, until, [&] { return job.started; })) {
        // Not started, seen under the lock, means the job is still queued. It must come out before
        // this stack frame ends.
        queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        return Result::kTimedOut;
    }
    job.changed.wait(lock, [&] { return job.done; });
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
    return Result::kDone;
}
