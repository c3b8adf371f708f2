// One request as the server wrapper serves it. Made when its head has
// arrived (before any handler, file or check of the core) and ended when
// the core has finished it (a websocket's: once it closed); it owns all the
// wrapper keeps of the request: its place in the workers' pool (the hold and
// its mark), its body as read so far and the form body read for parameter
// lookups. Handlers get it passed, and a thread that serves the request for
// its worker (a page script's) uses the same object: nothing of a request
// stays behind on a thread. A core callback that gives only the connection
// finds it through the connection's user data, which is the wrapper's.
// Served by one thread at a time; only the pool touches its mark besides.
#pragma once

#include <civetweb.h>

#include <atomic>
#include <vector>

#include "system/civet_body.h"

class CivetServer;
class CivetWorkers;

class CivetRequest {
public:
    CivetRequest(CivetServer* server, mg_connection* conn) : server_(server), conn_(conn) {}
    // Gives its place back.
    ~CivetRequest();
    CivetRequest(const CivetRequest&) = delete;
    CivetRequest& operator=(const CivetRequest&) = delete;

    // The request running on conn; null before its head and after it ended.
    static CivetRequest* of(const mg_connection* conn) {
        return conn ? static_cast<CivetRequest*>(mg_get_user_connection_data(conn)) : nullptr;
    }

    CivetServer* server() const { return server_; }
    mg_connection* conn() const { return conn_; }

    // Its body as read so far.
    CivetBodyState& body() { return body_; }
    const CivetBodyState& body() const { return body_; }

    // What a handler keeps for the request while it lasts (a websocket's
    // client); the handler frees it. Null until set.
    void* handlerData() const { return handler_data_; }
    void setHandlerData(void* data) { handler_data_ = data; }

private:
    friend class CivetWorkers;
    friend class CivetServer;

    CivetServer* const server_;
    mg_connection* const conn_;
    CivetBodyState body_;
    // Its hold of a place: the pool that holds it (null: none), the hold's
    // id there, and its mark (a CivetBodyPlace), which ending the hold sets.
    CivetWorkers* held_ = nullptr;
    long hold_ = 0;
    std::atomic<int> mark_{kBodyArriving};
    // The form body as the parameter lookups read it, '\0'-ended; empty
    // until read.
    std::vector<char> form_;
    void* handler_data_ = nullptr;
};
