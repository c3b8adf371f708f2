#include "io/zmq_link.h"

#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/lazy_library.h"
#include "io/step_wait.h"

namespace {

// The publisher's linger, and the bound on every other socket's at close:
// ending the context must never wait without end for a peer that is gone.
constexpr int kLingerMs = 1000;

// What a peer can make a socket hold: a message above the size cuts that
// peer off, and past the mark ZeroMQ stops reading from it until the script
// takes messages.
struct ReceiveLimits {
    int64_t max_message_bytes;
    int high_water_mark;
};

const ReceiveLimits& receiveLimits() {
    static const ReceiveLimits limits{
        settings().getInt("zmq", "max_message_mib", 16, 1, 2047, "MiB") << 20,
        int(settings().getInt("zmq", "receive_hwm", 8, 1, 1000000, "messages"))};
    return limits;
}

}  // namespace

ZmqLink::~ZmqLink() { close(); }

void ZmqLink::close() {
    if (socket_) {
        int linger = kLingerMs;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket_);
        socket_ = nullptr;
    }
    if (context_) {
        zmq_ctx_term(context_);
        context_ = nullptr;
    }
}

bool ZmqLink::configure(const std::string& type, const std::string& endpoint) {
    if (context_) return false;
    if (!lazy_zmq().open()) return false;
    context_ = zmq_ctx_new();
    if (!context_) return false;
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
    const ReceiveLimits& limits = receiveLimits();
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &limits.max_message_bytes, sizeof limits.max_message_bytes);
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &limits.high_water_mark, sizeof limits.high_water_mark);
    if (kind == ZMQ_PUB) {
        int linger = kLingerMs;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    } else if (kind == ZMQ_SUB) {
        zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    }
    const int rc = bind ? zmq_bind(socket_, endpoint.c_str()) : zmq_connect(socket_, endpoint.c_str());
    if (rc != 0) {
        const int e = zmq_errno();
        fprintf(stderr, "ZMQ Error %d : [%s]\n", e, zmq_strerror(e));
        close();
        return false;
    }
    return true;
}

int ZmqLink::sendText(const std::string& text, int flags) {
    if (!socket_) return -1;
    return zmq_send(socket_, text.c_str(), strlen(text.c_str()), flags);
}

int ZmqLink::sendIQ(const CpxBlock* block, int flags) {
    if (!socket_ || !block) return -1;
    const size_t width = iqSampleWidth(block->type);
    if (width == 0 || (block->length > 0 && !block->data)) return -1;
    return zmq_send(socket_, channelData(block, 0), size_t(block->length) * width, flags);
}

bool ZmqLink::next(void* message, bool blocking, StopQuery* stop, bool* stopped) {
    if (stopped) *stopped = false;
    if (!socket_) return false;
    zmq_msg_t* msg = static_cast<zmq_msg_t*>(message);
    for (;;) {
        if (zmq_msg_recv(msg, socket_, ZMQ_DONTWAIT) >= 0) return true;
        const int e = zmq_errno();
        if (!blocking || (e != EAGAIN && e != EINTR)) return false;
        // A readable socket, or an error for the next receive to report.
        const bool ready = stepwait::untilDone(stop, [this](int ms) {
            zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
            const int r = zmq_poll(&item, 1, ms);
            return r > 0 || (r < 0 && zmq_errno() != EINTR);
        });
        if (!ready) {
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
