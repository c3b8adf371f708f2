// Request routing of the server wrapper: the core's callbacks, each
// request to its handler (a factory's own instance), a websocket's frames
// to its handler, and the request utilities. Guarantees: nothing a handler
// throws ends the process (a request gets a plain 500, a websocket is
// closed); a request with a conflicting Content-Length, or for a host name
// the server does not answer to, is refused before any handler or file; a
// request with a body holds a worker for it or is refused with 503. Each
// request is a CivetRequest, made when its head arrived and ended when the
// core has finished it, kept by Dispatch, where the core's callbacks find
// it. It reads its body through the server's CivetBodyPacer and holds its
// place of the server's CivetWorkers.
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/config_file.h"
#include "base/log_limit.h"
#include "system/civet_body.h"
#include "system/civet_chunk_hook.h"
#include "system/civet_guard.h"
#include "system/civet_internal.h"
#include "system/civet_workers.h"

using civetinternal::printable;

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

struct CivetServer::Dispatch {
    CivetLimits limits;
    LogLimit host_log;  // requests for names the server does not answer to
    LogLimit handshake_log;  // websockets whose handshake the core failed after their handler took them
    civetguard::FrameLimits frames;
    int (*user_begin)(mg_connection*) = nullptr;
    void (*user_end)(const mg_connection*, int) = nullptr;
    int (*user_init)(const mg_connection*, void**) = nullptr;
    int (*user_error)(mg_connection*, int, const char*) = nullptr;

    std::set<int> ports;  // listened on

    std::mutex mutex;  // below
    std::set<int> websockets;  // descriptors of websockets read here
    bool stop = false;
    bool opened = true;  // false while requests are held (CivetLimits::held)
    std::condition_variable opening;
    // The request running on each connection, from its head to its end:
    // the one way to it. Not the connection's user data: the core forgets
    // that when a handler closes its own connection, and the request must
    // end all the same.
    std::map<const mg_connection*, std::unique_ptr<CivetRequest>> requests;
};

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
    // Before the core starts: its workers call back at once.
    dispatch_ = std::make_unique<Dispatch>();
    Dispatch& d = *dispatch_;
    d.limits = limits;
    d.opened = !limits.held;
    d.frames.max_frame = size_t(settings().getInt("websocket", "max_frame_kib", 1024, 1, 1 << 21, "KiB")) << 10;
    d.frames.idle_ms = int(optionOf(options, "websocket_timeout_ms", 30000));
    d.frames.ping = optionOf(options, "enable_websocket_ping_pong", 0) == 1;
    d.frames.stall_ms = int(optionOf(options, "request_timeout_ms", 30000));
    bodies_ = std::make_unique<CivetBodyPacer>(d.frames.stall_ms, limits.body_time_limit_ms);
    workers_ = std::make_unique<CivetWorkers>(
        int(optionOf(options, "num_threads", 50)),
        limits.reserved_workers,
        int(settings().getInt("http_server", "busy_head_timeout_ms", 500, 100, 600000, "ms")));
    CivetCallbacks cb;
    if (callbacks) {
        cb = *callbacks;
        userCloseHandler = callbacks->connection_close;
        d.user_begin = callbacks->begin_request;
        d.user_end = callbacks->end_request;
        d.user_init = callbacks->init_connection;
        d.user_error = callbacks->http_error;
    } else {
        userCloseHandler = nullptr;
    }
    cb.connection_close = &CivetServer::closeHandler;
    cb.init_connection = &CivetServer::initConnectionHandler;
    cb.begin_request = &CivetServer::beginRequestHandler;
    cb.end_request = &CivetServer::endRequestHandler;
    cb.http_error = &CivetServer::httpErrorHandler;
    civetguard::proveChunkFilter();
    context = mg_start(&cb, this, options);
    if (!context) {
        workers_.reset();
        bodies_.reset();
        dispatch_.reset();
        throw CivetException("null context when constructing CivetServer. Possible problem binding to port.");
    }
    std::set<int>& ports = dispatch_->ports;
    for (const mg_server_port& p : getListeningPortsFull()) ports.insert(p.port);
    civetguard::setRequestTimeout(ports, d.frames.stall_ms);
    workers_->startSweep(ports);
}

CivetServer::~CivetServer() { close(); }

void CivetServer::open() {
    if (!dispatch_) return;
    {
        std::lock_guard<std::mutex> lock(dispatch_->mutex);
        dispatch_->opened = true;
    }
    dispatch_->opening.notify_all();
}

void CivetServer::close() {
    if (!context) return;
    {
        std::lock_guard<std::mutex> lock(dispatch_->mutex);
        dispatch_->stop = true;
        // The websockets read here wait on their sockets, not on the core.
        for (int fd : dispatch_->websockets) shutdown(fd, SHUT_RDWR);
    }
    dispatch_->opening.notify_all();
    workers_->stopSweep();
    civetguard::wakeListeners(dispatch_->ports);
    mg_stop(context);
    context = nullptr;
    // Requests the core left unended give their places back first.
    dispatch_->requests.clear();
    workers_.reset();
    bodies_.reset();
    dispatch_.reset();
}

// ---------------------------------------------------------------------------
// Request callbacks

int CivetServer::initConnectionHandler(const mg_connection* conn, void** conn_data) {
    *conn_data = nullptr;
    auto* me = static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
    if (me && me->workers_) {
        me->workers_->opened(conn);
        if (me->dispatch_->user_init) return me->dispatch_->user_init(conn, conn_data);
    }
    return 0;
}

CivetRequest* CivetServer::requestOf(const mg_connection* conn) {
    if (!conn || !dispatch_) return nullptr;
    std::lock_guard<std::mutex> lock(dispatch_->mutex);
    auto it = dispatch_->requests.find(conn);
    return it == dispatch_->requests.end() ? nullptr : it->second.get();
}

// Where a request enters: its CivetRequest is made here, before any
// handler, file or check of the core. The core takes the first of several
// Content-Length values and reads "12abc" as 12; a proxy in front may read
// the body's end elsewhere, so such a request is refused.
int CivetServer::beginRequestHandler(mg_connection* conn) {
    auto* owner = static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
    if (owner && owner->dispatch_) {
        auto request = std::make_unique<CivetRequest>(owner, conn, owner->bodies_.get(), owner->workers_.get());
        std::lock_guard<std::mutex> lock(owner->dispatch_->mutex);
        // One the core did not end is replaced here (and ends after the lock).
        owner->dispatch_->requests[conn].swap(request);
    }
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
    if (!me || !me->dispatch_) return 0;
    const CivetLimits& limits = me->dispatch_->limits;
    const mg_request_info* ri = mg_get_request_info(conn);
    if (limits.check_hosts && ri) {
        const char* host = mg_get_header(conn, "Host");
        if (!hostServed(host, limits.hosts)) {
            me->dispatch_->host_log.print(stderr,
                                       "HTTP server on port %d: refused a request for host [%s], not a name of this "
                                       "server (\"allowed_hosts\" lists more)\n",
                                       ri->server_port, printable(host).c_str());
            civetReply(conn, 403, "text/plain",
                       "Forbidden: this server does not answer to that host name; to open it by this name, list "
                       "the name in allowed_hosts of the server's section ([http_server] or [remote_control]) "
                       "in conf/tavex.conf beside the program\n");
            mg_close_connection(conn);
            return 403;
        }
    }
    civetguard::PeerKey key;
    if (civetguard::keyOf(conn, &key)) me->workers_->headArrived(key);
    // A held server's owner registers its handlers first: a request that
    // came as soon as the port accepted waits for them, not a 404.
    {
        Dispatch& d = *me->dispatch_;
        std::unique_lock<std::mutex> lock(d.mutex);
        if (!d.opening.wait_for(lock, std::chrono::milliseconds(CivetLimits::kHeldMs),
                             [&] { return d.opened || d.stop; })) {
            d.opened = true;
            fprintf(stderr, "HTTP server on port %d: its handlers were not all in place after %d s, serving\n",
                    ri ? ri->server_port : 0, CivetLimits::kHeldMs / 1000);
            fflush(stderr);
        }
    }
    return me->dispatch_->user_begin ? me->dispatch_->user_begin(conn) : 0;
}

// The request has ended (a websocket's, once it closed): its place is given
// back and its body's socket closed.
void CivetServer::endRequestHandler(const mg_connection* conn, int status) {
    auto* me = static_cast<CivetServer*>(mg_get_user_data(mg_get_context(conn)));
    if (!me || !me->dispatch_) return;
    if (me->dispatch_->user_end) {
        try {
            me->dispatch_->user_end(conn, status);
        } catch (...) {
        }
    }
    std::unique_ptr<CivetRequest> ended;
    {
        std::lock_guard<std::mutex> lock(me->dispatch_->mutex);
        auto it = me->dispatch_->requests.find(conn);
        if (it == me->dispatch_->requests.end()) return;
        ended.swap(it->second);
        me->dispatch_->requests.erase(it);
    }
    // Whatever its handler took goes back with it; a websocket that never
    // opened after its handler took it was refused by the core (a key too
    // long for it, say), which then calls no close handler.
    if (ended->webSocket() == CivetRequest::WebSocket::kAccepted) {
        const mg_request_info* ri = mg_get_request_info(conn);
        me->dispatch_->handshake_log.print(
            stderr, "HTTP server on port %d: refused a websocket from %s: its handshake failed (%d); what its "
                    "handler took for it is given back\n",
            ri ? ri->server_port : 0, ri && ri->remote_addr[0] ? ri->remote_addr : "?", status);
    }
    ended.reset();
}

// The core's own error answers (404, 405, 411, 400, the 503 of a refused
// body) carry no length and end with the connection: the same answer,
// with its length, so that its end is known whatever the connection does.
int CivetServer::httpErrorHandler(mg_connection* conn, int status, const char* errmsg) {
    CivetServer* me = serverOf(conn);
    if (me && me->dispatch_ && me->dispatch_->user_error) {
        const int r = me->dispatch_->user_error(conn, status, errmsg);
        if (r == 0) return 0;
    }
    // Without a body: 1xx, 204 and 304 (the core's own answer is right).
    if (status < 200 || status == 204 || status == 304) return 1;
    const std::string body = "Error " + std::to_string(status) + ": " + mg_get_response_code_text(conn, status) +
                             "\n" + (errmsg ? errmsg : "");
    const CivetRequest* request = me ? me->requestOf(conn) : nullptr;
    if (request && request->webSocket() == CivetRequest::WebSocket::kAccepted) {
        // A websocket's handshake the core failed after its handler took
        // it: the core's response head has gone its websocket way and
        // sends nothing, so the answer is written whole here.
        civetReply(conn, status, "text/plain; charset=utf-8", body);
        return 0;
    }
    if (mg_response_header_start(conn, status) != 0) return 1;
    mg_response_header_add(conn, "Cache-Control", "no-cache, no-store, must-revalidate, private, max-age=0", -1);
    mg_response_header_add(conn, "Expires", "0", -1);
    mg_response_header_add(conn, "Pragma", "no-cache", -1);
    mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
    // The core ends the connection after a request it could not read, and
    // a refused body is read no further: the answer says so. After others
    // the core says itself whether the connection goes on.
    const bool unreadable = status == 400 || status == 411 || status == 413 || status == 414 || status == 417 ||
                            status == 431 || status == 505;
    if (unreadable || (CivetBodyPacer::declared(conn) && request && request->body().stopped))
        mg_response_header_add(conn, "Connection", "close", -1);
    mg_response_header_send(conn);
    // A HEAD answer has the length of the body it would have, and no body.
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!(ri && ri->request_method && strcmp(ri->request_method, "HEAD") == 0)) mg_write(conn, body.data(), body.size());
    return 0;
}

CivetServer* CivetServer::serverOf(const mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    return ri ? static_cast<CivetServer*>(ri->user_data) : nullptr;
}

// Callbacks take the context from their connection, never from `context`:
// a worker may run one before mg_start has returned and the field is set.
int CivetServer::requestHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    auto* handler = static_cast<CivetHandler*>(cbdata);
    if (!handler) return 0;
    // Made where the request entered, which every request passes.
    CivetRequest* found = me->requestOf(conn);
    if (!found) {
        replyFailure(conn, "request not found");
        return 500;
    }
    CivetRequest& request = *found;
    // A request with a body lasts as long as its client takes to send it:
    // it takes a place of the pool, as pages, streams and websockets do.
    if (CivetBodyPacer::declared(conn) && !request.holdPlace(CivetAddressShares::Kind::kBody)) {
        // Reading the body would take the reserve after all; the answer
        // says that the connection ends.
        CivetBodyPacer::stop(request.body());
        mg_send_http_error(conn, 503, "%s", "Server busy, try again later");
        CivetBodyPacer::end(request.body());
        return 503;
    }

    CivetHandler* serving = handler;
    try {
        if (handler->isHandlerFactory()) serving = handler->makeInstance(request);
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

    using Plain = bool (CivetHandler::*)(CivetRequest&);
    using WithStatus = bool (CivetHandler::*)(CivetRequest&, int*);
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
            handled = (serving->*m.withStatus)(request, &status);
            if (status < 0) handled = (serving->*m.plain)(request);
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
            handler->releaseInstance(serving, request);
        } catch (...) {
        }
    }
    if (me->bodies_) me->bodies_->drain(request.body());
    request.releasePlace();
    if (status >= 0) return status;
    return handled ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Websocket callbacks

int CivetServer::webSocketConnectionHandler(const mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    CivetRequest* request = me ? me->requestOf(conn) : nullptr;
    if (!handler || !request) return 1;
    try {
        if (!handler->handleConnection(*request)) return 1;
    } catch (...) {
        return 1;
    }
    request->noteWebSocket(CivetRequest::WebSocket::kAccepted);
    return 0;
}

void CivetServer::webSocketReadyHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    CivetRequest* request = me ? me->requestOf(conn) : nullptr;
    if (!me || !handler || !request) return;
    request->noteWebSocket(CivetRequest::WebSocket::kOpen);
    try {
        handler->handleReadyState(*request);
    } catch (...) {
        // A websocket whose handler failed is closed.
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "", 0);
        return;
    }
    // The core would buffer each frame whole, whatever length it declares,
    // and wait without end for a frame's rest: frames are read here
    // instead, bounded, and the core finds the socket shut afterwards.
    Dispatch* d = me->dispatch_.get();
    civetguard::PeerKey key;
    const int fd = d && civetguard::keyOf(conn, &key) ? civetguard::dupSocketOf(key) : -1;
    if (fd < 0) {
        fprintf(stderr, "websocket from %s:%d: its socket was not found, closed\n", key.addr.c_str(), key.port);
        fflush(stderr);
        const char error[2] = {char(1011 >> 8), char(1011 & 0xff)};
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, error, sizeof error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->stop) shutdown(fd, SHUT_RDWR);
        d->websockets.insert(fd);
    }
    civetguard::serveFrames(conn, fd, d->frames, [&](int bits, char* data, size_t length) {
        try {
            return handler->handleData(*request, bits, data, length);
        } catch (...) {
            return false;
        }
    });
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->websockets.erase(fd);
    }
    if (request->placeEnded()) {
        // Its place went to a client that held none: try again later.
        const char again[2] = {char(1013 >> 8), char(1013 & 0xff)};
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, again, sizeof again);
    }
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int CivetServer::webSocketDataHandler(mg_connection* conn, int bits, char* data, size_t length, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    CivetRequest* request = me ? me->requestOf(conn) : nullptr;
    if (!handler || !request) return 1;
    try {
        return handler->handleData(*request, bits, data, length) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void CivetServer::webSocketCloseHandler(const mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    auto* handler = static_cast<CivetWebSocketHandler*>(cbdata);
    CivetRequest* request = me ? me->requestOf(conn) : nullptr;
    if (!me || !handler || !request) return;
    try {
        handler->handleClose(*request);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Authorization and connection end

int CivetServer::authHandler(mg_connection* conn, void* cbdata) {
    CivetServer* me = serverOf(conn);
    if (!me) return 0;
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
    // Nothing of the connection is read any more, also not by its request
    // still running (a handler that closed its own), and its place is free.
    if (CivetRequest* request = me->requestOf(conn)) {
        request->body().end();
        request->releasePlace();
    }
    if (me->workers_) me->workers_->closed(conn);
}

// ---------------------------------------------------------------------------
// Workers and bodies

bool CivetServer::holdWorker(CivetRequest& request, Lasting kind) {
    return request.holdPlace(kind == Lasting::kStream ? CivetAddressShares::Kind::kStream
                                                      : CivetAddressShares::Kind::kPage);
}

bool CivetServer::holdWorkerForWebSocket(CivetRequest& request) {
    return request.holdPlace(CivetAddressShares::Kind::kWebSocket);
}

void CivetServer::releaseWorker(CivetRequest& request) { request.releasePlace(); }

int CivetServer::heldWorkers() const { return workers_ ? workers_->held() : 0; }

int CivetServer::websocketPlaces() const { return workers_ ? workers_->websocketPlaces() : 0; }

bool holdWorkerOrRefuse(CivetRequest& request, CivetServer::Lasting kind) {
    CivetServer* server = request.server();
    if (!server || server->holdWorker(request, kind)) return true;
    mg_send_http_error(request.conn(), 503, "%s", "Server busy, try again later");
    return false;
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
// Header utilities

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
    // A HEAD answer has the length of the body it would have, and no body.
    const mg_request_info* ri = mg_get_request_info(conn);
    if (ri && ri->request_method && strcmp(ri->request_method, "HEAD") == 0) return;
    mg_write(conn, body.data(), body.size());
}
