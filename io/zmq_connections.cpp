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
// the socket's now), or one that broke (it no longer is, once closed);
// MONITOR_STOPPED comes at the end.
constexpr int kEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED;

}  // namespace

ZmqConnections::ZmqConnections() : number_(zmqHookAdd(this)) {}

ZmqConnections::~ZmqConnections() { zmqHookRemove(number_); }

bool ZmqConnections::attach(void* context) {
    context_ = context;
    return zmq_ctx_set(context, ZMQ_THREAD_NAME_PREFIX, number_) == 0;
}

bool ZmqConnections::watch(void* socket, ZmqReadHook* hook, bool binds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string endpoint = "inproc://tavex-monitor-" + std::to_string(number_) + "-" + std::to_string(++monitors_);
    // A connecting socket's failed attempts close descriptors too, some
    // ten a second with nobody there: only a listener's close is asked for.
    void* pair = monitor(context_, socket, endpoint, kEvents | (binds ? ZMQ_EVENT_CLOSED : 0));
    if (!pair) return false;
    watches_.push_back(Watch{socket, pair, hook});
    return true;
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
        } else {
            fds_.emplace(fd, Tie{w.hook});
        }
        if (w.hook) open_[w.hook]++;
    }
}

void ZmqConnections::drainAll() {
    for (Watch& w : watches_) drain(w);
}

ZmqReadHook* ZmqConnections::find(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fds_.find(fd);
        if (it != fds_.end()) return it->second.hook;
        drainAll();
        it = fds_.find(fd);
        if (it != fds_.end()) return it->second.hook;
        // Read uncounted until it closes, without asking again.
        fds_.emplace(fd, Tie{nullptr});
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
    if (!hook) return nullptr;
    auto open = open_.find(hook);
    if (open == open_.end() || --open->second > 0) return nullptr;
    open_.erase(open);
    auto retired = retired_.find(hook);
    if (retired == retired_.end()) return nullptr;
    std::unique_ptr<ZmqReadHook> gone = std::move(retired->second);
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

void ZmqConnections::retire(void* socket, std::unique_ptr<ZmqReadHook> hook, const std::string& bound) {
    auto watchOf = [this, socket] {
        return std::find_if(watches_.begin(), watches_.end(), [socket](const Watch& x) { return x.socket == socket; });
    };
    if (!bound.empty()) {
        // The listener closes on libzmq's thread a moment after: until then
        // the endpoint is taken. Connections it accepts meanwhile are tied
        // as ever.
        std::unique_lock<std::mutex> lock(mutex_);
        auto w = watchOf();
        if (w != watches_.end() && zmq_unbind(socket, bound.c_str()) == 0) {
            const uint64_t before = w->closed;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnbindMs);
            for (;;) {
                drain(*w);
                if (w->closed != before || std::chrono::steady_clock::now() >= end) break;
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
                w = watchOf();
                if (w == watches_.end()) break;
            }
        }
    }
    std::unique_ptr<ZmqReadHook> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    auto w = watchOf();
    if (w != watches_.end()) {
        // What it said so far, its monitor stopped, and what it said
        // meanwhile.
        drain(*w);
        zmq_socket_monitor(socket, nullptr, 0);
        drain(*w);
        zmq_close(w->pair);
        watches_.erase(w);
    }
    if (hook) {
        if (open_.count(hook.get()) == 0)
            gone = std::move(hook);
        else
            retired_[hook.get()] = std::move(hook);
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

bool zmqUnbindWaiting(void* context, void* socket, const std::string& bound, int bound_ms) {
    static std::atomic<uint64_t> monitors{0};
    const std::string endpoint = "inproc://tavex-unbind-" + std::to_string(++monitors);
    if (zmq_socket_monitor(socket, endpoint.c_str(), ZMQ_EVENT_CLOSED) != 0) return false;
    void* pair = zmq_socket(context, ZMQ_PAIR);
    bool closed = false;
    const int linger = 0;
    if (pair && zmq_setsockopt(pair, ZMQ_LINGER, &linger, sizeof linger) == 0 &&
        zmq_connect(pair, endpoint.c_str()) == 0 && zmq_unbind(socket, bound.c_str()) == 0) {
        zmq_setsockopt(pair, ZMQ_RCVTIMEO, &bound_ms, sizeof bound_ms);
        char event[6];
        // Its first part says the event; the endpoint's follows.
        closed = zmq_recv(pair, event, sizeof event, 0) >= 0;
    }
    zmq_socket_monitor(socket, nullptr, 0);
    if (pair) zmq_close(pair);
    return closed;
}
