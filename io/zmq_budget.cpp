#include "io/zmq_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "base/clock.h"
#include "io/zmq_read_hook.h"

namespace {

// What libzmq keeps of a connection gone while the script has not read its
// messages: the pair of message queues between it and the socket, 256
// message objects each.
constexpr uint64_t kGoneCost = 2 * 256 * 64;
// What libzmq keeps for each subscriber of a topic besides the first: an
// entry in the set of subscribers at the topic's last node (measured with
// pyzmq's PUB: 100 subscribers sharing 2,000 40-byte topics, 81 bytes each
// beside the topics and the connections).
constexpr uint64_t kTopicShareCost = 96;
// What one subscriber, and all of a publisher's subscribers together, may
// make its table hold: besides memory, libzmq walks the whole table each
// time a subscriber leaves, in the thread that publishes. A subscriber with
// 5,000 distinct topics of 64 bytes costs 24 MiB by the model (libzmq holds
// some 13 MiB); a hundred that share 2,000 40-byte topics and have 50 of
// their own each 44 MiB in all (libzmq holds some 25).
constexpr uint64_t kPeerTopicsCost = 24 << 20;
constexpr uint64_t kSocketTopicsCost = 96 << 20;
// What the distinct topics' own chains of nodes may cost, shares aside: the
// walk at each departure is as long as they are (250 sessions of 1,000-byte
// topics leaving held a ticking publisher 1.5-1.9 s on a loaded machine at
// 32 MiB, over 5 s at 96).
constexpr uint64_t kTopicNodesCost = 32 << 20;
// A publisher's peer gone this long before a call into its socket has its
// subscriptions out of the table [ms].
constexpr int64_t kTopicsGoneMs = 100;
// A peer gone this long before the script found no message waiting has
// none left in libzmq [ms]; how often that is looked at [ms].
constexpr int64_t kSettleMs = 1000;
constexpr int64_t kDrainStepMs = 100;

}  // namespace

uint64_t ZmqBudget::peerTopicsLimit() const { return std::min(peer_limit_, kPeerTopicsCost); }
uint64_t ZmqBudget::socketTopicsLimit() const { return std::min(socket_limit_, kSocketTopicsCost); }

void ZmqBudget::fullBound(Cut* wait) const {
    wait->nodes = table_.total() <= socketTopicsLimit();
    wait->of = wait->nodes ? std::min(socket_limit_, kTopicNodesCost) : socketTopicsLimit();
}

bool ZmqBudget::tableFull() const {
    return table_.total() > socketTopicsLimit() || table_.nodes() > std::min(socket_limit_, kTopicNodesCost);
}

ZmqBudget::Peer* ZmqBudget::sender(int fd) {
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

void ZmqBudget::taken(int fd) {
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

bool ZmqBudget::stillHeld(const Peer& p, bool held) const {
    if (released_ || p.cut) return false;
    if (!takes_) return p.topics_wait && tableFull();
    const uint64_t bytes = hold_back_.load(std::memory_order_relaxed);
    if (bytes > 0 && p.queued >= bytes) return true;
    // Let go at half: one hold and one wake-up per half a queue taken, not
    // per message.
    const uint64_t messages = hold_messages_.load(std::memory_order_relaxed);
    return messages > 0 && p.messages.size() >= (held ? messages / 2 + 1 : messages);
}

void ZmqBudget::resume() {
    for (auto& [fd, p] : peers_) {
        if (!p.held_back || stillHeld(p, true)) continue;
        p.held_back = false;
        p.topics_wait = false;
        held_back_--;
        zmqHoldReads(fd, false);
    }
}

void ZmqBudget::forget(std::multimap<int, Peer>::iterator gone) {
    total_ -= gone->second.held;
    gone_held_ -= gone->second.held;
    // The socket took its departure in: its topics are out of libzmq's
    // table.
    for (const auto& [key, t] : gone->second.topics) table_.forget(key, t.size);
    gone_.erase(gone);
}

uint64_t ZmqBudget::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_ + table_.total();
}

uint64_t ZmqBudget::connection(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() || it->second.cut ? 0 : it->second.serial;
}

bool ZmqBudget::departed(int fd) const {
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

void ZmqBudget::lookedAfter(int64_t start_ms) {
    if (takes_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto gone = gone_.begin(); gone != gone_.end();) {
        if (gone->second.gone_ms <= start_ms - kTopicsGoneMs)
            forget(gone++);
        else
            ++gone;
    }
    if (held_back_ == 0) return;
    // Room made for subscribers waiting; and one that left while waiting
    // is noticed only here (its descriptor is out of libzmq's poller, and
    // nothing is sent to it): given back to the poller, read to its end,
    // what it sent dropped unread.
    resume();
    for (auto& [fd, p] : peers_) {
        if (!p.held_back) continue;
        pollfd ended{fd, POLLRDHUP, 0};
        if (poll(&ended, 1, 0) <= 0 || (ended.revents & (POLLHUP | POLLERR | POLLRDHUP)) == 0) continue;
        p.ending = true;
        p.held_back = false;
        held_back_--;
        zmqHoldReads(fd, false);
    }
}

bool ZmqBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !takes_ && held_back_ > 0;
}

uint64_t ZmqBudget::heldFrom(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    return it == peers_.end() ? 0 : it->second.held;
}

void ZmqBudget::drained() {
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

void ZmqBudget::subscribe(Peer& p, const ZmqTopic& topic) {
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

void ZmqBudget::departTopics(Peer& p) {
    for (const auto& [key, t] : p.topics) table_.depart(p.serial, key, t.size);
}

bool ZmqBudget::account(Peer& p, const unsigned char* data, size_t bytes, size_t buffer) {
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

uint64_t ZmqBudget::counted() const {
    // A departed subscriber's pipe goes with its topics, when the socket
    // takes its departure in (the keeper's look, or a send): it cuts no live
    // peer. What departed requesters left is on its way out when the owner
    // drops it: up to a socket's worth of it cuts no live peer.
    if (!takes_) return total_ - gone_held_;
    return drops_departed_.load(std::memory_order_relaxed) ? total_ - std::min(gone_held_, socket_limit_) : total_;
}

bool ZmqBudget::chooseCut(int fd, Peer& p, bool refused, bool grew, Cut* cut, bool* wait) {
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
    } else if (grew && tableFull()) {
        // libzmq walks its whole table at each departure, in the thread that
        // publishes (with a bound's worth more, 250 sessions of 1,000-byte
        // topics held a ticking publisher for over 5 s). What is new is
        // refused, never an established subscriber: the peer adding topics
        // now is read no further until departures make room (its
        // subscriptions wait in the kernel; cut, it came back with the same
        // ones, and choosing the one charged most cut others again and
        // again). With a context of its own, whose thread would wait for
        // it, it is cut instead.
        cut->cause = Cause::kSocketTopics;
        cut->of = socket_topics;
        if (shares_thread_.load(std::memory_order_relaxed)) {
            *wait = !p.topics_wait;
            p.topics_wait = true;
            if (*wait) {
                fullBound(cut);
                cut->size = table_.charged(p.serial);
                cut->peer = zmqPeerName(fd);
            }
            return false;
        }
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

void ZmqBudget::cutOff(Peer* victim, bool reading) {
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

void ZmqBudget::closing(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (p.held_back) held_back_--;
    p.held_back = false;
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
    const size_t all = t.live.size() + t.departed;
    total_ = total_ + heldFor(size, all) - heldFor(size, all_before);
    const uint64_t chain = ZmqFrameCount::topicCost(size) - ZmqFrameCount::topicCost(0);
    if (all_before == 0 && all > 0) nodes_ += chain;
    if (all_before > 0 && all == 0) nodes_ -= chain;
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

std::string zmqPeerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[INET6_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "(local)";
}
