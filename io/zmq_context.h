// The libzmq contexts of the program's ZeroMQ sockets, from the first
// socket to the program's end. One context serves every socket, made with
// the first: its I/O threads (one per two cores, at most four) read the
// connections of all of them, each socket with its connections kept on one
// of those threads (ZMQ_AFFINITY), the one serving the fewest sockets when
// it is made. Where libzmq's reads are counted, each connection is tied to
// its socket's counter by ZmqConnections, whose check (ZmqReadLimit::
// sharing()) must hold; where it does not, each socket has a context of its
// own (its threads named after its counter, a held-back peer waited for on
// its own thread), as one line says. The shared context ends at the
// program's end, on a thread of the program's, once its sockets have sent
// what they were given or their linger passed; a socket's own context ends
// on that thread when the socket closes, side by side with others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/zmq_read_limit.h"

class ZmqConnections;

class ZmqContext {
public:
    // Every socket's linger: how long it may still send what it queued once
    // closed, and the bound on how long any of its connections takes to
    // end [ms].
    static constexpr int kLingerMs = 1000;

    // The program's: never destroyed (sockets close late at exit).
    static ZmqContext& program();
    // How the sockets share a context, asked (again while it answers
    // kNotYet) for each new socket until it answers otherwise; the
    // program's asks ZmqReadLimit::sharing(). libzmq must be open when it
    // is called.
    using Decide = std::function<ZmqReadLimit::Sharing(std::string* why)>;
    explicit ZmqContext(Decide decide);
    // Its shared context, if any, ends at the program's end.
    ~ZmqContext() = default;
    ZmqContext(const ZmqContext&) = delete;
    ZmqContext& operator=(const ZmqContext&) = delete;

    // I/O threads of the shared context: one per two cores this process may
    // run on, at least one, at most four.
    static int ioThreads();

    // Where a new socket goes: the shared context (`table`: the monitors of
    // its sockets; `tied`: they tie each connection to its socket's counter;
    // `affinity`: the one I/O thread for the socket and its connections, a
    // ZMQ_AFFINITY mask), or none (null context) where it makes its own.
    struct Place {
        void* context = nullptr;
        ZmqConnections* table = nullptr;
        bool tied = false;
        uint64_t affinity = 0;
    };
    Place place();
    // A socket placed on `affinity` closed.
    void leave(uint64_t affinity);
    // I/O threads of the shared context, 0 while there is none (for tests).
    int threads() const;

    // Ends a socket's own context (its socket closed), then its counter,
    // which must outlive the context's threads: at once when no other is
    // ending, waiting for it a moment; else side by side with the others on
    // a thread of the program's, whose end waits for them.
    static void endOwn(void* context, std::unique_ptr<ZmqReadLimit> limit);

private:
    void decide();

    const Decide decide_;
    mutable std::mutex mutex_;
    bool decided_ = false;
    void* context_ = nullptr;
    ZmqConnections* table_ = nullptr;  // never destroyed, as the context's threads may call it to the end
    bool counted_ = false;
    std::vector<size_t> sockets_;  // per I/O thread
};
