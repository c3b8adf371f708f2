// Body pacing of the server wrapper (see civet_body.h).
#include "system/civet_body.h"

#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/civet_chunk_hook.h"
#include "system/civet_guard.h"

namespace {

// How long a body left by its handler is still read, so that the reply is
// not lost to a reset of the connection; then nothing more is read.
constexpr int kBodyDrainMs = 2000;

bool chunkedBody(const mg_connection* conn) {
    const char* coding = mg_get_header(conn, "Transfer-Encoding");
    return coding && strcasestr(coding, "chunked");
}

// Whether the client sends its body only once told to (curl does so for
// bodies over 1 MiB, and waits a second for it otherwise). An HTTP/1.0
// client is never told.
bool waitsForContinue(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const char* expect = mg_get_header(conn, "Expect");
    return ri && ri->http_version && strcmp(ri->http_version, "1.1") == 0 && expect &&
           strcasecmp(expect, "100-continue") == 0;
}

// The body's socket, looked up once per request; -1 when not found.
int bodySocket(CivetBodyState& b) {
    if (!b.looked) {
        b.looked = true;
        civetguard::PeerKey key;
        if (civetguard::keyOf(b.conn, &key)) {
            b.fd = civetguard::dupSocketOf(key);
            if (b.fd >= 0) b.core_fd = civetguard::coreSocketOf(key);
        }
        b.since = std::chrono::steady_clock::now();
    }
    return b.fd;
}

// True when the request declared a body that was not read to its end.
bool bodyLeft(const CivetBodyState& b) {
    const mg_connection* conn = b.conn;
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri || b.stopped || b.ended) return false;
    if (ri->content_length >= 0) return b.read < uint64_t(ri->content_length);
    return chunkedBody(conn);
}

// Why a read of the body failed: the peer, when its side of the socket has
// ended or broken; else time (the core's read waited out its time-out).
CivetBodyState::Cut cutOf(const CivetBodyState& b, int stall_ms) {
    using Cut = CivetBodyState::Cut;
    if (b.place && b.place->load() == kBodyEnded) return Cut::kBusy;
    if (b.fd < 0) {
        const bool waited = std::chrono::steady_clock::now() - b.since >= std::chrono::milliseconds(stall_ms);
        return waited ? Cut::kTime : Cut::kPeer;
    }
    char c;
    const ssize_t n = recv(b.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Cut::kPeer;
    return Cut::kTime;
}

}  // namespace

// Ends the reading of a body that stalled: the core would read what is
// left after the handler, at whatever pace the client keeps. The reply
// still goes out.
void CivetBodyPacer::stop(CivetBodyState& body) {
    body.stopped = true;
    const int fd = bodySocket(body);
    if (fd >= 0) shutdown(fd, SHUT_RD);
}

void CivetBodyPacer::end(CivetBodyState& body) {
    body.stopped = true;
    const int fd = bodySocket(body);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool CivetBodyPacer::declared(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    return ri->content_length > 0 || (ri->content_length < 0 && chunkedBody(conn));
}

// The core would read a body the handler left at the client's pace: it is
// read here for a short while, then no more.
void CivetBodyPacer::drain(CivetBodyState& body) const {
    using Clock = std::chrono::steady_clock;
    // Most requests have no body: their socket is never looked up.
    if (!bodyLeft(body)) return;
    // Its client sends nothing until told, and the answer has gone: the
    // connection ends with it.
    if (!body.asked && waitsForContinue(body.conn)) {
        stop(body);
        return;
    }
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kBodyDrainMs);
    const int fd = bodySocket(body);
    char rest[4096];
    while (fd >= 0 && bodyLeft(body)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
        // Only what has arrived: a read that asks for more waits for it up
        // to the request time-out, past the drain's own end.
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0) break;
        const size_t want = std::min(sizeof rest, size_t(std::max(waiting, 1)));
        if (read(body, rest, want) <= 0) break;
    }
    if (bodyLeft(body)) stop(body);
}

int CivetBodyPacer::read(CivetBodyState& b, void* buf, size_t len) const {
    using Clock = std::chrono::steady_clock;
    mg_connection* conn = b.conn;
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return -1;
    if (b.stopped) return -1;
    const long long length = ri->content_length;
    const bool chunked = length < 0 && chunkedBody(conn);
    if (declared(conn)) {
        bodySocket(b);
        // The body will be read: a client that waits to be told is told now.
        if (!b.asked && waitsForContinue(conn)) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            mg_write(conn, kContinue, sizeof kContinue - 1);
        }
        b.asked = true;
    }
    auto* out = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        if (length >= 0 && b.read >= uint64_t(length)) break;
        if (Clock::now() - b.begun > std::chrono::milliseconds(limit_ms_)) {
            b.cut = CivetBodyState::Cut::kTime;
            stop(b);
            return -1;
        }
        // A read waits for all it asks, however slowly it comes: ask for
        // what has arrived, at least one byte: what the core holds of the
        // body (as its connection's entry saw it pass) and what waits in
        // the socket. Chunk heads count among the bytes waiting: a chunked
        // body asks for less than that.
        // Of a chunked body, the rest of the chunk under way is data (less
        // its last byte while its CRLF has not come, which the core reads
        // at once after it).
        size_t want = std::min(len - got, civetguard::kStepBytes);
        int waiting = 0;
        if (b.fd >= 0 && ioctl(b.fd, FIONREAD, &waiting) == 0) {
            uint64_t rest = 0;
            const int64_t taken = civetguard::coreBodyBytes(b.core_fd, &rest);
            const int64_t held = taken > int64_t(b.read) ? taken - int64_t(b.read) : 0;
            int64_t more = waiting;
            if (chunked) {
                const auto w = uint64_t(waiting);
                const uint64_t data = w >= rest + 2 ? rest : std::min(w, rest > 0 ? rest - 1 : 0);
                more = int64_t(data + (w - std::min(w, rest)) / 8);
            }
            want = std::min(len - got, size_t(std::max<int64_t>(held + more, 1)));
        }
        const Clock::time_point asked = Clock::now();
        const int r = mg_read(conn, out + got, want);
        if (r < 0) {
            b.cut = cutOf(b, stall_ms_);
            // The core gives up on a chunk head or end that is not as HTTP
            // writes it at once, on silence only after its time-out.
            if (b.cut == CivetBodyState::Cut::kTime && chunked &&
                Clock::now() - asked < std::chrono::milliseconds(stall_ms_))
                b.cut = CivetBodyState::Cut::kMalformed;
            stop(b);
            return -1;
        }
        if (r == 0) {
            // Short of the declared length: the peer ended, or the core's
            // request time-out passed.
            if (length >= 0 && b.read < uint64_t(length)) {
                b.cut = cutOf(b, stall_ms_);
                stop(b);
                return -1;
            }
            b.ended = true;
            break;
        }
        got += size_t(r);
        b.read += uint64_t(r);
        if (b.read - b.mark >= civetguard::kStepBytes || (length >= 0 && b.read >= uint64_t(length))) {
            b.mark = b.read;
            b.since = Clock::now();
        } else if (Clock::now() - b.since > std::chrono::milliseconds(stall_ms_)) {
            b.cut = CivetBodyState::Cut::kTime;
            stop(b);
            return -1;
        }
        // A chunked body's end shows only to the next read: give back what
        // came rather than wait for more.
        if (chunked) break;
    }
    if (b.place && (b.ended || (length >= 0 && b.read >= uint64_t(length)))) {
        // Whole: the pool no longer ends it, unless it did so first.
        int arriving = kBodyArriving;
        if (!b.place->compare_exchange_strong(arriving, kBodyWhole) && arriving == kBodyEnded) {
            b.cut = CivetBodyState::Cut::kBusy;
            stop(b);
            return -1;
        }
    }
    return int(got);
}
