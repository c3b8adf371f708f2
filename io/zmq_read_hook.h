// libzmq's reads, handed to whoever counts them. Once libzmq is open, its
// imports of recv and close are pointed at wrappers (through
// base/socket_hooks.h, the one layer under the process's sockets), which end
// in the C library's recv and the process's close: no other code's calls
// pass there, and libzmq's reads pass no other side's hook. Each context's own threads carry the
// number of its hook in their names (ZMQ_THREAD_NAME_PREFIX), which is how a
// wrapper knows whose threads read; threads of no hooked context, and
// everything on processors whose import tables are not read here, go
// straight through. Its import of epoll_ctl may be pointed at a wrapper too,
// which keeps what libzmq asked for each descriptor, so that a descriptor's
// reads can be held back without holding libzmq's thread.
#pragma once

#include <cstddef>

// What the wrappers call, on the context's own threads, for a descriptor of
// one of its connections.
class ZmqReadHook {
public:
    virtual ~ZmqReadHook() = default;
    // Before libzmq reads from fd; may wait (bounded by the hook). False:
    // the read answers "nothing to read now" (EAGAIN) without reading.
    virtual bool beforeRead(int fd) = 0;
    // Bytes libzmq read from fd into a buffer of `buffer` bytes; false: the
    // read fails as a reset connection instead (the peer is cut off).
    virtual bool read(int fd, const unsigned char* data, size_t bytes, size_t buffer) = 0;
    // libzmq closes fd; before the number can be given out again.
    virtual void closing(int fd) = 0;
};

// Redirects libzmq's imports once (libzmq must be open); false where they
// cannot be.
bool zmqHookImports();
// hook is called for the context whose threads are named after the number
// returned, until zmqHookRemove(number), which is after those threads end.
int zmqHookAdd(ZmqReadHook* hook);
void zmqHookRemove(int number);

// Redirects libzmq's import of epoll_ctl once (after zmqHookImports());
// false where it cannot be (libzmq polls otherwise, or no such slot).
bool zmqHookPolling();
// While fd is held, libzmq's poller is not asked to wake for its input
// (whatever libzmq asks for it meanwhile is kept, and passed on without
// that); once let go, what libzmq last asked is given back to the poller,
// which then wakes at once for input already waiting. Any thread.
// Forgotten when libzmq takes fd out of its poller or closes it.
void zmqHoldReads(int fd, bool held);
