// C++ object layer over the embedded HTTP and websocket server's C interface:
// one running server per object, handlers registered per URI, handler
// factories that give each request its own instance, and header utilities.
// Each request is a CivetRequest (civet_request.h), passed to its handlers:
// its body, its parameters and its place are its own.
#pragma once

#include <civetweb.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/civet_request.h"

class CivetServer;

class CivetException : public std::runtime_error {
public:
    explicit CivetException(const std::string& msg) : std::runtime_error(msg) {}
};

// The core's callback table, every entry null until set.
struct CivetCallbacks : public mg_callbacks {
    CivetCallbacks();
};

// Answers the requests of one URI, each given as its CivetRequest (its
// server and connection, its place and its body). The status form answers
// by setting the status to 0 or more; leaving it negative asks for the
// plain form.
class CivetHandler {
public:
    virtual ~CivetHandler() {}
    // A factory hands out one instance per request and takes it back.
    virtual bool isHandlerFactory() { return false; }
    virtual CivetHandler* makeInstance(CivetRequest&) { return nullptr; }
    virtual void releaseInstance(CivetHandler*, CivetRequest&) {}

    virtual bool handleGet(CivetRequest&) { return false; }
    virtual bool handleGet(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handlePost(CivetRequest&) { return false; }
    virtual bool handlePost(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handleHead(CivetRequest&) { return false; }
    virtual bool handleHead(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handlePut(CivetRequest&) { return false; }
    virtual bool handlePut(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handleDelete(CivetRequest&) { return false; }
    virtual bool handleDelete(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handleOptions(CivetRequest&) { return false; }
    virtual bool handleOptions(CivetRequest&, int* status) { return defaultStatus(status); }
    virtual bool handlePatch(CivetRequest&) { return false; }
    virtual bool handlePatch(CivetRequest&, int* status) { return defaultStatus(status); }

private:
    static bool defaultStatus(int* status) {
        if (status) *status = -1;
        return false;
    }
};

// A websocket's handler: its request (the upgrade) lasts until it closed,
// or until the core failed its handshake after handleConnection accepted it
// (then neither handleReadyState nor handleClose runs). A handler keeps
// what it takes for one in the request's handlerData, which the request's
// end gives back either way.
class CivetWebSocketHandler {
public:
    virtual ~CivetWebSocketHandler() {}
    virtual bool handleConnection(CivetRequest&) { return true; }
    virtual void handleReadyState(CivetRequest&) {}
    virtual bool handleData(CivetRequest&, int /*bits*/, char* /*data*/, size_t /*length*/) { return true; }
    virtual void handleClose(CivetRequest&) {}
};

class CivetAuthHandler {
public:
    virtual ~CivetAuthHandler() {}
    virtual bool authorize(CivetServer*, mg_connection*) = 0;
};

// What a server holds its clients to beyond the core's options.
struct CivetLimits {
    // Whether "Host" is checked, whatever the client's address. A browser
    // names in it the host of the page it loaded: a page whose DNS name an
    // attacker re-points at this machine (or at its LAN address) names the
    // attacker's host, and is refused before any handler or file.
    bool check_hosts = false;
    // Names a request may give besides IP literals and "localhost": lower
    // case, without port.
    std::vector<std::string> hosts;
    // A request body must arrive whole within this; ms.
    int body_time_limit_ms = 60000;
    // Workers of this server that requests that may last (pages, streams,
    // uploads, websockets, bodies) never take: they stay for static files
    // and quick handlers. The rest are the places of those requests, and
    // the workers less twice this are the websockets' places.
    int reserved_workers = 3;
    // Whether requests wait after their head until open() (at most
    // kHeldMs): an owner that registers its handlers once the server
    // listens answers nothing before them.
    bool held = false;
    static constexpr int kHeldMs = 10000;
};

// A URL's authority or a Host value, "host[:port]": the host in lower case
// (an IPv6 literal keeps its brackets) and the port, 0 when none is named.
// False for anything else: no host, a character that has no place there
// (user info, a blank, a path), or a port outside 1..65535.
bool parseAuthority(const std::string& text, std::string* host, int* port);

// The host names of a setting's text (names or addresses separated by
// commas or blanks, an optional ":port" dropped), lower case.
std::vector<std::string> parseHostList(const std::string& text);

// Whether the address text is one of this host's loopback addresses.
bool isLoopbackAddress(const std::string& address);

class CivetServer {
public:
    // options: key, value strings alternately. Throws CivetException when the
    // core cannot start (for example when the port is taken).
    CivetServer(const std::vector<std::string>& options, const CivetCallbacks* callbacks = nullptr,
                const void* userContext = nullptr);
    CivetServer(const std::vector<std::string>& options, const CivetLimits& limits,
                const CivetCallbacks* callbacks = nullptr, const void* userContext = nullptr);
    CivetServer(const char** options, const CivetCallbacks* callbacks = nullptr, const void* userContext = nullptr);
    virtual ~CivetServer();
    CivetServer(const CivetServer&) = delete;
    CivetServer& operator=(const CivetServer&) = delete;

    void close();
    mg_context* getContext() const { return context; }
    // Lets the requests of a held server through (see CivetLimits::held).
    void open();

    void addHandler(const std::string& uri, CivetHandler* handler);
    void removeHandler(const std::string& uri);
    void addWebSocketHandler(const std::string& uri, CivetWebSocketHandler* handler);
    void removeWebSocketHandler(const std::string& uri);
    void addAuthHandler(const std::string& uri, CivetAuthHandler* handler);
    void removeAuthHandler(const std::string& uri);

    std::vector<mg_server_port> getListeningPortsFull();
    std::vector<int> getListeningPorts();

    // What a lasting request is, for its place: a page (never ended for
    // another client while its script runs) or a stream (ended when a client
    // that holds nothing needs its place).
    enum class Lasting { kPage, kStream };
    // Keeps the request's worker for a request that may last (a page, a
    // stream, an upload, a websocket) until it ends, taking one
    // place of a pool: all workers but the limits' reserved_workers, which
    // stay for static files and quick handlers. A client address that holds
    // no place takes any free one; one that holds some takes another only
    // while a place stays free after it, for addresses that hold none. When
    // an address that holds none finds no place, the address that holds the
    // most gives up a place that can be ended (a websocket, a body still
    // arriving, a stream; among equals the one opened last), or, when every
    // address holds one, the body arriving longest is ended; this request
    // waits up to 3 s for it.
    // False (with one line, rate-limited), keeping nothing, when refused.
    // Free for a request that already holds one. Any thread that serves the
    // request may call it: the hold is the request's.
    bool holdWorker(CivetRequest& request, Lasting kind = Lasting::kPage);
    // holdWorker for a websocket, which never takes the last free place, and
    // of which there are at most the workers but twice reserved_workers.
    // One ended for another client is closed with status 1013 (try again
    // later). A request with a body holds its worker the same way before its
    // handler runs; one ended while it arrives is answered 503.
    bool holdWorkerForWebSocket(CivetRequest& request);
    // Gives the request's hold (and its place) back before it ends.
    void releaseWorker(CivetRequest& request);
    // Workers held so (tests wait on it).
    int heldWorkers() const;
    // Websockets the server holds at most (0 before it starts).
    int websocketPlaces() const;

    // Whether a Host header value names this server for a browser: an IP
    // literal (a page cannot re-point one), "localhost", or one of names,
    // each also with the root's trailing dot. A request without Host (no
    // browser) passes.
    static bool hostServed(const char* host, const std::vector<std::string>& names);

    static int getCookie(mg_connection* conn, const std::string& name, std::string& value);
    static const char* getHeader(mg_connection* conn, const std::string& name);
    static const char* getMethod(mg_connection* conn);
    static void urlDecode(const char* src, size_t length, std::string& dst, bool isFormUrlEncoded = true);
    static void urlDecode(const char* src, std::string& dst, bool isFormUrlEncoded = true);
    static void urlEncode(const char* src, size_t length, std::string& dst, bool append = false);
    static void urlEncode(const char* src, std::string& dst, bool append = false);

    // False when the request's Content-Length headers do not name one plain
    // decimal length: several that differ, a comma list that differs, or a
    // value with other characters. No header at all is fine.
    static bool contentLengthIsClear(const mg_request_info* ri);

protected:
    mg_context* context = nullptr;
    const void* userContext = nullptr;
    void (*userCloseHandler)(const mg_connection*) = nullptr;

private:
    // What the callbacks keep beyond the bodies and the workers.
    struct Dispatch;

    void start(const char** options, const CivetLimits& limits, const CivetCallbacks* callbacks);
    static CivetServer* serverOf(const mg_connection* conn);
    // The request running on conn, from its head to its end; null outside.
    CivetRequest* requestOf(const mg_connection* conn);

    static int requestHandler(mg_connection* conn, void* cbdata);
    static int webSocketConnectionHandler(const mg_connection* conn, void* cbdata);
    static void webSocketReadyHandler(mg_connection* conn, void* cbdata);
    static int webSocketDataHandler(mg_connection* conn, int bits, char* data, size_t length, void* cbdata);
    static void webSocketCloseHandler(const mg_connection* conn, void* cbdata);
    static int authHandler(mg_connection* conn, void* cbdata);
    static void closeHandler(const mg_connection* conn);
    static int initConnectionHandler(const mg_connection* conn, void** conn_data);
    static int beginRequestHandler(mg_connection* conn);
    static void endRequestHandler(const mg_connection* conn, int status);
    static int httpErrorHandler(mg_connection* conn, int status, const char* errmsg);

    // Made before the core starts (its workers call back at once), gone
    // after it stopped.
    std::unique_ptr<Dispatch> dispatch_;
    std::unique_ptr<CivetBodyPacer> bodies_;
    std::unique_ptr<CivetWorkers> workers_;
};

// CivetServer::holdWorker for a request handler: true to go on (also
// without a server); false after a 503 reply when no worker may be held.
bool holdWorkerOrRefuse(CivetRequest& request, CivetServer::Lasting kind = CivetServer::Lasting::kPage);

// Writes a complete response with the given status, type and body (a HEAD
// request's without its body).
void civetReply(mg_connection* conn, int status, const char* content_type, const std::string& body);
