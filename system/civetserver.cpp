#include "system/civetserver.h"

#include <civetweb.h>
#include <cstring>

namespace {
struct Route {
    CivetServer* server;
    CivetHandler* handler;
};

void initLibraryOnce() {
    static bool done = (mg_init_library(0), true);
    (void)done;
}
} // namespace

CivetServer::CivetServer(const std::vector<std::string>& options, const mg_callbacks* callbacks, void* user_data) {
    initLibraryOnce();
    std::vector<const char*> opts;
    for (const auto& o : options) opts.push_back(o.c_str());
    opts.push_back(nullptr);
    mg_callbacks cb;
    memset(&cb, 0, sizeof cb);
    if (callbacks) cb = *callbacks;
    ctx_ = mg_start(&cb, user_data, opts.data());
    if (!ctx_) throw CivetException("null context when constructing CivetServer. Possible problem binding to port.");
}

CivetServer::~CivetServer() {
    if (ctx_) mg_stop(ctx_);
}

int CivetServer::dispatch(mg_connection* conn, void* cbdata) {
    auto* route = static_cast<Route*>(cbdata);
    const mg_request_info* ri = mg_get_request_info(conn);
    bool handled = false;
    const char* m = ri->request_method;
    if (strcmp(m, "GET") == 0) handled = route->handler->handleGet(route->server, conn);
    else if (strcmp(m, "POST") == 0) handled = route->handler->handlePost(route->server, conn);
    else if (strcmp(m, "PUT") == 0) handled = route->handler->handlePut(route->server, conn);
    else if (strcmp(m, "DELETE") == 0) handled = route->handler->handleDelete(route->server, conn);
    if (!handled) civetReply(conn, 405, "text/plain", "Method Not Allowed\n");
    return 1;
}

void CivetServer::addHandler(const std::string& uri, CivetHandler* handler) {
    // The route record lives as long as the server.
    auto* route = new Route{this, handler};
    mg_set_request_handler(ctx_, uri.c_str(), &CivetServer::dispatch, route);
}

void CivetServer::removeHandler(const std::string& uri) { mg_set_request_handler(ctx_, uri.c_str(), nullptr, nullptr); }

void civetReply(mg_connection* conn, int status, const char* content_type, const std::string& body) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", status,
              mg_get_response_code_text(conn, status), content_type, body.size());
    mg_write(conn, body.data(), body.size());
}
