// What the HTTP core leaves unbounded, done at the sockets under its
// connections.
//
// Guarantees (with CivetServer, which uses these):
// - a connection that has not sent its whole request head is closed some
//   time after it was first seen while workers are scarce, so that clients
//   that trickle a head, or send none, cannot keep others waiting;
// - a request body is read only at a pace (16 KiB, or its rest, per request
//   time-out) and within a total time, and not at all past its endpoint's
//   cap; a body that breaks either is no longer read (its socket is shut
//   for reading, the reply still goes out);
// - a websocket frame is never buffered beyond the frame limit (a longer one
//   closes the connection with 1009 before its payload is read), a frame
//   under way must keep the same pace, and a client that lets two pings in
//   a row go unanswered is closed.
// - a chunked body's chunk extensions, which a core that does not read
//   them refuses as malformed chunks, are taken out of what that core
//   receives on its connections (chunk_ext_filter.h); a chunk-size line
//   with more than 4 KiB of them is refused as before, with one line.
//
// What the core's own options cover, and what they leave:
// - request_timeout_ms bounds the wait for a head and each single read of a
//   body; but a worker waits out the whole time-out on a client that
//   trickles its head while every later connection queues behind it, and a
//   body that brings a byte per read goes on without end;
// - websocket_timeout_ms and enable_websocket_ping_pong ping a quiet
//   websocket and close one whose pings go unanswered; but the core reads
//   each frame whole into memory, whatever length it declares, and waits
//   without end for the rest of a frame under way.
// The core offers no hook between accepting a connection and reading its
// head, and no way to learn a connection's socket. It takes connections
// with accept(), which the process's socket layer (base/socket_hooks.h)
// tells of: each accepted TCP socket is noted with its addresses, and a
// connection's socket is the one noted with the connection's addresses,
// checked to still have them. The servers' own connections prove that, not
// one made for the purpose: the first connection of a server that is looked
// up (for its body, its websocket, or by the busy-server sweep) and found
// noted proves the notes for the process; one found only through
// /proc/self/fd (a core that takes connections some other way) proves the
// opposite, said in one line, and the sweep then lists the process's
// descriptors. A lookup always tries the notes first, so a later connection
// found noted makes them trusted again, also said in one line.
// A socket the core accepted gets an entry in that layer's table, through
// which the core's reads pass (civet_chunk_hook.h).
//
// Its parts: civet_sockets.* (addresses and keys), civet_accepts.cpp (the
// notes and the search), civet_chunk_hook.* (the chunk filter on the core's
// connections, and its proofs) and civet_frames.cpp (heads and frames).
// Only the search and the socket calls depend on Linux.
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

// Calls f(fd, key, inode) for each accepted TCP socket of the process whose
// local port is one of ports. fd is a duplicate of the process's descriptor,
// closed after f: whatever happens to the original meanwhile, it names the
// socket whose key f got. The noted sockets when there are any (they prove
// the notes) or the notes are proven; else the sockets among the process's
// descriptors, each of which proves or refutes the notes (one not noted
// while an accept() is under way does neither: it may be noted next).
void forEachServerSocket(const std::set<int>& ports,
                         const std::function<void(int fd, const PeerKey& key, unsigned long inode)>& f);

// A duplicate descriptor (the caller closes it) of the socket of that
// connection; -1 when none or more than one matches. The socket noted with
// the key (proving the notes) costs a few system calls, whatever else the
// process holds open; else it is looked for among the process's
// descriptors, and one found there refutes the notes. The connection must
// have been accepted before the call (its request read, as the key shows).
int dupSocketOf(const PeerKey& key);

// The descriptor the core holds for that connection, as noted (not a
// duplicate: only for what is kept by number); -1 when not noted.
int coreSocketOf(const PeerKey& key);

// Whether the notes are proven: the last connection that decided was found
// noted (false before any, or after one found only among the descriptors).
bool acceptsNoted();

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
// quiet through two pings, stalls inside a frame, sends a frame above the
// limit, or onData (bits as the core gives them: FIN, RSV and opcode; the
// payload, unmasked) returns false; or until the socket is shut down. Pings
// are answered and pongs taken here; a close is answered.
void serveFrames(mg_connection* conn, int fd, const FrameLimits& limits,
                 const std::function<bool(int bits, char* data, size_t length)>& onData);

}  // namespace civetguard
