// The sockets of the core's connections: accept() notes and the search
// among the process's descriptors (see civet_guard.h).
#include <civetweb.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/socket_hooks.h"
#include "system/civet_chunk_hook.h"
#include "system/civet_guard.h"
#include "system/civet_sockets.h"

namespace civetguard {
namespace {

// ---------------------------------------------------------------------------
// Accepted sockets

// The accepted sockets: by descriptor, so that a number given again
// replaces what it named before (the table never outgrows the numbers in
// use), and by connection.
struct Accepted {
    std::mutex mutex;
    std::vector<Noted> by_fd;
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

bool noteAccepted(int fd, const sockaddr* addr, const socklen_t* len, Noted* noted) {
    Noted& key = *noted;
    if (fd < 0 || !acceptedNote(fd, addr, len, &key)) return false;
    Accepted& a = accepted();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (size_t(fd) >= a.by_fd.size()) a.by_fd.resize(size_t(fd) + 1);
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
// The process's accept() (base/socket_hooks.h) tells of each socket it gave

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

void acceptedSocket(int fd, const sockaddr* addr, const socklen_t* len, const void* caller) {
    Noted key;
    if (noteAccepted(fd, addr, len, &key)) chunkHookAccepted(fd, key, inCore(caller));
}

// Before main(): the core's first accept() may come from any thread.
const bool g_watching = (sockethooks::watchAccepts(&acceptedSocket), true);

}  // namespace

void forEachServerSocket(const std::set<int>& ports,
                         const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f) {
    if (forEachNoted(ports, f) > 0 || notesTrusted()) return;
    // None noted, and the notes not proven: the descriptors tell. A socket
    // not noted while no accept() is under way was taken another way (read
    // in this order, an accept() that gave it has noted it).
    scanServerSockets(ports, [&](int fd, const PeerKey& key, unsigned long inode) {
        if (notedNumber(key) >= 0) decide(true, key);
        else if (sockethooks::acceptsUnderWay() == 0 && notedNumber(key) < 0) decide(false, key);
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
        chunkHookProve(n, key);
        return fd;
    }
    fd = scanSocketOf(key);
    if (fd >= 0) decide(false, key);
    return fd;
}

int coreSocketOf(const PeerKey& key) { return notedNumber(key); }

}  // namespace civetguard
