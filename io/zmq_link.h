// One ZeroMQ socket of type REP, REQ, PUB or SUB with a context of its own,
// bound or connected to one endpoint; messages are texts, the first channel
// of a sample block, or received CF32 samples and single floats.
#pragma once

#include <cstddef>
#include <string>

#include "base/cpxblock.h"

class StopQuery;

class ZmqLink {
public:
    ZmqLink() = default;
    // Closes the socket, then ends the context: a publisher may still spend
    // up to its linger sending what it queued.
    ~ZmqLink();
    ZmqLink(const ZmqLink&) = delete;
    ZmqLink& operator=(const ZmqLink&) = delete;

    // "ZMQ_REP" binds a reply socket, "ZMQ_REQ" connects a request socket,
    // "ZMQ_PUB" binds a publisher (linger 1000 ms), "ZMQ_SUB" connects a
    // subscriber to every message. False, with a line on standard error,
    // for any other type or when bind or connect fails (the socket is gone
    // then). Once only.
    bool configure(const std::string& type, const std::string& endpoint);
    bool configured() const { return socket_ != nullptr; }

    // Bytes of one message sent through ZeroMQ's ordinary send; -1 on
    // failure or without a socket.
    int sendText(const std::string& text, int flags = 0);
    // Channel 0 of the block in its own sample type (8, 4 or 2 bytes a
    // sample) as one message; -1 on failure, without a socket or for a
    // block of an unknown type.
    int sendIQ(const CpxBlock* block, int flags = 0);

    // The next message into out. With `blocking` it waits for one until
    // `stop` asks to give up (*stopped then set); without, only a message
    // already waiting is taken. False when none came or on any error.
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
    // Receives into the zmq_msg_t at message.
    bool next(void* message, bool blocking, StopQuery* stop, bool* stopped);

    void* context_ = nullptr;
    void* socket_ = nullptr;
};
