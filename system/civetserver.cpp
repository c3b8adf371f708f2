// Request routing of the server wrapper: the core's callbacks, each
// request to its handler (a factory's own instance), a websocket's frames
// to its handler, and the request utilities. Guarantees: nothing a handler
// throws ends the process (a request gets a plain 500, a websocket is
// closed); a request with a conflicting Content-Length, or for a host name
// the server does not answer to, is refused before any handler or file; a
// request with a body holds a worker for it or is refused with 503.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/config_file.h"
#include "system/civet_internal.h"

using civetinternal::bodyState;
using civetinternal::drainBody;
using civetinternal::hasBody;
using civetinternal::printable;
using civetinternal::stopBodyReads;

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

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and shutdown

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
    g.websocket_places = std::max(0, g.threads - 2 * g.reserved);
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

// ---------------------------------------------------------------------------
// Request callbacks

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
    if (limits.check_hosts && ri) {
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

// ---------------------------------------------------------------------------
// Websocket callbacks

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

// ---------------------------------------------------------------------------
// Authorization and connection end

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

// ---------------------------------------------------------------------------
// Handler registration and ports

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

// ---------------------------------------------------------------------------
// Request utilities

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

void civetReply(mg_connection* conn, int status, const char* content_type, const std::string& body) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status,
              mg_get_response_code_text(conn, status), content_type, body.size());
    mg_write(conn, body.data(), body.size());
}
