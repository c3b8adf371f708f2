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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
    bool read(int fd, const unsigned char* data, size_t bytes);
    void closing(int fd);

private:
    ZmqReadLimit(int number, uint64_t held_limit) : number_(number), held_limit_(held_limit) {}

    const int number_;
    const uint64_t held_limit_;
    // What libzmq holds for a message part beyond its bytes is counted from
    // the stream's frames (a message part is one frame): a message of very
    // many empty parts costs libzmq far more than its few bytes a part.
    // Commands (the handshake, heartbeats) are not held: they do not count,
    // or a quiet peer's heartbeats would cut it off in the end.
    enum class Frame : uint8_t { kGreeting, kFlags, kSize, kBody, kUnknown };
    struct Count {
        uint64_t read = 0;  // message bytes since libzmq opened the descriptor, and each part's cost
        uint64_t mark = 0;  // read, when the script last took a message of it
        bool cut = false;
        Frame frame = Frame::kGreeting;
        uint32_t need = 0;  // greeting or size bytes still to come
        uint64_t size = 0;  // of the frame; then its body bytes still to come
        bool command = false;
    };
    // Follows the frames of what was read; returns what its message parts
    // cost (all of it when the stream is not understood).
    static uint64_t frames(Count& c, const unsigned char* data, size_t bytes);
    std::mutex mutex_;
    std::unordered_map<int, Count> counts_;
    std::atomic<uint64_t> cuts_{0};
    LogLimit log_;
};

// A connected socket's peer as the cut-off lines name it: address:port, or
// "(local)" for an ipc peer.
std::string zmqPeerName(int fd);
