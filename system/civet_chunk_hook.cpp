// The chunk filter on the core's connections (see civet_chunk_hook.h).
#include "system/civet_chunk_hook.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "base/socket_hooks.h"
#include "system/chunk_ext_filter.h"

namespace civetguard {
namespace {

using ChunkClock = std::chrono::steady_clock;

// The request time-out of servers that said none, as the core's default.
constexpr int kDefaultRequestTimeoutMs = 30000;

// Set when the core's reads were found not to pass the filter: no
// connection is filtered from then on.
std::atomic<bool> g_filter_off{false};
// Set when the core was found to read extensions itself: the entries only
// follow the stream.
std::atomic<bool> g_core_reads{false};
// The port of the private core that proves the filter: its connections
// have no entry.
std::atomic<int> g_probe_port{-1};

// What the filter saw of a connection's head, by descriptor.
enum : uint8_t { kNotFiltered, kFilterAwaitsHead, kFilterSawHead };
std::atomic<uint8_t> g_heads[sockethooks::kTableFds];

// A core connection's entry of the socket table.
class ConnFilter final : public sockethooks::Hook {
public:
    explicit ConnFilter(const Noted& key) : key_(key) {}
    ssize_t recv(int fd, void* buf, size_t len, int flags) override;
    void closed(int fd) override;
    int64_t bodyBytes() const { return body_bytes_.load(std::memory_order_acquire); }
    uint64_t chunkRest() const { return chunk_rest_.load(std::memory_order_acquire); }

private:
    ssize_t filtered(int fd, void* buf, size_t len, int flags);
    void drop(int fd);
    // What a body's reader is told of the stream.
    void tell(const ChunkExtFilter& f);

    ChunkExtFilter filter_;
    const Noted key_;
    std::atomic<int64_t> body_bytes_{0};
    std::atomic<uint64_t> chunk_rest_{0};
};

// The entries by descriptor, for a body's reader.
std::atomic<ConnFilter*> g_entries[sockethooks::kTableFds];

std::mutex& timeoutsMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<int, int>& timeouts() {
    static auto* t = new std::map<int, int>();
    return *t;
}

int requestTimeoutMs(int port) {
    std::lock_guard<std::mutex> lock(timeoutsMutex());
    auto it = timeouts().find(port);
    return it == timeouts().end() ? kDefaultRequestTimeoutMs : it->second;
}

// A chunk-size line refused for its length: one line per 10 s at most.
void sayTooLong(const Noted& noted) {
    static std::atomic<int64_t> last_ms{INT64_MIN / 2};
    static std::atomic<int> unsaid{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(ChunkClock::now().time_since_epoch()).count();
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

void ConnFilter::tell(const ChunkExtFilter& f) {
    chunk_rest_.store(f.chunkRest(), std::memory_order_release);
    body_bytes_.store(f.bodyBytes(), std::memory_order_release);
}

void ConnFilter::drop(int fd) {
    g_entries[fd].store(nullptr, std::memory_order_release);
    if (sockethooks::detach(fd, this)) delete this;
}

void ConnFilter::closed(int fd) {
    ConnFilter* me = this;
    g_entries[fd].compare_exchange_strong(me, nullptr);
    delete this;
}

ssize_t ConnFilter::recv(int fd, void* buf, size_t len, int flags) {
    if (len == 0 || (flags & MSG_PEEK)) return sockethooks::sysRecv(fd, buf, len, flags);
    if (g_filter_off.load()) {
        body_bytes_.store(-1, std::memory_order_release);
        const ssize_t r = sockethooks::sysRecv(fd, buf, len, flags);
        drop(fd);
        return r;
    }
    if (!g_core_reads.load(std::memory_order_relaxed)) return filtered(fd, buf, len, flags);
    // The core reads extensions itself: the stream is only followed.
    const ssize_t r = sockethooks::sysRecv(fd, buf, len, flags);
    if (r > 0) {
        filter_.observe(static_cast<const char*>(buf), size_t(r));
        if (filter_.takeHeadSeen()) {
            uint8_t awaits = kFilterAwaitsHead;
            g_heads[fd].compare_exchange_strong(awaits, kFilterSawHead);
        }
        tell(filter_);
        if (filter_.passing()) drop(fd);
    }
    return r;
}

// recv() of a core's connection through its filter.
ssize_t ConnFilter::filtered(int fd, void* buf, size_t len, int flags) {
    auto* out = static_cast<char*>(buf);
    const ChunkClock::time_point begun = ChunkClock::now();
    int timeout_ms = -1;
    bool took = false;
    for (;;) {
        if (filter_.held() > 0) {
            // Held whitespace goes out as it came unless a ';' follows it.
            char next_bytes[64];
            const ssize_t m = sockethooks::sysRecv(fd, next_bytes, sizeof next_bytes, MSG_PEEK | MSG_DONTWAIT);
            if (m == 0 || (m > 0 && filter_.startsExtension(next_bytes, size_t(m)) == 0)) {
                const size_t given = filter_.release(out, len);
                tell(filter_);
                if (filter_.passing()) drop(fd);
                return ssize_t(given);
            }
        }
        const ssize_t r = sockethooks::sysRecv(fd, buf, len, flags | (took ? MSG_DONTWAIT : 0));
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (took || filter_.held() > 0)) {
            // Nothing given yet for what was taken (an extension under way):
            // wait for more, the whole line within the server's request
            // time-out, as the core waits for a head.
            if (timeout_ms < 0) timeout_ms = requestTimeoutMs(key_.local_port);
            const int left = timeout_ms - msSince(begun);
            if (left > 0 && readable(fd, left)) continue;
            errno = EAGAIN;
            return -1;
        }
        if (r <= 0) return r;
        took = true;
        const size_t kept = filter_.filter(out, size_t(r));
        if (filter_.takeHeadSeen()) {
            uint8_t awaits = kFilterAwaitsHead;
            g_heads[fd].compare_exchange_strong(awaits, kFilterSawHead);
        }
        if (filter_.takeTooLong()) sayTooLong(key_);
        tell(filter_);
        if (filter_.passing()) {
            drop(fd);
            return ssize_t(kept);
        }
        if (kept > 0) return ssize_t(kept);
    }
}

// ---------------------------------------------------------------------------
// Whether the core needs the filter: a private core on loopback, sent a
// chunked body with an extension that no filter takes out.

constexpr char kProbeBody[] = "hello";

int probeHandler(mg_connection* conn, void* cbdata) {
    auto* whole = static_cast<std::atomic<int>*>(cbdata);
    std::string body;
    char buf[64];
    for (int r; (r = mg_read(conn, buf, sizeof buf)) > 0 && body.size() < 64;) body.append(buf, size_t(r));
    whole->store(body == kProbeBody ? 1 : 0);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return 200;
}

// 1: the core read the body whole; 0: it did not; -1: no answer.
int probeCore() {
    std::atomic<int> whole{-1};
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "1", "request_timeout_ms", "2000",
                             nullptr};
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, options);
    if (!ctx) return -1;
    mg_set_request_handler(ctx, "/", probeHandler, &whole);
    mg_server_port ports[4];
    const int n = mg_get_server_ports(ctx, 4, ports);
    int port = n > 0 ? ports[0].port : 0;
    if (port > 0) {
        g_probe_port.store(port);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{3, 0};
        static const char kRequest[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                       "Connection: close\r\n\r\n5;e=\"x\"\r\nhello\r\n0\r\n\r\n";
        if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
            connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            send(s, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof kRequest - 1)) {
            // The answer's head is all: the core may still wait for more
            // of a body it could not read, which the close ends.
            std::string reply;
            char buf[512];
            for (ssize_t r; reply.find("\r\n\r\n") == std::string::npos &&
                            (r = sockethooks::sysRecv(s, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, size_t(r));
        }
        if (s >= 0) ::close(s);
    }
    // The core's listener looks for its stop every 2 s: woken, as a
    // server's stop wakes it.
    if (port > 0) wakeListeners({port});
    mg_stop(ctx);
    g_probe_port.store(-1);
    return whole.load();
}

}  // namespace

void proveChunkFilter() {
    static const bool proven = [] {
        const int whole = probeCore();
        if (whole == 1) {
            g_core_reads.store(true);
            fprintf(stderr, "HTTP server: the HTTP core reads chunk extensions itself; the chunk filter stands "
                            "aside\n");
            fflush(stderr);
        }
        return true;
    }();
    (void)proven;
}

bool coreReadsExtensions() { return g_core_reads.load(); }

void setRequestTimeout(const std::set<int>& ports, int ms) {
    std::lock_guard<std::mutex> lock(timeoutsMutex());
    for (int p : ports) timeouts()[p] = ms > 0 ? ms : kDefaultRequestTimeoutMs;
}

void chunkHookAccepted(int fd, const Noted& key, bool core) {
    if (fd < 0 || fd >= sockethooks::kTableFds) return;
    core = core && !g_filter_off.load() && int(key.local_port) != g_probe_port.load();
    g_heads[fd].store(core ? kFilterAwaitsHead : kNotFiltered);
    if (!core) return;
    auto* f = new ConnFilter(key);
    g_entries[fd].store(f, std::memory_order_release);
    sockethooks::attach(fd, f);
}

void chunkHookProve(int n, const PeerKey& key) {
    if (n < 0 || n >= sockethooks::kTableFds || g_heads[n].load() != kFilterAwaitsHead) return;
    if (g_filter_off.exchange(true)) return;
    fprintf(stderr, "HTTP server on port %d: the request from %s:%d was read past the chunk filter; chunk "
                    "extensions are refused as malformed\n",
            key.local_port, key.addr.c_str(), key.port);
    fflush(stderr);
}

int64_t coreBodyBytes(int n, uint64_t* chunk_rest) {
    if (chunk_rest) *chunk_rest = 0;
    if (n < 0 || n >= sockethooks::kTableFds) return -1;
    const ConnFilter* f = g_entries[n].load(std::memory_order_acquire);
    if (!f) return -1;
    if (chunk_rest) *chunk_rest = f->chunkRest();
    return f->bodyBytes();
}

}  // namespace civetguard
