#include "system/civet_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace civetguard {
namespace {

using Clock = std::chrono::steady_clock;

// The address text and port of a socket address, as the core writes them.
bool describe(const sockaddr_storage& sa, std::string* addr, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        *port = ntohs(in.sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        *port = ntohs(in.sin6_port);
    } else {
        return false;
    }
    *addr = text;
    return true;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms < 0 ? 0 : ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

int msSince(Clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Reads n bytes; each kStepBytes of them (or the rest) must come within stall_ms.
bool recvFull(int fd, void* out, size_t n, int stall_ms) {
    auto* p = static_cast<char*>(out);
    size_t got = 0, mark = 0;
    Clock::time_point since = Clock::now();
    while (got < n) {
        if (!readable(fd, stall_ms - msSince(since))) return false;
        const ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
        if (got - mark >= kStepBytes) {
            mark = got;
            since = Clock::now();
        }
    }
    return true;
}

}  // namespace

bool keyOf(const mg_connection* conn, PeerKey* key) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    key->addr = ri->remote_addr;
    key->port = ri->remote_port;
    key->local_port = ri->server_port;
    return true;
}

void forEachServerSocket(const std::set<int>& ports,
                         const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    std::vector<int> fds;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char link[64];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (strncmp(link, "socket:[", 8) != 0) continue;
        fds.push_back(atoi(e->d_name));
    }
    closedir(dir);
    for (size_t i = 0; i < fds.size(); i++) {
        const int fd = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;
        // The number may have been closed and given to another socket since
        // the listing: the inode is the one of the socket held now.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            ::close(fd);
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        PeerKey key;
        std::string local_addr;
        int type = 0;
        socklen_t tl = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
            describe(local, &local_addr, &key.local_port) && ports.count(key.local_port) &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && describe(peer, &key.addr, &key.port))
            f(fd, key, (unsigned long)st.st_ino);
        ::close(fd);
    }
}

int dupSocketOf(const PeerKey& key) {
    // Another thread's scan or frame reader may hold a second descriptor of
    // the same socket for a moment: sockets are told apart by inode.
    int found = -1;
    std::set<unsigned long> sockets;
    forEachServerSocket({key.local_port}, [&](int fd, const PeerKey& k, unsigned long inode) {
        if (k.addr != key.addr || k.port != key.port) return;
        if (!sockets.insert(inode).second) return;
        if (sockets.size() == 1) found = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    });
    if (sockets.size() != 1 && found >= 0) {
        ::close(found);
        found = -1;
    }
    return found;
}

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
            if (unanswered > kMaxUnanswered) return;
            if (mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PING, "", 0) <= 0) return;
            ++unanswered;
            continue;
        }
        unsigned char head[14];
        if (!recvFull(fd, head, 2, limits.stall_ms)) return;
        unanswered = 0;
        const bool masked = (head[1] & 0x80) != 0;
        const size_t extra = (head[1] & 0x7f) == 126 ? 2 : (head[1] & 0x7f) == 127 ? 8 : 0;
        if (!recvFull(fd, head + 2, extra + (masked ? 4 : 0), limits.stall_ms)) return;
        uint64_t length = head[1] & 0x7f;
        if (extra > 0) {
            length = 0;
            for (size_t i = 0; i < extra; i++) length = (length << 8) | head[2 + i];
        }
        if (length > limits.max_frame) {
            const char too_big[2] = {char(1009 >> 8), char(1009 & 0xff)};
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, too_big, sizeof too_big);
            return;
        }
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
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload.data(), length >= 2 ? 2 : 0);
            return;
        default:
            if (!onData(head[0], payload.data(), size_t(length))) return;
        }
    }
}

}  // namespace civetguard
