// The turns of a reply socket kept over a ZMQ_ROUTER, as libzmq's REP keeps
// them on its own router: each request is read whole with its envelope (the
// peer's routing id, any frames it added, the empty delimiter), handed to
// the script body part by body part, and answered once, in that envelope.
// Kept here rather than by libzmq so that what departed peers sent can be
// read and dropped past a live request that waits for the script or for
// its answer.
//
// Not thread-safe: whoever calls holds the socket's lock (the script's
// thread, or the keeper, which only tries it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "io/zmq_part.h"

class ZmqReadLimit;

class ZmqReplyTurns {
public:
    // The router socket and its counter (null: reads not counted, then
    // nobody is known to have departed).
    ZmqReplyTurns(void* socket, ZmqReadLimit* limit) : socket_(socket), limit_(limit) {}

    // Reads one whole message from the router: a live peer's request is
    // queued for the script (*queued set), anything else dropped. False when
    // none came (*error: libzmq's errno).
    bool read(int flags, int* error, bool* queued = nullptr);
    // A request is queued for the script.
    bool ready() const { return !requests_.empty(); }
    // The next body part of the first request; once its last is taken, the
    // script owes its answer. Only when ready().
    void take(std::unique_ptr<ZmqPart>& out);
    // The script took a request whole and has not answered it yet: no
    // receive until it has.
    bool owed() const { return answering_ != nullptr; }
    // One part of the answer (the envelope goes out with its first); -1
    // with no answer owed or on a failed send.
    int answer(const void* data, size_t size, int flags);
    // Drops the queued requests whose peers left or were cut off before the
    // script began to take them.
    void dropGone();
    // The keeper's look: drops what departed peers sent, reading on past
    // live requests (kept in arrival order, up to a bound). False when it
    // stopped with messages still in libzmq.
    bool dropDeparted();
    // Everything read and not answered goes (the socket closes).
    void clear();

private:
    struct Request {
        std::vector<std::unique_ptr<ZmqPart>> parts;
        size_t body = 0;  // where its body starts
        size_t next = 0;  // the part the script takes next; past the body's start, it has begun
        int fd = -1;
        uint64_t connection = 0;
        bool begun() const { return next > body; }
    };
    using Queue = std::deque<std::unique_ptr<Request>>;
    // With fd >= 0, only the requests that came through fd.
    void dropGone(int fd);
    Queue::iterator drop(Queue::iterator it);

    void* const socket_;
    ZmqReadLimit* const limit_;
    // Live peers' requests read from libzmq that the script has not taken
    // whole, oldest first: they stay counted as held until it has. The
    // first may be taken part by part.
    Queue requests_;
    // The request the script took whole and owes an answer to.
    std::unique_ptr<Request> answering_;
    bool answer_started_ = false;
};
