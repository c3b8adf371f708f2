// Which socket each connection of one context belongs to, for a context
// whose I/O threads read the connections of many sockets. libzmq's socket
// monitor says it: each socket watched has one, whose events (a connection
// accepted or made, with its descriptor; one that broke) go to a PAIR socket
// of ours. The first time libzmq reads a descriptor not yet known, every
// watched socket's queue of events is read (without waiting), and the
// descriptor is tied to the socket whose events say it holds it. A
// connection's event is queued before libzmq first reads it where the
// socket's listener or connecter and its connections run on one I/O thread
// (a socket's ZMQ_AFFINITY of one thread): the event is said before that
// thread takes the new connection in (with the connections on another
// thread, an accepted one could be read before its event). The reads of a descriptor tied to a socket go to that socket's hook; a
// descriptor found in no queue is read uncounted, with one line now and then.
// A monitor's PAIR is let go only once the monitor ended: libzmq's thread
// waits at the next event of a monitor whose PAIR is gone.
//
// Threads. The context's own threads call the ZmqReadHook methods, several
// at once where it has several I/O threads; the
// sockets' owners call watch() and retire(), the program's end settle().
// One lock guards the monitors' PAIR sockets and the table of descriptors:
// the I/O thread reads the monitors under it, and so do the others; a hook
// is called with it let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log_limit.h"
#include "io/zmq_read_hook.h"

class ZmqConnections : public ZmqReadHook {
public:
    ZmqConnections();
    // After its context has ended, every socket retired.
    ~ZmqConnections() override;
    ZmqConnections(const ZmqConnections&) = delete;
    ZmqConnections& operator=(const ZmqConnections&) = delete;

    // The monitors' PAIR sockets are made in context; `name`: its threads
    // are named after this table, whose hook methods they then call. Before
    // the context's first socket.
    bool attach(void* context, bool name = true);
    // Ties the connections that socket accepts or makes from now on to hook
    // (null: a socket whose reads are not counted); before it binds
    // (`binds`) or connects. The watch's id; 0, with errno, when its monitor
    // cannot be made. Only where the threads are named: the monitor's
    // events are read at each new descriptor.
    uint64_t watch(void* socket, ZmqReadHook* hook, bool binds);
    // Closes the socket (watched as `id`, or 0). A connecting socket's
    // monitor ends with it, naming to the last the connections it makes
    // meanwhile; settle() or a later call lets its PAIR go. A bound socket's
    // close is waited for until libzmq's thread has closed its listener (up
    // to kUnbindMs), so that its endpoint is free again on return, while
    // its connections still send what they were given for their linger:
    // its monitor (made now where it was not watched) ends with it, after
    // which settle() or a later call lets its PAIR go. Its connections
    // still open stay tied to hook, which is kept until the last of them
    // closes (or this table goes); then it is destroyed.
    void retire(uint64_t id, void* socket, std::unique_ptr<ZmqReadHook> hook, bool binds);
    static constexpr int kUnbindMs = 1000;
    // Waits up to bound_ms until the monitors of every socket retired have
    // ended, their PAIRs let go (before the context ends, which waits for
    // them); false when some had not.
    bool settle(int bound_ms);
    // The PAIR socket (of context) that socket's monitor sends `events` to
    // over the inproc `endpoint`, its queue unbounded; null, with errno,
    // when none can be made. The monitor's end, for watch() and tests.
    static void* monitor(void* context, void* socket, const std::string& endpoint, int events);
    // Descriptors tied now, and sockets watched (for tests).
    size_t tied() const;
    size_t watched() const;

    bool beforeRead(int fd) override;
    bool read(int fd, const unsigned char* data, size_t bytes, size_t buffer) override;
    void closing(int fd) override;

private:
    struct Watch {
        void* pair;
        ZmqReadHook* hook;
        uint64_t closed = 0;    // listeners closed
        bool closing = false;   // its socket closed; its monitor ends with it
        bool stopped = false;   // its monitor ended
    };
    struct Tie {
        ZmqReadHook* hook;  // null: read uncounted
    };
    // The hook reading fd, the monitors read first when it is unknown; null
    // for a socket not counted and for a descriptor no monitor named.
    ZmqReadHook* find(int fd);
    // Under mutex_: reads every monitor's queue and ties what they say.
    void drainAll();
    void drain(Watch& w);
    using Gone = std::vector<std::unique_ptr<ZmqReadHook>>;
    // Under mutex_: lets go of the PAIRs of monitors that ended; a retired
    // hook with no connection left goes into gone (destroyed with no lock
    // held: its last lines may be said).
    void closeStopped(Gone& gone);
    // Under mutex_: a connection of hook's ended.
    std::unique_ptr<ZmqReadHook> untie(std::unordered_map<int, Tie>::iterator it);

    const int number_;
    void* context_ = nullptr;
    mutable std::mutex mutex_;
    std::map<uint64_t, Watch> watches_;
    std::unordered_map<int, Tie> fds_;
    // Changed with any tie (under mutex_), read without it by find().
    std::atomic<uint64_t> generation_{0};
    std::unordered_map<ZmqReadHook*, size_t> open_;  // connections tied, per hook
    // A retired socket's hook, kept while its monitor may still name a
    // connection to it (watched) or a connection tied to it is open.
    struct Retired {
        std::unique_ptr<ZmqReadHook> hook;
        bool watched;
    };
    std::unordered_map<ZmqReadHook*, Retired> retired_;
    uint64_t monitors_ = 0;
    LogLimit unknown_lines_;
};


