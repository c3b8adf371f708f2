// One request as the server wrapper serves it. Made when its head has
// arrived (before any handler, file or check of the core) and ended when
// the core has finished it (a websocket's: once it closed, or once its
// handshake failed); it owns all that is taken for the request: its place
// in the workers' pool, its body as read so far, the form body read for
// parameter lookups and what its handler keeps for it. Each goes back when
// the request ends, whichever of the core's callbacks ran. Handlers get it
// passed, and a thread that serves the request for its worker (a page
// script's) uses the same object: nothing of a request stays behind on a
// thread. Served by one thread at a time.
#pragma once

#include <civetweb.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "system/civet_body.h"
#include "system/civet_workers.h"

class CivetServer;

// What a handler takes for one request beyond a callback (a websocket's
// client of a topic): its destructor gives it back, when the handler lets
// it go or when the request ends, whichever comes first. It must not need
// the handler that made it: the handler may be gone by then.
class CivetRequestData {
public:
    virtual ~CivetRequestData() = default;
};

class CivetRequest {
public:
    // server  : the server it came to (handlers ask it for its limits); may be null
    // bodies  : reads its body; null: the defaults
    // workers : the pool its lasting work takes a place of; null: none is held
    CivetRequest(CivetServer* server, mg_connection* conn, const CivetBodyPacer* bodies = nullptr,
                 CivetWorkers* workers = nullptr)
        : server_(server), conn_(conn), bodies_(bodies), workers_(workers), body_(conn) {}
    // Gives back what its handler kept, then its place.
    ~CivetRequest();
    CivetRequest(const CivetRequest&) = delete;
    CivetRequest& operator=(const CivetRequest&) = delete;

    CivetServer* server() const { return server_; }
    mg_connection* conn() const { return conn_; }

    // Its body as read so far.
    CivetBodyState& body() { return body_; }
    const CivetBodyState& body() const { return body_; }

    // Keeps the request's worker for work that may last, taking a place of
    // the server's pool for its client; false (with one line, rate-limited),
    // keeping nothing, when refused or without a pool. Free for a request
    // that already holds one. A request with a body holds kBody's before its
    // handler runs.
    bool holdPlace(CivetAddressShares::Kind kind);
    // Gives the place back before the request ends.
    void releasePlace() { place_.give(); }
    // Whether it holds one, and whether the pool ended it for another client.
    bool holdsPlace() const { return place_.held(); }
    bool placeEnded() const { return place_.ended(); }

    // Reads up to len bytes of the body (chunked or not) as mg_read does,
    // but gives up on a client that stalls or dawdles: each 16 KiB (or the
    // rest of the body) must come within the request time-out, and the
    // whole body within the body time limit. The bytes read, 0 at the end
    // of the body; -1 for a stall, a broken connection or the time limit,
    // after which nothing more is read from the connection.
    int readBody(void* buf, size_t len);

    // How the form body arrived: whole (or none), above kMaxParamBody, not
    // whole in time (a stall or the body time limit), cut by the client
    // (its side ended or broke first), malformed by the client (a chunked
    // body not framed as HTTP says), or ended by the server for another
    // client (the request is answered 503).
    enum class FormBody { kWhole, kTooLarge, kTimedOut, kCut, kMalformed, kBusy };
    // Reads the form body for the parameter lookups (once) and says how it
    // arrived. A body that did not arrive whole gives no parameters: a
    // handler that acts on them asks this first.
    FormBody readFormBody();
    // A parameter of the form body, else of the query string.
    bool getParam(const char* name, std::string& dst, size_t occurrence = 0);
    // A parameter of a form-encoded text.
    static bool getParam(const char* data, size_t length, const char* name, std::string& dst,
                         size_t occurrence = 0);
    // The rest of the body.
    std::string getPostData();

    // The largest body a parameter lookup reads.
    static constexpr size_t kMaxParamBody = 2u * 1024 * 1024;
    // True when the request declares a body longer than that, or a
    // parameter lookup found its body longer: its parameters are missing,
    // not empty, and the request is refused with 413.
    bool paramBodyTooLarge() const;

    // How far a websocket got (the server notes it): its handler accepted
    // it, its handshake went out.
    enum class WebSocket { kNone, kAccepted, kOpen };
    WebSocket webSocket() const { return web_socket_; }
    void noteWebSocket(WebSocket stage) { web_socket_ = stage; }

    // What its handler keeps for it (null: nothing); setting gives back
    // what was kept before.
    CivetRequestData* handlerData() const { return handler_data_.get(); }
    void setHandlerData(std::unique_ptr<CivetRequestData> data) { handler_data_ = std::move(data); }

private:
    CivetServer* const server_;
    mg_connection* const conn_;
    const CivetBodyPacer* const bodies_;
    CivetWorkers* const workers_;
    // Destroyed in reverse: what the handler kept goes first, then the
    // place, then the body's socket.
    CivetBodyState body_;
    CivetPlace place_;
    // The form body as the parameter lookups read it, '\0'-ended; empty
    // until read.
    std::vector<char> form_;
    WebSocket web_socket_ = WebSocket::kNone;
    std::unique_ptr<CivetRequestData> handler_data_;
};
