// Request heads and websocket frames read at the sockets under the core's
// connections (see civet_guard.h).
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "system/civet_guard.h"
#include "system/civet_sockets.h"

namespace civetguard {
namespace {

// Reads n bytes; each kStepBytes of them (or the rest) must come within stall_ms.
bool recvFull(int fd, void* out, size_t n, int stall_ms) {
    auto* p = static_cast<char*>(out);
    size_t got = 0, mark = 0;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    while (got < n) {
        if (!readable(fd, stall_ms - msSince(since))) return false;
        // Readiness may prove false, so the read itself never blocks; on EAGAIN the loop waits
        // again while the stall clock keeps running.
        const ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
        // Fewer bytes than a step do not renew the time, so a client that trickles single bytes
        // still runs out of it.
        if (got - mark >= kStepBytes) {
            mark = got;
            since = std::chrono::steady_clock::now();
        }
    }
    return true;
}

}  // namespace

// Peeks, so the bytes stay for the core to read. A head counts as whole at its blank line, "\n\n"
// or "\n\r\n"; one whose end lies past the first 16384 bytes gives false.
bool headWaiting(int fd) {
    static thread_local std::vector<char> buf(16384);
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    for (ssize_t i = 0; i + 1 < n; i++) {
        if (buf[size_t(i)] != '\n') continue;
        if (buf[size_t(i) + 1] == '\n') return true;
        if (i + 2 < n && buf[size_t(i) + 1] == '\r' && buf[size_t(i) + 2] == '\n') return true;
    }
    return false;
}

void serveFrames(mg_connection* conn, int fd, const FrameLimits& limits,
                 const std::function<bool(int bits, char* data, size_t length)>& onData) {
    // A client that lets two pings in a row go unanswered is gone (or a
    // page put away): it is closed at the next silence.
    constexpr int kMaxUnanswered = 1;
    int unanswered = 0;
    std::vector<char> payload;
    for (;;) {
        if (!readable(fd, limits.idle_ms)) {
            if (!limits.ping) continue;
            // With a limit of 1, the first and second silences each send a ping and the third
            // returns.
            if (unanswered > kMaxUnanswered) return;
            if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PING, "", 0) <= 0) return;
            ++unanswered;
            continue;
        }
        // Room for the longest head: 2 fixed bytes, 8 of extended length and 4 of mask.
        unsigned char head[14];
        if (!recvFull(fd, head, 2, limits.stall_ms)) return;
        // Any frame counts as a sign of life, not just a pong.
        unanswered = 0;
        const bool masked = (head[1] & 0x80) != 0;
        const size_t extra = (head[1] & 0x7f) == 126 ? 2 : (head[1] & 0x7f) == 127 ? 8 : 0;
        if (!recvFull(fd, head + 2, extra + (masked ? 4 : 0), limits.stall_ms)) return;
        uint64_t length = head[1] & 0x7f;
        if (extra > 0) {
            length = 0;
            // Most significant byte first: 0x01 0x00 gives 256.
            for (size_t i = 0; i < extra; i++) length = (length << 8) | head[2 + i];
        }
        // Checked before the buffer is sized, so a client's claimed length cannot make it grow
        // past the limit. Close code 1009 goes out as bytes 0x03 0xF1.
        if (length > limits.max_frame) {
            const char too_big[2] = {char(1009 >> 8), char(1009 & 0xff)};
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, too_big, sizeof too_big);
            return;
        }
        // The extra byte keeps the buffer non-empty for a frame without payload.
        payload.resize(size_t(length) + 1);
        if (length > 0 && !recvFull(fd, payload.data(), size_t(length), limits.stall_ms)) return;
        if (masked) {
            const unsigned char* mask = head + 2 + extra;
            for (size_t i = 0; i < length; i++) payload[i] = char(payload[i] ^ mask[i % 4]);
        }
        switch (head[0] & 0x0f) {
        case MG_WEBSOCKET_OPCODE_PING:
            if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PONG, payload.data(), size_t(length)) <= 0) return;
            break;
        case MG_WEBSOCKET_OPCODE_PONG: break;
        case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
            // Only the two-byte status code is echoed, not the reason text after it.
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(), length >= 2 ? 2 : 0);
            return;
        default:
            // The callback gets the whole first byte, so it sees the FIN bit beside the opcode.
            // The next frame overwrites the data; false ends the loop.
            if (!onData(head[0], payload.data(), size_t(length))) return;
        }
    }
}

}  // namespace civetguard
