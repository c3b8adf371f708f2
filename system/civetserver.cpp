#include "system/civetserver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/config_file.h"
#include "base/log_limit.h"
#include "system/civet_guard.h"

// The body this worker's request is reading: bytes so far, its socket (a
// duplicate, looked up on first need), the last progress and when the
// request began.
struct CivetBodyState {
    uint64_t read = 0;
    uint64_t mark = 0;
    int fd = -1;
    bool looked = false;
    bool stopped = false;  // nothing more is read
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();

    void reset() {
        if (fd >= 0) ::close(fd);
        *this = CivetBodyState();
    }
    // The connection has closed: nothing of it is read any more, also not
    // by the request still running (a handler that closed its own).
    void end() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        looked = true;
        stopped = true;
    }
};

namespace {
void initLibraryOnce() {
    static bool done = (mg_init_library(0), true);
    (void)done;
}

// Bad input must never end the process: whatever escapes a handler is
// answered with a plain 500.
void replyFailure(mg_connection* conn, const char* what) {
    std::string body = std::string("Internal Server Error: ") + (what ? what : "unknown failure");
    civetReply(conn, 500, "text/plain", body);
}

// Connections the core holds between accepting them and a worker.
const char* const kConnectionQueue = "4096";

// An option of the list given to the core, or its default.
long optionOf(const char** options, const char* name, long def) {
    for (const char** o = options; o && o[0] && o[1]; o += 2)
        if (strcmp(o[0], name) == 0) return strcmp(o[1], "yes") == 0 ? 1 : strcmp(o[1], "no") == 0 ? 0 : atol(o[1]);
    return def;
}

// How long a body left by its handler is still read, so that the reply is
// not lost to a reset of the connection; then nothing more is read.
constexpr int kDrainMs = 2000;

// The server this worker holds itself for.
thread_local CivetServer* t_held = nullptr;

// The request's body as its worker reads it; a thread that serves the
// request while the worker waits (CivetServer::ReadBodyFor) reads the
// worker's.
thread_local CivetBodyState t_own_body;
thread_local CivetBodyState* t_lent_body = nullptr;
CivetBodyState& bodyState() { return t_lent_body ? *t_lent_body : t_own_body; }

// The body's socket, looked up once per request; -1 when not found.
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

bool bodyLeft(const mg_connection* conn);

// The core would read a body the handler left at the client's pace: it is
// read here for a short while, then no more.
void drainBody(mg_connection* conn) {
    using Clock = std::chrono::steady_clock;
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

bool isChunked(const mg_connection* conn) {
    const char* coding = mg_get_header(conn, "Transfer-Encoding");
    return coding && strcasestr(coding, "chunked");
}

// True when the request declares a body.
bool hasBody(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri) return false;
    return ri->content_length > 0 || (ri->content_length < 0 && isChunked(conn));
}

// True when the request declared a body that was not read to its end.
bool bodyLeft(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const CivetBodyState& b = bodyState();
    if (!ri || b.stopped) return false;
    if (ri->content_length >= 0) return b.read < uint64_t(ri->content_length);
    return isChunked(conn);
}

// The printable start of a client's text, for a log line.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; p && *p && out.size() < 80; ++p) out += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    return out;
}

} // namespace

// What the server bounds beyond the core: workers held by lasting requests,
// connections that send no whole head while workers are scarce, and the
// frames of websockets.
struct CivetServer::Guard {
    CivetLimits limits;
    LogLimit host_log;  // requests for names the server does not answer to
    int threads = 50;
    int reserved = 3;
    int busy_head_ms = 500;
    civetguard::FrameLimits frames;
    std::set<int> ports;
    std::atomic<int> held{0};

    std::mutex mutex;  // everything below
    std::set<civetguard::PeerKey> heads;  // connections whose request head arrived
    std::set<int> websockets;             // descriptors of websockets read here
    // The workers' connections from their start to their close. A set, not
    // a count: the core reports some closes of connections it never
    // reported started, and a count would drift.
    std::set<const mg_connection*> serving;
    std::condition_variable wake;
    bool stop = false;
    std::thread sweeper;
    // The sweeper's own: when each socket without a head was first seen,
    // sockets seen with a whole head, and when it last reported.
    std::unordered_map<unsigned long, std::chrono::steady_clock::time_point> first_seen;
    std::set<unsigned long> whole;
    std::chrono::steady_clock::time_point reported{};
    int cut = 0;
    int (*user_begin)(mg_connection*) = nullptr;
    int (*user_init)(const mg_connection*, void**) = nullptr;

    // Under mutex.
    bool pressed() const { return int(serving.size()) >= threads - reserved; }
};

CivetCallbacks::CivetCallbacks() { memset(static_cast<mg_callbacks*>(this), 0, sizeof(mg_callbacks)); }

CivetServer::CivetServer(const std::vector<std::string>& options, const CivetCallbacks* callbacks,
                         const void* userContextIn)
    : CivetServer(options, CivetLimits(), callbacks, userContextIn) {}

CivetServer::CivetServer(const std::vector<std::string>& options, const CivetLimits& limits,
                         const CivetCallbacks* callbacks, const void* userContextIn)
    : userContext(userContextIn) {
    std::vector<const char*> opts;
    opts.reserve(options.size() + 3);
    for (const auto& o : options) opts.push_back(o.c_str());
    // The core takes connections off the listening socket only while its
    // queue has room: the rest wait unseen in the kernel, and slow clients
    // ahead of them are cut a queue at a time. With room for them all,
    // every slow client is seen, and cut, at once.
    opts.push_back(nullptr);
    if (optionOf(opts.data(), "connection_queue", -1) < 0) {
        opts.back() = "connection_queue";
        opts.push_back(kConnectionQueue);
        opts.push_back(nullptr);
    }
    start(opts.data(), limits, callbacks);
}

CivetServer::CivetServer(const char** options, const CivetCallbacks* callbacks, const void* userContextIn)
    : userContext(userContextIn) {
    start(options, CivetLimits(), callbacks);
}

bool parseAuthority(const std::string& text, std::string* host, int* port) {
    if (text.empty() || text.find_first_of("@ \t/\\?#") != std::string::npos) return false;
    size_t end;
    if (text[0] == '[') {
        end = text.find(']');
        if (end == std::string::npos) return false;
        ++end;
    } else {
        end = text.find(':');
        if (end == std::string::npos) end = text.size();
    }
    if (end == 0) return false;
    long number = 0;
    if (end < text.size()) {
        if (text[end] != ':' || end + 1 == text.size()) return false;
        for (size_t i = end + 1; i < text.size(); i++) {
            if (text[i] < '0' || text[i] > '9' || number > 65535) return false;
            number = number * 10 + (text[i] - '0');
        }
        if (number < 1 || number > 65535) return false;
    }
    std::string name = text.substr(0, end);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    if (host) *host = std::move(name);
    if (port) *port = int(number);
    return true;
}

std::vector<std::string> parseHostList(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i <= text.size(); i++) {
        const char c = i < text.size() ? text[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            word += c;
            continue;
        }
        std::string host;
        if (parseAuthority(word, &host, nullptr)) out.push_back(host);
        word.clear();
    }
    return out;
}

bool isLoopbackAddress(const std::string& address) {
    unsigned char addr[16];
    if (inet_pton(AF_INET, address.c_str(), addr) == 1) return addr[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), addr) == 1) {
        static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(addr, loopback6, 16) == 0 || (memcmp(addr, mapped4, 12) == 0 && addr[12] == 127);
    }
    return false;
}

bool CivetServer::hostServed(const char* value, const std::vector<std::string>& names) {
    if (!value) return true;
    std::string host;
    if (!parseAuthority(value, &host, nullptr)) return false;
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) return true;
    if (host.size() > 2 && host.front() == '[' && inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1)
        return true;
    if (host == "localhost") return true;
    for (const std::string& n : names)
        if (n == host) return true;
    return false;
}

void CivetServer::start(const char** options, const CivetLimits& limits, const CivetCallbacks* callbacks) {
    initLibraryOnce();
    context = nullptr;
    connections.clear();
    // Before the core starts: its workers call back at once.
    guard_ = std::make_unique<Guard>();
    Guard& g = *guard_;
    g.limits = limits;
    g.threads = int(optionOf(options, "num_threads", 50));
    g.reserved = int(settings().getInt("http_server", "reserved_workers", 3, 1, 1000, "workers"));
    g.busy_head_ms = int(settings().getInt("http_server", "busy_head_timeout_ms", 500, 100, 600000, "ms"));
    g.frames.max_frame = size_t(settings().getInt("websocket", "max_frame_kib", 1024, 1, 1 << 21, "KiB")) << 10;
    g.frames.idle_ms = int(optionOf(options, "websocket_timeout_ms", 30000));
    g.frames.ping = optionOf(options, "enable_websocket_ping_pong", 0) == 1;
    g.frames.stall_ms = int(optionOf(options, "request_timeout_ms", 30000));
    CivetCallbacks cb;
    if (callbacks) {
        cb = *callbacks;
        userCloseHandler = callbacks->connection_close;
        g.user_begin = callbacks->begin_request;
        g.user_init = callbacks->init_connection;
    } else {
        userCloseHandler = nullptr;
    }
    cb.connection_close = &CivetServer::closeHandler;
    cb.init_connection = &CivetServer::initConnectionHandler;
    cb.begin_request = &CivetServer::beginRequestHandler;
    context = mg_start(&cb, this, options);
    if (!context) {
        guard_.reset();
        throw CivetException("null context when constructing CivetServer. Possible problem binding to port.");
    }
    for (const mg_server_port& p : getListeningPortsFull()) g.ports.insert(p.port);
    g.sweeper = std::thread([this] { sweepSlowHeads(); });
}

CivetServer::~CivetServer() { close(); }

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

void CivetServer::close() {
    if (!context) return;
    {
        std::lock_guard<std::mutex> lock(guard_->mutex);
        guard_->stop = true;
        // The websockets read here wait on their sockets, not on the core.
        for (int fd : guard_->websockets) shutdown(fd, SHUT_RDWR);
    }
    guard_->wake.notify_all();
    if (guard_->sweeper.joinable()) guard_->sweeper.join();
    mg_stop(context);
    context = nullptr;
    guard_.reset();
}

// While workers are scarce, a connection that has not sent its whole request
// head some time after it was first seen is shut: its worker (or the one
// that takes it from the core's queue) finds it closed at once. Otherwise a
// few dozen clients sending a byte now and then hold every worker for the
// core's request time-out, again and again, and nothing else is answered.
void CivetServer::sweepSlowHeads() {
    Guard& g = *guard_;
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(g.mutex);
    while (!g.stop) {
        g.wake.wait_for(lock, std::chrono::milliseconds(200));
        if (g.stop) break;
        if (!g.pressed()) {
            g.first_seen.clear();
            g.whole.clear();
            continue;
        }
        const std::set<civetguard::PeerKey> heads = g.heads;
        lock.unlock();
        const Clock::time_point now = Clock::now();
        std::set<unsigned long> seen;
        civetguard::forEachServerSocket(g.ports, [&](int fd, const civetguard::PeerKey& key, unsigned long inode) {
            seen.insert(inode);
            if (heads.count(key) || g.whole.count(inode)) return;
            if (civetguard::headWaiting(fd)) {
                g.whole.insert(inode);
                return;
            }
            auto it = g.first_seen.emplace(inode, now).first;
            if (now - it->second < std::chrono::milliseconds(g.busy_head_ms)) return;
            shutdown(fd, SHUT_RDWR);
            g.first_seen.erase(it);
            ++g.cut;
        });
        for (auto it = g.first_seen.begin(); it != g.first_seen.end();)
            it = seen.count(it->first) ? std::next(it) : g.first_seen.erase(it);
        for (auto it = g.whole.begin(); it != g.whole.end();) it = seen.count(*it) ? std::next(it) : g.whole.erase(it);
        if (g.cut > 0 && now - g.reported >= std::chrono::seconds(10)) {
            fprintf(stderr, "HTTP server busy: closed %d connections that sent no whole request head within %d ms\n",
                    g.cut, g.busy_head_ms);
            fflush(stderr);
            g.cut = 0;
            g.reported = now;
        }
        lock.lock();
    }
}

bool CivetServer::holdWorker() {
    if (t_held == this) return true;
    if (!guard_) return false;
    const int most = guard_->threads - guard_->reserved;
    int held = guard_->held.load();
    do {
        if (held >= most) return false;
    } while (!guard_->held.compare_exchange_weak(held, held + 1));
    t_held = this;
    return true;
}

void CivetServer::releaseWorker() {
    if (t_held != this) return;
    guard_->held--;
    t_held = nullptr;
}

int CivetServer::heldWorkers() const { return guard_ ? guard_->held.load() : 0; }

int CivetServer::initConnectionHandler(const mg_connection* conn, void** conn_data) {
    auto* me = static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
    if (me && me->guard_) {
        {
            std::lock_guard<std::mutex> lock(me->guard_->mutex);
            me->guard_->serving.insert(conn);
        }
        if (me->guard_->user_init) return me->guard_->user_init(conn, conn_data);
    }
    return 0;
}

// Runs before any handler, file or check of the core. The core takes the
// first of several Content-Length values and reads "12abc" as 12; a proxy
// in front may read the body's end elsewhere, so such a request is refused.
int CivetServer::beginRequestHandler(mg_connection* conn) {
    bodyState().reset();
    if (!contentLengthIsClear(mg_get_request_info(conn))) {
        static const char reply[] =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
            "Conflicting Content-Length.\r\n";
        mg_write(conn, reply, sizeof reply - 1);
        // Where the body ends is unknown: nothing more is read from this connection.
        mg_close_connection(conn);
        return 400;
    }
    CivetServer* me = serverOf(conn);
    if (!me || !me->guard_) return 0;
    const CivetLimits& limits = me->guard_->limits;
    const mg_request_info* ri = mg_get_request_info(conn);
    if (limits.check_hosts && ri && (!limits.hosts_from_loopback_only || isLoopbackAddress(ri->remote_addr))) {
        const char* host = mg_get_header(conn, "Host");
        if (!hostServed(host, limits.hosts)) {
            me->guard_->host_log.print(stderr,
                                       "HTTP server on port %d: refused a request for host [%s], not a name of this "
                                       "server (\"allowed_hosts\" lists more)\n",
                                       ri->server_port, printable(host).c_str());
            civetReply(conn, 403, "text/plain", "Forbidden: this server does not answer to that host name\n");
            mg_close_connection(conn);
            return 403;
        }
    }
    civetguard::PeerKey key;
    if (civetguard::keyOf(conn, &key)) {
        std::lock_guard<std::mutex> lock(me->guard_->mutex);
        me->guard_->heads.insert(key);
    }
    return me->guard_->user_begin ? me->guard_->user_begin(conn) : 0;
}

CivetServer* CivetServer::serverOf(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    return ri ? static_cast<CivetServer*>(ri->user_data) : nullptr;
}

// Callbacks take the context from their connection, never from `context`:
// a worker may run one before mg_start has returned and the field is set.
void CivetServer::startConnection(CivetServer* me, mg_connection* conn) {
    mg_lock_context(mg_get_context(conn));
    me->connections[conn].postData.clear();
    mg_unlock_context(mg_get_context(conn));
}

int CivetServer::requestHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    startConnection(me, conn);
    auto* handler = static_cast<CivetHandler*>(cbdata);
    if (!handler) return 0;
    // A request with a body lasts as long as its client takes to send it:
    // it never takes the workers kept for static files and quick requests.
    if (hasBody(conn) && !holdWorkerOrRefuse(me, conn)) {
        // Reading the body would take the reserve after all.
        stopBodyReads(conn);
        return 503;
    }

    CivetHandler* serving = handler;
    try {
        if (handler->isHandlerFactory()) serving = handler->makeInstance(me, conn);
    } catch (const std::exception& e) {
        replyFailure(conn, e.what());
        return 500;
    } catch (...) {
        replyFailure(conn, nullptr);
        return 500;
    }
    if (!serving) {
        mg_printf(conn, "HTTP/1.1 500 ERROR\r\n");
        mg_printf(conn, "Content-Type: text/plain\r\n");
        mg_printf(conn, "Connection: close\r\n");
        mg_printf(conn, "\r\n");
        mg_printf(conn, "Handler pool exhausted");
        return 500;
    }

    using Plain = bool (CivetHandler::*)(CivetServer*, mg_connection*);
    using WithStatus = bool (CivetHandler::*)(CivetServer*, mg_connection*, int*);
    struct Method {
        const char* name;
        WithStatus withStatus;
        Plain plain;
    };
    static const Method methods[] = {
        {"GET", &CivetHandler::handleGet, &CivetHandler::handleGet},
        {"POST", &CivetHandler::handlePost, &CivetHandler::handlePost},
        {"HEAD", &CivetHandler::handleHead, &CivetHandler::handleHead},
        {"PUT", &CivetHandler::handlePut, &CivetHandler::handlePut},
        {"DELETE", &CivetHandler::handleDelete, &CivetHandler::handleDelete},
        {"OPTIONS", &CivetHandler::handleOptions, &CivetHandler::handleOptions},
        {"PATCH", &CivetHandler::handlePatch, &CivetHandler::handlePatch},
    };

    int status = -1;
    bool handled = false;
    try {
        const mg_request_info* ri = mg_get_request_info(conn);
        const char* method = ri && ri->request_method ? ri->request_method : "";
        for (const Method& m : methods) {
            if (strcmp(method, m.name) != 0) continue;
            status = -1;
            handled = (serving->*m.withStatus)(me, conn, &status);
            if (status < 0) handled = (serving->*m.plain)(me, conn);
            break;
        }
    } catch (const std::exception& e) {
        replyFailure(conn, e.what());
        status = 500;
    } catch (...) {
        replyFailure(conn, nullptr);
        status = 500;
    }

    if (serving != handler) {
        try {
            handler->releaseInstance(serving, me, conn);
        } catch (...) {
        }
    }
    drainBody(conn);
    me->releaseWorker();
    if (status >= 0) return status;
    return handled ? 1 : 0;
}

int CivetServer::webSocketConnectionHandler(const mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    if (!handler) return 1;
    try {
        return handler->handleConnection(me, conn) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void CivetServer::webSocketReadyHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    if (!me || !handler) return;
    try {
        handler->handleReadyState(me, conn);
    } catch (...) {
        // A websocket whose handler failed is closed.
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
        return;
    }
    // The core would buffer each frame whole, whatever length it declares,
    // and wait without end for a frame's rest: frames are read here
    // instead, bounded, and the core finds the socket shut afterwards.
    Guard* g = me->guard_.get();
    civetguard::PeerKey key;
    const int fd = g && civetguard::keyOf(conn, &key) ? civetguard::dupSocketOf(key) : -1;
    if (fd < 0) {
        fprintf(stderr, "websocket from %s:%d: its socket was not found, closed\n", key.addr.c_str(), key.port);
        fflush(stderr);
        const char error[2] = {char(1011 >> 8), char(1011 & 0xff)};
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, error, sizeof error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        if (g->stop) shutdown(fd, SHUT_RDWR);
        g->websockets.insert(fd);
    }
    civetguard::serveFrames(conn, fd, g->frames, [&](int bits, char* data, size_t length) {
        try {
            return handler->handleData(me, conn, bits, data, length);
        } catch (...) {
            return false;
        }
    });
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        g->websockets.erase(fd);
    }
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int CivetServer::webSocketDataHandler(mg_connection* conn, int bits, char* data, size_t length, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    if (!handler) return 1;
    try {
        return handler->handleData(me, conn, bits, data, length) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void CivetServer::webSocketCloseHandler(const mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    if (!me || !handler) return;
    try {
        handler->handleClose(me, conn);
    } catch (...) {
    }
}

int CivetServer::authHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    startConnection(me, conn);
    auto* handler = static_cast<CivetAuthHandler*>(cbdata);
    if (!handler) return 0;
    try {
        return handler->authorize(me, conn) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void CivetServer::closeHandler(const mg_connection* conn) {
    auto* me = static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
    if (!me) return;
    try {
        if (me->userCloseHandler) me->userCloseHandler(conn);
    } catch (...) {
    }
    mg_lock_context(mg_get_context(conn));
    me->connections.erase(conn);
    mg_unlock_context(mg_get_context(conn));
    bodyState().end();
    if (Guard* g = me->guard_.get()) {
        me->releaseWorker();
        civetguard::PeerKey key;
        const bool keyed = civetguard::keyOf(conn, &key);
        std::lock_guard<std::mutex> lock(g->mutex);
        g->serving.erase(conn);
        if (keyed) g->heads.erase(key);
    }
}

void CivetServer::addHandler(const std::string& uri, CivetHandler* handler) {
    mg_set_request_handler(context, uri.c_str(), &CivetServer::requestHandler, handler);
}

void CivetServer::removeHandler(const std::string& uri) { mg_set_request_handler(context, uri.c_str(), nullptr, nullptr); }

void CivetServer::addWebSocketHandler(const std::string& uri, CivetWebSocketHandler* handler) {
    mg_set_websocket_handler(context, uri.c_str(), &CivetServer::webSocketConnectionHandler,
                             &CivetServer::webSocketReadyHandler, &CivetServer::webSocketDataHandler,
                             &CivetServer::webSocketCloseHandler, handler);
}

void CivetServer::removeWebSocketHandler(const std::string& uri) {
    mg_set_websocket_handler(context, uri.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void CivetServer::addAuthHandler(const std::string& uri, CivetAuthHandler* handler) {
    mg_set_auth_handler(context, uri.c_str(), &CivetServer::authHandler, handler);
}

void CivetServer::removeAuthHandler(const std::string& uri) { mg_set_auth_handler(context, uri.c_str(), nullptr, nullptr); }

std::vector<mg_server_port> CivetServer::getListeningPortsFull() {
    std::vector<mg_server_port> ports(8);
    for (;;) {
        int n = mg_get_server_ports(context, int(ports.size()), ports.data());
        if (n < 0) return {};
        if (size_t(n) < ports.size()) {
            ports.resize(size_t(n));
            return ports;
        }
        ports.resize(ports.size() * 2);
    }
}

std::vector<int> CivetServer::getListeningPorts() {
    std::vector<int> out;
    for (const mg_server_port& p : getListeningPortsFull()) out.push_back(p.port);
    return out;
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
            if (declared && declared->content_length > (long long)kMaxParamBody) stopBodyReads(conn);
            for (;;) {
                int r = readBody(conn, buf, sizeof buf);
                if (r == 0) {
                    data.push_back('\0');
                    break;
                }
                if (r < 0 || data.size() + size_t(r) > kMaxParamBody) {
                    if (r > 0) stopBodyReads(conn);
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

bool CivetServer::getParam(const char* data, size_t length, const char* name, std::string& dst, size_t occurrence) {
    if (!data || !name) {
        dst.clear();
        return false;
    }
    std::vector<char> buf(256);
    for (;;) {
        int r = mg_get_var2(data, length, name, buf.data(), buf.size(), occurrence);
        if (r >= 0) {
            dst.assign(buf.data(), size_t(r));
            return true;
        }
        if (r != -2) break;
        buf.resize(buf.size() == 256 ? 512 : buf.size() * 2);
    }
    dst.clear();
    return false;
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
    bodySocket(conn);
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

int CivetServer::getCookie(mg_connection* conn, const std::string& name, std::string& value) {
    char buf[4096];
    buf[0] = '\0';
    const char* cookie = mg_get_header(conn, "Cookie");
    int r = mg_get_cookie(cookie, name.c_str(), buf, sizeof buf);
    value.assign(buf);
    return r;
}

const char* CivetServer::getHeader(mg_connection* conn, const std::string& name) {
    return mg_get_header(conn, name.c_str());
}

const char* CivetServer::getMethod(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    return ri ? ri->request_method : nullptr;
}

void CivetServer::urlDecode(const char* src, size_t length, std::string& dst, bool isFormUrlEncoded) {
    std::vector<char> buf(length + 1);
    int r = mg_url_decode(src, int(length), buf.data(), int(buf.size()), isFormUrlEncoded ? 1 : 0);
    if (r < 0) throw std::out_of_range("");
    dst.assign(buf.data(), size_t(r));
}

void CivetServer::urlDecode(const char* src, std::string& dst, bool isFormUrlEncoded) {
    urlDecode(src, strlen(src), dst, isFormUrlEncoded);
}

void CivetServer::urlEncode(const char* src, size_t length, std::string& dst, bool append) {
    if (!append) dst.clear();
    for (size_t i = 0; i < length; ++i) {
        if (src[i] == '\0') {
            dst.push_back('\0');
            continue;
        }
        char in[2] = {src[i], '\0'};
        char out[4];
        int r = mg_url_encode(in, out, sizeof out);
        if (r < 0) throw std::out_of_range("");
        dst.append(out, size_t(r));
    }
}

void CivetServer::urlEncode(const char* src, std::string& dst, bool append) { urlEncode(src, strlen(src), dst, append); }

bool holdWorkerOrRefuse(CivetServer* server, mg_connection* conn) {
    if (!server || server->holdWorker()) return true;
    mg_send_http_error(conn, 503, "%s", "Server busy, try again later");
    return false;
}

void civetReply(mg_connection* conn, int status, const char* content_type, const std::string& body) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status,
              mg_get_response_code_text(conn, status), content_type, body.size());
    mg_write(conn, body.data(), body.size());
}
