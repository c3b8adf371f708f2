// What libzmq reads from each peer of one socket, counted at libzmq's own
// recv as it reads, against what the socket may hold.
//
// libzmq keeps a message whole until its last part has come and counts its
// queues in whole messages, so a peer that sends one message of very many
// parts, or many peers at once, make it hold any amount. Once libzmq is
// open, its imports of recv and close are pointed at counting wrappers that
// call the originals: no other code's calls pass there. The program's one
// context ties each connection to its socket's ZmqReadLimit through the
// sockets' monitors (ZmqConnections); where that does not hold, each socket
// has a context of its own whose threads carry the number of its
// ZmqReadLimit in their names (ZMQ_THREAD_NAME_PREFIX). A peer is cut off when it alone holds more than the peer limit,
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
// that fails, nothing is counted for the sockets made then. A second check
// proves the shared context: a held-back peer is left unread while another
// socket of the same I/O thread is read, and read again once taken.
//
// Its parts: io/zmq_read_hook.* (libzmq's imports, the wrappers),
// io/zmtp_cost.* (ZMTP framing and libzmq's costs), io/zmq_budget.* (the
// per-socket budget: peers, departed peers, the table of subscriptions, the
// choice of whom to cut) and this file's (the proof, read() as account,
// choose the cut, say the cut, and the hold-back).
//
// Threads. One script thread calls a socket's ZmqLink, and so the calls
// marked "the script" here; the socket's keeper calls them too, only after
// a try_lock of the link's socket mutex, so never beside the script. The
// context's own threads call the ZmqReadHook methods. Lock order: the link's
// socket mutex, then ZmqConnections' (its retire()), then mutex_ here, then
// the hook registry's and the poller table's (zmqHoldReads); ZmqCutLines'
// lock is taken with none of them held (a cut is said after mutex_ is let
// go). With a context of its own, beforeRead() waits on mutex_ alone; with
// the shared one, it never waits.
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

#include "io/zmq_budget.h"
#include "io/zmq_read_hook.h"
#include "io/zmtp_cost.h"

// The lines that say who was cut off and why, each naming its own peer and
// what it held. A cause says at most one line an interval, the cuts held
// back meanwhile counted in its next line; a host once named for a cause is
// only counted for it for a while (libzmq's subscriber connects again and
// subscribes to all its topics again). What is held back when the socket
// ends is said in one line a cause, naming no peer.
class ZmqCutLines {
public:
    static constexpr size_t kCauses = 8;
    static constexpr size_t kMaxHosts = 1024;
    explicit ZmqCutLines(int64_t interval_ms = 10000, int64_t rename_ms = 600000)
        : interval_ms_(interval_ms), rename_ms_(rename_ms) {}
    ~ZmqCutLines();
    ZmqCutLines(const ZmqCutLines&) = delete;
    ZmqCutLines& operator=(const ZmqCutLines&) = delete;
    // One cut of cause (< kCauses), of a peer at host; `about` says the
    // cause for the summary (a text that lives as long as the program).
    void say(size_t cause, const char* about, const std::string& host, const std::string& line);
    // Says what is held back now, one line a cause (also at the end).
    void sayHeld();

private:
    struct Cause {
        bool said = false;
        int64_t said_ms = 0;       // steady clock
        int64_t said_wall_ms = 0;  // the same moment, wall clock
        uint64_t held = 0;
        const char* about = "";
    };
    const int64_t interval_ms_;
    const int64_t rename_ms_;
    std::mutex mutex_;
    Cause causes_[kCauses];
    std::unordered_map<std::string, int64_t> named_;  // cause and host: when named [steady ms]
};

class ZmqReadLimit : public ZmqReadHook {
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
    // Whether the program's sockets share one context: kCounted, each
    // connection tied to its socket by ZmqConnections, a held-back peer left
    // unpolled instead of waited for; kUncounted, nothing is counted for
    // good; kNotYet, the count's check could not be made (failure()), and
    // is asked again later; kOwn, each socket has one of its own, *why says
    // why. Proved with failure(), on the same terms.
    enum class Sharing { kCounted, kUncounted, kNotYet, kOwn };
    static Sharing sharing(std::string* why);
    // That check itself: a context of the program's I/O threads with two
    // counted PULL sockets on one of them, bound to `held` and `free`, one
    // held back after its first message; while it is, the other must be read and it must not, and
    // once its message is taken, the rest must come, in order. For tests.
    static Proof checkShared(const std::string& held, const std::string& free);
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
    // The same once `messages` whole messages wait for the script, and
    // until half of them were taken: libzmq's queue stays far longer, so
    // that what the kernel still holds of a peer that hung up is read to its
    // end (libzmq drops it where its own queue was full), while the reading
    // thread keeps no more ahead of the script than this. 0: never.
    void holdBackMessages(uint64_t messages) { hold_messages_.store(messages, std::memory_order_release); }
    // A part larger than `bytes` cuts its peer off with one line (the
    // socket's part cap); before the socket binds or connects, 0: none.
    void partCap(uint64_t bytes) { part_cap_.store(bytes, std::memory_order_release); }
    // The context's thread reads other sockets too (one context for the
    // program's sockets): a held-back peer is not waited for but left out of
    // libzmq's poller until the script takes a message (zmqHoldReads), its
    // reads answered "nothing now". Before the socket connects.
    void sharesThread() { shares_thread_.store(true, std::memory_order_release); }
    // Ends every such hold for good and says the cuts held back: the socket
    // is closing (a stop signal ends the program without waiting for the
    // counter's end).
    void release();
    // For the wrapper, on the context's thread, before libzmq reads from fd;
    // false: the peer is held back, nothing is read now.
    bool beforeRead(int fd) override;

    // A publisher's: a call into the socket that started at steady clock
    // start_ms has taken the subscriptions of peers gone a while before it
    // out of libzmq's table: they count no more.
    void lookedAfter(int64_t start_ms);

    // For the wrappers, on the context's threads: bytes libzmq read from fd
    // into a buffer of `buffer` bytes; false once the peer is cut off.
    bool read(int fd, const unsigned char* data, size_t bytes, size_t buffer) override;
    void closing(int fd) override;

    // Why a peer was cut off.
    enum class Cause : uint8_t { kTopic, kIdentity, kCommand, kPeer, kSocket, kPeerTopics, kSocketTopics, kPart };
    static const char* const kCauseTexts[];
    // A cut: whose (its descriptor and name), why, what it held (or the
    // size of the frame refused) and the bound it passed.
    struct Cut {
        Cause cause = Cause::kPeer;
        int fd = -1;
        std::string peer;
        uint64_t size = 0;
        uint64_t of = 0;
    };
    // The line that says a cut, without its end of line.
    static std::string cutLine(const Cut& cut);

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
    struct PeerTopic {
        uint32_t count = 0;
        uint32_t size = 0;
    };
    struct Peer {
        ZmqFrameCount stream;
        std::deque<Whole> messages;  // oldest first
        uint64_t queued = 0;         // their sum
        uint64_t kept = 0;           // a publisher's: messages libzmq keeps for the connection's life
        uint64_t held = 0;           // those and what the stream holds besides
        // A publisher's: the topics it subscribed to (by key, how many
        // times); the table says what it is charged for them.
        std::unordered_map<uint64_t, PeerTopic> topics;
        bool cut = false;
        bool held_back = false;      // left out of libzmq's poller (sharesThread())
        uint64_t serial = 0;         // connection()'s number
        int64_t gone_ms = 0;         // when its connection closed [steady ms]
    };
    // What read() does: counts what came; false when the stream carries a
    // frame refused.
    bool account(Peer& p, const unsigned char* data, size_t bytes, size_t buffer);
    // Whom to cut, if any, p having read last (`grew`: topics the table did
    // not hold); the one chosen is cut off (marked, its descriptor shut
    // down).
    bool chooseCut(int fd, Peer& p, bool refused, bool grew, Cut* cut);
    void cutOff(Peer* victim, bool reading);
    // Outside the lock.
    void sayCut(const Cut& cut);
    // What departed peers hold counted against the socket's limit.
    uint64_t counted() const;
    uint64_t peerTopicsLimit() const;
    uint64_t socketTopicsLimit() const;
    // A publisher's peer subscribed to or cancelled a topic.
    void subscribe(Peer& p, const ZmqTopic& topic);
    // A peer's topics stay in the table as a departed holder's.
    void departTopics(Peer& p);
    // The peer that sent the message the script took through fd: a peer
    // gone from fd first, whose messages libzmq still holds, or else the
    // one there now. Without a descriptor (ZMTP 1.0 and 2.0), the peer of
    // those protocols whose oldest message was completed first: the only
    // one, as a rule; the socket's sum stays exact either way. Null when
    // none holds a message.
    Peer* sender(int fd);
    void forget(std::multimap<int, Peer>::iterator gone);
    // Under mutex_: peers held back that may be read again are given back
    // to libzmq's poller.
    void resume();
    // Under mutex_: whether p is to be held back now; `held`: it is, and
    // stays so until half of its messages (by count) were taken.
    bool holds(const Peer& p, bool held) const;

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
    // What all peers' subscriptions make libzmq hold, gone ones' (and those
    // of peers cut) until the socket has taken them out, as departed.
    ZmqTopicTable table_;
    uint64_t completed_ = 0;  // whole messages so far
    std::deque<uint64_t> done_;  // read()'s, kept for its allocation
    std::atomic<uint64_t> cuts_{0};
    std::atomic<int64_t> next_drain_ms_{0};
    std::atomic<uint64_t> hold_back_{0};
    std::atomic<uint64_t> hold_messages_{0};
    std::atomic<uint64_t> part_cap_{0};
    std::atomic<bool> shares_thread_{false};
    size_t held_back_ = 0;  // peers held back now, under mutex_
    // Under mutex_: beforeRead() waits for room; release() was called.
    std::condition_variable room_;
    int waiting_ = 0;
    bool released_ = false;
    ZmqCutLines lines_;
};

// A connected socket's peer as the cut-off lines name it: address:port, or
// "(local)" for an ipc peer.
std::string zmqPeerName(int fd);
// Of such a name, the host without the port.
std::string zmqPeerHost(const std::string& name);
