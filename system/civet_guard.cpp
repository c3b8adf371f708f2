#include "system/civet_guard.h"

#include "system/chunk_ext_filter.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <mutex>
#include <vector>

namespace civetguard {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Socket addresses and reads

// A connection as accept() gave it, kept in binary: making the address text
// for every connection would cost as much as the core's own work; it is
// made only for the few connections looked up.
struct Noted {
    uint16_t port = 0, local_port = 0;
    uint8_t family = 0; // 0: none
    uint8_t unused = 0; // no padding: compared as bytes
    uint8_t addr[16] = {};
    bool operator<(const Noted& o) const { return memcmp(this, &o, sizeof *this) < 0; }
    bool operator==(const Noted& o) const { return memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(Noted) == 22, "Noted is compared as bytes");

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

// The address text and port of a socket address, as the core writes them.
bool describe(const sockaddr_storage& sa, std::string* addr, int* port) {
    Noted n;
    if (!notedOf(sa, 0, &n)) return false;
    PeerKey key = keyOfNoted(n);
    *addr = std::move(key.addr);
    *port = key.port;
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

// ---------------------------------------------------------------------------
// Socket keys

bool keyOf(const mg_connection* conn, PeerKey* key) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    key->addr = ri->remote_addr;
    key->port = ri->remote_port;
    key->local_port = ri->server_port;
    return true;
}

namespace {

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

bool sameKey(const PeerKey& a, const PeerKey& b) {
    return a.addr == b.addr && a.port == b.port && a.local_port == b.local_port;
}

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

// ---------------------------------------------------------------------------
// Accepted sockets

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

// The accepted sockets: by descriptor, so that a number given again
// replaces what it named before (the table never outgrows the numbers in
// use), and by connection.
// Descriptors at or above this are not filtered.
constexpr int kFilteredFds = 1 << 16;

// Set when the core's reads were found not to pass the filter: no
// connection is filtered from then on.
std::atomic<bool> g_filter_off{false};

// What the chunk filter did with a connection, by descriptor.
enum : uint8_t { kNotFiltered, kFilterAwaitsHead, kFilterSawHead };

struct Accepted {
    std::mutex mutex;
    std::vector<Noted> by_fd;
    std::vector<uint8_t> filtered;
    std::map<Noted, int> by_key;
    std::atomic<bool> any{false};
};

Accepted& accepted() {
    static Accepted* a = new Accepted();  // kept to the end: accepts go on during exit
    return *a;
}

// The connection accept() just gave: the peer's address is the one accept()
// wrote, when it could write it whole; only the local port is asked for.
// (accept() gives only connection sockets; a socket used later is checked
// against its key in full.)
bool acceptedNote(int fd, const sockaddr* addr, const socklen_t* len, Noted* n) {
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    Noted here;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || !notedOf(local, 0, &here)) return false;
    sockaddr_storage peer{};
    if (addr && len && *len <= socklen_t(sizeof peer) &&
        *len >= socklen_t(local.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))) {
        memcpy(&peer, addr, *len);
    } else {
        socklen_t pl = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
    }
    return notedOf(peer, here.port, n);
}

// core: the connection will be filtered (see filterAccepted).
bool noteAccepted(int fd, const sockaddr* addr, const socklen_t* len, bool core, Noted* noted) {
    Noted& key = *noted;
    if (fd < 0 || !acceptedNote(fd, addr, len, &key)) return false;
    Accepted& a = accepted();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (size_t(fd) >= a.by_fd.size()) {
        a.by_fd.resize(size_t(fd) + 1);
        a.filtered.resize(size_t(fd) + 1);
    }
    a.filtered[size_t(fd)] = core ? kFilterAwaitsHead : kNotFiltered;
    Noted& slot = a.by_fd[size_t(fd)];
    if (slot.family) {
        auto it = a.by_key.find(slot);
        if (it != a.by_key.end() && it->second == fd) a.by_key.erase(it);
    }
    slot = key;
    a.by_key[key] = fd;
    a.any = true;
    return true;
}

// Forgets what n was noted as, unless it has been given to another since.
void forgetAccepted(int n, const Noted& key) {
    Accepted& a = accepted();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.by_key.find(key);
    if (it == a.by_key.end() || it->second != n) return;
    a.by_key.erase(it);
    a.by_fd[size_t(n)] = Noted();
}

// Whether the notes hold the servers' connections, as the last lookup to
// decide found: a connection looked up and found noted proves them, one
// found only among the descriptors refutes them. Unknown before either.
enum class Proof { kUnknown, kProven, kFailed };
std::atomic<Proof> g_proof{Proof::kUnknown};

// accept() calls under way: a socket one of them gave may not be noted yet.
std::atomic<int> g_accepting{0};

bool notesTrusted() { return g_proof.load() == Proof::kProven; }

// What a lookup found of the connection key: noted or only among the
// descriptors. Only a change of state is said: a line per lookup would
// flood, and a line said once would go stale.
void decide(bool noted, const PeerKey& key) {
    const Proof now = noted ? Proof::kProven : Proof::kFailed;
    if (g_proof.load() == now) return;
    // Changed and said under one lock: the last line said is the state.
    static std::mutex* saying = new std::mutex();
    std::lock_guard<std::mutex> lock(*saying);
    const Proof was = g_proof.exchange(now);
    if (noted && was == Proof::kFailed) {
        fprintf(stderr, "HTTP server on port %d: the connection from %s:%d was seen accepted; the sockets of "
                        "connections are found from the accept() notes again\n",
                key.local_port, key.addr.c_str(), key.port);
        fflush(stderr);
    } else if (!noted && was != Proof::kFailed) {
        fprintf(stderr, "HTTP server on port %d: the connection from %s:%d was not seen accepted; the sockets of "
                        "connections are looked for among all the process's descriptors\n",
                key.local_port, key.addr.c_str(), key.port);
        fflush(stderr);
    }
}

// The descriptor noted for the connection key, -1 when none.
int notedNumber(const PeerKey& key) {
    Noted noted;
    if (!notedOf(key, &noted)) return -1;
    Accepted& a = accepted();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.by_key.find(noted);
    return it == a.by_key.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Finding a connection's socket

// Every connected TCP socket of the process on one of ports, found by
// listing its descriptors.
void scanServerSockets(const std::set<int>& ports,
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
        PeerKey key;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && streamKey(fd, &key) && ports.count(key.local_port))
            f(fd, key, (unsigned long)st.st_ino);
        ::close(fd);
    }
}

int scanSocketOf(const PeerKey& key) {
    // Another thread's scan or frame reader may hold a second descriptor of
    // the same socket for a moment: sockets are told apart by inode.
    int found = -1;
    std::set<unsigned long> sockets;
    scanServerSockets({key.local_port}, [&](int fd, const PeerKey& k, unsigned long inode) {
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

}  // namespace

bool acceptsNoted() { return notesTrusted() && accepted().any; }

namespace {

// Calls f for each noted connection on ports that still has its socket;
// the number of them.
int forEachNoted(const std::set<int>& ports,
                 const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f) {
    std::vector<std::pair<int, Noted>> noted;
    {
        Accepted& a = accepted();
        std::lock_guard<std::mutex> lock(a.mutex);
        for (const auto& e : a.by_key)
            if (ports.count(e.first.local_port)) noted.emplace_back(e.second, e.first);
    }
    int found = 0;
    for (const auto& n : noted) {
        unsigned long inode = 0;
        bool gone = false;
        const PeerKey key = keyOfNoted(n.second);
        const int fd = dupIfKey(n.first, key, &inode, &gone);
        if (fd < 0) {
            if (gone) forgetAccepted(n.first, n.second);
            continue;
        }
        if (found++ == 0) decide(true, key);
        f(fd, key, inode);
        ::close(fd);
    }
    return found;
}

// ---------------------------------------------------------------------------
// The chunk filter of the core's connections (see chunk_ext_filter.h)
//
// The core reads its connections with recv() (seen with strace on
// civetweb 1.15), which this file wraps for the whole process like
// accept(): a socket the core accepted has a filter until its request
// stream passes unchanged or it is closed; every other descriptor costs one
// load. The filter keeps no byte back the core could wait for: what it
// deletes is gone, and held whitespace is given back only while the byte
// that decides it waits in the socket, so the core's poll() still wakes.

struct ConnFilter {
    ChunkExtFilter filter;
    Noted key;
};

std::atomic<ConnFilter*> g_filters[kFilteredFds];

const void* coreBase() {
    static const void* base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&mg_start), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

// Whether code at that address (a caller of accept()) is the core's.
bool inCore(const void* at) {
    Dl_info info{};
    return coreBase() && dladdr(at, &info) && info.dli_fbase == coreBase();
}

void dropFilter(int fd, ConnFilter* f) {
    if (g_filters[fd].compare_exchange_strong(f, nullptr)) delete f;
}

void filterAccepted(int fd, const Noted& key) {
    auto* f = new ConnFilter();
    f->key = key;
    delete g_filters[fd].exchange(f);
}

void sawHead(int fd) {
    Accepted& a = accepted();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (size_t(fd) < a.filtered.size() && a.filtered[size_t(fd)] == kFilterAwaitsHead)
        a.filtered[size_t(fd)] = kFilterSawHead;
}

// The core has read the head of connection n (its request is looked up):
// a filter that never saw it is not where the core reads. Said once; the
// connections are no longer filtered, their extensions refused as before.
void proveFilter(int n, const PeerKey& key) {
    {
        Accepted& a = accepted();
        std::lock_guard<std::mutex> lock(a.mutex);
        if (size_t(n) >= a.filtered.size() || a.filtered[size_t(n)] != kFilterAwaitsHead) return;
    }
    if (g_filter_off.exchange(true)) return;
    fprintf(stderr, "HTTP server on port %d: the request from %s:%d was read past the chunk filter; chunk "
                    "extensions are refused as malformed\n",
            key.local_port, key.addr.c_str(), key.port);
    fflush(stderr);
}

// A chunk-size line refused for its length: one line per 10 s at most.
void sayTooLong(const Noted& noted) {
    static std::atomic<int64_t> last_ms{INT64_MIN / 2};
    static std::atomic<int> unsaid{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    int64_t last = last_ms.load();
    if (now - last < 10000 || !last_ms.compare_exchange_strong(last, now)) {
        unsaid.fetch_add(1);
        return;
    }
    const int more = unsaid.exchange(0);
    const PeerKey key = keyOfNoted(noted);
    fprintf(stderr, "HTTP server on port %d: a chunk-size line from %s:%d holds more than %zu bytes of "
                    "extensions; its body is refused%s\n",
            key.local_port, key.addr.c_str(), key.port, ChunkExtFilter::kMaxExtension,
            more > 0 ? (" (and " + std::to_string(more) + " more in 10 s)").c_str() : "");
    fflush(stderr);
}

using RecvFn = ssize_t (*)(int, void*, size_t, int);

// How long a read waits for what follows bytes the filter took out (the
// rest of an extension): a reader that polled is owed a byte or an end.
// The core's own waits come in slices of this length.
constexpr int kExtensionWaitMs = 2000;

// recv() of a core's connection through its filter.
ssize_t filteredRecv(RecvFn next, int fd, ConnFilter* f, void* buf, size_t len, int flags) {
    if (len == 0 || (flags & MSG_PEEK)) return next(fd, buf, len, flags);
    if (g_filter_off.load()) {
        dropFilter(fd, f);
        return next(fd, buf, len, flags);
    }
    auto* out = static_cast<char*>(buf);
    const Clock::time_point since = Clock::now();
    bool took = false;
    for (;;) {
        if (f->filter.held() > 0) {
            // Held whitespace goes out as it came unless a ';' follows it.
            char next_bytes[64];
            const ssize_t m = next(fd, next_bytes, sizeof next_bytes, MSG_PEEK | MSG_DONTWAIT);
            if (m == 0 || (m > 0 && f->filter.startsExtension(next_bytes, size_t(m)) == 0)) {
                const size_t given = f->filter.release(out, len);
                if (f->filter.passing()) dropFilter(fd, f);
                return ssize_t(given);
            }
        }
        const ssize_t r = next(fd, buf, len, flags | (took ? MSG_DONTWAIT : 0));
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (took || f->filter.held() > 0)) {
            // Nothing given yet for what was taken: wait a while for more.
            const int left = kExtensionWaitMs - msSince(since);
            if (left > 0 && readable(fd, left)) continue;
            errno = EAGAIN;
            return -1;
        }
        if (r <= 0) return r;
        took = true;
        const size_t kept = f->filter.filter(out, size_t(r));
        if (f->filter.takeHeadSeen()) sawHead(fd);
        if (f->filter.takeTooLong()) sayTooLong(f->key);
        if (f->filter.passing()) {
            dropFilter(fd, f);
            return ssize_t(kept);
        }
        if (kept > 0) return ssize_t(kept);
    }
}

}  // namespace

void forEachServerSocket(const std::set<int>& ports,
                         const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f) {
    if (forEachNoted(ports, f) > 0 || notesTrusted()) return;
    // None noted, and the notes not proven: the descriptors tell. A socket
    // not noted while no accept() is under way was taken another way (read
    // in this order, an accept() that gave it has noted it).
    scanServerSockets(ports, [&](int fd, const PeerKey& key, unsigned long inode) {
        if (notedNumber(key) >= 0) decide(true, key);
        else if (g_accepting.load() == 0 && notedNumber(key) < 0) decide(false, key);
        f(fd, key, inode);
    });
}

int dupSocketOf(const PeerKey& key) {
    // The key comes from a request read on the connection: an accept()
    // that gave its socket has returned, and noted it.
    const int n = notedNumber(key);
    bool gone = false;
    int fd = n >= 0 ? dupIfKey(n, key, nullptr, &gone) : -1;
    if (fd >= 0) {
        decide(true, key);
        proveFilter(n, key);
        return fd;
    }
    fd = scanSocketOf(key);
    if (fd >= 0) decide(false, key);
    return fd;
}

// ---------------------------------------------------------------------------
// Request heads and frames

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

// ---------------------------------------------------------------------------
// The wrapped accept()

namespace {

// The call a wrapper wraps, found once. A relaxed atomic rather than a
// guarded static: close() is also called from inside the sanitizers'
// runtimes (their symbolizer, with their own locks held), where a guarded
// static's first read looks like a data race to ThreadSanitizer, whose
// report then waits for the lock its own thread holds.
template <typename Fn>
Fn nextCall(std::atomic<Fn>& slot, const char* name) {
    Fn f = slot.load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_relaxed);
    }
    return f;
}

using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
using CloseFn = int (*)(int);
std::atomic<AcceptFn> g_next_accept{nullptr};
std::atomic<civetguard::RecvFn> g_next_recv{nullptr};
std::atomic<CloseFn> g_next_close{nullptr};

}  // namespace

// The process's accept(): the call it wraps, then the note of what it gave.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    const AcceptFn next = nextCall(g_next_accept, "accept");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    civetguard::g_accepting.fetch_add(1);
    const int r = next(fd, addr, len);
    if (r >= 0) {
        const int saved = errno;
        const bool core = r < civetguard::kFilteredFds && !civetguard::g_filter_off.load() &&
                          civetguard::inCore(__builtin_return_address(0));
        civetguard::Noted key;
        if (civetguard::noteAccepted(r, addr, len, core, &key) && core) civetguard::filterAccepted(r, key);
        errno = saved;
    }
    civetguard::g_accepting.fetch_sub(1);
    return r;
}

// The process's recv(): the core's connections through their chunk filter,
// every other socket as it is.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    const civetguard::RecvFn next = nextCall(g_next_recv, "recv");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    civetguard::ConnFilter* f =
        fd >= 0 && fd < civetguard::kFilteredFds ? civetguard::g_filters[fd].load(std::memory_order_acquire) : nullptr;
    if (!f) return next(fd, buf, len, flags);
    return civetguard::filteredRecv(next, fd, f, buf, len, flags);
}

// The process's close(): a core's connection's filter goes with it.
extern "C" int close(int fd) {
    const CloseFn next = nextCall(g_next_close, "close");
    if (fd >= 0 && fd < civetguard::kFilteredFds && civetguard::g_filters[fd].load(std::memory_order_relaxed))
        delete civetguard::g_filters[fd].exchange(nullptr);
    if (!next) return int(syscall(SYS_close, fd));
    return next(fd);
}
