// What libzmq reads from each peer of one socket, counted at libzmq's own
// recv as it reads, against what the socket may hold.
//
// libzmq keeps a message whole until its last part has come and counts its
// queues in whole messages, so a peer that sends one message of very many
// parts, or many peers at once, make it hold any amount. Once libzmq is
// open, its imports of recv and close are pointed at counting wrappers that
// call the originals: no other code's calls pass there. Each context's own
// threads carry the number of its ZmqReadLimit in their names
// (ZMQ_THREAD_NAME_PREFIX), which is how a wrapper knows whose connection
// it reads. A peer is cut off when it alone holds more than the peer limit,
// or, when all peers of the socket together hold more than the socket
// limit, the one holding most: the wrapper shuts its descriptor down and
// reports a reset connection. libzmq drops that peer at once with its
// half-received message, and a connecting socket connects again by itself,
// on any transport.
//
// All of this rests on how libzmq reads (its imports, its threads' names,
// the sizes it keeps for a message part), so it runs only on the libzmq
// versions it was tested with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/log_limit.h"

// Follows one peer's stream of ZMTP 3 frames (greeting, then frames of a
// flags byte, a 1- or 8-byte size and a body) as libzmq reads it, and says
// what libzmq holds for its message parts: each part's bytes and its
// message object beside them, so a message of very many empty parts costs
// what it costs libzmq, not its few bytes on the wire. Commands (the
// handshake, heartbeats) are not held and cost nothing. A stream of an
// older protocol is not followed: each of its bytes costs one.
class ZmqFrameCount {
public:
    // What libzmq holds for a message part of `size` bytes.
    static uint64_t partCost(uint64_t size);

    // Bytes read, in any pieces; the cost they add. The cost of each
    // message completed is appended to *done when done is not null.
    uint64_t feed(const unsigned char* data, size_t bytes, std::deque<uint64_t>* done);
    // False once the stream is found to be of an older protocol.
    bool understood() const { return frame_ != Frame::kUnknown; }

    // Seen so far: message parts, whole messages and commands.
    uint64_t parts() const { return parts_; }
    uint64_t messages() const { return messages_; }
    uint64_t commands() const { return commands_; }

private:
    enum class Frame : uint8_t { kGreeting, kFlags, kSize, kBody, kUnknown };
    Frame frame_ = Frame::kGreeting;
    uint32_t need_ = 0;  // greeting or size bytes still to come
    uint64_t size_ = 0;  // of the frame; then its body bytes still to come
    bool command_ = false;
    bool more_ = false;
    uint64_t message_ = 0;  // cost of the message so far
    uint64_t parts_ = 0, messages_ = 0, commands_ = 0;
};

class ZmqReadLimit {
public:
    // Whether the counting was tested with this libzmq.
    static bool tested(int major, int minor, int patch);
    // The versions it was tested with, for messages.
    static const char* testedVersions();

    // One for a context about to be made; null, with errno set, when the
    // libzmq running is not one it was tested with (ENOTSUP) or its imports
    // cannot be redirected (ENOSYS). libzmq must be open. `takes`: whether
    // the script takes messages from the socket's peers at all (a publisher
    // does not: all its subscribers send stays counted).
    static std::unique_ptr<ZmqReadLimit> make(uint64_t peer_limit, uint64_t socket_limit, bool takes);
    // After the context has ended: its threads are gone.
    ~ZmqReadLimit();
    ZmqReadLimit(const ZmqReadLimit&) = delete;
    ZmqReadLimit& operator=(const ZmqReadLimit&) = delete;

    // Names the context's threads after this limit; before its first socket.
    bool attach(void* context);
    // The script took the last part of a message that came through fd.
    void taken(int fd);
    // Peers cut off so far.
    uint64_t cuts() const { return cuts_.load(std::memory_order_acquire); }
    // What all peers hold now that the script has not taken.
    uint64_t held() const;

    // For the wrappers, on the context's threads: bytes libzmq read from fd;
    // false once the peer is cut off.
    bool read(int fd, const unsigned char* data, size_t bytes);
    void closing(int fd);

private:
    ZmqReadLimit(int number, uint64_t peer_limit, uint64_t socket_limit, bool takes)
        : number_(number), peer_limit_(peer_limit), socket_limit_(socket_limit), takes_(takes) {}

    struct Peer {
        ZmqFrameCount stream;
        std::deque<uint64_t> messages;  // costs of whole messages not yet taken, oldest first
        uint64_t queued = 0;            // their sum
        uint64_t held = 0;              // that and the message being received (all, for a publisher)
        bool cut = false;
    };
    // The peer that sent the message part the script took through fd: a
    // peer gone from fd first, whose messages libzmq still holds, or else
    // the one there now; null when none holds a message.
    Peer* sender(int fd);
    void forget(std::multimap<int, Peer>::iterator gone);

    const int number_;
    const uint64_t peer_limit_;
    const uint64_t socket_limit_;
    const bool takes_;
    mutable std::mutex mutex_;
    std::unordered_map<int, Peer> peers_;
    // Peers gone whose whole messages libzmq still holds for the script, by
    // the descriptor they came through, oldest first.
    std::multimap<int, Peer> gone_;
    uint64_t total_ = 0;  // held by all of them
    std::atomic<uint64_t> cuts_{0};
    LogLimit log_;
};

// A connected socket's peer as the cut-off lines name it: address:port, or
// "(local)" for an ipc peer.
std::string zmqPeerName(int fd);
