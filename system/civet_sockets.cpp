// Socket addresses and keys of the server wrapper (see civet_sockets.h).
#include "system/civet_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace civetguard {

bool notedOf(const sockaddr_storage& peer, int local_port, Noted* n) {
    *n = Noted();
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        n->family = 4;
        memcpy(n->addr, &in.sin_addr, 4);
        n->port = ntohs(in.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(peer);
        n->family = 6;
        memcpy(n->addr, &in.sin6_addr, 16);
        n->port = ntohs(in.sin6_port);
    } else {
        return false;
    }
    n->local_port = uint16_t(local_port);
    return true;
}

PeerKey keyOfNoted(const Noted& n) {
    PeerKey key;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(n.family == 4 ? AF_INET : AF_INET6, n.addr, text, sizeof text);
    key.addr = text;
    key.port = n.port;
    key.local_port = n.local_port;
    return key;
}

namespace {

// The address text and port of a socket address, as the core writes them.
bool describe(const sockaddr_storage& sa, std::string* addr, int* port) {
    Noted n;
    if (!notedOf(sa, 0, &n)) return false;
    PeerKey key = keyOfNoted(n);
    *addr = std::move(key.addr);
    *port = key.port;
    return true;
}

}  // namespace

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms < 0 ? 0 : ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

int msSince(std::chrono::steady_clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

bool keyOf(const mg_connection* conn, PeerKey* key) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    key->addr = ri->remote_addr;
    key->port = ri->remote_port;
    key->local_port = ri->server_port;
    return true;
}

// The socket's addresses when it is a connected TCP socket.
bool streamKey(int fd, PeerKey* key) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    std::string local_addr;
    int type = 0;
    socklen_t tl = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
           describe(local, &local_addr, &key->local_port) &&
           getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && describe(peer, &key->addr, &key->port);
}

namespace {

bool sameKey(const PeerKey& a, const PeerKey& b) {
    return a.addr == b.addr && a.port == b.port && a.local_port == b.local_port;
}

}  // namespace

// A duplicate of descriptor n when it is (still) the socket with that key,
// else -1, *gone telling whether n is closed or something else now; *inode
// takes the socket's inode.
int dupIfKey(int n, const PeerKey& key, unsigned long* inode, bool* gone) {
    *gone = false;
    const int fd = fcntl(n, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *gone = errno == EBADF;
        return -1;
    }
    struct stat st {};
    PeerKey found;
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && streamKey(fd, &found) && sameKey(found, key)) {
        if (inode) *inode = (unsigned long)st.st_ino;
        return fd;
    }
    ::close(fd);
    *gone = true;
    return -1;
}

// The binary form of a key; false when its text is not an address.
bool notedOf(const PeerKey& key, Noted* n) {
    *n = Noted();
    if (inet_pton(AF_INET, key.addr.c_str(), n->addr) == 1) n->family = 4;
    else if (inet_pton(AF_INET6, key.addr.c_str(), n->addr) == 1) n->family = 6;
    else return false;
    if (key.port < 0 || key.port > 65535 || key.local_port < 0 || key.local_port > 65535) return false;
    n->port = uint16_t(key.port);
    n->local_port = uint16_t(key.local_port);
    return true;
}

// The core's master thread waits in poll() on the listening sockets for up
// to 2 s before it sees the stop flag, and mg_stop() waits for it: a stop
// took 2 s however idle the server was. A listening socket shut for reading
// wakes that poll at once (the kernel says POLLHUP; an accept() that comes
// before the flag fails and the core ignores it) and takes no new
// connection; it stays open, the core closes it. The core gives no
// listening descriptor: those of the process listening on the server's
// ports are its own.
void wakeListeners(const std::set<int>& ports) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    std::vector<int> fds;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(atoi(e->d_name));
    closedir(dir);
    for (int fd : fds) {
        struct stat st {};
        int listening = 0;
        socklen_t len = sizeof listening;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_storage addr {};
        len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        int port = -1;
        if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        if (ports.count(port)) shutdown(fd, SHUT_RD);
    }
}

}  // namespace civetguard
