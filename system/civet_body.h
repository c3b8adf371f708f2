// Request bodies as the server wrapper reads them. Guarantees: a request
// body is read at a pace (kStepBytes, or its rest, per stall time) and
// within a time limit from the request's start; a body that breaks either
// is no longer read (its socket is shut for reading, the reply still goes
// out); a body its handler left is read for at most a short while after
// it; a client that asks to be told before it sends its body
// (Expect: 100-continue) is told at the first read, and only then.
#pragma once

#include <civetweb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

// Where a request body stands in the workers' pool of places, shared with
// it: arriving (the pool may end it for a client that holds no place),
// whole, or ended so.
enum CivetBodyPlace : int { kBodyArriving, kBodyWhole, kBodyEnded };

// The body a request is reading (its CivetRequest's): its connection, bytes
// so far, its socket (a duplicate, looked up on first need), the last
// progress and when the request began.
struct CivetBodyState {
    explicit CivetBodyState(mg_connection* connection) : conn(connection) {}
    ~CivetBodyState() {
        if (fd >= 0) ::close(fd);
    }
    CivetBodyState(const CivetBodyState&) = delete;
    CivetBodyState& operator=(const CivetBodyState&) = delete;

    mg_connection* const conn;
    uint64_t read = 0;
    uint64_t mark = 0;
    int fd = -1;
    int core_fd = -1;  // the core's own descriptor of the connection, as noted; -1: not noted
    bool looked = false;
    bool stopped = false;         // nothing more is read
    bool ended = false;           // read to its end (a chunked body's shows only so)
    bool over_param_cap = false;  // a parameter lookup found it too long
    bool asked = false;           // a read began: a client that waits for "100 Continue" was sent it
    // Why the body was not read to its end: time (a stall or the time
    // limit), the peer (it closed or broke the connection first), the
    // peer's framing (a chunked body not written as HTTP says), or the
    // server, which needed its worker for another client.
    enum class Cut { kNone, kTime, kPeer, kMalformed, kBusy };
    Cut cut = Cut::kNone;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    std::shared_ptr<std::atomic<int>> place;  // the mark of its place while it holds one for it; null: none

    // The connection has closed: nothing of it is read any more, also not
    // by the request still running (a handler that closed its own).
    void end() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        looked = true;
        stopped = true;
    }
};

// Reads request bodies at a pace and within a time, for one server.
class CivetBodyPacer {
public:
    // stall_ms : time in which each kStepBytes (or the rest) must come, > 0 [ms]
    // limit_ms : time from the request's start in which the whole body must come, > 0 [ms]
    CivetBodyPacer(int stall_ms, int limit_ms) : stall_ms_(stall_ms), limit_ms_(limit_ms) {}

    // Up to len bytes of the request's body (chunked or not), as mg_read
    // gives them; 0 at the end of the body; -1 for a stall, a broken
    // connection or the time limit (the body's cut says which), after which
    // nothing more is read.
    int read(CivetBodyState& body, void* buf, size_t len) const;
    // Reads a body the handler left for a short while, then no more; one
    // its client sends only when asked (Expect: 100-continue) and that was
    // never asked for, not at all.
    void drain(CivetBodyState& body) const;

    // Ends the reading of the body: the reply still goes out.
    static void stop(CivetBodyState& body);
    // After an answer that says the connection ends: ends it, so that the
    // core reads no further request from it (a shut read side still takes
    // what the client sends later).
    static void end(CivetBodyState& body);
    // True when the request declares a body.
    static bool declared(const mg_connection* conn);

private:
    int stall_ms_;
    int limit_ms_;
};
