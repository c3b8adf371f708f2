#include "io/zmq_link.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/lazy_library.h"
#include "base/log_limit.h"
#include "io/step_wait.h"
#include "io/zmq_read_limit.h"

namespace {

// The publisher's linger, and the bound on every other socket's at close:
// ending the context must never wait without end for a peer that is gone.
constexpr int kLingerMs = 1000;
// How soon the peer guard sees that its socket closes.
constexpr int kGuardStepMs = 100;
// How soon a request waiting for its answer sees that its peer was cut off.
constexpr int kLostStepMs = 100;
// Monitor events the guard reads before it looks at its stop flag again.
constexpr int kEventsPerRound = 1000;

}  // namespace

ZmqLimits ZmqLimits::from(int64_t max_part_bytes, int64_t peer_queue_bytes, int hwm_messages, int max_peers) {
    const int64_t fit = max_part_bytes > 0 ? peer_queue_bytes / max_part_bytes : 1;
    const int queue = int(std::clamp<int64_t>(fit, 1, std::max(1, hwm_messages)));
    // libzmq reads ahead of the script the queue, a message it holds until
    // the queue has room and the one it is receiving; one more of margin, so
    // that a reader taking messages as they come is never cut off.
    return ZmqLimits{max_part_bytes, queue, std::max(1, max_peers), (int64_t(queue) + 3) * max_part_bytes};
}

const ZmqLimits& ZmqLimits::settings() {
    static const ZmqLimits limits = from(::settings().getInt("zmq", "max_message_mib", 16, 1, 2047, "MiB") << 20,
                                         ::settings().getInt("zmq", "peer_queue_mib", 32, 1, 65536, "MiB") << 20,
                                         int(::settings().getInt("zmq", "receive_hwm", 8, 1, 1000000, "messages")),
                                         int(::settings().getInt("zmq", "max_peers", 8, 1, 10000, "peers")));
    return limits;
}

// ---------------------------------------------------------------------------
// Peer guard

// Keeps at most max_peers peers connected to a bound socket. It follows the
// socket's connections through its monitor events (the descriptor of each
// accepted and each closed connection, in the order of libzmq's I/O thread)
// and shuts the newest connections down while there are more; libzmq then
// drops such a peer as if it had left, and the peer reconnects later, when
// a place may be free. So that no message of a peer passes before it is
// counted, every handshake waits for the guard as the socket's ZAP handler:
// libzmq writes a connection's accept event before it asks, so the guard
// reads the events and sheds first, then lets the handshake go on. (It
// never refuses there: libzmq's peers take a refusal for good and never
// come back; a peer shed meanwhile finds its connection closed.)
class ZmqPeerGuard {
public:
    // Set up before the socket binds; null when libzmq refuses a part.
    static std::unique_ptr<ZmqPeerGuard> start(void* context, void* socket, int max_peers);
    // Called by the socket's own thread, before the socket closes.
    ~ZmqPeerGuard();

private:
    ZmqPeerGuard(void* socket, int max_peers) : socket_(socket), max_peers_(max_peers) {}
    void run();
    // Every event waiting; false when there was none.
    bool readEvents();
    void shedNewest();
    // One handshake waiting, let go on; false when none waits.
    bool answerRequest();
    // Whether fd is still a connection accepted on this socket's listener.
    bool ours(int fd) const;
    void cut(int fd, LogLimit& log, const char* fmt, uint64_t value);

    void* socket_;
    const int max_peers_;
    void* monitor_ = nullptr;  // PAIR socket receiving the socket's events
    void* zap_ = nullptr;      // REP socket answering its handshakes
    bool monitoring_ = false;
    std::vector<int> connections_;  // accepted and not yet closed, oldest first
    std::string listener_;          // listenerKey() of the first connection
    std::atomic<bool> stop_{false};
    std::thread thread_;
    LogLimit refused_log_;
};

namespace {

// What every connection accepted on one listener shares: its local port
// (whichever local address a peer reached) or its socket path; "" for a
// descriptor that is no such socket.
std::string listenerKey(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::string();
    if (a.ss_family == AF_INET) return "port " + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port));
    if (a.ss_family == AF_INET6)
        return "port " + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port));
    if (a.ss_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&a);
        const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        return "path " + std::string(un->sun_path, strnlen(un->sun_path, std::min(n, sizeof un->sun_path)));
    }
    return std::string();
}

}  // namespace

std::unique_ptr<ZmqPeerGuard> ZmqPeerGuard::start(void* context, void* socket, int max_peers) {
    std::unique_ptr<ZmqPeerGuard> g(new ZmqPeerGuard(socket, max_peers));
    int linger = 0;
    g->monitor_ = zmq_socket(context, ZMQ_PAIR);
    g->zap_ = zmq_socket(context, ZMQ_REP);
    if (!g->monitor_ || !g->zap_) return nullptr;
    zmq_setsockopt(g->monitor_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(g->zap_, ZMQ_LINGER, &linger, sizeof linger);
    // The socket's context is its own: these names are private to it.
    if (zmq_bind(g->zap_, "inproc://zeromq.zap.01") != 0) return nullptr;
    if (zmq_socket_monitor(socket, "inproc://tavex.peers", ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
        return nullptr;
    g->monitoring_ = true;
    if (zmq_connect(g->monitor_, "inproc://tavex.peers") != 0) return nullptr;
    // With a domain, libzmq asks the handler about every peer, those of the
    // NULL mechanism included.
    if (zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, "tavex", 5) != 0) return nullptr;
    try {
        g->thread_ = std::thread(&ZmqPeerGuard::run, g.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return g;
}

ZmqPeerGuard::~ZmqPeerGuard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (monitoring_) zmq_socket_monitor(socket_, nullptr, 0);
    if (monitor_) zmq_close(monitor_);
    if (zap_) zmq_close(zap_);
}

void ZmqPeerGuard::run() {
    while (!stop_) {
        zmq_pollitem_t items[] = {{monitor_, 0, ZMQ_POLLIN, 0}, {zap_, 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, 2, kGuardStepMs);
        if (ready <= 0) continue;
        // All events that wait, before each handshake goes on: the asking
        // peer is counted, and connections already closed are not. A storm
        // of them is read in rounds, so that a close is seen between.
        while (!stop_) {
            int events = 0;
            while (events < kEventsPerRound && readEvents()) events++;
            if (events == kEventsPerRound) continue;
            if (int(connections_.size()) > max_peers_) shedNewest();
            if (!answerRequest()) break;
        }
    }
}

bool ZmqPeerGuard::readEvents() {
    // An event is two parts: event number (16 bits) and value (32 bits, here
    // the descriptor), then the endpoint.
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, monitor_, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&m);
        return false;
    }
    bool more = zmq_msg_more(&m);
    if (zmq_msg_size(&m) == 6) {
        uint16_t event;
        uint32_t value;
        memcpy(&event, zmq_msg_data(&m), 2);
        memcpy(&value, static_cast<const char*>(zmq_msg_data(&m)) + 2, 4);
        const int fd = int(value);
        auto it = std::find(connections_.begin(), connections_.end(), fd);
        if (it != connections_.end()) connections_.erase(it);
        if (event == ZMQ_EVENT_ACCEPTED) {
            connections_.push_back(fd);
            if (listener_.empty()) listener_ = listenerKey(fd);
        }
    }
    zmq_msg_close(&m);
    while (more) {  // the endpoint
        zmq_msg_init(&m);
        more = zmq_msg_recv(&m, monitor_, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&m);
        zmq_msg_close(&m);
    }
    return true;
}

bool ZmqPeerGuard::ours(int fd) const { return !listener_.empty() && listenerKey(fd) == listener_; }

bool ZmqPeerGuard::answerRequest() {
    // A question: version, request id, domain, address, identity, mechanism,
    // credentials. The answer: version, request id, status, status text,
    // user id, metadata.
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, zap_, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&m);
        return false;
    }
    std::string request_id;
    for (int part = 0;; part++) {
        if (part == 1) request_id.assign(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        const bool more = zmq_msg_more(&m);
        zmq_msg_close(&m);
        if (!more) break;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, zap_, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&m);
            break;
        }
    }
    zmq_send(zap_, "1.0", 3, ZMQ_SNDMORE);
    zmq_send(zap_, request_id.data(), request_id.size(), ZMQ_SNDMORE);
    zmq_send(zap_, "200", 3, ZMQ_SNDMORE);
    zmq_send(zap_, "OK", 2, ZMQ_SNDMORE);
    zmq_send(zap_, "", 0, ZMQ_SNDMORE);
    zmq_send(zap_, "", 0, 0);
    return true;
}

void ZmqPeerGuard::cut(int fd, LogLimit& log, const char* fmt, uint64_t value) {
    const std::string peer = zmqPeerName(fd);
    shutdown(fd, SHUT_RDWR);
    log.print(stderr, fmt, peer.c_str(), (unsigned long long)value);
}

void ZmqPeerGuard::shedNewest() {
    // Events libzmq could not queue leave closed descriptors behind: forget them.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), [this](int fd) { return !ours(fd); }),
                       connections_.end());
    while (int(connections_.size()) > max_peers_) {
        const int fd = connections_.back();
        connections_.pop_back();
        cut(fd, refused_log_, "ZMQ peer %s refused : %llu peers connected already (zmq/max_peers).\n",
            uint64_t(max_peers_));
    }
}

// ---------------------------------------------------------------------------
// ZmqLink

ZmqLink::ZmqLink() = default;
ZmqLink::~ZmqLink() { close(); }

void ZmqLink::close() {
    guard_.reset();  // its monitor and handler first: they watch the socket
    if (socket_) {
        int linger = kLingerMs;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (context_) {
        // Its threads must have ended before read_limit_ goes.
        while (zmq_ctx_term(context_) != 0 && zmq_errno() == EINTR) {
        }
        context_ = nullptr;
    }
    read_limit_.reset();  // after the context's threads
}

bool ZmqLink::configure(const std::string& type, const std::string& endpoint) {
    return configure(type, endpoint, ZmqLimits::settings());
}

bool ZmqLink::configure(const std::string& type, const std::string& endpoint, const ZmqLimits& limits) {
    if (context_) return false;
    if (!lazy_zmq().open()) return false;
    read_limit_ = ZmqReadLimit::make(uint64_t(limits.max_held_bytes));
    if (!read_limit_) {
        fprintf(stderr, "ZMQ Error : [cannot count what libzmq reads from peers: %s]\n", strerror(errno));
        return false;
    }
    context_ = zmq_ctx_new();
    if (!context_ || !read_limit_->attach(context_)) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    int kind;
    bool bind;
    if (type == "ZMQ_REP") {
        kind = ZMQ_REP;
        bind = true;
    } else if (type == "ZMQ_REQ") {
        kind = ZMQ_REQ;
        bind = false;
    } else if (type == "ZMQ_PUB") {
        kind = ZMQ_PUB;
        bind = true;
    } else if (type == "ZMQ_SUB") {
        kind = ZMQ_SUB;
        bind = false;
    } else {
        fprintf(stderr, "ZMQ Socket type %s not handled, error\n", type.c_str());
        close();
        return false;
    }
    socket_ = zmq_socket(context_, kind);
    if (!socket_) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &limits.max_part_bytes, sizeof limits.max_part_bytes);
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &limits.queue_messages, sizeof limits.queue_messages);
    if (bind) {
        guard_ = ZmqPeerGuard::start(context_, socket_, limits.max_peers);
        if (!guard_) {
            const int e = zmq_errno();
            fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
            close();
            return false;
        }
    }
    if (kind == ZMQ_PUB) {
        int linger = kLingerMs;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    } else if (kind == ZMQ_SUB) {
        zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    } else if (kind == ZMQ_REQ) {
        // A peer cut off takes the answer along: the link then lets the
        // script ask again (turns are kept by mayRequest). No answer to the
        // older request can come: it would have come through the connection
        // that was cut.
        int on = 1;
        request_ = true;
        zmq_setsockopt(socket_, ZMQ_REQ_RELAXED, &on, sizeof on);
    }
    const int rc = bind ? zmq_bind(socket_, endpoint.c_str()) : zmq_connect(socket_, endpoint.c_str());
    if (rc != 0) {
        const int e = zmq_errno();
        TAVEX_LOG_LIMITED(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    return true;
}

bool ZmqLink::requestLost() const { return awaiting_ && read_limit_->cuts() != cuts_at_request_; }

bool ZmqLink::mayRequest() const { return !awaiting_ || requestLost(); }

int ZmqLink::sent(int rc, int flags) {
    if (request_ && rc >= 0 && !(flags & ZMQ_SNDMORE)) {
        awaiting_ = true;
        cuts_at_request_ = read_limit_->cuts();
    }
    return rc;
}

int ZmqLink::sendText(const std::string& text, int flags) {
    if (!socket_ || (request_ && !mayRequest())) return -1;
    return sent(zmq_send(socket_, text.c_str(), strlen(text.c_str()), flags), flags);
}

int ZmqLink::sendIQ(const CpxBlock* block, int flags) {
    if (!socket_ || !block || (request_ && !mayRequest())) return -1;
    const size_t width = iqSampleWidth(block->type);
    if (width == 0 || (block->length > 0 && !block->data)) return -1;
    return sent(zmq_send(socket_, channelData(block, 0), size_t(block->length) * width, flags), flags);
}

void ZmqLink::receiveTimeout(int ms) {
    if (ms == receive_timeout_ms_) return;
    if (zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &ms, sizeof ms) == 0) receive_timeout_ms_ = ms;
}

bool ZmqLink::next(void* message, bool blocking, StopQuery* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (!socket_) return false;
    zmq_msg_t* msg = static_cast<zmq_msg_t*>(message);
    for (;;) {
        if (requestLost()) return false;
        // A blocking receive waits in libzmq itself, in steps that let a
        // stop request, or a request whose peer was cut off, be seen: a
        // poll before each receive costs the reader a third more per
        // message.
        if (blocking) {
            int step = stop ? stepwait::kStepMs : -1;
            if (awaiting_ && (step < 0 || step > kLostStepMs)) step = kLostStepMs;
            receiveTimeout(step);
        }
        if (zmq_msg_recv(msg, socket_, blocking ? 0 : ZMQ_DONTWAIT) >= 0) {
            read_limit_->taken(zmq_msg_get(msg, ZMQ_SRCFD));
            if (!zmq_msg_more(msg)) awaiting_ = false;
            return true;
        }
        const int e = zmq_errno();
        if (!blocking || (e != EAGAIN && e != EINTR)) return false;
        if (stop && stop->shouldStop()) {
            if (stopped) *stopped = true;
            return false;
        }
    }
}

namespace {

// A received message, closed at the end of scope.
struct Message {
    zmq_msg_t msg;
    Message() { zmq_msg_init(&msg); }
    ~Message() { zmq_msg_close(&msg); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    const char* data() { return static_cast<const char*>(zmq_msg_data(&msg)); }
    size_t size() { return zmq_msg_size(&msg); }
};

}  // namespace

bool ZmqLink::receive(std::string& out, bool blocking, StopQuery* stop, bool* stopped) {
    out.clear();
    // Not made: no library call, the library may not even be open.
    if (!socket_) {
        if (stopped) *stopped = false;
        return false;
    }
    Message m;
    if (!next(&m.msg, blocking, stop, stopped)) return false;
    out.assign(m.data(), m.size());
    return true;
}

std::string ZmqLink::rcvText(size_t max_len, bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return std::string();
    }
    Message m;
    if (!next(&m.msg, blocking, stop, stopped)) return std::string();
    return std::string(m.data(), std::min(strnlen(m.data(), m.size()), max_len));
}

CpxBlock* ZmqLink::rcvIQ(bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return nullptr;
    }
    Message m;
    if (!next(&m.msg, blocking, stop, stopped)) return nullptr;
    const size_t samples = m.size() / sizeof(TYPECPX);
    if (samples == 0 || samples > size_t(INT32_MAX)) return nullptr;
    CpxBlock* b = CpxBlockAlloc(int(samples), 1, CF32);
    if (!b) return nullptr;
    memcpy(b->data, m.data(), samples * sizeof(TYPECPX));
    b->length = uint32_t(samples);
    b->from_stream = 1;
    b->scale = 1.0f;
    b->timestamp = getTimeStamp();
    return b;
}

float ZmqLink::rcvFloat(bool blocking, StopQuery* stop, bool* stopped) {
    Message m;
    if (!next(&m.msg, blocking, stop, stopped) || m.size() < sizeof(float)) return 0;
    float v;
    memcpy(&v, m.data(), sizeof v);
    return v;
}
