#include "io/zmq_reply_turns.h"

#include <zmq.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "io/zmq_read_limit.h"

namespace {

// Requests the keeper reads per look.
constexpr int kDropsPerLook = 10000;
// Live peers' requests it reads ahead of the script at most (libzmq's
// default queue), one a peer: each costs a few hundred bytes besides what
// is counted. Past it, departed peers' requests wait in libzmq, counted.
constexpr size_t kKeptRequests = 1000;

// Whether routing id a was given before b: the router numbers its peers
// (a zero byte, then a 32-bit count, big-endian) as they come; a peer may
// name itself otherwise, never with a zero byte first.
bool givenBefore(const std::string& a, const std::string& b) {
    return a.size() == 5 && b.size() == 5 && a[0] == 0 && b[0] == 0 && a < b;
}

}  // namespace

bool ZmqReplyTurns::read(int flags, int* error, bool* queued) {
    std::vector<std::unique_ptr<ZmqPart>> parts;
    for (bool more = true; more;) {
        parts.push_back(std::make_unique<ZmqPart>());
        // A message comes whole or not at all: once its first part is
        // here, so are the others.
        if (zmq_msg_recv(&parts.back()->msg, socket_, parts.size() == 1 ? flags : ZMQ_DONTWAIT) < 0) {
            *error = zmq_errno();
            return false;
        }
        more = zmq_msg_more(&parts.back()->msg) != 0;
    }
    // The last part came from the peer's connection; the routing id first
    // comes from the router itself.
    const int fd = limit_ ? zmq_msg_get(&parts.back()->msg, ZMQ_SRCFD) : -1;
    if (fd >= 0) dropGone(fd);
    // The envelope ends at the first empty part before the last: a message
    // without one is no request, and is dropped (as libzmq's REP does).
    size_t delimiter = 1;
    while (delimiter + 1 < parts.size() && parts[delimiter]->size() > 0) delimiter++;
    bool keep = delimiter + 1 < parts.size();
    uint64_t connection = 0;
    if (keep && limit_ && fd >= 0) {
        // A departed peer's request is answered by nobody; so is one of a
        // peer cut off, whose connection is gone with its answer.
        connection = limit_->departed(fd) ? 0 : limit_->connection(fd);
        keep = connection != 0;
    }
    if (!keep) {
        if (limit_) limit_->taken(fd);
        return true;
    }
    auto request = std::make_unique<Request>();
    request->parts = std::move(parts);
    request->body = request->next = delimiter + 1;
    request->fd = fd;
    request->connection = connection;
    // A descriptor given again at once: the peer now on it and one gone from
    // it both have a request, and either may come first. The router's own
    // numbers tell them apart: the older one's peer left. Requests without
    // a descriptor (ZMTP 1.0 and 2.0 peers) say nothing of that: several
    // such peers each have theirs.
    const std::string id = request->id();
    for (auto it = requests_.begin(); fd >= 0 && it != requests_.end(); ++it) {
        Request& other = **it;
        if (other.begun() || other.fd != fd || other.connection != connection) continue;
        const std::string other_id = other.id();
        if (givenBefore(other_id, id)) {
            drop(it);
            break;
        }
        if (givenBefore(id, other_id)) {
            limit_->taken(fd);
            return true;
        }
    }
    requests_.push_back(std::move(request));
    if (queued) *queued = true;
    return true;
}

ZmqReplyTurns::Queue::iterator ZmqReplyTurns::drop(Queue::iterator it) {
    limit_->taken((*it)->fd);
    return requests_.erase(it);
}

void ZmqReplyTurns::dropGone() { dropGone(-1); }

void ZmqReplyTurns::dropGone(int fd) {
    if (!limit_) return;
    for (auto it = requests_.begin(); it != requests_.end();) {
        const Request& r = **it;
        if (r.begun() || r.fd < 0 || (fd >= 0 && r.fd != fd) || limit_->connection(r.fd) == r.connection)
            ++it;
        else
            it = drop(it);
    }
}

bool ZmqReplyTurns::dropDeparted() {
    if (!limit_) return true;
    // libzmq keeps a departed peer's requests until they are read: they are
    // read here and dropped, past those of live peers, which are kept for
    // the script in the order they came (up to kKeptRequests), also while
    // it owes an answer.
    dropGone();
    // A live peer with a request queued here already sends ahead of its
    // answers: each of its requests read here would let libzmq read another
    // in its place, past the queue that holds such a peer back, until it
    // is cut off. Its requests wait in libzmq, and what comes behind them.
    std::set<std::string> asking;
    for (const auto& r : requests_)
        if (!asking.insert(r->id()).second) return false;
    int error = 0;
    for (int n = 0; n < kDropsPerLook && requests_.size() < kKeptRequests; n++) {
        bool queued = false;
        if (!read(ZMQ_DONTWAIT, &error, &queued)) {
            if (error != EAGAIN) return false;
            limit_->drained();
            return true;
        }
        if (queued && !asking.insert(requests_.back()->id()).second) return false;
    }
    return false;
}

void ZmqReplyTurns::take(std::unique_ptr<ZmqPart>& out) {
    Request& r = *requests_.front();
    out = std::move(r.parts[r.next++]);
    if (r.next < r.parts.size()) return;
    // Taken whole: it counts no more, and the script owes its answer.
    if (limit_) limit_->taken(r.fd);
    answering_ = std::move(requests_.front());
    requests_.pop_front();
    answer_started_ = false;
}

int ZmqReplyTurns::answer(const void* data, size_t size, int flags) {
    // Without a request taken whole there is nobody to answer yet.
    if (!answering_) return -1;
    if (!answer_started_) {
        // libzmq drops an answer whose routing id it no longer has.
        for (size_t i = 0; i < answering_->body; i++) {
            ZmqPart& part = *answering_->parts[i];
            if (zmq_send(socket_, part.data(), part.size(), ZMQ_SNDMORE) < 0) {
                answering_.reset();
                return -1;
            }
        }
        answer_started_ = true;
    }
    const int rc = zmq_send(socket_, data, size, flags);
    if (rc < 0 || !(flags & ZMQ_SNDMORE)) answering_.reset();
    return rc;
}

void ZmqReplyTurns::clear() {
    requests_.clear();
    answering_.reset();
}
