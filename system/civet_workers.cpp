// Worker accounting and the slow-head sweep of the server wrapper.
// Guarantees: requests that may last (pages, streams, uploads, websockets,
// bodies) never hold more than all workers but the reserve, which stays for
// static files and quick handlers; while workers are scarce, a connection
// that has not sent its whole request head some time after it was first
// seen is shut, so that clients trickling heads cannot keep others waiting.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "system/civet_internal.h"

namespace {

// The server this worker holds itself for, and whether for a websocket
// of the client address t_websocket_of.
thread_local CivetServer* t_held = nullptr;
thread_local bool t_websocket = false;
thread_local std::string t_websocket_of;

}  // namespace

// While workers are scarce, a connection that has not sent its whole request
// head some time after it was first seen is shut: its worker (or the one
// that takes it from the core's queue) finds it closed at once. Otherwise a
// few dozen clients sending a byte now and then hold every worker for the
// core's request time-out, again and again, and nothing else is answered.
void CivetServer::sweepSlowHeads() {
    Guard& g = *guard_;
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(g.mutex);
    while (!g.stop) {
        g.wake.wait_for(lock, std::chrono::milliseconds(200));
        if (g.stop) break;
        if (!g.pressed()) {
            g.first_seen.clear();
            g.whole.clear();
            continue;
        }
        const std::set<civetguard::PeerKey> heads = g.heads;
        lock.unlock();
        const Clock::time_point now = Clock::now();
        std::set<unsigned long> seen;
        civetguard::forEachServerSocket(g.ports, [&](int fd, const civetguard::PeerKey& key, unsigned long inode) {
            seen.insert(inode);
            if (heads.count(key) || g.whole.count(inode)) return;
            if (civetguard::headWaiting(fd)) {
                g.whole.insert(inode);
                return;
            }
            auto it = g.first_seen.emplace(inode, now).first;
            if (now - it->second < std::chrono::milliseconds(g.busy_head_ms)) return;
            shutdown(fd, SHUT_RDWR);
            g.first_seen.erase(it);
            ++g.cut;
        });
        for (auto it = g.first_seen.begin(); it != g.first_seen.end();)
            it = seen.count(it->first) ? std::next(it) : g.first_seen.erase(it);
        for (auto it = g.whole.begin(); it != g.whole.end();) it = seen.count(*it) ? std::next(it) : g.whole.erase(it);
        if (g.cut > 0 && now - g.reported >= std::chrono::seconds(10)) {
            fprintf(stderr, "HTTP server busy: closed %d connections that sent no whole request head within %d ms\n",
                    g.cut, g.busy_head_ms);
            fflush(stderr);
            g.cut = 0;
            g.reported = now;
        }
        lock.lock();
    }
}

bool CivetServer::holdWorker() {
    if (t_held == this) return true;
    if (!guard_) return false;
    const int most = guard_->threads - guard_->reserved;
    int held = guard_->held.load();
    do {
        if (held >= most) return false;
    } while (!guard_->held.compare_exchange_weak(held, held + 1));
    t_held = this;
    return true;
}

bool CivetServer::holdWorkerForWebSocket(const mg_connection* conn) {
    if (!guard_) return false;
    if (t_held == this) return true;
    Guard& g = *guard_;
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string address = ri ? ri->remote_addr : "";
    const int share = (g.websocket_places + 1) / 2;
    int holds = 0;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        auto it = g.websockets_of.find(address);
        holds = it == g.websockets_of.end() ? 0 : it->second;
        full = g.websockets_held >= g.websocket_places;
        if (!full && holds < share) {
            // Pages and streams hold the workers: a busy server, said by its 503s.
            if (!holdWorker()) return false;
            ++g.websockets_held;
            ++g.websockets_of[address];
            t_websocket = true;
            t_websocket_of = address;
            return true;
        }
    }
    const int port = ri ? ri->server_port : 0;
    if (full)
        g.websocket_log.print(stderr, "HTTP server on port %d: refused a websocket, all %d websocket places are taken\n",
                              port, g.websocket_places);
    else
        g.websocket_log.print(stderr,
                              "HTTP server on port %d: refused a websocket from %s, which holds %d of the %d "
                              "websocket places already\n",
                              port, address.c_str(), holds, g.websocket_places);
    return false;
}

void CivetServer::releaseWorker() {
    if (t_held != this) return;
    guard_->held--;
    t_held = nullptr;
    if (!t_websocket) return;
    t_websocket = false;
    std::lock_guard<std::mutex> lock(guard_->mutex);
    --guard_->websockets_held;
    auto it = guard_->websockets_of.find(t_websocket_of);
    if (it != guard_->websockets_of.end() && --it->second <= 0) guard_->websockets_of.erase(it);
}

int CivetServer::heldWorkers() const { return guard_ ? guard_->held.load() : 0; }


bool holdWorkerOrRefuse(CivetServer* server, mg_connection* conn) {
    if (!server || server->holdWorker()) return true;
    mg_send_http_error(conn, 503, "%s", "Server busy, try again later");
    return false;
}
