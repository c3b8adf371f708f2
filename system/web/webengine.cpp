#include "system/web/webengine.h"

#include "js/vmsystem.h"

int WebEngine::http_port = 8080;

WebEngine* WebEngine::getInstance() {
    static WebEngine instance;
    return &instance;
}

WebEngine::WebEngine() : port_(http_port) {}

std::string WebEngine::getRootPath() const { return VMSystem::getInstance()->getWebRoot(); }

std::vector<std::string> WebEngine::serverOptions(const std::string& ports, const std::string& root) {
    return {"num_threads", "15", "enable_keep_alive", "no", "keep_alive_timeout_ms", "0", "request_timeout_ms", "10000",
            "enable_auth_domain_check", "no", "listening_ports", ports, "document_root", root, "error_log_file",
            root + "/error.log",
            // A websocket holds a worker. After this many ms without a frame
            // the server pings; a client that answers none of six pings is
            // closed at the seventh time-out, some 35 s after its last frame.
            // Clients that answer (browsers do) stay however long they listen.
            "enable_websocket_ping_pong", "yes", "websocket_timeout_ms", "5000",
            // Websocket frames go out in two writes: without this the second
            // waits for the client's delayed ACK, some 40 ms per answer.
            "tcp_nodelay", "1"};
}
