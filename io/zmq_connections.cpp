#include "io/zmq_connections.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace {

// What a monitor says: a connection accepted or made (its descriptor is
// the socket's now), or one that broke (it no longer is, once closed); the
// monitor's end, when it is stopped or its socket is gone.
constexpr int kEvents =
    ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED;

}  // namespace

ZmqConnections::ZmqConnections() : number_(zmqHookAdd(this)) {}

ZmqConnections::~ZmqConnections() { zmqHookRemove(number_); }

bool ZmqConnections::attach(void* context, bool name) {
    context_ = context;
    return !name || zmq_ctx_set(context, ZMQ_THREAD_NAME_PREFIX, number_) == 0;
}

uint64_t ZmqConnections::watch(void* socket, ZmqReadHook* hook, bool binds) {
    Gone gone;
    std::lock_guard<std::mutex> lock(mutex_);
    closeStopped(gone);
    const uint64_t id = ++monitors_;
    const std::string endpoint = "inproc://tavex-monitor-" + std::to_string(number_) + "-" + std::to_string(id);
    // A connecting socket's failed attempts close descriptors too, some
    // ten a second with nobody there: only a listener's close is asked for.
    void* pair = monitor(context_, socket, endpoint, kEvents | (binds ? ZMQ_EVENT_CLOSED : 0));
    if (!pair) return 0;
    watches_.emplace(id, Watch{pair, hook});
    return id;
}

void* ZmqConnections::monitor(void* context, void* socket, const std::string& endpoint, int events) {
    if (zmq_socket_monitor(socket, endpoint.c_str(), events) != 0) return nullptr;
    void* pair = zmq_socket(context, ZMQ_PAIR);
    // No event may be dropped, nor its sender (libzmq's thread) wait: the
    // queue is read at each new descriptor, so it holds what the
    // connections made since then said. An inproc pipe is bounded only
    // where both of its ends are.
    const int unbounded = 0, linger = 0;
    if (pair) {
        zmq_setsockopt(pair, ZMQ_RCVHWM, &unbounded, sizeof unbounded);
        zmq_setsockopt(pair, ZMQ_SNDHWM, &unbounded, sizeof unbounded);
        zmq_setsockopt(pair, ZMQ_LINGER, &linger, sizeof linger);
    }
    if (!pair || zmq_connect(pair, endpoint.c_str()) != 0) {
        const int e = zmq_errno();
        if (pair) zmq_close(pair);
        zmq_socket_monitor(socket, nullptr, 0);
        errno = e;
        return nullptr;
    }
    return pair;
}

void ZmqConnections::drain(Watch& w) {
    // The last each descriptor's events say, in their order.
    std::map<int, bool> last;
    for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, w.pair, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&m);
            break;
        }
        uint16_t event = 0;
        uint32_t value = 0;
        if (zmq_msg_size(&m) >= 6) {
            memcpy(&event, zmq_msg_data(&m), sizeof event);
            memcpy(&value, static_cast<const char*>(zmq_msg_data(&m)) + 2, sizeof value);
        }
        // The endpoint's part follows.
        while (zmq_msg_more(&m)) {
            zmq_msg_close(&m);
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, w.pair, ZMQ_DONTWAIT) < 0) break;
        }
        zmq_msg_close(&m);
        if (event == ZMQ_EVENT_ACCEPTED || event == ZMQ_EVENT_CONNECTED)
            last[int(value)] = true;
        else if (event == ZMQ_EVENT_DISCONNECTED)
            last[int(value)] = false;
        else if (event == ZMQ_EVENT_CLOSED)
            w.closed++;
        else if (event == ZMQ_EVENT_MONITOR_STOPPED)
            w.stopped = true;
    }
    // A descriptor this socket let go of is another's now, or soon: only
    // one it holds at the end is tied. One it let go of that is tied to it
    // stays so until it closes (its close is on its way).
    for (const auto& [fd, up] : last) {
        if (!up) continue;
        auto it = fds_.find(fd);
        if (it != fds_.end()) {
            if (it->second.hook == w.hook) continue;
            // Tied to another socket's hook only if that one's close was
            // never seen: the newest word holds.
            if (it->second.hook) open_[it->second.hook]--;
            it->second.hook = w.hook;
            generation_.fetch_add(1, std::memory_order_release);
        } else {
            fds_.emplace(fd, Tie{w.hook});
        }
        if (w.hook) open_[w.hook]++;
    }
}

void ZmqConnections::drainAll() {
    for (auto& [id, w] : watches_) drain(w);
}

void ZmqConnections::closeStopped(Gone& gone) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.stopped) {
            zmq_close(it->second.pair);
            // Its monitor names no connection to its hook any more.
            auto retired = retired_.find(it->second.hook);
            if (retired != retired_.end()) {
                retired->second.watched = false;
                if (open_.count(it->second.hook) == 0) {
                    gone.push_back(std::move(retired->second.hook));
                    retired_.erase(retired);
                }
            }
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

ZmqReadHook* ZmqConnections::find(int fd) {
    // The last answer of this thread while no tie changed since: each busy
    // socket's reads come on a thread of their own, and one lock for all of
    // them at each read held four busy subscribers back. A connection's tie
    // and its hook only go at its close, on this very thread.
    thread_local struct {
        const ZmqConnections* table = nullptr;
        int fd = -1;
        uint64_t generation = 0;
        ZmqReadHook* hook = nullptr;
    } last;
    if (last.table == this && last.fd == fd && last.generation == generation_.load(std::memory_order_acquire))
        return last.hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            drainAll();
            it = fds_.find(fd);
        }
        if (it != fds_.end()) {
            last = {this, fd, generation_.load(std::memory_order_relaxed), it->second.hook};
            return it->second.hook;
        }
        // Read uncounted until it closes, without asking again.
        fds_.emplace(fd, Tie{nullptr});
        generation_.fetch_add(1, std::memory_order_release);
    }
    uint64_t held = 0;
    int64_t since = 0;
    if (unknown_lines_.admit(&held, &since)) {
        fprintf(stderr,
                "ZMQ : libzmq reads a connection (descriptor %d) that no socket's monitor named: it is read "
                "uncounted.%s\n",
                fd, logHeldNote(held, since).c_str());
        fflush(stderr);
    }
    return nullptr;
}

bool ZmqConnections::beforeRead(int fd) {
    ZmqReadHook* hook = find(fd);
    return !hook || hook->beforeRead(fd);
}

bool ZmqConnections::read(int fd, const unsigned char* data, size_t bytes, size_t buffer) {
    ZmqReadHook* hook = find(fd);
    return !hook || hook->read(fd, data, bytes, buffer);
}

std::unique_ptr<ZmqReadHook> ZmqConnections::untie(std::unordered_map<int, Tie>::iterator it) {
    ZmqReadHook* hook = it->second.hook;
    fds_.erase(it);
    generation_.fetch_add(1, std::memory_order_release);
    if (!hook) return nullptr;
    auto open = open_.find(hook);
    if (open == open_.end() || --open->second > 0) return nullptr;
    open_.erase(open);
    auto retired = retired_.find(hook);
    if (retired == retired_.end() || retired->second.watched) return nullptr;
    std::unique_ptr<ZmqReadHook> gone = std::move(retired->second.hook);
    retired_.erase(retired);
    return gone;
}

void ZmqConnections::closing(int fd) {
    ZmqReadHook* hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        // Not a connection (a socket's mailbox, a listener, a connection
        // attempt that failed): nothing to look for.
        if (it == fds_.end()) return;
        hook = it->second.hook;
    }
    if (hook) hook->closing(fd);
    std::unique_ptr<ZmqReadHook> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        if (it != fds_.end()) gone = untie(it);
    }
    // Destroyed with no lock held: its last lines may be said.
}

void ZmqConnections::retire(uint64_t id, void* socket, std::unique_ptr<ZmqReadHook> hook, bool binds) {
    Gone gone;
    std::unique_lock<std::mutex> lock(mutex_);
    closeStopped(gone);
    auto w = watches_.find(id);
    if (w == watches_.end() && binds) {
        // Not watched (reads not counted): a monitor for its end alone.
        id = ++monitors_;
        const std::string endpoint = "inproc://tavex-end-" + std::to_string(number_) + "-" + std::to_string(id);
        void* pair = monitor(context_, socket, endpoint, ZMQ_EVENT_CLOSED | ZMQ_EVENT_MONITOR_STOPPED);
        if (pair) w = watches_.emplace(id, Watch{pair, nullptr}).first;
    }
    if (w != watches_.end()) drain(w->second);
    if (w == watches_.end()) {
        zmq_close(socket);
    } else if (!binds) {
        // A connection it was still making may be made during its close and
        // read: its monitor names it until the socket is gone.
        w->second.closing = true;
        zmq_close(socket);
        closeStopped(gone);
    } else {
        // Unbinding would end the connections it accepted, with what they
        // still had to send: the close ends its listener at once, them
        // after their linger, and its monitor last.
        w->second.closing = true;
        const uint64_t before = w->second.closed;
        zmq_close(socket);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnbindMs);
        for (;;) {
            drain(w->second);
            if (w->second.closed != before || w->second.stopped || std::chrono::steady_clock::now() >= end) break;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
            w = watches_.find(id);
            if (w == watches_.end()) break;
        }
    }
    if (hook) {
        ZmqReadHook* h = hook.get();
        bool watched = false;
        for (const auto& [wid, watch] : watches_) watched = watched || watch.hook == h;
        if (!watched && open_.count(h) == 0)
            gone.push_back(std::move(hook));
        else
            retired_[h] = Retired{std::move(hook), watched};
    }
    closeStopped(gone);
    lock.unlock();
}

bool ZmqConnections::settle(int bound_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        Gone gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drainAll();
            closeStopped(gone);
            bool closing = false;
            for (const auto& [id, w] : watches_) closing = closing || w.closing;
            if (!closing) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

size_t ZmqConnections::tied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.size();
}

size_t ZmqConnections::watched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watches_.size();
}

