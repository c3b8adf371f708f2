#include "system/civetserver.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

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
} // namespace

CivetCallbacks::CivetCallbacks() { memset(static_cast<mg_callbacks*>(this), 0, sizeof(mg_callbacks)); }

CivetServer::CivetServer(const std::vector<std::string>& options, const CivetCallbacks* callbacks,
                         const void* userContextIn)
    : userContext(userContextIn) {
    std::vector<const char*> opts;
    opts.reserve(options.size() + 1);
    for (const auto& o : options) opts.push_back(o.c_str());
    opts.push_back(nullptr);
    start(opts.data(), callbacks);
}

CivetServer::CivetServer(const char** options, const CivetCallbacks* callbacks, const void* userContextIn)
    : userContext(userContextIn) {
    start(options, callbacks);
}

void CivetServer::start(const char** options, const CivetCallbacks* callbacks) {
    initLibraryOnce();
    context = nullptr;
    connections.clear();
    CivetCallbacks cb;
    if (callbacks) {
        cb = *callbacks;
        userCloseHandler = callbacks->connection_close;
        userBeginRequest = callbacks->begin_request;
    } else {
        userCloseHandler = nullptr;
        userBeginRequest = nullptr;
    }
    cb.connection_close = &CivetServer::closeHandler;
    cb.begin_request = &CivetServer::beginRequest;
    context = mg_start(&cb, this, options);
    if (!context) throw CivetException("null context when constructing CivetServer. Possible problem binding to port.");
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

// Runs before any handler, file or check of the core. The core takes the
// first of several Content-Length values and reads "12abc" as 12; a proxy
// in front may read the body's end elsewhere, so such a request is refused.
int CivetServer::beginRequest(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!contentLengthIsClear(ri)) {
        static const char reply[] =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
            "Conflicting Content-Length.\r\n";
        mg_write(conn, reply, sizeof reply - 1);
        // Where the body ends is unknown: nothing more is read from this connection.
        mg_close_connection(conn);
        return 400;
    }
    CivetServer* me = ri ? static_cast<CivetServer*>(ri->user_data) : nullptr;
    return me && me->userBeginRequest ? me->userBeginRequest(conn) : 0;
}

void CivetServer::close() {
    if (context) {
        mg_stop(context);
        context = nullptr;
    }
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
    }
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
            for (;;) {
                int r = mg_read(conn, buf, sizeof buf);
                if (r == 0) {
                    data.push_back('\0');
                    break;
                }
                if (r < 0 || data.size() + size_t(r) > kMaxParamBody) {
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
        int r = mg_read(conn, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    mg_unlock_connection(conn);
    return out;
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
