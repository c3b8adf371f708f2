// Worker accounting and the slow-head sweep of the server wrapper (see
// civet_workers.h).
#include "system/civet_workers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>


namespace {

// How long a client that holds no place waits for one given up for it; ms.
constexpr int kGivenUpWaitMs = 3000;

const char* nameOf(CivetAddressShares::Kind kind) {
    switch (kind) {
    case CivetAddressShares::Kind::kStream: return "stream";
    case CivetAddressShares::Kind::kBody: return "request body";
    case CivetAddressShares::Kind::kWebSocket: return "websocket";
    case CivetAddressShares::Kind::kPage: break;
    }
    return "page";
}

}  // namespace

// ---------------------------------------------------------------------------
// Places per address

CivetAddressShares::CivetAddressShares(int places, int websockets, int waiters, int wait_ms, int ended_ms)
    : places_(std::max(0, places)),
      websocket_places_(std::max(0, std::min(websockets, places))),
      waiters_(std::max(0, waiters)),
      wait_ms_(std::max(0, wait_ms)),
      ended_ms_(std::max(0, ended_ms)) {}

bool CivetAddressShares::fits(int mine, Kind kind) const {
    const int free = places_ - taken_;
    if (kind == Kind::kWebSocket && (websockets_ >= websocket_places_ || free < 2)) return false;
    return free >= (mine == 0 ? 1 : 2);
}

long CivetAddressShares::add(const std::string& address, Kind kind, Ender end) {
    ++taken_;
    ++of_[address];
    if (kind == Kind::kWebSocket) ++websockets_;
    const long id = next_id_++;
    holds_.emplace(id, Hold{address, kind, std::move(end), nullptr, false});
    return id;
}

void CivetAddressShares::drop(std::map<long, Hold>::iterator it) {
    --taken_;
    if (it->second.kind == Kind::kWebSocket) --websockets_;
    auto of = of_.find(it->second.address);
    if (of != of_.end() && --of->second <= 0) of_.erase(of);
    holds_.erase(it);
}

bool CivetAddressShares::endFor(Waiter* w) {
    const bool websocket = w->kind == Kind::kWebSocket && websockets_ >= websocket_places_;
    // Ends h for w: false when it cannot be ended now. One ended for a
    // newcomer that gave up on it is on its way out.
    auto endOne = [this, w](Hold& h) {
        if (!h.ended && !h.end()) return false;
        h.ended = true;
        h.for_waiter = w;
        noteEnded(h.address);
        return true;
    };
    // The holds of the addresses holding the most (at least 2), and among
    // equals the one opened last: clients that reconnect at once are the
    // newest, a user who has listened for an hour the oldest. Websockets at
    // their places may each be the only place of its address: then one of
    // those ends, or no newcomer's websocket is ever answered.
    std::vector<std::pair<int, long>> order;  // (places of its address, id)
    for (const auto& [id, h] : holds_) {
        if (h.for_waiter || !h.end || (websocket && h.kind != Kind::kWebSocket)) continue;
        const int of = of_.at(h.address);
        if (of >= 2 || websocket) order.emplace_back(of, id);
    }
    std::sort(order.begin(), order.end(), std::greater<>());
    for (const auto& o : order)
        if (endOne(holds_.at(o.second))) return true;
    if (websocket) return false;
    // Every address holds one: the body that has been arriving longest, whose
    // client may send it again, rather than no place for the newcomer.
    for (auto& [id, h] : holds_)
        if (h.kind == Kind::kBody && !h.for_waiter && h.end && endOne(h)) return true;
    return false;
}

void CivetAddressShares::noteEnded(const std::string& address) {
    const auto now = std::chrono::steady_clock::now();
    // Bounded however many addresses come: those past the time go first.
    if (ended_at_.size() >= kEndedAddresses) {
        for (auto it = ended_at_.begin(); it != ended_at_.end();)
            it = now - it->second >= std::chrono::milliseconds(ended_ms_) ? ended_at_.erase(it) : std::next(it);
        if (ended_at_.size() >= kEndedAddresses) ended_at_.erase(ended_at_.begin());
    }
    ended_at_[address] = now;
}

bool CivetAddressShares::endedLately(const std::string& address) {
    auto it = ended_at_.find(address);
    if (it == ended_at_.end()) return false;
    if (std::chrono::steady_clock::now() - it->second < std::chrono::milliseconds(ended_ms_)) return true;
    ended_at_.erase(it);
    return false;
}

long CivetAddressShares::take(const std::string& address, Kind kind, Ender end, Refusal* why, int* holds) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = of_.find(address);
    int mine = it == of_.end() ? 0 : it->second;
    if (holds) *holds = mine;
    // A request of the address already waits for a place given up: the
    // address's others ask as one that holds some, and end nothing more.
    for (const Waiter* w : waiting_)
        if (w->address == address) ++mine;
    if (why) *why = Refusal::kNone;
    if (fits(mine, kind)) return add(address, kind, std::move(end));
    const int held = it == of_.end() ? 0 : it->second;
    if (why)
        *why = kind == Kind::kWebSocket && websockets_ >= websocket_places_ ? Refusal::kWebSockets
               : mine == 0                                                  ? Refusal::kFull
               : held == 0                                                  ? Refusal::kWaits
                                                                            : Refusal::kShare;
    if (mine > 0 || stopped_ || int(waiting_.size()) >= waiters_ || endedLately(address)) return 0;
    // The newcomer waits for a place: one given up for it, or the first that
    // comes free (a request about to end), before any other client's.
    Waiter w{address, kind, std::move(end), 0};
    endFor(&w);
    waiting_.push_back(&w);
    granted_.wait_for(lock, std::chrono::milliseconds(wait_ms_), [&] { return w.granted != 0 || stopped_; });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
    // A hold ended for it and not yet given back gives its place to the pool.
    for (auto& h : holds_)
        if (h.second.for_waiter == &w) h.second.for_waiter = nullptr;
    if (!w.granted) return 0;
    if (why) *why = Refusal::kNone;
    return w.granted;
}

void CivetAddressShares::give(long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holds_.find(id);
    if (it == holds_.end()) return;
    Waiter* mine = it->second.for_waiter;
    drop(it);
    // The place goes to the newcomer it was given up for, else to the one
    // that has waited longest, not to whoever asks next; websockets stay
    // within their places and never take the last one.
    auto grant = [this](Waiter* w, bool given_up) {
        if (w->granted) return false;
        if (given_up ? w->kind == Kind::kWebSocket && websockets_ >= websocket_places_ : !fits(0, w->kind))
            return false;
        w->granted = add(w->address, w->kind, std::move(w->end));
        granted_.notify_all();
        return true;
    };
    if (mine && std::find(waiting_.begin(), waiting_.end(), mine) != waiting_.end() && grant(mine, true)) return;
    for (Waiter* w : waiting_)
        if (grant(w, false)) return;
}

void CivetAddressShares::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    granted_.notify_all();
}

int CivetAddressShares::taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

int CivetAddressShares::takenBy(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = of_.find(address);
    return it == of_.end() ? 0 : it->second;
}

int CivetAddressShares::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(waiting_.size());
}

int CivetAddressShares::websocketsTaken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return websockets_;
}

// ---------------------------------------------------------------------------
// Workers

CivetWorkers::CivetWorkers(int threads, int reserved, int busy_head_ms)
    : threads_(threads),
      reserved_(reserved),
      busy_head_ms_(busy_head_ms),
      // Waiting newcomers wait on workers of the reserve: one stays for
      // static files and quick requests.
      places_(threads - reserved, threads - 2 * reserved, reserved - 1, kGivenUpWaitMs) {}

CivetWorkers::~CivetWorkers() { stopSweep(); }

void CivetWorkers::startSweep(const std::set<int>& ports) {
    ports_ = ports;
    sweeper_ = std::thread([this] { sweep(); });
}

void CivetWorkers::stopSweep() {
    places_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

void CivetWorkers::opened(const mg_connection* conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_.insert(conn);
}

void CivetWorkers::headArrived(const civetguard::PeerKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    heads_.insert(key);
}

void CivetWorkers::closed(const mg_connection* conn) {
    civetguard::PeerKey key;
    const bool keyed = civetguard::keyOf(conn, &key);
    std::lock_guard<std::mutex> lock(mutex_);
    serving_.erase(conn);
    if (keyed) heads_.erase(key);
}

// While workers are scarce, a connection that has not sent its whole request
// head some time after it was first seen is shut: its worker (or the one
// that takes it from the core's queue) finds it closed at once. Otherwise a
// few dozen clients sending a byte now and then hold every worker for the
// core's request time-out, again and again, and nothing else is answered.
void CivetWorkers::sweep() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (stop_) break;
        if (!pressed()) {
            first_seen_.clear();
            whole_.clear();
            continue;
        }
        const std::set<civetguard::PeerKey> heads = heads_;
        lock.unlock();
        const Clock::time_point now = Clock::now();
        std::set<unsigned long> seen;
        civetguard::forEachServerSocket(ports_, [&](int fd, const civetguard::PeerKey& key, unsigned long inode) {
            seen.insert(inode);
            if (heads.count(key) || whole_.count(inode)) return;
            if (civetguard::headWaiting(fd)) {
                whole_.insert(inode);
                return;
            }
            auto it = first_seen_.emplace(inode, now).first;
            if (now - it->second < std::chrono::milliseconds(busy_head_ms_)) return;
            shutdown(fd, SHUT_RDWR);
            first_seen_.erase(it);
            ++cut_;
        });
        for (auto it = first_seen_.begin(); it != first_seen_.end();)
            it = seen.count(it->first) ? std::next(it) : first_seen_.erase(it);
        for (auto it = whole_.begin(); it != whole_.end();) it = seen.count(*it) ? std::next(it) : whole_.erase(it);
        if (cut_ > 0 && now - reported_ >= std::chrono::seconds(10)) {
            fprintf(stderr, "HTTP server busy: closed %d connections that sent no whole request head within %d ms\n",
                    cut_, busy_head_ms_);
            fflush(stderr);
            cut_ = 0;
            reported_ = now;
        }
        lock.lock();
    }
}

CivetPlace CivetWorkers::hold(const mg_connection* conn, CivetAddressShares::Kind kind) {
    using Kind = CivetAddressShares::Kind;
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string address = ri ? ri->remote_addr : "";
    // Shared with the ender, which may run until the place is given back.
    auto mark = std::make_shared<std::atomic<int>>(kBodyArriving);
    CivetAddressShares::Ender end;
    civetguard::PeerKey key;
    // A page whose script runs is never ended.
    if (kind != Kind::kPage && civetguard::keyOf(conn, &key)) {
        const int port = ri ? ri->server_port : 0;
        end = [this, key, mark, kind, address, port] {
            const int fd = civetguard::dupSocketOf(key);
            if (fd < 0) return false;
            // A body that arrived whole is the page's or the upload's now.
            int arriving = kBodyArriving;
            const bool ended = mark->compare_exchange_strong(arriving, kBodyEnded);
            // A stream fails at its next write; a body's or a websocket's
            // reading ends at once, and their worker still answers.
            if (ended) shutdown(fd, kind == Kind::kStream ? SHUT_RDWR : SHUT_RD);
            ::close(fd);
            if (ended)
                ended_log_.print(stderr,
                                 "HTTP server on port %d: ended a %s from %s for a client that held no place "
                                 "(all %d places taken)\n",
                                 port, nameOf(kind), address.c_str(), places_.places());
            return ended;
        };
    }
    CivetAddressShares::Refusal why = CivetAddressShares::Refusal::kNone;
    int holds = 0;
    const long id = places_.take(address, kind, std::move(end), &why, &holds);
    if (id == 0) {
        const int port = ri ? ri->server_port : 0;
        if (why == CivetAddressShares::Refusal::kWebSockets)
            refusal_log_.print(stderr,
                               "HTTP server on port %d: refused a websocket from %s, which holds %d places: all %d "
                               "websocket places are taken%s\n",
                               port, address.c_str(), holds, places_.websocketPlaces(),
                               holds > 0 ? "" : " and none was given up in time");
        else if (why == CivetAddressShares::Refusal::kShare)
            refusal_log_.print(stderr,
                               "HTTP server on port %d: refused a %s from %s, which holds %d of the %d places "
                               "already (the rest are kept for other clients)\n",
                               port, nameOf(kind), address.c_str(), holds, places_.places());
        else if (why == CivetAddressShares::Refusal::kWaits)
            refusal_log_.print(stderr,
                               "HTTP server on port %d: refused a %s from %s, which holds none of the %d places "
                               "but already waits for one (the rest are kept for other clients)\n",
                               port, nameOf(kind), address.c_str(), places_.places());
        else
            refusal_log_.print(stderr,
                               "HTTP server on port %d: refused a %s from %s, which holds %d places: all %d places "
                               "(%d of them websockets) are taken and none was given up in time\n",
                               port, nameOf(kind), address.c_str(), holds, places_.places(),
                               places_.websocketsTaken());
        return CivetPlace();
    }
    return CivetPlace(&places_, id, std::move(mark));
}
