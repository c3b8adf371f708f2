// What the HTTP core leaves unbounded, done at the sockets under its
// connections: the core keeps them to itself, but a connection's addresses
// name its socket among the process's descriptors.
#pragma once

#include <civetweb.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <tuple>

namespace civetguard {

// A TCP connection as the server sees it: the peer's address text (as the
// core writes it) and port, and the server's own port.
struct PeerKey {
    std::string addr;
    int port = 0;
    int local_port = 0;
    bool operator<(const PeerKey& o) const {
        return std::tie(addr, port, local_port) < std::tie(o.addr, o.port, o.local_port);
    }
};

// The key of a connection that has a request; false before one.
bool keyOf(const mg_connection* conn, PeerKey* key);

// Calls f(fd, key, inode) for each connected TCP socket of the process whose
// local port is one of ports. fd is a duplicate of the process's descriptor,
// closed after f: whatever happens to the original meanwhile, it names the
// socket whose key f got.
void forEachServerSocket(const std::set<int>& ports,
                         const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f);

// A duplicate descriptor (the caller closes it) of the socket of that
// connection; -1 when none or more than one matches.
int dupSocketOf(const PeerKey& key);

// True when the bytes waiting on fd (looked at, not taken) hold a whole
// request head.
bool headWaiting(int fd);

struct FrameLimits {
    size_t max_frame = 1 << 20;  // payload bytes; a longer frame closes the connection (status 1009)
    int idle_ms = 5000;          // silence before a ping (or another wait without pings)
    bool ping = true;
    int stall_ms = 10000;        // a frame under way must bring kStepBytes (or its rest) in this time
};

// Bytes a frame or a body under way must bring within the stall time.
constexpr size_t kStepBytes = 16 * 1024;

// Reads the websocket frames of conn from fd until the peer closes, goes
// quiet through six pings, stalls inside a frame, sends a frame above the
// limit, or onData (bits as the core gives them: FIN, RSV and opcode; the
// payload, unmasked) returns false; or until the socket is shut down. Pings
// are answered and pongs taken here; a close is answered.
void serveFrames(mg_connection* conn, int fd, const FrameLimits& limits,
                 const std::function<bool(int bits, char* data, size_t length)>& onData);

}  // namespace civetguard
