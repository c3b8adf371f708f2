// Worker accounting and the slow-head sweep of the server wrapper (see
// civet_workers.h).
#include "system/civet_workers.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// The workers this worker holds itself for, and the place it holds with
// them (none: null) for the client address t_place_of.
thread_local CivetWorkers* t_held = nullptr;
thread_local CivetAddressShares* t_place = nullptr;
thread_local std::string t_place_of;

}  // namespace

// ---------------------------------------------------------------------------
// Places per address

CivetAddressShares::CivetAddressShares(int places) : places_(std::max(0, places)) {}

int CivetAddressShares::kept() const { return std::max(1, places_ / 4); }

bool CivetAddressShares::take(const std::string& address, Refusal* why, int* holds) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = of_.find(address);
    const int mine = it == of_.end() ? 0 : it->second;
    if (holds) *holds = mine;
    Refusal refusal = Refusal::kNone;
    if (taken_ >= places_) refusal = Refusal::kFull;
    else if (mine > 0 && (mine >= share() || places_ - taken_ - 1 < kept())) refusal = Refusal::kShare;
    if (why) *why = refusal;
    if (refusal != Refusal::kNone) return false;
    ++taken_;
    ++of_[address];
    return true;
}

void CivetAddressShares::give(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = of_.find(address);
    if (it == of_.end()) return;
    --taken_;
    if (--it->second <= 0) of_.erase(it);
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

// ---------------------------------------------------------------------------
// Workers

CivetWorkers::CivetWorkers(int threads, int reserved, int busy_head_ms)
    : threads_(threads),
      reserved_(reserved),
      busy_head_ms_(busy_head_ms),
      websockets_(threads - 2 * reserved),
      bodies_(threads - reserved) {}

CivetWorkers::~CivetWorkers() { stopSweep(); }

void CivetWorkers::startSweep(const std::set<int>& ports) {
    ports_ = ports;
    sweeper_ = std::thread([this] { sweep(); });
}

void CivetWorkers::stopSweep() {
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
    release();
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

bool CivetWorkers::hold() {
    if (t_held == this) return true;
    const int most = threads_ - reserved_;
    int held = held_.load();
    do {
        if (held >= most) return false;
    } while (!held_.compare_exchange_weak(held, held + 1));
    t_held = this;
    return true;
}

bool CivetWorkers::holdPlace(CivetAddressShares& places, const std::string& address) {
    // Pages and streams hold the workers: a busy server, said by its 503s.
    if (!hold()) {
        places.give(address);
        return false;
    }
    t_place = &places;
    t_place_of = address;
    return true;
}

bool CivetWorkers::holdForWebSocket(const mg_connection* conn) {
    if (t_held == this) return true;
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string address = ri ? ri->remote_addr : "";
    CivetAddressShares::Refusal why = CivetAddressShares::Refusal::kNone;
    int holds = 0;
    if (websockets_.take(address, &why, &holds)) return holdPlace(websockets_, address);
    const int port = ri ? ri->server_port : 0;
    if (why == CivetAddressShares::Refusal::kFull)
        websocket_log_.print(stderr, "HTTP server on port %d: refused a websocket, all %d websocket places are taken\n",
                             port, websockets_.places());
    else
        websocket_log_.print(stderr,
                             "HTTP server on port %d: refused a websocket from %s, which holds %d of the %d "
                             "websocket places already\n",
                             port, address.c_str(), holds, websockets_.places());
    return false;
}

bool CivetWorkers::holdForBody(const mg_connection* conn) {
    if (t_held == this) return true;
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string address = ri ? ri->remote_addr : "";
    CivetAddressShares::Refusal why = CivetAddressShares::Refusal::kNone;
    int holds = 0;
    if (bodies_.take(address, &why, &holds)) return holdPlace(bodies_, address);
    // Every place taken is every worker held: a busy server, said by its 503s.
    if (why == CivetAddressShares::Refusal::kShare)
        body_log_.print(stderr,
                        "HTTP server on port %d: refused a request body from %s, which sends %d of the %d bodies "
                        "the workers may read at once already\n",
                        ri ? ri->server_port : 0, address.c_str(), holds, bodies_.places());
    return false;
}

void CivetWorkers::release() {
    if (t_held != this) return;
    held_--;
    t_held = nullptr;
    if (!t_place) return;
    t_place->give(t_place_of);
    t_place = nullptr;
}
