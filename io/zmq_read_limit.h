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
// per-socket budget, ZmqBudget: peers, departed peers, the table of
// subscriptions, whom to cut and whom to hold back) and this file's (the
// proof, the wrappers' calls on the budget, the lines that say cuts).
//
// Threads. One script thread calls a socket's ZmqLink, and so the calls
// marked "the script" here; the socket's keeper calls them too, only after
// a try_lock of the link's socket mutex, so never beside the script. The
// context's own threads call the ZmqReadHook methods. Lock order: the link's
// socket mutex, then ZmqConnections' (its retire()), then the budget's mutex_, then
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
    // `held_text`: how the summary of held-back lines begins ("more peers
    // cut off").
    explicit ZmqCutLines(int64_t interval_ms = 10000, int64_t rename_ms = 600000,
                         const char* held_text = "more peers cut off")
        : interval_ms_(interval_ms), rename_ms_(rename_ms), held_text_(held_text) {}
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
    const char* const held_text_;
    std::mutex mutex_;
    Cause causes_[kCauses];
    std::unordered_map<std::string, int64_t> named_;  // cause and host: when named [steady ms]
};

class ZmqReadLimit : public ZmqReadHook, public ZmqBudget {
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
    // Peers cut off so far.
    uint64_t cuts() const { return cuts_.load(std::memory_order_acquire); }
    // Ends every such hold for good and says the cuts held back: the socket
    // is closing (a stop signal ends the program without waiting for the
    // counter's end).
    void release();
    // For the wrapper, on the context's thread, before libzmq reads from fd;
    // false: the peer is held back, nothing is read now.
    bool beforeRead(int fd) override;

    // For the wrappers, on the context's threads: bytes libzmq read from fd
    // into a buffer of `buffer` bytes; false once the peer is cut off.
    bool read(int fd, const unsigned char* data, size_t bytes, size_t buffer) override;
    void closing(int fd) override { ZmqBudget::closing(fd); }

    static const char* const kCauseTexts[];
    // The line that says a cut, without its end of line.
    static std::string cutLine(const Cut& cut);

private:
    ZmqReadLimit(uint64_t peer_limit, uint64_t socket_limit, bool takes);
    // The check behind failure(), on a pair in a private folder.
    static Proof prove();
    // Outside the lock.
    void sayCut(const Cut& cut);
    void sayWait(const Cut& wait);
    // Says the waits noted under mutex_ (waiting_lines_), outside it.
    void sayWaits();
    // A publisher's beforeRead(): its peer waiting for room in the table of
    // subscriptions is left unread.
    bool topicsRoom(int fd);

    const int number_;
    std::atomic<uint64_t> cuts_{0};
    ZmqCutLines lines_;
    // A publisher's peers whose new subscriptions wait for room.
    ZmqCutLines waits_{10000, 600000, "more peers' new subscriptions held back"};
    std::vector<Cut> waiting_lines_;  // under mutex_
};

// Of a peer's name (zmqPeerName()), the host without the port.
std::string zmqPeerHost(const std::string& name);
