// What libzmq reads from each peer of one socket, counted at libzmq's own
// recv as it reads, against what the socket may hold.
//
// libzmq keeps a message whole until its last part has come and counts its
// queues in whole messages, so a peer that sends one message of very many
// parts makes it hold any amount. Once libzmq is open, its imports of recv
// and close are pointed at counting wrappers that call the originals: no
// other code's calls pass there. Each context's own threads carry the
// number of its ZmqReadLimit in their names (ZMQ_THREAD_NAME_PREFIX), which
// is how a wrapper knows whose connection it reads. When more than the
// limit has been read from a descriptor since the script last took one of
// its messages, the wrapper shuts it down and reports a reset connection:
// libzmq drops that peer at once, drops the half-received message, and a
// connecting socket connects again by itself, on any transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log_limit.h"

class ZmqReadLimit {
public:
    // One for a context about to be made; null, with errno set, when
    // libzmq's imports cannot be redirected. libzmq must be open.
    static std::unique_ptr<ZmqReadLimit> make(uint64_t held_limit);
    // After the context has ended: its threads are gone.
    ~ZmqReadLimit();
    ZmqReadLimit(const ZmqReadLimit&) = delete;
    ZmqReadLimit& operator=(const ZmqReadLimit&) = delete;

    // Names the context's threads after this limit; before its first socket.
    bool attach(void* context);
    // The script took a message part that came through fd.
    void taken(int fd);
    // Peers cut off so far.
    uint64_t cuts() const { return cuts_.load(std::memory_order_acquire); }

    // For the wrappers, on the context's threads: bytes libzmq read from fd;
    // false once the peer is cut off.
    bool read(int fd, uint64_t bytes);
    void closing(int fd);

private:
    ZmqReadLimit(int number, uint64_t held_limit) : number_(number), held_limit_(held_limit) {}

    const int number_;
    const uint64_t held_limit_;
    struct Count {
        uint64_t read = 0;  // since libzmq opened the descriptor
        uint64_t mark = 0;  // read, when the script last took a message of it
        bool cut = false;
    };
    std::mutex mutex_;
    std::unordered_map<int, Count> counts_;
    std::atomic<uint64_t> cuts_{0};
    LogLimit log_;
};
