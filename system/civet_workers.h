// Worker accounting of the server wrapper. Guarantees: requests that may
// last (pages, streams, uploads, websockets, bodies) never hold more than
// all workers but the reserve, which stays for static files and quick
// handlers; websockets hold at most their places; whatever a few client
// addresses hold, an address that holds none finds a place (one is kept
// free for it, or the biggest holder gives one up); while workers are
// scarce, a connection that has not sent its whole request head some time
// after it was first seen is shut, so that clients trickling heads cannot
// keep others waiting.
#pragma once

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log_limit.h"
#include "system/civet_body.h"
#include "system/civet_guard.h"

// One pool of places for whatever holds a worker for long, shared among
// client addresses:
// - an address that holds none takes any free place; one that holds some
//   takes another only while a place stays free after it, kept for
//   addresses that hold none (one address alone gets all places but one);
// - a websocket never takes that last place, and websockets in all hold at
//   most their own number of places;
// - when an address that holds none finds no place, the address that holds
//   the most (at least 2) gives up a place that can be ended, among equals
//   the one opened last; when every address holds one, the body that has
//   been arriving longest is ended, whatever its address holds; the
//   newcomer waits a bounded time for it, or for the first place that
//   comes free when none can be ended; a place that comes free goes to a
//   waiting newcomer before anyone else; a limited number wait at once;
// - an address whose place was ended so ends none of another's for a while,
//   or addresses that come back at once end each other's places in turn and
//   keep the waits taken from newcomers.
// Thread-safe.
class CivetAddressShares {
public:
    enum class Kind { kPage, kStream, kBody, kWebSocket };
    enum class Refusal {
        kNone,
        kFull,   // no place free, and none could be freed in time
        kShare,  // the address holds some, and the places left are kept for others
        kWebSockets,  // a websocket, and websockets hold all their places
        kWaits,  // the address holds none but already waits for one
    };
    // Ends a hold for a newcomer: quick, it waits for nothing (it runs under
    // the pool's lock). True when its place will be given back soon; false
    // when it cannot be ended now.
    using Ender = std::function<bool()>;

    // places     : places in all, >= 0
    // websockets : places websockets may hold of them
    // waiters    : newcomers that may wait at once for a place given up for them
    // wait_ms    : how long one waits [ms]
    // ended_ms   : how long an address whose place was ended ends none [ms]
    CivetAddressShares(int places, int websockets, int waiters, int wait_ms, int ended_ms = 30000);

    // Takes a place for the address, end (may be null) ending it should a
    // newcomer need it: the hold's id (> 0), or 0, taking nothing, when
    // refused (*why tells why, *holds what the address held before; both
    // may be null). May wait for a place given up.
    long take(const std::string& address, Kind kind, Ender end = nullptr, Refusal* why = nullptr,
              int* holds = nullptr);
    // Gives back a hold (0: none).
    void give(long id);
    // Ends the waits and refuses those to come.
    void stop();

    int places() const { return places_; }
    int websocketPlaces() const { return websocket_places_; }
    // Places taken: in all, by the address, by websockets.
    int taken() const;
    int takenBy(const std::string& address) const;
    int websocketsTaken() const;
    // Newcomers waiting for a place.
    int waiting() const;

private:
    struct Waiter {
        std::string address;
        Kind kind;
        Ender end;
        long granted = 0;
    };
    struct Hold {
        std::string address;
        Kind kind;
        Ender end;
        Waiter* for_waiter;  // ended for it: its place goes to it
        bool ended;
    };
    // Under mutex_.
    bool fits(int mine, Kind kind) const;
    long add(const std::string& address, Kind kind, Ender end);
    void drop(std::map<long, Hold>::iterator it);
    // Ends for w the newest hold that can be ended of the biggest holders
    // (a websocket when websockets hold all theirs and kind is one), else
    // the oldest body still arriving.
    bool endFor(Waiter* w);
    // Notes that a place of the address was ended; whether one was lately.
    void noteEnded(const std::string& address);
    bool endedLately(const std::string& address);
    // Addresses remembered so at most.
    static constexpr size_t kEndedAddresses = 4096;

    const int places_;
    const int websocket_places_;
    const int waiters_;
    const int wait_ms_;
    const int ended_ms_;
    mutable std::mutex mutex_;  // below
    std::condition_variable granted_;
    std::map<long, Hold> holds_;  // by id, newest last
    std::map<std::string, int> of_;
    std::vector<Waiter*> waiting_;  // oldest first
    std::map<std::string, std::chrono::steady_clock::time_point> ended_at_;  // by address
    int taken_ = 0;
    int websockets_ = 0;
    long next_id_ = 1;
    bool stopped_ = false;
};

// A place of a CivetAddressShares held for one request: move-only, given
// back when destroyed (or given back earlier). Its mark (a CivetBodyPlace)
// is shared with the pool's ender, which may set it while the place is held.
class CivetPlace {
public:
    CivetPlace() = default;
    CivetPlace(CivetAddressShares* pool, long id, std::shared_ptr<std::atomic<int>> mark)
        : pool_(pool), id_(id), mark_(std::move(mark)) {}
    ~CivetPlace() { give(); }
    CivetPlace(CivetPlace&& other) noexcept { *this = std::move(other); }
    CivetPlace& operator=(CivetPlace&& other) noexcept {
        if (this != &other) {
            give();
            pool_ = other.pool_;
            id_ = other.id_;
            mark_ = std::move(other.mark_);
            other.pool_ = nullptr;
            other.id_ = 0;
        }
        return *this;
    }
    CivetPlace(const CivetPlace&) = delete;
    CivetPlace& operator=(const CivetPlace&) = delete;

    bool held() const { return pool_ != nullptr; }
    // Whether the pool ended it for another client.
    bool ended() const { return held() && mark_ && mark_->load() == kBodyEnded; }
    const std::shared_ptr<std::atomic<int>>& mark() const { return mark_; }
    // Gives the place back now (none held: nothing).
    void give() {
        if (!pool_) return;
        pool_->give(id_);
        pool_ = nullptr;
        id_ = 0;
        mark_.reset();
    }

private:
    CivetAddressShares* pool_ = nullptr;
    long id_ = 0;
    std::shared_ptr<std::atomic<int>> mark_;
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

    // A place of the pool for the connection's client, which keeps its
    // worker for a lasting request (a page: kPage; a stream: kStream; a
    // websocket; a request body, kept until its request ends); an empty
    // one (with one line, rate-limited) when refused. The place's end may
    // shut the connection's socket for a client that holds none, unless it
    // is a page's.
    CivetPlace hold(const mg_connection* conn, CivetAddressShares::Kind kind);
    // Workers held so.
    int held() const { return places_.taken(); }
    // Websockets held so at most.
    int websocketPlaces() const { return places_.websocketPlaces(); }

private:
    void sweep();
    // Under mutex_.
    bool pressed() const { return int(serving_.size()) >= threads_ - reserved_; }

    const int threads_;
    const int reserved_;
    const int busy_head_ms_;
    std::set<int> ports_;
    CivetAddressShares places_;
    LogLimit refusal_log_;
    LogLimit ended_log_;  // places ended for newcomers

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
