#include "io/zmq_read_limit.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/clock.h"

namespace {

// What libzmq keeps of a connection gone while the script has not read its
// messages: the pair of message queues between it and the socket, 256
// message objects each.
constexpr uint64_t kGoneCost = 2 * 256 * 64;
// What libzmq keeps for each subscriber of a topic besides the first: an
// entry in the set of subscribers at the topic's last node (measured with
// pyzmq's PUB: 100-220 bytes per extra subscriber of a 52-byte topic, the
// connection's queues included), and what the count keeps for it.
constexpr uint64_t kTopicShareCost = 128;
// What one subscriber, and all of a publisher's subscribers together, may
// make its table hold: besides memory, libzmq walks the whole table each
// time a subscriber leaves, in the thread that publishes. A subscriber with
// 5,000 distinct topics of 64 bytes costs 24 MiB by the model (libzmq holds
// some 13 MiB); thirty that share them 30 MiB in all.
constexpr uint64_t kPeerTopicsCost = 24 << 20;
constexpr uint64_t kSocketTopicsCost = 32 << 20;
// A publisher's peer gone this long before a call into its socket has its
// subscriptions out of the table [ms].
constexpr int64_t kTopicsGoneMs = 100;
// A peer gone this long before the script found no message waiting has
// none left in libzmq [ms]; how often that is looked at [ms].
constexpr int64_t kSettleMs = 1000;
constexpr int64_t kDrainStepMs = 100;

}  // namespace

uint64_t ZmqReadLimit::peerTopicsLimit() const { return std::min(peer_limit_, kPeerTopicsCost); }
uint64_t ZmqReadLimit::socketTopicsLimit() const { return std::min(socket_limit_, kSocketTopicsCost); }

ZmqReadLimit::Peer* ZmqReadLimit::sender(int fd) {
    if (fd >= 0) {
        auto gone = gone_.lower_bound(fd);
        if (gone != gone_.end() && gone->first == fd) return &gone->second;
        auto it = peers_.find(fd);
        return it == peers_.end() ? nullptr : &it->second;
    }
    Peer* first = nullptr;
    auto earlier = [&first](Peer& p) {
        if (p.stream.anonymous() && !p.messages.empty() &&
            (!first || p.messages.front().seq < first->messages.front().seq))
            first = &p;
    };
    for (auto& gone : gone_) earlier(gone.second);
    for (auto& live : peers_) earlier(live.second);
    return first;
}

void ZmqReadLimit::taken(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer* p = sender(fd);
    if (!p || p->messages.empty()) return;
    const uint64_t cost = p->messages.front().cost;
    p->messages.pop_front();
    p->queued -= cost;
    p->held -= cost;
    total_ -= cost;
    if (waiting_ > 0) room_.notify_all();
    if (held_back_ > 0) resume();
    auto gone = gone_.begin();
    while (gone != gone_.end() && &gone->second != p) ++gone;
    if (gone == gone_.end()) return;
    gone_held_ -= cost;
    if (p->messages.empty()) forget(gone);
}

void ZmqReadLimit::resume() {
    for (auto& [fd, p] : peers_) {
        if (!p.held_back || holds(p, true)) continue;
        p.held_back = false;
        held_back_--;
        zmqHoldReads(fd, false);
    }
}

void ZmqReadLimit::forget(std::multimap<int, Peer>::iterator gone) {
    total_ -= gone->second.held;
    gone_held_ -= gone->second.held;
    // The socket took its departure in: its topics are out of libzmq's
    // table.
    for (const auto& [key, t] : gone->second.topics) table_.forget(key, t.size);
    gone_.erase(gone);
}

uint64_t ZmqReadLimit::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_ + table_.total();
}

uint64_t ZmqReadLimit::connection(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() || it->second.cut ? 0 : it->second.serial;
}

bool ZmqReadLimit::departed(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A gone peer's messages come before those of a new one on the same
    // descriptor, as a rule; but libzmq may never hand on some it counted
    // (it dropped them), and reads its connections in turns. When the one
    // there now has a whole message too, either may have sent it: it counts
    // as the live one's, whose request is then not lost.
    if (fd < 0 || gone_.count(fd) == 0) return false;
    auto it = peers_.find(fd);
    return it == peers_.end() || it->second.messages.empty();
}

void ZmqReadLimit::lookedAfter(int64_t start_ms) {
    if (takes_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto gone = gone_.begin(); gone != gone_.end();) {
        if (gone->second.gone_ms <= start_ms - kTopicsGoneMs)
            forget(gone++);
        else
            ++gone;
    }
}

uint64_t ZmqReadLimit::heldFrom(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() ? 0 : it->second.held;
}

void ZmqReadLimit::drained() {
    // libzmq hands what it read to the socket a moment after: a peer gone
    // a second before the script found nothing waiting has nothing left.
    // Looked at once in a while, not at every empty receive.
    const int64_t now = steadyMs();
    if (now < next_drain_ms_.load(std::memory_order_relaxed)) return;
    next_drain_ms_.store(now + kDrainStepMs, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto gone = gone_.begin(); gone != gone_.end();) {
        if (gone->second.gone_ms <= now - kSettleMs)
            forget(gone++);
        else
            ++gone;
    }
}

void ZmqReadLimit::subscribe(Peer& p, const ZmqTopic& topic) {
    // libzmq keeps a topic once per subscriber however often it comes; one
    // cancel per subscription is the most it may need to let it go.
    const uint64_t key = topic.hash ^ (topic.size * 0x9E3779B97F4A7C15ull);
    if (!topic.cancel) {
        PeerTopic& t = p.topics[key];
        t.size = uint32_t(topic.size);
        if (t.count++ == 0) table_.subscribe(p.serial, key, topic.size);
        return;
    }
    auto it = p.topics.find(key);
    if (it == p.topics.end() || --it->second.count > 0) return;
    table_.cancel(p.serial, key, it->second.size);
    p.topics.erase(it);
}

void ZmqReadLimit::departTopics(Peer& p) {
    for (const auto& [key, t] : p.topics) table_.depart(p.serial, key, t.size);
}

bool ZmqReadLimit::account(Peer& p, const unsigned char* data, size_t bytes, size_t buffer) {
    if (!takes_) p.stream.publisher();
    p.stream.maxPart(part_cap_.load(std::memory_order_relaxed));
    done_.clear();
    const bool refused = !p.stream.feed(data, bytes, &done_, buffer);
    for (const ZmqTopic& t : p.stream.topics()) subscribe(p, t);
    for (uint64_t whole : done_) {
        if (takes_) {
            p.messages.push_back(Whole{whole, completed_++});
            p.queued += whole;
        } else {
            p.kept += whole;
        }
    }
    const uint64_t held = p.queued + p.kept + p.stream.pending();
    total_ = total_ - p.held + held;
    p.held = held;
    return !refused;
}

uint64_t ZmqReadLimit::counted() const {
    // A departed subscriber's pipe goes with its topics, when the socket
    // takes its departure in (the keeper's look, or a send): it cuts no live
    // peer. What departed requesters left is on its way out when the owner
    // drops it: up to a socket's worth of it cuts no live peer.
    if (!takes_) return total_ - gone_held_;
    return drops_departed_.load(std::memory_order_relaxed) ? total_ - std::min(gone_held_, socket_limit_) : total_;
}

bool ZmqReadLimit::chooseCut(int fd, Peer& p, bool refused, bool grew, Cut* cut) {
    const uint64_t peer_topics = peerTopicsLimit();
    const uint64_t socket_topics = socketTopicsLimit();
    Peer* most = &p;
    cut->fd = fd;
    if (refused) {
        const bool topic = p.stream.topicRefused();
        const ZmtpFrames::Kind kind = p.stream.refusedKind();
        cut->cause = topic                                  ? Cause::kTopic
                     : kind == ZmtpFrames::Kind::kIdentity ? Cause::kIdentity
                     : kind == ZmtpFrames::Kind::kPart     ? Cause::kPart
                                                           : Cause::kCommand;
        cut->size = p.stream.refusedSize();
        cut->of = part_cap_.load(std::memory_order_relaxed);
    } else if (p.held > peer_limit_) {
        cut->cause = Cause::kPeer;
    } else if (table_.charged(p.serial) > peer_topics) {
        cut->cause = Cause::kPeerTopics;
        cut->of = peer_topics;
    } else if (counted() > socket_limit_) {
        cut->cause = Cause::kSocket;
        for (auto& [other_fd, other] : peers_)
            if (!other.cut && other.held > most->held) {
                most = &other;
                cut->fd = other_fd;
            }
        cut->of = total_;
    } else if (table_.live() > socket_topics) {
        // Of those still here, the one charged most for its subscriptions.
        // Departed peers' topics, still in libzmq's table until the socket
        // takes their departure in, count for none of them: they go first.
        cut->cause = Cause::kSocketTopics;
        uint64_t charged = table_.charged(p.serial);
        for (auto& [other_fd, other] : peers_) {
            const uint64_t c = other.cut ? 0 : table_.charged(other.serial);
            if (c > charged) {
                most = &other;
                charged = c;
                cut->fd = other_fd;
            }
        }
        if (charged == 0) return false;
        cut->of = socket_topics;
    } else if (grew && table_.total() > socket_topics) {
        // Departed peers' topics fill the table until the socket takes them
        // out, and libzmq walks all of it at each departure (with a bound's
        // worth more of them, 250 sessions of 1,000-byte topics held its
        // publisher for over 5 s): of the live, only the peer adding topics
        // now is refused; its subscriber connects and subscribes again.
        cut->cause = Cause::kSocketTopics;
        cut->of = socket_topics;
    } else {
        return false;
    }
    if (cut->cause == Cause::kPeer || cut->cause == Cause::kSocket) cut->size = most->held;
    if (cut->cause == Cause::kPeerTopics || cut->cause == Cause::kSocketTopics) cut->size = table_.charged(most->serial);
    cutOff(most, most == &p);
    // Named and shut down before its close can come: that waits for the
    // lock held here.
    cut->peer = zmqPeerName(cut->fd);
    shutdown(cut->fd, SHUT_RDWR);
    // libzmq reads the reset of one held back too.
    if (held_back_ > 0) resume();
    return true;
}

void ZmqReadLimit::cutOff(Peer* victim, bool reading) {
    // libzmq drops its message half received; those it has whole stay for
    // the script. The reader cut off never sees this read: the messages it
    // ended never come.
    if (reading && takes_)
        for (size_t n = done_.size(); n > 0; n--) {
            victim->queued -= victim->messages.back().cost;
            victim->messages.pop_back();
        }
    total_ -= victim->held - victim->queued;
    victim->held = victim->queued;
    // Its subscriptions stay in libzmq's table until the socket has seen it
    // gone, as a departed peer's: they no longer count against the live.
    departTopics(*victim);
    victim->cut = true;
}

void ZmqReadLimit::closing(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (p.held_back) held_back_--;
    // The message half received goes with the connection.
    total_ -= p.held - p.queued;
    p.held = p.queued;
    if (!p.cut) departTopics(p);
    if (!p.messages.empty() || !p.topics.empty()) {
        // libzmq keeps the connection's queue until the script has read it.
        p.held += kGoneCost;
        total_ += kGoneCost;
        p.gone_ms = steadyMs();
        gone_held_ += p.held;
        gone_.emplace(fd, std::move(p));
    }
    peers_.erase(it);
}

// ---------------------------------------------------------------------------
// ZmqTopicTable

namespace {

// What the table holds for a topic of `size` bytes with `holders` entries.
uint64_t heldFor(uint64_t size, size_t holders) {
    return holders == 0 ? 0 : ZmqFrameCount::topicCost(size) + (holders - 1) * kTopicShareCost;
}

}  // namespace

void ZmqTopicTable::charge(uint64_t holder, int64_t amount) {
    uint64_t& c = charged_[holder];
    c += uint64_t(amount);
    if (c == 0) charged_.erase(holder);
}

uint64_t ZmqTopicTable::charged(uint64_t holder) const {
    auto it = charged_.find(holder);
    return it == charged_.end() ? 0 : it->second;
}

void ZmqTopicTable::changed(Topic& t, uint64_t size, size_t live_before, size_t all_before) {
    live_ = live_ + heldFor(size, t.live.size()) - heldFor(size, live_before);
    total_ = total_ + heldFor(size, t.live.size() + t.departed) - heldFor(size, all_before);
}

void ZmqTopicTable::leave(Topic& t, uint64_t holder, uint64_t size) {
    auto it = std::find(t.live.begin(), t.live.end(), holder);
    if (it == t.live.end()) return;
    const bool paid = it == t.live.begin();
    t.live.erase(it);
    const int64_t full = int64_t(ZmqFrameCount::topicCost(size)), share = int64_t(kTopicShareCost);
    charge(holder, paid ? -full : -share);
    if (paid && !t.live.empty()) charge(t.live.front(), full - share);
}

void ZmqTopicTable::subscribe(uint64_t holder, uint64_t key, uint64_t size) {
    Topic& t = topics_[key];
    const size_t live = t.live.size(), all = live + t.departed;
    t.live.push_back(holder);
    // Held by departed holders alone, it stays for this one once they are
    // out: this one pays for it.
    charge(holder, int64_t(live == 0 ? ZmqFrameCount::topicCost(size) : kTopicShareCost));
    changed(t, size, live, all);
}

void ZmqTopicTable::cancel(uint64_t holder, uint64_t key, uint64_t size) {
    auto it = topics_.find(key);
    if (it == topics_.end()) return;
    Topic& t = it->second;
    const size_t live = t.live.size(), all = live + t.departed;
    leave(t, holder, size);
    changed(t, size, live, all);
    if (t.live.empty() && t.departed == 0) topics_.erase(it);
}

void ZmqTopicTable::depart(uint64_t holder, uint64_t key, uint64_t size) {
    auto it = topics_.find(key);
    if (it == topics_.end()) return;
    Topic& t = it->second;
    const size_t live = t.live.size(), all = live + t.departed;
    const size_t before = t.live.size();
    leave(t, holder, size);
    if (t.live.size() == before) return;
    t.departed++;
    changed(t, size, live, all);
}

void ZmqTopicTable::forget(uint64_t key, uint64_t size) {
    auto it = topics_.find(key);
    if (it == topics_.end() || it->second.departed == 0) return;
    Topic& t = it->second;
    const size_t live = t.live.size(), all = live + t.departed;
    t.departed--;
    changed(t, size, live, all);
    if (t.live.empty() && t.departed == 0) topics_.erase(it);
}

uint64_t ZmqTopicTable::shareCost() { return kTopicShareCost; }
