#include "io/zmq_link.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/lazy_library.h"
#include "io/step_wait.h"
#include "io/zmq_read_limit.h"

namespace {

// Every socket's linger: how long it may still send what it queued once
// closed, and the bound on how long any of its connections takes to end.
// Set before bind or connect: a connection keeps the linger its socket had
// then, and with libzmq's default, endless, a peer that left with a reply
// unread just as the socket closed kept the context from ending for good.
constexpr int kLingerMs = 1000;
// How soon a request waiting for its answer sees that its peer was cut off.
constexpr int kLostStepMs = 100;
// How often the keeper calls into a socket the script leaves alone: a
// departed peer's memory comes back within this, and a publisher's
// subscriptions are taken in before its peers' queues fill.
constexpr int kLookAfterMs = 100;
// How soon it looks again after reading requests that were waiting.
constexpr int kBusyLookMs = 10;
// Subscriptions a publisher's peer may have on their way at once.
constexpr int kPublisherQueue = 1000;
// Requests a reply socket's keeper reads per look.
constexpr int kDropsPerLook = 10000;
// Live peers' requests it reads ahead of the script at most (libzmq's
// default queue), one a peer: each costs the link a few hundred bytes
// besides what is counted. Past it, departed peers' requests wait in
// libzmq, counted.
constexpr size_t kKeptRequests = 1000;
// A counted subscriber's queue, in messages (libzmq's default): small
// messages come through in batches, a wake-up of libzmq's reading thread per
// half of it instead of one per message; large ones are held back by their
// bytes.
constexpr int kSubscriberQueue = 1000;

// Says once why peers are bounded by libzmq's own limits only, and once
// that sockets are counted again when a later check holds.
void sayCounted(bool counted, const std::string& why) {
    static std::mutex mutex;
    static bool uncounted = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (counted == !uncounted) return;
    uncounted = !counted;
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    if (counted)
        fprintf(stderr,
                "ZMQ : what libzmq %d.%d.%d reads is counted from now on (its check holds): sockets made before "
                "stay bounded by libzmq's own limits only.\n",
                major, minor, patch);
    else
        fprintf(stderr,
                "ZMQ : what libzmq %d.%d.%d reads cannot be counted (%s): peers are bounded by libzmq's own limits "
                "only (zmq/max_message_mib, zmq/receive_hwm).\n",
                major, minor, patch, why.c_str());
}

}  // namespace

// One message part as libzmq handed it, closed with it.
struct ZmqLink::Part {
    zmq_msg_t msg;
    Part() { zmq_msg_init(&msg); }
    ~Part() { zmq_msg_close(&msg); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    const char* data() { return static_cast<const char*>(zmq_msg_data(&msg)); }
    size_t size() { return zmq_msg_size(&msg); }
};

// A request read from the router: its envelope (the routing id, the frames
// after it and the empty delimiter) and its body, with the connection it
// came through.
struct ZmqLink::Request {
    std::vector<std::unique_ptr<Part>> parts;
    size_t body = 0;  // where its body starts
    size_t next = 0;  // the part the script takes next; past the body's start, it has begun
    int fd = -1;
    uint64_t connection = 0;
    bool begun() const { return next > body; }
    // The routing id the router gave its peer.
    std::string id() { return std::string(parts[0]->data(), parts[0]->size()); }
};

namespace {

// Whether routing id a was given before b: the router numbers its peers
// (a zero byte, then a 32-bit count, big-endian) as they come; a peer may
// name itself otherwise, never with a zero byte first.
bool givenBefore(const std::string& a, const std::string& b) {
    return a.size() == 5 && b.size() == 5 && a[0] == 0 && b[0] == 0 && a < b;
}

}  // namespace

ZmqLimits ZmqLimits::from(int64_t max_part_bytes, int64_t peer_queue_bytes, int hwm_messages,
                          int64_t socket_held_bytes) {
    const int64_t fit = max_part_bytes > 0 ? peer_queue_bytes / max_part_bytes : 1;
    const int queue = int(std::clamp<int64_t>(fit, 1, std::max(1, hwm_messages)));
    // libzmq reads ahead of the script the queue, a message it holds until
    // the queue has room and the one it is receiving; one more of margin, so
    // that a reader taking messages as they come is never cut off.
    return ZmqLimits{max_part_bytes, queue, (int64_t(queue) + 3) * max_part_bytes, socket_held_bytes, true};
}

const ZmqLimits& ZmqLimits::settings() {
    static const ZmqLimits limits = from(::settings().getInt("zmq", "max_message_mib", 16, 1, 2047, "MiB") << 20,
                                         ::settings().getInt("zmq", "peer_queue_mib", 32, 1, 65536, "MiB") << 20,
                                         int(::settings().getInt("zmq", "receive_hwm", 8, 1, 1000000, "messages")),
                                         ::settings().getInt("zmq", "socket_held_mib", 128, 1, 65536, "MiB") << 20);
    return limits;
}

// ---------------------------------------------------------------------------
// ZmqLink

ZmqLink::ZmqLink() = default;
ZmqLink::~ZmqLink() { close(); }

void ZmqLink::close() {
    // libzmq's thread may wait to read until the script takes a message.
    if (read_limit_) read_limit_->release();
    if (keeper_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(keeper_mutex_);
            keeper_stop_ = true;
        }
        keeper_wake_.notify_all();
        keeper_.join();
    }
    if (socket_) {
        zmq_close(socket_);
        socket_ = nullptr;
    }
    requests_.clear();
    answering_.reset();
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
    if (limits.count_reads) {
        std::string why;
        read_limit_ = ZmqReadLimit::make(uint64_t(limits.max_held_bytes), uint64_t(limits.socket_held_bytes),
                                         type != "ZMQ_PUB", &why);
        sayCounted(read_limit_ != nullptr, why);
    }
    context_ = zmq_ctx_new();
    if (!context_ || (read_limit_ && !read_limit_->attach(context_))) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    int kind;
    bool bind;
    if (type == "ZMQ_REP") {
        // A router that the link keeps in a reply socket's turns.
        kind = ZMQ_ROUTER;
        bind = true;
        replier_ = true;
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
    const int linger = kLingerMs;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &limits.max_part_bytes, sizeof limits.max_part_bytes);
    // What a publisher's peers send is subscriptions, each bounded by its
    // cost when counted: libzmq's own queue bound would only hold back
    // subscribers that have many.
    int queue = limits.queue_messages;
    if (kind == ZMQ_PUB && read_limit_) queue = kPublisherQueue;
    // A subscriber has one peer: its queue is bounded by the bytes that
    // queue_messages of the largest messages take, libzmq's by a count
    // long enough for many small ones.
    if (kind == ZMQ_SUB && read_limit_) {
        queue = std::max(queue, kSubscriberQueue);
        read_limit_->holdBack(uint64_t(limits.queue_messages) * uint64_t(limits.max_part_bytes));
    }
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &queue, sizeof queue);
    if (kind == ZMQ_SUB) {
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
    if (replier_ && read_limit_) read_limit_->dropsDeparted();
    keeper_ = std::thread([this] { lookAfter(); });
    return true;
}

void ZmqLink::lookAfter() {
    std::unique_lock<std::mutex> wait(keeper_mutex_);
    int next_ms = kLookAfterMs;
    while (!keeper_wake_.wait_for(wait, std::chrono::milliseconds(next_ms), [this] { return keeper_stop_; })) {
        next_ms = kLookAfterMs;
        // A script in a call of its own is in libzmq: that call does it.
        std::unique_lock<std::mutex> socket(socket_mutex_, std::try_to_lock);
        if (!socket.owns_lock()) continue;
        const int64_t start = steadyMs();
        int events = 0;
        size_t size = sizeof events;
        // Asking for its events makes the socket take the commands its
        // connections sent it: a departed peer's, a subscription.
        zmq_getsockopt(socket_, ZMQ_EVENTS, &events, &size);
        if (read_limit_) read_limit_->lookedAfter(start);
        // Peers that ask and leave fast are read and dropped as fast: what
        // they leave in libzmq meanwhile is bounded by a short look's worth.
        if (replier_ && read_limit_ && dropDepartedRequests() > 0) next_ms = kBusyLookMs;
    }
}

bool ZmqLink::readRequest(int flags, int* error, bool* queued) {
    std::vector<std::unique_ptr<Part>> parts;
    for (bool more = true; more;) {
        parts.push_back(std::make_unique<Part>());
        // A message comes whole or not at all: once its first part is
        // here, so are the others.
        if (zmq_msg_recv(&parts.back()->msg, socket_, parts.size() == 1 ? flags : ZMQ_DONTWAIT) < 0) {
            *error = zmq_errno();
            return false;
        }
        more = zmq_msg_more(&parts.back()->msg) != 0;
    }
    // The last part came from the peer's connection; the routing id first
    // comes from the router itself.
    const int fd = read_limit_ ? zmq_msg_get(&parts.back()->msg, ZMQ_SRCFD) : -1;
    if (fd >= 0) dropGoneRequests(fd);
    // The envelope ends at the first empty part before the last: a message
    // without one is no request, and is dropped (as libzmq's REP does).
    size_t delimiter = 1;
    while (delimiter + 1 < parts.size() && parts[delimiter]->size() > 0) delimiter++;
    bool keep = delimiter + 1 < parts.size();
    uint64_t connection = 0;
    if (keep && read_limit_ && fd >= 0) {
        // A departed peer's request is answered by nobody; so is one of a
        // peer cut off, whose connection is gone with its answer.
        connection = read_limit_->departed(fd) ? 0 : read_limit_->connection(fd);
        keep = connection != 0;
    }
    if (!keep) {
        if (read_limit_) read_limit_->taken(fd);
        return true;
    }
    auto request = std::make_unique<Request>();
    request->parts = std::move(parts);
    request->body = request->next = delimiter + 1;
    request->fd = fd;
    request->connection = connection;
    // A descriptor given again at once: the peer now on it and one gone from
    // it both have a request, and either may come first. The router's own
    // numbers tell them apart: the older one's peer left.
    const std::string id = request->id();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        Request& other = **it;
        if (other.begun() || other.fd != fd || other.connection != connection) continue;
        const std::string other_id = other.id();
        if (givenBefore(other_id, id)) {
            dropRequest(it);
            break;
        }
        if (givenBefore(id, other_id)) {
            read_limit_->taken(fd);
            return true;
        }
    }
    requests_.push_back(std::move(request));
    if (queued) *queued = true;
    return true;
}

std::deque<std::unique_ptr<ZmqLink::Request>>::iterator ZmqLink::dropRequest(
    std::deque<std::unique_ptr<Request>>::iterator it) {
    read_limit_->taken((*it)->fd);
    return requests_.erase(it);
}

void ZmqLink::dropGoneRequests(int fd) {
    if (!read_limit_) return;
    for (auto it = requests_.begin(); it != requests_.end();) {
        const Request& r = **it;
        if (r.begun() || r.fd < 0 || (fd >= 0 && r.fd != fd) || read_limit_->connection(r.fd) == r.connection)
            ++it;
        else
            it = dropRequest(it);
    }
}

int ZmqLink::dropDepartedRequests() {
    // libzmq keeps a departed peer's requests until they are read: they are
    // read here and dropped, past those of live peers, which are kept for
    // the script in the order they came (up to kKeptRequests), also while
    // it owes an answer.
    dropGoneRequests();
    // A live peer with a request queued here already sends ahead of its
    // answers: each of its requests read here would let libzmq read another
    // in its place, past the queue that holds such a peer back, until it
    // is cut off. Its requests wait in libzmq, and what comes behind them.
    std::set<std::string> asking;
    for (const auto& r : requests_)
        if (!asking.insert(r->id()).second) return 0;
    int error = 0;
    int n = 0;
    for (; n < kDropsPerLook && requests_.size() < kKeptRequests; n++) {
        bool queued = false;
        if (!readRequest(ZMQ_DONTWAIT, &error, &queued)) {
            if (error == EAGAIN) read_limit_->drained();
            return n;
        }
        if (queued && !asking.insert(requests_.back()->id()).second) return n + 1;
    }
    return n;
}

void ZmqLink::requestPart(std::unique_ptr<Part>& out) {
    Request& r = *requests_.front();
    out = std::move(r.parts[r.next++]);
    if (r.next < r.parts.size()) return;
    // Taken whole: it counts no more, and the script owes its answer.
    if (read_limit_) read_limit_->taken(r.fd);
    answering_ = std::move(requests_.front());
    requests_.pop_front();
    answer_started_ = false;
}

int ZmqLink::answer(const void* data, size_t size, int flags) {
    // Without a request taken whole there is nobody to answer yet.
    if (!answering_) return -1;
    if (!answer_started_) {
        // libzmq drops an answer whose routing id it no longer has.
        for (size_t i = 0; i < answering_->body; i++) {
            Part& part = *answering_->parts[i];
            if (zmq_send(socket_, part.data(), part.size(), ZMQ_SNDMORE) < 0) {
                answering_.reset();
                return -1;
            }
        }
        answer_started_ = true;
    }
    const int rc = zmq_send(socket_, data, size, flags);
    if (rc < 0 || !(flags & ZMQ_SNDMORE)) answering_.reset();
    return rc;
}

uint64_t ZmqLink::heldBytes() const { return read_limit_ ? read_limit_->held() : 0; }

bool ZmqLink::requestLost() const {
    return awaiting_ && read_limit_ && read_limit_->cuts() != cuts_at_request_;
}

bool ZmqLink::mayRequest() const { return !awaiting_ || requestLost(); }

int ZmqLink::send(const void* data, size_t size, int flags) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (replier_) return answer(data, size, flags);
    const int rc = zmq_send(socket_, data, size, flags);
    if (request_ && rc >= 0 && !(flags & ZMQ_SNDMORE)) {
        awaiting_ = true;
        cuts_at_request_ = read_limit_ ? read_limit_->cuts() : 0;
    }
    return rc;
}

int ZmqLink::sendText(const std::string& text, int flags) {
    if (!socket_ || (request_ && !mayRequest())) return -1;
    return send(text.c_str(), strlen(text.c_str()), flags);
}

int ZmqLink::sendIQ(const CpxBlock* block, int flags) {
    if (!socket_ || !block || (request_ && !mayRequest())) return -1;
    const size_t width = iqSampleWidth(block->type);
    if (width == 0 || (block->length > 0 && !block->data)) return -1;
    return send(channelData(block, 0), size_t(block->length) * width, flags);
}

void ZmqLink::receiveTimeout(int ms) {
    if (ms == receive_timeout_ms_) return;
    if (zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &ms, sizeof ms) == 0) receive_timeout_ms_ = ms;
}

bool ZmqLink::next(std::unique_ptr<Part>& out, bool blocking, StopQuery* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (!socket_) return false;
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // A reply socket owes the answer to the request taken first.
    if (replier_ && answering_) return false;
    if (replier_) dropGoneRequests();
    for (;;) {
        if (replier_ && !requests_.empty()) {
            requestPart(out);
            return true;
        }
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
        const int flags = blocking ? 0 : ZMQ_DONTWAIT;
        int e = 0;
        if (replier_) {
            // A request read and dropped is no message for the script: on to
            // the next, unless asked to stop.
            if (readRequest(flags, &e)) {
                if (!requests_.empty() || !blocking || !stop || !stop->shouldStop()) continue;
                if (stopped) *stopped = true;
                return false;
            }
        } else {
            if (!out) out = std::make_unique<Part>();
            if (zmq_msg_recv(&out->msg, socket_, flags) >= 0) {
                if (!zmq_msg_more(&out->msg)) {
                    if (read_limit_) read_limit_->taken(zmq_msg_get(&out->msg, ZMQ_SRCFD));
                    awaiting_ = false;
                }
                return true;
            }
            e = zmq_errno();
        }
        if (e == EAGAIN && read_limit_) read_limit_->drained();
        if (!blocking || (e != EAGAIN && e != EINTR)) return false;
        if (stop && stop->shouldStop()) {
            if (stopped) *stopped = true;
            return false;
        }
    }
}

bool ZmqLink::receive(std::string& out, bool blocking, StopQuery* stop, bool* stopped) {
    out.clear();
    // Not made: no library call, the library may not even be open.
    if (!socket_) {
        if (stopped) *stopped = false;
        return false;
    }
    std::unique_ptr<Part> m;
    if (!next(m, blocking, stop, stopped)) return false;
    out.assign(m->data(), m->size());
    return true;
}

std::string ZmqLink::rcvText(size_t max_len, bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return std::string();
    }
    std::unique_ptr<Part> m;
    if (!next(m, blocking, stop, stopped)) return std::string();
    return std::string(m->data(), std::min(strnlen(m->data(), m->size()), max_len));
}

CpxBlock* ZmqLink::rcvIQ(bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return nullptr;
    }
    std::unique_ptr<Part> m;
    if (!next(m, blocking, stop, stopped)) return nullptr;
    const size_t samples = m->size() / sizeof(TYPECPX);
    if (samples == 0 || samples > size_t(INT32_MAX)) return nullptr;
    CpxBlock* b = CpxBlockAlloc(int(samples), 1, CF32);
    if (!b) return nullptr;
    memcpy(b->data, m->data(), samples * sizeof(TYPECPX));
    b->length = uint32_t(samples);
    b->from_stream = 1;
    b->scale = 1.0f;
    b->timestamp = getTimeStamp();
    return b;
}

float ZmqLink::rcvFloat(bool blocking, StopQuery* stop, bool* stopped) {
    std::unique_ptr<Part> m;
    if (!next(m, blocking, stop, stopped) || m->size() < sizeof(float)) return 0;
    float v;
    memcpy(&v, m->data(), sizeof v);
    return v;
}
