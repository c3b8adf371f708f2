// One ZeroMQ socket of type REP, REQ, PUB or SUB in the program's one
// libzmq context, bound or connected to one endpoint; messages are texts,
// the first channel of a sample block, or received CF32 samples and single
// floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/cpxblock.h"
#include "io/zmq_keeper.h"
#include "io/zmq_part.h"
#include "io/zmq_reply_turns.h"

class StopQuery;
class ZmqConnections;
class ZmqContext;
class ZmqReadLimit;

// What peers can make one socket hold, from "conf/tavex.conf" (section
// "zmq"), read once. libzmq counts its queues in whole messages and caps
// each part, so the byte bounds come from those two: a peer's queue holds
// at most queue_messages messages of at most max_part_bytes each a part,
// plus the one it is receiving. A counted subscriber's queue is longer, for
// small messages, and bounded by the bytes of queue_messages parts of the
// largest size instead: its peer is held back there.
struct ZmqLimits {
    int64_t max_part_bytes;  // a larger part cuts its sender off, 1 MiB to 2047 MiB [bytes]
    int queue_messages;      // whole messages queued per peer, >= 1
    // A peer from which libzmq holds more than this that the script has not
    // taken is cut off (a connecting socket then connects again): the bound
    // on a message of many parts, which libzmq keeps whole until its last
    // part [bytes].
    int64_t max_held_bytes;
    // When all peers of a socket together hold more, the one holding most is
    // cut off [bytes].
    int64_t socket_held_bytes;
    // Whether libzmq's reads are counted at all (they are not where the
    // count fails its check of itself): without, only libzmq's own part cap
    // and queue bound peers.
    bool count_reads;

    // peer_queue_bytes / max_part_bytes messages, at least 1, at most
    // hwm_messages; reads counted.
    static ZmqLimits from(int64_t max_part_bytes, int64_t peer_queue_bytes, int hwm_messages,
                          int64_t socket_held_bytes);
    static const ZmqLimits& settings();
};

// Threads. A link is the script's: one thread at a time calls it (its
// task's), and configure() and the destructor run while no call does. The
// program's one keeper thread (ZmqKeeper) calls into the socket while the
// script is in no call, and only by try_lock of socket_mutex_: it never
// waits for a socket, and a script's call never waits for the keeper
// longer than one look. All sockets share one context, made with the first
// socket configured (ZmqContext): its I/O threads (one per two cores, at
// most four) read the sockets' connections, each socket's on one of them,
// and never wait for a script: a subscriber's peer held back is left out of
// its poller instead.
// Where the program's check of that fails, each socket has a context of its
// own, as one line says, whose thread waits for its script. Locks,
// outermost first: the keeper's, then socket_mutex_ (the keeper only tries
// it; the script takes it in each call, never holding the keeper's), then
// the table tying connections to sockets (ZmqConnections; the close's
// retire()), then the read counter's own, which libzmq's thread takes
// alone, then the poller table's.
class ZmqLink {
public:
    ZmqLink();
    // A socket of these contexts rather than the program's (for tests).
    explicit ZmqLink(ZmqContext& contexts);
    // Closes the socket: libzmq still sends what it queued until its linger
    // (1000 ms; none for a subscriber, which sends only its subscription)
    // has passed, and the program's end waits for that, all sockets at once,
    // at most the linger and 2 s. A bound socket's endpoint is free again on
    // return (its listener waited for up to 1 s). With a context per socket,
    // each context ends on a thread of the program's, an ordinary socket's
    // gone on return.
    ~ZmqLink();
    ZmqLink(const ZmqLink&) = delete;
    ZmqLink& operator=(const ZmqLink&) = delete;

    // "ZMQ_REP" binds a reply socket, "ZMQ_REQ" connects a request socket,
    // "ZMQ_PUB" binds a publisher, "ZMQ_SUB" connects a subscriber to every
    // message. False, with a line on standard error, for any other type or
    // when bind or connect fails (the socket is gone then). Once only.
    // Every socket queues per peer, and holds across its peers, as limits
    // say; it admits any number of peers.
    bool configure(const std::string& type, const std::string& endpoint);
    bool configure(const std::string& type, const std::string& endpoint, const ZmqLimits& limits);
    bool configured() const { return socket_ != nullptr; }
    // What the socket's peers, gone ones included, hold in libzmq that the
    // script has not taken; 0 when reads are not counted [bytes].
    uint64_t heldBytes() const;

    // Bytes of one message sent through ZeroMQ's ordinary send; -1 on
    // failure or without a socket. A request socket sends a request only
    // once the last one was answered, or its peer was cut off meanwhile
    // (the answer is lost then); a reply socket answers only a request the
    // script took whole (its parts all received), once, back to its peer
    // (in the request's envelope; an answer whose peer left is dropped).
    int sendText(const std::string& text, int flags = 0);
    // Channel 0 of the block in its own sample type (8, 4 or 2 bytes a
    // sample) as one message; -1 on failure, without a socket or for a
    // block of an unknown type.
    int sendIQ(const CpxBlock* block, int flags = 0);

    // The next message into out (of a message of several parts, the next
    // part; a reply socket gives the parts of a request's body). With
    // `blocking` it waits for one until `stop` asks to give up (*stopped
    // then set); without, only a message already waiting is taken. False
    // when none came or on any error, at once for a request whose peer was
    // cut off, and for a reply socket that owes an answer.
    bool receive(std::string& out, bool blocking, StopQuery* stop = nullptr, bool* stopped = nullptr);

    // A received message up to its first zero byte, at most max_len bytes;
    // "" when none came.
    std::string rcvText(size_t max_len, bool blocking, StopQuery* stop = nullptr, bool* stopped = nullptr);
    // A message of at least 8 bytes as a new one-channel CF32 block of its
    // whole samples (new id, from-stream, stamped now), owned by the
    // caller; null otherwise.
    CpxBlock* rcvIQ(bool blocking, StopQuery* stop = nullptr, bool* stopped = nullptr);
    // The first 4 bytes of a message of at least 4 bytes as a float; 0
    // otherwise.
    float rcvFloat(bool blocking, StopQuery* stop = nullptr, bool* stopped = nullptr);

private:
    void close();
    // Receives the next part into out.
    bool next(std::unique_ptr<ZmqPart>& out, bool blocking, StopQuery* stop, bool* stopped);
    // One part of a message, or of a reply socket's answer.
    int send(const void* data, size_t size, int flags);
    // A request socket's request whose peer was cut off: no answer comes.
    bool requestLost() const;
    // Whether a request socket may send now.
    bool mayRequest() const;
    // Sets the socket's receive time-out when it differs from the last.
    void receiveTimeout(int ms);
    // The keeper's look, on its thread: a call into the socket (libzmq gives
    // back what a departed peer held, and a publisher takes in
    // subscriptions, only in a call of the thread that owns the socket).
    ZmqKeeper::Looked lookAfter(bool signalled);

    ZmqContext& contexts_;
    void* context_ = nullptr;  // its own, where the program's is not shared
    uint64_t affinity_ = 0;    // its I/O thread in the shared context
    void* socket_ = nullptr;
    // The monitors of the program's context's sockets, where it is shared;
    // watch_: its id there, when they tie its connections to read_limit_.
    ZmqConnections* table_ = nullptr;
    uint64_t watch_ = 0;
    bool binds_ = false;
    // A request socket: sent a request, not yet answered; peers cut off by
    // then.
    bool request_ = false;
    bool awaiting_ = false;
    uint64_t cuts_at_request_ = 0;
    int receive_timeout_ms_ = -1;  // libzmq's default: none
    // Outlives the reads of its connections (given to table_ at the close,
    // or ended after its own context); none when reads are not counted.
    std::unique_ptr<ZmqReadLimit> read_limit_;
    // Whoever calls into socket_ holds this: the script's thread, or the
    // keeper while the script is elsewhere.
    std::mutex socket_mutex_;
    // A reply socket is a router underneath whose turns these keep.
    std::unique_ptr<ZmqReplyTurns> turns_;
    uint64_t kept_ = 0;  // the keeper's id; 0: not kept
};
