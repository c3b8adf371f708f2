// Hand-made ZMTP for tests: ZMTP 3's greeting (NULL mechanism), READY
// command and frames, and the greetings and frames of ZMTP 1.0 and 2.0, so
// that a test can speak to libzmq, or hear it, at the wire.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zmtp {

inline std::string greeting() {
    std::string g(64, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = 3;  // version 3.0
    g.replace(12, 4, "NULL");
    return g;
}

// One frame: a flags byte, a 1- or 8-byte size (network order), the body.
inline std::string frame(const std::string& body, bool more, bool command = false) {
    const bool wide = body.size() > 255;
    std::string f(1, char((more ? 0x01 : 0) | (wide ? 0x02 : 0) | (command ? 0x04 : 0)));
    for (int i = wide ? 7 : 0; i >= 0; i--) f += char((uint64_t(body.size()) >> (8 * i)) & 0xff);
    return f + body;
}

// The greeting of ZMTP 1.0 (revision 0) or 2.0 (revision 1): 0xFF, 8 bytes,
// 0x7F, the revision and the socket type. The peer's identity follows as
// its first frame.
inline std::string oldGreeting(int revision, int socket_type) {
    std::string g(12, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = char(revision);
    g[11] = char(socket_type);
    return g;
}

// A ZMTP 1.0 frame: a length counting the flags byte (1 byte below 255,
// else 0xFF and 8 bytes), the flags (0x01: more) and the body.
inline std::string oldFrame(const std::string& body, bool more) {
    const uint64_t length = body.size() + 1;
    std::string f;
    if (length < 255) {
        f += char(length);
    } else {
        f += '\xff';
        for (int i = 7; i >= 0; i--) f += char((length >> (8 * i)) & 0xff);
    }
    return f + char(more ? 1 : 0) + body;
}

inline std::string ready(const std::string& socket_type) {
    std::string body = "\x05READY\x0bSocket-Type";
    body += std::string("\0\0\0", 3) + char(socket_type.size()) + socket_type;
    return frame(body, false, true);
}

inline bool sendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Reads exactly `bytes` into out; false on close, error or after timeout_ms.
inline bool recvExactly(int fd, size_t bytes, std::string& out, int timeout_ms) {
    out.clear();
    for (int waited = 0; out.size() < bytes && waited < timeout_ms; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[256];
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, bytes - out.size()), 0);
        if (n <= 0) return false;
        out.append(buf, size_t(n));
    }
    return out.size() == bytes;
}

// The other end's greeting and its READY command: a peer may send messages
// only once the handshake is done.
inline bool awaitHandshake(int fd, int timeout_ms = 10000) {
    std::string got;
    return recvExactly(fd, 64, got, timeout_ms) && recvExactly(fd, 2, got, timeout_ms) && got[0] == 0x04 &&
           recvExactly(fd, size_t(uint8_t(got[1])), got, timeout_ms);
}

// Whether the other end has closed or reset fd within timeout_ms; what it
// sends meanwhile is read and dropped.
inline bool closedByPeer(int fd, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[65536];
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

}  // namespace zmtp
