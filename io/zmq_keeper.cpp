#include "io/zmq_keeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace {

// A socket just looked at is not polled again sooner: should its
// descriptor stay readable, the keeper does not spin on it [ms].
constexpr int64_t kGapMs = 10;
// The longest the thread sleeps with nothing due: it holds no socket then,
// this only bounds the wait [ms].
constexpr int kIdleWaitMs = 5000;

}  // namespace

ZmqKeeper& ZmqKeeper::instance() {
    // Never destroyed: sockets closing late at exit may still forget theirs.
    static auto* keeper = new ZmqKeeper;
    return *keeper;
}

ZmqKeeper::ZmqKeeper() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_fd_ < 0) fprintf(stderr, "ZMQ keeper : no eventfd (%s): sockets are looked at every 0.1 s.\n",
                              strerror(errno));
}

void ZmqKeeper::wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // Already signalled past what the counter holds: it is awake.
    }
}

uint64_t ZmqKeeper::keep(int fd, Look look) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ++ids_;
        kept_.emplace(id, Kept{fd, std::move(look)});
        if (!thread_.joinable()) thread_ = std::thread([this, g = generation_] { run(g); });
    }
    wake();
    return id;
}

void ZmqKeeper::forget(uint64_t id) {
    std::thread ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.erase(id);
        if (kept_.empty() && thread_.joinable()) {
            generation_++;
            ended = std::move(thread_);
        }
    }
    wake();
    if (ended.joinable()) ended.join();
}

size_t ZmqKeeper::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

void ZmqKeeper::run(uint64_t generation) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
        fds.clear();
        ids.clear();
        int timeout = wake_fd_ < 0 ? kAgainMs : kIdleWaitMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation != generation_) return;
            const int64_t now = steadyMs();
            if (wake_fd_ >= 0) fds.push_back(pollfd{wake_fd_, POLLIN, 0});
            for (auto& [id, k] : kept_) {
                if (k.rest_ms > now) {
                    timeout = int(std::min<int64_t>(timeout, k.rest_ms - now));
                    continue;
                }
                fds.push_back(pollfd{k.fd, POLLIN, 0});
                ids.push_back(id);
                if (k.due_ms != 0) timeout = int(std::clamp<int64_t>(k.due_ms - now, 0, timeout));
            }
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        const size_t first = wake_fd_ >= 0 ? 1 : 0;
        if (ready > 0 && first == 1 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // Another read took it.
            }
        }
        std::set<uint64_t> signalled;
        for (size_t i = first; ready > 0 && i < fds.size(); i++)
            if (fds[i].revents != 0) signalled.insert(ids[i - first]);
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return;
        const int64_t now = steadyMs();
        for (auto& [id, k] : kept_) {
            if (signalled.count(id) != 0 || wake_fd_ < 0) k.signalled = true;
            if (k.rest_ms > now || (!k.signalled && (k.due_ms == 0 || k.due_ms > now))) continue;
            const Looked looked = k.look(k.signalled);
            if (looked == Looked::kBusy) {
                // Tried again until a look gets in, the signal kept: the
                // script's call takes in what libzmq signalled, but only a
                // look counts what that did (a departed subscriber's topics).
                k.rest_ms = k.due_ms = now + kAgainMs;
                continue;
            }
            k.signalled = false;
            k.due_ms = looked == Looked::kAgain ? now + kAgainMs : 0;
            // Without a wake-up descriptor every socket counts as signalled:
            // looked at every kAgainMs then.
            k.rest_ms = now + (wake_fd_ < 0 ? kAgainMs : kGapMs);
        }
    }
}
