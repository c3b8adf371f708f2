#include "io/zmq_context.h"

#include <sched.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "io/zmq_connections.h"

namespace {

// How long a close waits for its context to end when no other is ending
// before it: an ordinary socket's ends in a few milliseconds, and is gone
// when its close returns [ms].
constexpr int kQuickEndMs = 250;
// What the program's end waits for sockets still sending what they were
// given, past their linger [ms].
constexpr int kEndMarginMs = 2000;
// The shared context's I/O threads at most: four busy sockets each have one.
constexpr int kMaxIoThreads = 4;

// Ends the contexts of closed sockets on a thread of its own: each context
// ends only once its socket has sent what it was given or its linger has
// passed, so ending them one after another in the closing thread made a
// script's 200 sockets take 40 s to close, a linger each. Here they linger
// side by side, and the program's end waits for them at most one linger and
// a margin.
class ContextEnder {
public:
    static ContextEnder& instance() {
        // Never destroyed: the program's end waits for its thread.
        static auto* ender = [] {
            auto* e = new ContextEnder;
            atexit([] { instance().waitAll(); });
            return e;
        }();
        return *ender;
    }

    // Ends the context (its socket closed), then the socket's counter, which
    // must outlive the context's threads.
    void end(void* context, std::unique_ptr<ZmqReadLimit> limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!exiting_) {
            const bool alone = queue_.empty() && !ending_;
            queue_.push_back(Ending{context, std::move(limit)});
            const uint64_t mine = ++queued_;
            if (!running_) {
                try {
                    std::thread([this] { run(); }).detach();
                    running_ = true;
                } catch (const std::system_error&) {
                    Ending e = std::move(queue_.back());
                    queue_.pop_back();
                    queued_--;
                    lock.unlock();
                    endNow(e);
                    return;
                }
            }
            if (alone) cv_.wait_for(lock, std::chrono::milliseconds(kQuickEndMs), [&] { return ended_ >= mine; });
            return;
        }
        lock.unlock();
        Ending e{context, std::move(limit)};
        endNow(e);
    }

    // A shared context, ended at the program's end. table lets go of its
    // monitors first (they keep the context from ending).
    void endAtExit(void* context, ZmqConnections* table) {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_.push_back(Ending{context, nullptr, table});
    }

private:
    struct Ending {
        void* context;
        std::unique_ptr<ZmqReadLimit> limit;
        ZmqConnections* table = nullptr;
    };

    static void endNow(Ending& e) {
        // Its sockets closed end after their linger, and their monitors
        // with them.
        if (e.table) e.table->settle(ZmqContext::kLingerMs + kEndMarginMs);
        while (zmq_ctx_term(e.context) != 0 && zmq_errno() == EINTR) {
        }
        e.limit.reset();  // after the context's threads
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!queue_.empty()) {
            Ending e = std::move(queue_.front());
            queue_.pop_front();
            ending_ = true;
            lock.unlock();
            endNow(e);
            lock.lock();
            ending_ = false;
            ended_++;
            cv_.notify_all();
        }
        running_ = false;
        cv_.notify_all();
    }

    // At the program's end: later closes end their contexts themselves.
    void waitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        exiting_ = true;
        if (!shared_.empty()) {
            // Once their sockets have sent what they were given, or their
            // linger passed.
            const size_t n = shared_.size();
            for (Ending& e : shared_) queue_.push_back(std::move(e));
            shared_.clear();
            queued_ += n;
            if (!running_) {
                try {
                    std::thread([this] { run(); }).detach();
                    running_ = true;
                } catch (const std::system_error&) {
                    queue_.resize(queue_.size() - n);
                    queued_ -= n;
                }
            }
        }
        const int64_t bound = ZmqContext::kLingerMs + kEndMarginMs;
        if (cv_.wait_for(lock, std::chrono::milliseconds(bound), [&] { return !running_; })) return;
        fprintf(stderr, "ZMQ : %llu sockets still closing at the program's end after %lld ms: what they had to "
                        "send is lost.\n",
                (unsigned long long)(queued_ - ended_), (long long)bound);
        fflush(stderr);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Ending> queue_;
    uint64_t queued_ = 0;
    uint64_t ended_ = 0;
    bool running_ = false;
    bool ending_ = false;
    bool exiting_ = false;
    std::vector<Ending> shared_;
};

}  // namespace

ZmqContext& ZmqContext::program() {
    static auto* context = new ZmqContext(ZmqReadLimit::sharing);
    return *context;
}

ZmqContext::ZmqContext(Decide decide) : decide_(std::move(decide)) {}

int ZmqContext::ioThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cores / 2, 1, kMaxIoThreads);
}

ZmqContext::Place ZmqContext::place() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decided_) decide();
    Place p;
    if (!context_) return p;
    p.context = context_;
    p.table = table_;
    p.tied = counted_;
    // Its connections are made, read and named by its monitor on one
    // thread: a connection's event is then queued before its first read.
    const size_t k = size_t(std::min_element(sockets_.begin(), sockets_.end()) - sockets_.begin());
    sockets_[k]++;
    p.affinity = uint64_t(1) << k;
    return p;
}

void ZmqContext::leave(uint64_t affinity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < sockets_.size(); k++)
        if (affinity == uint64_t(1) << k && sockets_[k] > 0) sockets_[k]--;
}

int ZmqContext::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_ ? int(sockets_.size()) : 0;
}

void ZmqContext::endOwn(void* context, std::unique_ptr<ZmqReadLimit> limit) {
    ContextEnder::instance().end(context, std::move(limit));
}

void ZmqContext::decide() {
    std::string why;
    switch (decide_(&why)) {
        case ZmqReadLimit::Sharing::kNotYet:
            // Asked again for the next socket; this one has a context of
            // its own.
            return;
        case ZmqReadLimit::Sharing::kOwn: {
            decided_ = true;
            int major = 0, minor = 0, patch = 0;
            zmq_version(&major, &minor, &patch);
            fprintf(stderr,
                    "ZMQ : the program's sockets cannot share one context of libzmq %d.%d.%d (%s): each has "
                    "threads of its own.\n",
                    major, minor, patch, why.c_str());
            fflush(stderr);
            return;
        }
        case ZmqReadLimit::Sharing::kCounted:
            counted_ = true;
            break;
        case ZmqReadLimit::Sharing::kUncounted:
            break;
    }
    decided_ = true;
    auto* table = new ZmqConnections;
    void* context = zmq_ctx_new();
    const int threads = ioThreads();
    int limit = context ? zmq_ctx_get(context, ZMQ_SOCKET_LIMIT) : 0;
    // A socket takes three where it is watched (its monitor's two).
    if (context && limit > 0) zmq_ctx_set(context, ZMQ_MAX_SOCKETS, std::min(limit, 65535));
    if (!context || zmq_ctx_set(context, ZMQ_IO_THREADS, threads) != 0 || !table->attach(context, counted_)) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ : no context for the program's sockets (%s): each has one of its own.\n",
                zmq_strerror(e));
        fflush(stderr);
        if (context) zmq_ctx_term(context);
        delete table;
        counted_ = false;
        return;
    }
    context_ = context;
    table_ = table;
    sockets_.assign(size_t(threads), 0);
    ContextEnder::instance().endAtExit(context_, table_);
}
