// The per-socket budget of what libzmq holds for a socket's peers
// (ZmqBudget: live and departed peers, their messages, a publisher's table
// of subscriptions, whom to cut, whom to hold back), and that table as
// libzmq keeps it (ZmqTopicTable). ZmqReadLimit (io/zmq_read_limit.h) feeds
// it libzmq's reads and says its cuts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/zmtp_cost.h"

// What a publisher's table of subscriptions holds, kept as libzmq keeps it:
// a topic once however many subscribers share it, and beside it an entry
// for each of them. Of the live subscribers to a topic the first pays what
// the table holds for it, each other one only its own entry; when the one
// paying leaves, the next live one pays. A departed subscriber's topics
// stay in libzmq's table until its socket takes the departure in: they
// count in total() until forgotten, but in no live subscriber's charge nor
// in live().
class ZmqTopicTable {
public:
    // holder (a number never 0 nor given twice) subscribed to the topic of
    // `key` and `size` bytes, which it did not hold.
    void subscribe(uint64_t holder, uint64_t key, uint64_t size);
    // A live holder let go of a topic it held.
    void cancel(uint64_t holder, uint64_t key, uint64_t size);
    // A live holder's connection closed (or was cut): libzmq keeps the
    // topic for it until the socket takes that in.
    void depart(uint64_t holder, uint64_t key, uint64_t size);
    // One departed holder's entry for the topic left libzmq's table.
    void forget(uint64_t key, uint64_t size);
    // What a live holder is charged for its topics.
    uint64_t charged(uint64_t holder) const;
    // What the table holds for all topics.
    uint64_t total() const { return total_; }
    // What it holds for live holders: what stays once departed ones' are
    // out; the sum of their charges.
    uint64_t live() const { return live_; }
    uint64_t departed() const { return total_ - live_; }
    // Of total(), the topics' own chains of nodes (live or departed holders),
    // shares aside: what libzmq walks at each departure.
    uint64_t nodes() const { return nodes_; }
    size_t topics() const { return topics_.size(); }
    // What libzmq keeps for a topic's subscriber besides the first.
    static uint64_t shareCost();

private:
    struct Topic {
        std::vector<uint64_t> live;  // its live holders; the first pays
        uint32_t departed = 0;       // departed holders still in libzmq's table
    };
    // A topic's live holders or departed ones changed from `before`.
    void changed(Topic& t, uint64_t size, size_t live_before, size_t all_before);
    // holder leaves the topic's live holders: the next one pays if it paid.
    void leave(Topic& t, uint64_t holder, uint64_t size);
    void charge(uint64_t holder, int64_t amount);
    std::unordered_map<uint64_t, Topic> topics_;
    std::unordered_map<uint64_t, uint64_t> charged_;
    uint64_t total_ = 0;
    uint64_t live_ = 0;
    uint64_t nodes_ = 0;
};

// What one socket's peers make libzmq hold, counted as libzmq reads it, and
// what follows from it: whom to cut off, whom to read no further for now.
// Its state is guarded by mutex_, which each public call takes; its owner
// (ZmqReadLimit) takes it around the protected ones. Lock order: mutex_,
// then the hook registry's and the poller table's (zmqHoldReads).
class ZmqBudget {
public:
    // `takes`: whether the script takes messages from the socket's peers at
    // all (a publisher does not: all its subscribers send stays counted).
    ZmqBudget(uint64_t peer_limit, uint64_t socket_limit, bool takes)
        : peer_limit_(peer_limit), socket_limit_(socket_limit), takes_(takes) {}
    ZmqBudget(const ZmqBudget&) = delete;
    ZmqBudget& operator=(const ZmqBudget&) = delete;

    // The script took the last part of a message that came through fd; -1
    // for a message without a source descriptor, which came from a peer of
    // ZMTP 1.0 or 2.0.
    void taken(int fd);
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

    // A publisher's: a call into the socket that started at steady clock
    // start_ms has taken the subscriptions of peers gone a while before it
    // out of libzmq's table: they count no more. Peers whose subscriptions
    // wait for room are given back to libzmq's poller once there is, or
    // once they left.
    void lookedAfter(int64_t start_ms);
    // A publisher's peers wait for room: the socket is looked at again
    // (lookedAfter) until none does.
    bool waiting() const;
    // libzmq closes fd: its peer is gone (its whole messages stay for the
    // script).
    void closing(int fd);

    // Why a peer was cut off.
    enum class Cause : uint8_t { kTopic, kIdentity, kCommand, kPeer, kSocket, kPeerTopics, kSocketTopics, kPart };
    // A cut: whose (its descriptor and name), why, what it held (or the
    // size of the frame refused) and the bound it passed.
    struct Cut {
        Cause cause = Cause::kPeer;
        int fd = -1;
        std::string peer;
        uint64_t size = 0;
        uint64_t of = 0;
        // A publisher's peer waiting: for the chains of nodes of all topics
        // (of: their bound), not for what all hold.
        bool nodes = false;
    };

protected:
    // Under mutex_: the bound a publisher's full table passed, for a wait's
    // line.
    void fullBound(Cut* wait) const;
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
        // A publisher's: it added topics past what all subscribers may; its
        // next ones wait unread, in the kernel, until there is room.
        bool topics_wait = false;
        // Held for its topics, it hung up: what is left of it is dropped
        // unread, not taken into libzmq's table on its way out.
        bool ending = false;
        uint64_t read = 0;           // bytes read from it
        uint64_t serial = 0;         // connection()'s number
        int64_t gone_ms = 0;         // when its connection closed [steady ms]
    };
    // What read() does: counts what came; false when the stream carries a
    // frame refused.
    bool account(Peer& p, const unsigned char* data, size_t bytes, size_t buffer);
    // Whom to cut, if any, p having read last (`grew`: topics the table did
    // not hold); the one chosen is cut off (marked, its descriptor shut
    // down). A publisher's peer whose topics fill the table past what all
    // may is not cut but read no further until there is room: *wait is set
    // (and `cut` says it) the first time.
    bool chooseCut(int fd, Peer& p, bool refused, bool grew, Cut* cut, bool* wait);
    void cutOff(Peer* victim, bool reading);
    // What departed peers hold counted against the socket's limit.
    uint64_t counted() const;
    uint64_t peerTopicsLimit() const;
    uint64_t socketTopicsLimit() const;
    // The table of a publisher's subscriptions holds what all may, or
    // chains of nodes as long as libzmq may walk at each departure.
    bool tableFull() const;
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
    // a subscriber stays so until half of its messages (by count) were taken.
    bool stillHeld(const Peer& p, bool held) const;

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
};

// A connected socket's peer as the cut-off lines name it: address:port, or
// "(local)" for an ipc peer.
std::string zmqPeerName(int fd);
