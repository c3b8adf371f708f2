// Shared by the files of the server wrapper (civetserver.cpp, civet_body.cpp,
// civet_workers.cpp, civet_hosts.cpp); nothing else includes it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log_limit.h"
#include "system/civet_guard.h"
#include "system/civetserver.h"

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

namespace civetinternal {

// The calling thread's request body (the worker's, or the one lent it).
CivetBodyState& bodyState();
// The body's socket, looked up once per request; -1 when not found.
int bodySocket(const mg_connection* conn);
// Ends the reading of a body: the reply still goes out.
void stopBodyReads(const mg_connection* conn);
// Reads a body the handler left for a short while, then no more.
void drainBody(mg_connection* conn);
// True when the request declares a body.
bool hasBody(const mg_connection* conn);
// The printable start of a client's text, for a log line.
std::string printable(const char* text);

}  // namespace civetinternal
