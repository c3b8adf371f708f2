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
// the message's source descriptor, the sizes it keeps for a message part),
// so the count proves itself before it counts any peer: a pair of sockets
// of its own over ipc, in a private folder made for it (no network needed,
// nobody else there), messages of known parts carrying a token of its own,
// which it must count exactly as they come and forget once taken. Where
// that fails, nothing is counted for the sockets made then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log_limit.h"

// The frames of one peer's stream as libzmq reads it, in whichever protocol
// libzmq takes it for. libzmq tells the protocol from the greeting's first
// bytes:
//   ZMTP 1.0 without a greeting: a first byte other than 0xFF, or 0xFF with
//     bit 0 of the tenth byte clear (a long frame ending a message);
//   then the tenth byte's bit 0 set, and the eleventh byte says 0 (ZMTP 1.0)
//     or 1 (ZMTP 2.0) after a greeting of 12 bytes, anything else ZMTP 3
//     after one of 64.
// ZMTP 1.0 frames are a length (1 byte, or 0xFF and 8 bytes) counting the
// flags byte that follows it (0x01: more parts follow), then the body;
// ZMTP 2.0 and 3 frames a flags byte (0x01 more, 0x02 an 8-byte size, else
// a 1-byte one, 0x04 a command), the size and the body. The first frame of
// ZMTP 1.0 and 2.0 is the peer's identity. A command's body starts with its
// name (a length byte, then the name); of ZMTP 3, libzmq hands SUBSCRIBE
// and CANCEL on as message parts, and drops every other command once read
// (ZMTP 2.0 drops them all).
class ZmtpFrames {
public:
    enum class Kind : uint8_t { kPart, kCommand, kIdentity };
    enum class Step : uint8_t {
        kRead,    // every byte given is read
        kSized,   // a frame's kind and size are known
        kBody,    // body() bytes of its body came
        kNamed,   // a command's name came: subscription() says what it is
        kEnded,   // all its body came (ZMTP 1.0: and its flags)
        kWhole,   // a short frame came whole at once: sized, named, ended
        kBroken,  // libzmq drops the connection: nothing after counts
    };
    // Reads data from *at on, up to the next step; *at moves past what was
    // read.
    Step next(const unsigned char* data, size_t bytes, size_t* at);

    // The protocol's major version once known (1, 2 or 3); 0 before.
    int version() const { return version_; }
    // The frame being read.
    Kind kind() const { return kind_; }
    uint64_t size() const { return size_; }
    bool more() const { return more_; }
    // Bytes of body in the last kBody step.
    uint64_t body() const { return body_; }
    // A command that libzmq hands on as a message part; known at kNamed.
    bool subscription() const { return subscription_; }
    // Of those, a CANCEL; its topic's first byte follows the name.
    bool cancel() const { return cancel_; }
    uint64_t nameBytes() const { return 1u + name_[0]; }
    // Whether a ZMTP 3 command's body (or its first `size` bytes) names
    // SUBSCRIBE or CANCEL.
    static bool subscription(const unsigned char* body, uint64_t size);

private:
    enum class State : uint8_t { kGreeting, kLength, kLongLength, kOldFlags, kFlags, kSize, kBody, kBroken };
    // The frame's size is known; on to its body (ZMTP 1.0: its flags).
    Step sized();
    // Awaits the next frame's first byte.
    void frameStarts();
    // Of a ZMTP 1.0 length: a frame of length - 1 bytes, or broken.
    Step oldLength(uint64_t length);
    // The frame of kind_ and more_ whose body of `size` bytes is at body,
    // `frame` bytes from *at on with its head.
    Step whole(const unsigned char* body, uint64_t size, size_t* at, size_t frame);

    State state_ = State::kGreeting;
    int version_ = 0;
    uint32_t seen_ = 0;       // greeting bytes so far
    uint32_t greeting_ = 0;   // its length once known
    unsigned char head_[10];  // its first bytes, a ZMTP 1.0 frame after all
    uint32_t need_ = 0;       // length or size bytes still to come
    Kind kind_ = Kind::kPart;
    bool identity_ = false;   // the next frame is the peer's identity
    bool more_ = false;
    uint64_t size_ = 0;
    uint64_t left_ = 0;       // body bytes still to come
    uint64_t body_ = 0;
    // A ZMTP 3 command's name as it comes: its length byte and at most the
    // longest name that matters.
    unsigned char name_[10];
    uint32_t named_ = 0;      // bytes of it so far
    bool naming_ = false;
    bool name_due_ = false;   // kNamed comes next
    bool subscription_ = false;
    bool cancel_ = false;
};

// A topic a publisher's peer subscribed to or cancelled: its size and a
// hash of its bytes (keyed for the process).
struct ZmqTopic {
    bool cancel;
    uint64_t size;
    uint64_t hash;
};

// What libzmq holds for one peer's stream, frame by frame as ZmtpFrames
// reads it: each part's bytes and its message object beside them, so a
// message of very many empty parts costs what it costs libzmq, not its few
// bytes on the wire. Any frame costs what it holds as it comes: a part in
// its message until the message is taken, a command or the peer's identity
// until libzmq has it whole (it then drops the command, and keeps at most
// the identity's 255 bytes as the peer's name, beside the connection's own
// buffers, which are not counted either).
//
// Of ZMTP 2.0 and 3, libzmq keeps a part of kInlineBody bytes or more that
// came whole in one read inside that read's buffer, which then stays until
// the last such part read into it is freed: a part alone in its read holds
// some 18 KiB. Such a part costs its message object, and the buffer costs
// what it holds, charged to the message of the last part kept in it.
class ZmqFrameCount {
public:
    // What libzmq holds for a message part of `size` bytes that it copied
    // out of its read buffer.
    static uint64_t partCost(uint64_t size);
    // What libzmq holds for a read buffer of `size` bytes that it keeps for
    // the parts inside it.
    static uint64_t bufferCost(uint64_t size);
    // What a publisher's table of subscriptions holds for a topic of `size`
    // bytes that shares no bytes with the others: a node per byte, and at
    // the node where it parts from them a table of up to 256 branches.
    static uint64_t topicCost(uint64_t size);
    // A larger topic than any subscriber uses; a stream that carries one to
    // a publisher is refused [bytes].
    static const uint64_t kMaxTopicBytes;

    // Parts larger than this are refused, as libzmq's own part cap would,
    // but by a reset connection, which a connecting socket connects again
    // after (libzmq's cap ends a connection for good); 0: none [bytes].
    void maxPart(uint64_t bytes) { max_part_ = bytes; }
    // The stream is a publisher's peer: every part or command that
    // subscribes or cancels is a topic (topics()) and costs nothing as a
    // message, and a part larger than a subscription can be is refused.
    void publisher() { publisher_ = true; }
    // The topics whose frames ended in the last feed.
    const std::vector<ZmqTopic>& topics() const { return topics_; }
    // Frames larger than any ZeroMQ peer sends [bytes]; a stream that
    // carries one is refused.
    static const uint64_t kMaxCommandBytes;
    static const uint64_t kMaxIdentityBytes;

    // Bytes read, in any pieces, into a buffer of `buffer` bytes from its
    // start (0: not known, every part is taken for copied). The cost of
    // each message completed is appended to *done. False once the stream
    // carries a command or an identity larger than any peer sends: nothing
    // is read of it after that.
    bool feed(const unsigned char* data, size_t bytes, std::deque<uint64_t>* done, size_t buffer = 0);
    // What the stream holds besides the messages completed: the frame and
    // message being received.
    uint64_t pending() const { return message_ + frame_; }

    // The protocol's major version once known (1, 2 or 3); 0 before. A
    // stream that libzmq drops as malformed (a ZMTP 1.0 length of 0) stays
    // at its version and costs nothing more.
    int version() const { return frames_.version(); }
    // Whether libzmq gives the messages of this stream no source descriptor
    // (ZMTP 1.0 and 2.0 have no handshake that would give them one).
    bool anonymous() const { return version() == 1 || version() == 2; }
    // The frame refused: a command, an identity or a publisher's topic
    // (then topicRefused()); of what size [bytes].
    bool topicRefused() const { return topic_refused_; }
    ZmtpFrames::Kind refusedKind() const { return frames_.kind(); }
    uint64_t refusedSize() const { return topic_refused_ ? current_.size : frames_.size(); }

    // Seen so far: message parts, whole messages and commands.
    uint64_t parts() const { return parts_; }
    uint64_t messages() const { return messages_; }
    uint64_t commands() const { return commands_; }

private:
    // The frame whose size just came, its body `whole` in this read: false
    // when it is refused.
    bool sized(bool whole, size_t buffer);
    void ended(std::deque<uint64_t>* done);
    // A publisher's: body bytes of the frame as they come; false when its
    // topic is refused.
    bool topicBytes(const unsigned char* data, size_t bytes);
    // A command named a subscription: its topic follows; false when refused.
    bool topicNamed();

    bool publisher_ = false;
    uint64_t max_part_ = 0;
    // Where the frame stands as a topic: not one, its first body byte still
    // to tell (a part: 1 subscribes, 0 cancels), or one.
    enum class Topic : uint8_t { kNone, kFirstByte, kTopic } topic_ = Topic::kNone;
    ZmqTopic current_{};
    bool topic_refused_ = false;
    std::vector<ZmqTopic> topics_;

    ZmtpFrames frames_;
    bool refused_ = false;
    bool part_ = false;     // the frame is a message part (a subscription too)
    bool kept_ = false;     // its body is in the read buffer, counted with it
    // During one feed: the last part kept in the read buffer is in the
    // message being received, or in done's message at kept_at_.
    enum class Keeper : uint8_t { kNone, kCurrent, kDone } keeper_ = Keeper::kNone;
    size_t kept_at_ = 0;
    uint64_t frame_ = 0;     // cost of the frame being received, so far
    uint64_t message_ = 0;   // of the message being received, its frames before
    uint64_t parts_ = 0, messages_ = 0, commands_ = 0;
};

class ZmqReadLimit {
public:
    // One for a context about to be made; null, with errno set, when the
    // count does not hold with the libzmq running (ENOTSUP) or its imports
    // cannot be redirected (ENOSYS); failure() says why then. libzmq must be
    // open. `takes`: whether the script takes messages from the socket's
    // peers at all (a publisher does not: all its subscribers send stays
    // counted). *why, when not null: failure() as it stood for this answer.
    static std::unique_ptr<ZmqReadLimit> make(uint64_t peer_limit, uint64_t socket_limit, bool takes,
                                              std::string* why = nullptr);
    // Why nothing is counted for a socket made now, for the one line that
    // says so; "" when the count holds. libzmq must be open. The first call
    // redirects libzmq's imports and proves the count (at most a few
    // seconds). Its answer stands, but where the check could not be made
    // (no folder, no pair, its message lost or not its own), which says
    // nothing of libzmq, it is made again for a later call once at least
    // twice the time it took has passed.
    static std::string failure();
    // What the check found; `lasting`: it says how libzmq reads, not what
    // stood in its way, and stands for good.
    struct Proof {
        std::string why;  // "" when the count holds
        bool lasting;
    };
    // The check itself, its PULL socket bound to `bind` and its PUSH socket
    // connected to `connect` (failure() gives both one ipc endpoint in a
    // private folder). For tests: it changes no state of failure()'s.
    static Proof check(const std::string& bind, const std::string& connect);
    // After the context has ended: its threads are gone.
    ~ZmqReadLimit();
    ZmqReadLimit(const ZmqReadLimit&) = delete;
    ZmqReadLimit& operator=(const ZmqReadLimit&) = delete;

    // Names the context's threads after this limit; before its first socket.
    bool attach(void* context);
    // The script took the last part of a message that came through fd; -1
    // for a message without a source descriptor, which came from a peer of
    // ZMTP 1.0 or 2.0.
    void taken(int fd);
    // Peers cut off so far.
    uint64_t cuts() const { return cuts_.load(std::memory_order_acquire); }
    // What all peers hold now that the script has not taken.
    uint64_t held() const;
    // The script's receive found no message: libzmq holds none whole for
    // it. A peer gone a while before whose messages were never taken had
    // them dropped by libzmq (a connection that breaks its handshake goes
    // with what came after it in the same read), and counts no more.
    void drained();
    // The socket's owner drops departed peers' messages while the script is
    // away (a reply socket's keeper): up to a socket's limit of what they
    // hold then cuts no live peer.
    void dropsDeparted() { drops_departed_ = true; }
    // The connection on fd now, by a number never given twice; 0 for none
    // (gone, or not counted).
    uint64_t connection(int fd) const;
    // Whether the message the script took through fd came from a peer gone
    // since: its messages are still held for the script. False where the
    // peer there now has a whole message too, which it may be.
    bool departed(int fd) const;
    // For a socket with one peer at a time (a subscriber), whose libzmq
    // queue is long enough for many small messages: once the whole messages
    // a peer sent that the script has not taken cost `bytes` or more, the
    // context's thread reads no more from it until the script takes one, so
    // that large messages are held back, not cut off. Before the socket
    // connects; 0: never.
    void holdBack(uint64_t bytes) { hold_back_.store(bytes, std::memory_order_release); }
    // A part larger than `bytes` cuts its peer off with one line (the
    // socket's part cap); before the socket binds or connects, 0: none.
    void partCap(uint64_t bytes) { part_cap_.store(bytes, std::memory_order_release); }
    // Ends every such wait for good: the socket is closing.
    void release();
    // For the wrapper, on the context's thread, before libzmq reads from fd.
    void beforeRead(int fd);

    // A publisher's: a call into the socket that started at steady clock
    // start_ms has taken the subscriptions of peers gone a while before it
    // out of libzmq's table: they count no more.
    void lookedAfter(int64_t start_ms);

    // For the wrappers, on the context's threads: bytes libzmq read from fd
    // into a buffer of `buffer` bytes; false once the peer is cut off.
    bool read(int fd, const unsigned char* data, size_t bytes, size_t buffer);
    void closing(int fd);

private:
    ZmqReadLimit(uint64_t peer_limit, uint64_t socket_limit, bool takes);
    // The check behind failure(), on a pair in a private folder.
    static Proof prove();
    // What the peer at fd holds now.
    uint64_t heldFrom(int fd) const;

    struct Whole {
        uint64_t cost;  // of a whole message not yet taken
        uint64_t seq;   // when it was completed, among all peers of the socket
    };
    struct Peer {
        ZmqFrameCount stream;
        std::deque<Whole> messages;  // oldest first
        uint64_t queued = 0;         // their sum
        uint64_t kept = 0;           // a publisher's: messages libzmq keeps for the connection's life
        uint64_t held = 0;           // those and what the stream holds besides
        // A publisher's: the topics it subscribed to (by key, how many
        // times) and what they make libzmq's table hold.
        std::unordered_map<uint64_t, uint32_t> topics;
        uint64_t subscribed = 0;
        bool cut = false;
        uint64_t serial = 0;         // connection()'s number
        int64_t gone_ms = 0;         // when its connection closed [steady ms]
    };
    // A publisher's peer subscribed to or cancelled a topic.
    void subscribe(Peer& p, const ZmqTopic& topic);
    // The peer that sent the message the script took through fd: a peer
    // gone from fd first, whose messages libzmq still holds, or else the
    // one there now. Without a descriptor (ZMTP 1.0 and 2.0), the peer of
    // those protocols whose oldest message was completed first: the only
    // one, as a rule; the socket's sum stays exact either way. Null when
    // none holds a message.
    Peer* sender(int fd);
    void forget(std::multimap<int, Peer>::iterator gone);

    const int number_;
    const uint64_t peer_limit_;
    const uint64_t socket_limit_;
    const bool takes_;
    std::atomic<bool> drops_departed_{false};
    mutable std::mutex mutex_;
    std::unordered_map<int, Peer> peers_;
    // Peers gone whose whole messages libzmq still holds for the script, by
    // the descriptor they came through, oldest first.
    std::multimap<int, Peer> gone_;
    uint64_t total_ = 0;      // held by all of them, subscriptions aside
    uint64_t gone_held_ = 0;  // of that, by those gone
    uint64_t serials_ = 0;
    // What all peers' subscriptions make libzmq hold, gone ones' until the
    // socket has taken them out.
    uint64_t subscribed_ = 0;
    uint64_t completed_ = 0;  // whole messages so far
    std::deque<uint64_t> done_;  // read()'s, kept for its allocation
    std::atomic<uint64_t> cuts_{0};
    std::atomic<int64_t> next_drain_ms_{0};
    std::atomic<uint64_t> hold_back_{0};
    std::atomic<uint64_t> part_cap_{0};
    // Under mutex_: beforeRead() waits for room; release() was called.
    std::condition_variable room_;
    int waiting_ = 0;
    bool released_ = false;
    LogLimit log_;
};

// A connected socket's peer as the cut-off lines name it: address:port, or
// "(local)" for an ipc peer.
std::string zmqPeerName(int fd);
