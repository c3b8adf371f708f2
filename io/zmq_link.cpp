#include "io/zmq_link.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/lazy_library.h"
#include "io/step_wait.h"
#include "io/zmq_connections.h"
#include "io/zmq_context.h"
#include "io/zmq_read_limit.h"

namespace {

// Every socket's linger, set before bind or connect: a connection keeps the
// linger its socket had then, and with libzmq's default, endless, a peer
// that left with a reply unread just as the socket closed kept the context
// from ending for good.
constexpr int kLingerMs = ZmqContext::kLingerMs;
// How soon a request waiting for its answer sees that its peer was cut off.
constexpr int kLostStepMs = 100;
// Subscriptions a publisher's peer may have on their way at once: the
// socket takes them in turns of at most this many a peer, in the keeper's
// look or the script's send (at 1,000, 100 subscribers of 2,050 topics
// coming held a ticking publisher 0.35 s, at 100 0.15 s, a plain pyzmq
// publisher 0.19 s); the rest wait in the kernel.
constexpr int kPublisherQueue = 100;
// A counted subscriber's peer is held back once this many of its messages
// (libzmq's default queue), or the bytes of its queue, wait for the script:
// libzmq's reading thread keeps no more ahead of a script that is a little
// behind (262,144 small messages read ahead cost a third to twice the CPU a
// message). libzmq's own queue is as long as those bytes hold of the
// smallest messages: a peer held back by libzmq itself, whose queue is
// full, has what the kernel still holds of it dropped when it hangs up (a
// publisher that closed lost its last few hundred messages); one held back
// here is read to its end then.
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

ZmqLink::ZmqLink() : contexts_(ZmqContext::program()) {}
ZmqLink::ZmqLink(ZmqContext& contexts) : contexts_(contexts) {}
ZmqLink::~ZmqLink() { close(); }

void ZmqLink::close() {
    // libzmq's thread may wait to read until the script takes a message.
    if (read_limit_) read_limit_->release();
    if (kept_) {
        ZmqKeeper::instance().forget(kept_);
        kept_ = 0;
    }
    turns_.reset();
    if (socket_) {
        // Its monitor ends with it and its counter stays while libzmq's
        // thread may still read the connections it had. A bound socket's
        // endpoint is free again on return, as when its context ended with it.
        if (table_)
            table_->retire(watch_, socket_, std::move(read_limit_), binds_);
        else
            zmq_close(socket_);
        socket_ = nullptr;
    }
    if (affinity_) contexts_.leave(affinity_);
    affinity_ = 0;
    table_ = nullptr;
    watch_ = 0;
    binds_ = false;
    if (context_) {
        // Its threads must have ended before read_limit_ goes.
        ZmqContext::endOwn(context_, std::move(read_limit_));
        context_ = nullptr;
    }
    read_limit_.reset();
}

bool ZmqLink::configure(const std::string& type, const std::string& endpoint) {
    return configure(type, endpoint, ZmqLimits::settings());
}

bool ZmqLink::configure(const std::string& type, const std::string& endpoint, const ZmqLimits& limits) {
    if (socket_ || context_) return false;
    if (!lazy_zmq().open()) return false;
    if (limits.count_reads) {
        std::string why;
        read_limit_ = ZmqReadLimit::make(uint64_t(limits.max_held_bytes), uint64_t(limits.socket_held_bytes),
                                         type != "ZMQ_PUB", &why);
        sayCounted(read_limit_ != nullptr, why);
    }
    const ZmqContext::Place place = contexts_.place();
    void* shared = place.context;
    ZmqConnections* table = place.table;
    const bool tied = place.tied;
    affinity_ = place.affinity;
    if (!shared) {
        context_ = zmq_ctx_new();
        if (!context_ || (read_limit_ && !read_limit_->attach(context_))) {
            const int e = zmq_errno();
            fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
            close();
            return false;
        }
    }
    int kind;
    bool bind;
    if (type == "ZMQ_REP") {
        // A router that the link keeps in a reply socket's turns.
        kind = ZMQ_ROUTER;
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
    socket_ = zmq_socket(shared ? shared : context_, kind);
    if (!socket_) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    table_ = table;
    // Its listener, connections and their reads on one I/O thread of the
    // shared context's: its monitor names each connection before that
    // thread first reads it.
    if (affinity_) zmq_setsockopt(socket_, ZMQ_AFFINITY, &affinity_, sizeof affinity_);
    if (tied) {
        // Its connections tied to it before it binds or connects.
        watch_ = table->watch(socket_, read_limit_.get(), bind);
        if (watch_ == 0) {
            const int e = zmq_errno();
            fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
            close();
            return false;
        }
        if (read_limit_) read_limit_->sharesThread();
    }
    // A subscriber sends only its subscription, which it sends again on
    // each connection: nothing of the script's is left to send.
    const int linger = kind == ZMQ_SUB ? 0 : kLingerMs;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    // libzmq's own cap ends a connection for good, a connecting socket's
    // too (a protocol error), and silently: where reads are counted, a part
    // over the cap is cut off before libzmq sees its size, as a reset
    // connection, which a connecting socket connects again after. libzmq's
    // cap stays behind it.
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &limits.max_part_bytes, sizeof limits.max_part_bytes);
    if (read_limit_) read_limit_->partCap(uint64_t(limits.max_part_bytes));
    // What a publisher's peers send is subscriptions, each bounded by its
    // cost when counted: libzmq's own queue bound would only hold back
    // subscribers that have many.
    int queue = limits.queue_messages;
    if (kind == ZMQ_PUB && read_limit_) queue = kPublisherQueue;
    // A subscriber has one peer: its queue is bounded by the bytes that
    // queue_messages of the largest messages take, libzmq's by a count
    // long enough for many small ones.
    if (kind == ZMQ_SUB && read_limit_) {
        const uint64_t bytes = uint64_t(limits.queue_messages) * uint64_t(limits.max_part_bytes);
        const uint64_t smallest = bytes / ZmqFrameCount::partCost(0);
        queue = int(std::clamp<uint64_t>(smallest, uint64_t(std::max(queue, kSubscriberQueue)), INT32_MAX));
        read_limit_->holdBack(bytes);
        read_limit_->holdBackMessages(uint64_t(kSubscriberQueue));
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
    // Its close waits for its listener to end.
    binds_ = bind;

    if (kind == ZMQ_ROUTER) {
        turns_ = std::make_unique<ZmqReplyTurns>(socket_, read_limit_.get());
        if (read_limit_) read_limit_->dropsDeparted();
    }
    // libzmq's descriptor that turns readable when the socket has commands
    // to take in: the keeper waits on it.
    int fd = -1;
    size_t fd_size = sizeof fd;
    if (zmq_getsockopt(socket_, ZMQ_FD, &fd, &fd_size) != 0) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    kept_ = ZmqKeeper::instance().keep(fd, [this](bool signalled) { return lookAfter(signalled); });
    return true;
}

ZmqKeeper::Looked ZmqLink::lookAfter(bool signalled) {
    // A script in a call of its own is in libzmq: that call does it.
    std::unique_lock<std::mutex> socket(socket_mutex_, std::try_to_lock);
    if (!socket.owns_lock()) return ZmqKeeper::Looked::kBusy;
    const int64_t start = steadyMs();
    int events = 0;
    size_t size = sizeof events;
    // Asking for its events makes the socket take the commands its
    // connections sent it: a departed peer's, a subscription.
    zmq_getsockopt(socket_, ZMQ_EVENTS, &events, &size);
    if (read_limit_) read_limit_->lookedAfter(start);
    // A reply socket is looked at again while departed peers' requests wait
    // in libzmq or anything is counted (a gone peer's is forgotten a while
    // after it left); any socket once more after a signal, by when a
    // departed subscriber's topics may leave the count; a publisher while
    // subscribers wait for room in its table.
    bool again = signalled || (read_limit_ && read_limit_->waiting());
    if (turns_ && read_limit_) again = !turns_->dropDeparted() || read_limit_->held() > 0 || again;
    return again ? ZmqKeeper::Looked::kAgain : ZmqKeeper::Looked::kDone;
}

uint64_t ZmqLink::heldBytes() const { return read_limit_ ? read_limit_->held() : 0; }

bool ZmqLink::requestLost() const {
    return awaiting_ && read_limit_ && read_limit_->cuts() != cuts_at_request_;
}

bool ZmqLink::mayRequest() const { return !awaiting_ || requestLost(); }

int ZmqLink::send(const void* data, size_t size, int flags) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (turns_) return turns_->answer(data, size, flags);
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

bool ZmqLink::next(std::unique_ptr<ZmqPart>& out, bool blocking, StopQuery* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (!socket_) return false;
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // A reply socket owes the answer to the request taken first.
    if (turns_ && turns_->owed()) return false;
    if (turns_) turns_->dropGone();
    for (;;) {
        if (turns_ && turns_->ready()) {
            turns_->take(out);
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
        if (turns_) {
            // A request read and dropped is no message for the script: on to
            // the next, unless asked to stop.
            if (turns_->read(flags, &e)) {
                if (turns_->ready() || !blocking || !stop || !stop->shouldStop()) continue;
                if (stopped) *stopped = true;
                return false;
            }
        } else {
            if (!out) out = std::make_unique<ZmqPart>();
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
    std::unique_ptr<ZmqPart> m;
    if (!next(m, blocking, stop, stopped)) return false;
    out.assign(m->data(), m->size());
    return true;
}

std::string ZmqLink::rcvText(size_t max_len, bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return std::string();
    }
    std::unique_ptr<ZmqPart> m;
    if (!next(m, blocking, stop, stopped)) return std::string();
    return std::string(m->data(), std::min(strnlen(m->data(), m->size()), max_len));
}

CpxBlock* ZmqLink::rcvIQ(bool blocking, StopQuery* stop, bool* stopped) {
    if (!socket_) {
        if (stopped) *stopped = false;
        return nullptr;
    }
    std::unique_ptr<ZmqPart> m;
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
    std::unique_ptr<ZmqPart> m;
    if (!next(m, blocking, stop, stopped) || m->size() < sizeof(float)) return 0;
    float v;
    memcpy(&v, m->data(), sizeof v);
    return v;
}
