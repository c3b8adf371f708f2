// Body pacing and caps of the server wrapper. Guarantees: a request body is
// read at a pace (16 KiB, or its rest, per request time-out) and within the
// body time limit from the request's start; a body that breaks either, or
// one declared past the parameter cap, is no longer read (its socket is shut
// for reading, the reply still goes out); a body its handler left is read
// for at most a short while after it; a thread serving a request for its
// worker reads and counts the worker's body.
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "system/civet_internal.h"

namespace civetinternal {
namespace {

// How long a body left by its handler is still read, so that the reply is
// not lost to a reset of the connection; then nothing more is read.
constexpr int kDrainMs = 2000;

// The request's body as its worker reads it; a thread that serves the
// request while the worker waits (CivetServer::ReadBodyFor) reads the
// worker's.
thread_local CivetBodyState t_own_body;
thread_local CivetBodyState* t_lent_body = nullptr;

bool isChunked(const mg_connection* conn) {
    const char* coding = mg_get_header(conn, "Transfer-Encoding");
    return coding && strcasestr(coding, "chunked");
}

}  // namespace

CivetBodyState& bodyState() { return t_lent_body ? *t_lent_body : t_own_body; }

int bodySocket(const mg_connection* conn) {
    CivetBodyState& b = bodyState();
    if (!b.looked) {
        b.looked = true;
        civetguard::PeerKey key;
        if (civetguard::keyOf(conn, &key)) b.fd = civetguard::dupSocketOf(key);
        b.since = std::chrono::steady_clock::now();
    }
    return b.fd;
}

// Ends the reading of a body that stalled: the core would read what is
// left after the handler, at whatever pace the client keeps. The reply
// still goes out.
void stopBodyReads(const mg_connection* conn) {
    bodyState().stopped = true;
    const int fd = bodySocket(conn);
    if (fd >= 0) shutdown(fd, SHUT_RD);
}

// True when the request declared a body that was not read to its end.
static bool bodyLeft(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const CivetBodyState& b = bodyState();
    if (!ri || b.stopped) return false;
    if (ri->content_length >= 0) return b.read < uint64_t(ri->content_length);
    return isChunked(conn);
}

// The core would read a body the handler left at the client's pace: it is
// read here for a short while, then no more.
void drainBody(mg_connection* conn) {
    using Clock = std::chrono::steady_clock;
    // Most requests have no body: their socket is never looked up.
    if (!bodyLeft(conn)) return;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMs);
    const int fd = bodySocket(conn);
    char rest[4096];
    while (fd >= 0 && bodyLeft(conn)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
        // Only what has arrived: a read that asks for more waits for it up
        // to the request time-out, past the drain's own end.
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0) break;
        const size_t want = std::min(sizeof rest, size_t(std::max(waiting, 1)));
        if (CivetServer::readBody(conn, rest, want) <= 0) break;
    }
    if (bodyLeft(conn)) stopBodyReads(conn);
}

// True when the request declares a body.
bool hasBody(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    return ri->content_length > 0 || (ri->content_length < 0 && isChunked(conn));
}

}  // namespace civetinternal

using civetinternal::t_lent_body;
using civetinternal::isChunked;
using civetinternal::bodySocket;
using civetinternal::bodyState;
using civetinternal::drainBody;
using civetinternal::hasBody;
using civetinternal::stopBodyReads;

bool CivetServer::contentLengthIsClear(const mg_request_info* ri) {
    if (!ri) return true;
    std::string length;
    for (int i = 0; i < ri->num_headers; i++) {
        const mg_header& h = ri->http_headers[i];
        if (!h.name || strcasecmp(h.name, "Content-Length") != 0) continue;
        const char* p = h.value ? h.value : "";
        for (;;) {
            while (*p == ' ' || *p == '\t') p++;
            const char* start = p;
            while (*p >= '0' && *p <= '9') p++;
            if (p == start) return false;
            std::string value(start, p);
            value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));  // 007 is 7
            if (length.empty()) length = value;
            else if (value != length) return false;
            while (*p == ' ' || *p == '\t') p++;
            if (*p == '\0') break;
            if (*p++ != ',') return false;
        }
    }
    return true;
}

bool CivetServer::getParam(mg_connection* conn, const char* name, std::string& dst, size_t occurrence) {
    CivetServer* me = serverOf(conn);
    if (!me) return false;
    mg_lock_context(mg_get_context(conn));
    CivetConnection& entry = me->connections[conn];
    mg_unlock_context(mg_get_context(conn));

    std::string body;
    const char* query = nullptr;
    mg_lock_connection(conn);
    if (entry.postData.empty()) {
        try {
            std::vector<char> data;
            char buf[2048];
            const mg_request_info* declared = mg_get_request_info(conn);
            // A body declared longer than the cap is never read.
            if (declared && declared->content_length > (long long)kMaxParamBody) {
                bodyState().over_param_cap = true;
                stopBodyReads(conn);
            }
            for (;;) {
                int r = readBody(conn, buf, sizeof buf);
                if (r == 0) {
                    data.push_back('\0');
                    break;
                }
                if (r < 0 || data.size() + size_t(r) > kMaxParamBody) {
                    if (r > 0) {
                        bodyState().over_param_cap = true;
                        stopBodyReads(conn);
                    }
                    data.assign(1, '\0');
                    break;
                }
                data.insert(data.end(), buf, buf + r);
            }
            entry.postData.swap(data);
        } catch (const std::bad_alloc&) {
            entry.postData.clear();
        }
    }
    if (!entry.postData.empty()) body = std::string(entry.postData.data());
    const mg_request_info* ri = mg_get_request_info(conn);
    if (ri) query = ri->query_string;
    mg_unlock_connection(conn);

    if (!body.empty() && getParam(body.data(), body.size(), name, dst, occurrence)) return true;
    if (query && getParam(query, strlen(query), name, dst, occurrence)) return true;
    return false;
}

bool CivetServer::paramBodyTooLarge(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    return bodyState().over_param_cap || (ri && ri->content_length > (long long)kMaxParamBody);
}

std::string CivetServer::getPostData(mg_connection* conn) {
    std::string out;
    char buf[2048];
    mg_lock_connection(conn);
    for (;;) {
        int r = readBody(conn, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    mg_unlock_connection(conn);
    return out;
}

CivetBodyState* CivetServer::workerBody() { return &bodyState(); }

CivetServer::ReadBodyFor::ReadBodyFor(CivetBodyState* worker_body) : previous_(t_lent_body) {
    t_lent_body = worker_body;
}

CivetServer::ReadBodyFor::~ReadBodyFor() { t_lent_body = previous_; }

int CivetServer::readBody(mg_connection* conn, void* buf, size_t len) {
    using Clock = std::chrono::steady_clock;
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return -1;
    CivetBodyState& b = bodyState();
    if (b.stopped) return -1;
    const long long length = ri->content_length;
    const bool chunked = length < 0 && isChunked(conn);
    CivetServer* me = serverOf(conn);
    const int stall_ms = me && me->guard_ ? me->guard_->frames.stall_ms : 10000;
    const int limit_ms = me && me->guard_ ? me->guard_->limits.body_time_limit_ms : 60000;
    if (hasBody(conn)) bodySocket(conn);
    auto* out = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        if (length >= 0 && b.read >= uint64_t(length)) break;
        if (Clock::now() - b.begun > std::chrono::milliseconds(limit_ms)) {
            stopBodyReads(conn);
            return -1;
        }
        // A read waits for all it asks, however slowly it comes: ask for
        // what has arrived, at least one byte (the core's own buffer first).
        // Chunk heads count among the bytes waiting: a chunked body asks
        // for less than that.
        size_t want = std::min(len - got, civetguard::kStepBytes);
        int waiting = 0;
        if (b.fd >= 0 && ioctl(b.fd, FIONREAD, &waiting) == 0) {
            if (chunked) waiting /= 8;
            want = std::min(len - got, size_t(std::max(waiting, 1)));
        }
        const int r = mg_read(conn, out + got, want);
        if (r < 0) {
            stopBodyReads(conn);
            return -1;
        }
        if (r == 0) {
            // Short of the declared length: the core's request time-out passed.
            if (length >= 0 && b.read < uint64_t(length)) {
                stopBodyReads(conn);
                return -1;
            }
            break;
        }
        got += size_t(r);
        b.read += uint64_t(r);
        if (b.read - b.mark >= civetguard::kStepBytes || (length >= 0 && b.read >= uint64_t(length))) {
            b.mark = b.read;
            b.since = Clock::now();
        } else if (Clock::now() - b.since > std::chrono::milliseconds(stall_ms)) {
            stopBodyReads(conn);
            return -1;
        }
        // A chunked body's end shows only to the next read: give back what
        // came rather than wait for more.
        if (chunked) break;
    }
    return int(got);
}
