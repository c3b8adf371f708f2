// Worker accounting of the server wrapper. Guarantees: requests that may
// last (pages, streams, uploads, websockets, bodies) never hold more than
// all workers but the reserve, which stays for static files and quick
// handlers; websockets hold at most their places; the request bodies and
// the websockets of one client address hold at most its share, so that one
// or two addresses cannot shut others out; while workers are scarce, a
// connection that has not sent its whole request head some time after it
// was first seen is shut, so that clients trickling heads cannot keep
// others waiting.
#pragma once

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log_limit.h"
#include "system/civet_guard.h"

// Places of one kind (websockets, or workers that read request bodies) and
// what each client address may hold of them: an address that holds none
// takes any free place; one that holds some takes another only while it
// holds less than half of the places (rounded up) and a quarter of them
// (at least one) stays free for addresses that hold none. So no one
// address, nor two, can take every place. With 9 places: a first address
// gets up to 5, a second up to 2, a third and a fourth one each. Thread-safe.
class CivetAddressShares {
public:
    enum class Refusal {
        kNone,
        kFull,   // every place is taken
        kShare,  // the address holds its share
    };

    // places : places in all, >= 0
    explicit CivetAddressShares(int places);

    // Takes a place for the address; false, taking nothing, when refused
    // (*why tells why, *holds what the address held before; both may be
    // null).
    bool take(const std::string& address, Refusal* why = nullptr, int* holds = nullptr);
    // Gives back a place the address took.
    void give(const std::string& address);

    int places() const { return places_; }
    // The places at most one address holds.
    int share() const { return (places_ + 1) / 2; }
    // The places an address that holds some leaves free for the others.
    int kept() const;
    // Places taken, in all and by the address.
    int taken() const;
    int takenBy(const std::string& address) const;

private:
    const int places_;
    mutable std::mutex mutex_;  // below
    std::map<std::string, int> of_;
    int taken_ = 0;
};

class CivetWorkers {
public:
    // threads      : the core's workers, >= 1
    // reserved     : workers lasting requests never take, >= 1
    // busy_head_ms : time a connection may take for its request head while workers are scarce [ms]
    CivetWorkers(int threads, int reserved, int busy_head_ms);
    // Stops the sweep.
    ~CivetWorkers();
    CivetWorkers(const CivetWorkers&) = delete;
    CivetWorkers& operator=(const CivetWorkers&) = delete;

    // Starts the sweep of slow heads on the server's listening ports.
    void startSweep(const std::set<int>& ports);
    void stopSweep();

    // A worker took a connection, a request head arrived on one, a
    // connection closed (keyed: it had a request).
    void opened(const mg_connection* conn);
    void headArrived(const civetguard::PeerKey& key);
    void closed(const mg_connection* conn);

    // Keeps the calling worker for a lasting request; false, keeping
    // nothing, when such requests hold every worker but the reserve. Free
    // for a worker that already holds itself.
    bool hold();
    // hold() for a websocket of conn's client, which also takes one of the
    // websocket places (the workers less twice the reserve); false (with one
    // line, rate-limited) when every place is taken or the client's address
    // holds its share already.
    bool holdForWebSocket(const mg_connection* conn);
    // hold() for a request body of conn's client, which also takes one of
    // the places for bodies (all workers but the reserve): a client that
    // brings its bodies slowly holds no more than its address's share.
    // False (with one line, rate-limited, for an address over its share)
    // when no worker or place is left to it.
    bool holdForBody(const mg_connection* conn);
    // Gives the calling worker's hold (and its place) back.
    void release();
    // Workers held so.
    int held() const { return held_.load(); }

private:
    // After a place was taken for address: holds a worker with it, or gives
    // the place back when no worker is free.
    bool holdPlace(CivetAddressShares& places, const std::string& address);
    void sweep();
    // Under mutex_.
    bool pressed() const { return int(serving_.size()) >= threads_ - reserved_; }

    const int threads_;
    const int reserved_;
    const int busy_head_ms_;
    std::set<int> ports_;
    std::atomic<int> held_{0};
    CivetAddressShares websockets_;
    CivetAddressShares bodies_;
    LogLimit websocket_log_;  // websockets refused a place
    LogLimit body_log_;       // bodies refused over their address's share

    std::mutex mutex_;  // everything below
    std::set<civetguard::PeerKey> heads_;  // connections whose request head arrived
    // The workers' connections from their start to their close. A set, not
    // a count: the core reports some closes of connections it never
    // reported started, and a count would drift.
    std::set<const mg_connection*> serving_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread sweeper_;
    // The sweeper's own: when each socket without a head was first seen,
    // sockets seen with a whole head, and when it last reported.
    std::unordered_map<unsigned long, std::chrono::steady_clock::time_point> first_seen_;
    std::set<unsigned long> whole_;
    std::chrono::steady_clock::time_point reported_{};
    int cut_ = 0;
};
