#include "io/zmq_read_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_limit.h"
#include "io/zmq_connections.h"
#include "io/zmq_context.h"

namespace {

// How long the check of the count may take: a loopback connection and one
// message.
constexpr int kCheckMs = 5000;
// A ZMTP 3 greeting [bytes].
constexpr uint64_t kZmtp3GreetingBytes = 64;

}  // namespace

// What the summary of each cause's cuts held back says, by Cause.
const char* const ZmqReadLimit::kCauseTexts[] = {
    "a subscription larger than any a subscriber uses",
    "an identity larger than any a ZeroMQ peer sends",
    "a command larger than any a ZeroMQ peer sends",
    "what it sent that the script has not taken",
    "its share of what its socket's peers sent that the script has not taken",
    "subscriptions that would make libzmq hold more than one subscriber may",
    "subscriptions past what all subscribers of its socket may",
    "a message part larger than a socket takes",
};

std::string zmqPeerHost(const std::string& name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos || name.back() == ']') return name;
    return name.substr(0, colon);
}

ZmqCutLines::~ZmqCutLines() { sayHeld(); }

void ZmqCutLines::sayHeld() {
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t c = 0; c < kCauses; c++) {
            if (causes_[c].held == 0) continue;
            char line[256];
            snprintf(line, sizeof line, "ZMQ : %llu %s since %s, each for %s.\n", (unsigned long long)causes_[c].held,
                     held_text_, logClockText(causes_[c].said_wall_ms).c_str(),
                     causes_[c].about);
            lines += line;
            causes_[c].held = 0;
        }
    }
    if (lines.empty()) return;
    fputs(lines.c_str(), stderr);
    fflush(stderr);
}

void ZmqCutLines::say(size_t cause, const char* about, const std::string& host, const std::string& line) {
    if (cause >= kCauses) return;
    const int64_t now = steadyMs();
    const std::string key = std::to_string(cause) + " " + host;
    uint64_t held = 0;
    int64_t since = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Cause& c = causes_[cause];
        c.about = about;
        if (named_.size() >= kMaxHosts) {
            for (auto it = named_.begin(); it != named_.end();)
                it = now - it->second >= rename_ms_ ? named_.erase(it) : std::next(it);
            if (named_.size() >= kMaxHosts) named_.clear();
        }
        auto named = named_.find(key);
        const bool again = named != named_.end() && now - named->second < rename_ms_;
        if (again || (c.said && now - c.said_ms < interval_ms_)) {
            c.held++;
            return;
        }
        held = c.held;
        since = c.said_wall_ms;
        c.held = 0;
        c.said = true;
        c.said_ms = now;
        c.said_wall_ms = getTimeStamp();
        named_[key] = now;
    }
    fprintf(stderr, "%s%s\n", line.c_str(), logHeldNote(held, since).c_str());
    fflush(stderr);
}

ZmqReadLimit::ZmqReadLimit(uint64_t peer_limit, uint64_t socket_limit, bool takes)
    : ZmqBudget(peer_limit, socket_limit, takes), number_(zmqHookAdd(this)) {}

ZmqReadLimit::~ZmqReadLimit() { zmqHookRemove(number_); }

namespace {

struct Made {
    std::mutex mutex;
    bool once = false;
    ZmqReadLimit::Proof proof;
    ZmqReadLimit::Proof shared;
    int64_t again_ms = 0;
};

Made& made() {
    static auto* m = new Made;
    return *m;
}

}  // namespace

std::string ZmqReadLimit::failure() {
    if (!zmqHookImports()) return "its imports cannot be redirected here";
    Made& m = made();
    std::lock_guard<std::mutex> lock(m.mutex);
    const int64_t start = steadyMs();
    if (!m.once || (!m.proof.why.empty() && !m.proof.lasting && start >= m.again_ms)) {
        m.proof = prove();
        m.once = true;
        const int64_t end = steadyMs();
        m.again_ms = end + 2 * (end - start);
    }
    return m.proof.why;
}

ZmqReadLimit::Sharing ZmqReadLimit::sharing(std::string* why) {
    if (!zmqHookImports()) return Sharing::kUncounted;
    const std::string counted = failure();
    Made& m = made();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!counted.empty()) return m.proof.lasting ? Sharing::kUncounted : Sharing::kNotYet;
    if (m.shared.why.empty()) return Sharing::kCounted;
    *why = m.shared.why;
    return Sharing::kOwn;
}

std::unique_ptr<ZmqReadLimit> ZmqReadLimit::make(uint64_t peer_limit, uint64_t socket_limit, bool takes,
                                                 std::string* why) {
    const std::string failed = failure();
    if (why) *why = failed;
    if (!failed.empty()) {
        errno = zmqHookImports() ? ENOTSUP : ENOSYS;
        return nullptr;
    }
    return std::unique_ptr<ZmqReadLimit>(new ZmqReadLimit(peer_limit, socket_limit, takes));
}

ZmqReadLimit::Proof ZmqReadLimit::prove() {
    // A folder of its own: nobody else can listen or connect there.
    const char* tmp = getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    // A unix socket's path has room for 107 bytes: where TMPDIR leaves too
    // few, /tmp does as well for a folder nobody else may enter.
    const std::string leaf = "/tavex-zmq-XXXXXX/check-held";
    if (parent.size() + leaf.size() >= sizeof(sockaddr_un::sun_path)) parent = "/tmp";
    std::string folder = parent + "/tavex-zmq-XXXXXX";
    if (!mkdtemp(&folder[0]))
        return Proof{"no private folder for its pair in " + parent + ": " + strerror(errno), false};
    const std::string endpoint = "ipc://" + folder + "/check";
    Proof proof = check(endpoint, endpoint);
    if (proof.why.empty()) made().shared = checkShared(endpoint + "-held", endpoint + "-free");
    // libzmq removes its socket's file when the socket closes.
    for (const char* name : {"/check", "/check-held", "/check-free"}) unlink((folder + name).c_str());
    rmdir(folder.c_str());
    return proof;
}

ZmqReadLimit::Proof ZmqReadLimit::check(const std::string& bind, const std::string& connect) {
    // First a message whose cost does not depend on how libzmq's reads
    // split it: an empty part, one that fits in the message object itself,
    // one longer than the read buffer, which libzmq reads straight into the
    // part. Once it is taken, one part that does not fit in the message
    // object (kept in the read buffer when it came whole in one read). Their
    // bytes are a token of this check: what comes otherwise came from
    // another peer, which says nothing of the count.
    const std::vector<std::vector<size_t>> messages = {{0, size_t(ZmqFrameCount::kInlineBodyBytes) - 1, 100000},
                                                       {size_t(ZmqFrameCount::kInlineBodyBytes) + 1}};
    uint64_t expected = 0;
    for (size_t size : messages[0]) expected += ZmqFrameCount::partCost(size);
    std::string body(100000, '\0');
    std::random_device entropy;
    for (size_t k = 0; k < body.size(); k += 4) {
        const uint32_t r = entropy();
        memcpy(&body[k], &r, std::min<size_t>(4, body.size() - k));
    }
    std::unique_ptr<ZmqReadLimit> probe(new ZmqReadLimit(UINT64_MAX / 2, UINT64_MAX / 2, true));
    void* counted = zmq_ctx_new();
    void* plain = zmq_ctx_new();
    void* in = nullptr;
    void* out = nullptr;
    auto run = [&]() -> Proof {
        auto lost = [](const std::string& why) { return Proof{why + ": " + zmq_strerror(zmq_errno()), false}; };
        if (!counted || !plain) return lost("no context");
        if (!probe->attach(counted))
            return Proof{std::string("its threads cannot be named: ") + zmq_strerror(zmq_errno()), true};
        in = zmq_socket(counted, ZMQ_PULL);
        out = zmq_socket(plain, ZMQ_PUSH);
        if (!in || !out) return lost("no socket");
        const int linger = 0, wait = kCheckMs;
        zmq_setsockopt(in, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(out, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(in, ZMQ_RCVTIMEO, &wait, sizeof wait);
        zmq_setsockopt(out, ZMQ_SNDTIMEO, &wait, sizeof wait);
        if (zmq_bind(in, bind.c_str()) != 0 || zmq_connect(out, connect.c_str()) != 0) return lost("no pair");
        for (size_t n = 0; n < messages.size(); n++) {
            const std::vector<size_t>& sizes = messages[n];
            for (size_t i = 0; i < sizes.size(); i++)
                if (zmq_send(out, body.data(), sizes[i], i + 1 < sizes.size() ? ZMQ_SNDMORE : 0) != int(sizes[i]))
                    return lost("its message not sent");
            int fd = -1;
            for (size_t i = 0; i < sizes.size(); i++) {
                zmq_msg_t m;
                zmq_msg_init(&m);
                Proof wrong{std::string(), true};
                if (zmq_msg_recv(&m, in, 0) < 0) {
                    wrong = lost("its message did not come back");
                } else if (zmq_msg_size(&m) != sizes[i] || (zmq_msg_more(&m) != 0) != (i + 1 < sizes.size()) ||
                           memcmp(zmq_msg_data(&m), body.data(), sizes[i]) != 0) {
                    wrong = Proof{"what came back was not its message", false};
                } else if (sizes[i] > 0) {
                    // Only a body that fits in the message object is kept there.
                    const auto* at = static_cast<const unsigned char*>(zmq_msg_data(&m));
                    const auto* object = reinterpret_cast<const unsigned char*>(&m);
                    if ((at >= object && at < object + sizeof m) != (sizes[i] < ZmqFrameCount::kInlineBodyBytes))
                        wrong.why = "a part of " + std::to_string(sizes[i]) + " bytes is kept otherwise";
                }
                fd = zmq_msg_get(&m, ZMQ_SRCFD);
                zmq_msg_close(&m);
                if (!wrong.why.empty()) return wrong;
            }
            // libzmq hands over a message once all of it has been read. Its
            // sender's count, or all there is for one without a source
            // descriptor.
            auto held = [&] { return fd >= 0 ? probe->heldFrom(fd) : probe->held(); };
            if (n == 0 && held() != expected)
                return Proof{"counted " + std::to_string(held()) + " bytes of a message that holds " +
                                 std::to_string(expected),
                             true};
            probe->taken(fd);
            if (held() != 0) return Proof{"a message taken still counts (no source descriptor)", true};
        }
        return Proof{std::string(), true};
    };
    const Proof proof = run();
    if (in) zmq_close(in);
    if (out) zmq_close(out);
    if (counted) zmq_ctx_term(counted);
    if (plain) zmq_ctx_term(plain);
    return proof;
}

ZmqReadLimit::Proof ZmqReadLimit::checkShared(const std::string& held, const std::string& free) {
    if (!zmqHookPolling()) return Proof{"libzmq's poller cannot be reached", true};
    // Two counted PULL sockets on a context of as many I/O threads as the
    // program's, both on its first (as the program's sockets share their
    // threads): `a`'s peer is held back from its first message on; `b`'s
    // never. Their messages carry a token of this check.
    std::string token(64, '\0');
    std::random_device entropy;
    for (size_t k = 0; k < token.size(); k += 4) {
        const uint32_t r = entropy();
        memcpy(&token[k], &r, 4);
    }
    auto message = [&token](int n) { return token + std::to_string(n); };
    std::unique_ptr<ZmqConnections> table(new ZmqConnections);
    std::unique_ptr<ZmqReadLimit> la(new ZmqReadLimit(UINT64_MAX / 2, UINT64_MAX / 2, true));
    std::unique_ptr<ZmqReadLimit> lb(new ZmqReadLimit(UINT64_MAX / 2, UINT64_MAX / 2, true));
    la->sharesThread();
    la->holdBack(1);
    void* shared = zmq_ctx_new();
    void* plain = zmq_ctx_new();
    void* a = nullptr;
    void* b = nullptr;
    void* to_a = nullptr;
    void* to_b = nullptr;
    uint64_t watch_a = 0, watch_b = 0;
    bool bound_a = false, bound_b = false;
    auto run = [&]() -> Proof {
        auto lost = [](const std::string& why) { return Proof{why + ": " + zmq_strerror(zmq_errno()), false}; };
        if (!shared || !plain) return lost("no context");
        if (zmq_ctx_set(shared, ZMQ_IO_THREADS, ZmqContext::ioThreads()) != 0 || !table->attach(shared))
            return Proof{std::string("its threads cannot be named: ") + zmq_strerror(zmq_errno()), true};
        a = zmq_socket(shared, ZMQ_PULL);
        b = zmq_socket(shared, ZMQ_PULL);
        const uint64_t first = 1;
        for (void* s : {a, b})
            if (s) zmq_setsockopt(s, ZMQ_AFFINITY, &first, sizeof first);
        to_a = zmq_socket(plain, ZMQ_PUSH);
        to_b = zmq_socket(plain, ZMQ_PUSH);
        if (!a || !b || !to_a || !to_b) return lost("no socket");
        const int linger = 0, wait = kCheckMs;
        for (void* s : {a, b, to_a, to_b}) {
            zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
            zmq_setsockopt(s, ZMQ_RCVTIMEO, &wait, sizeof wait);
            zmq_setsockopt(s, ZMQ_SNDTIMEO, &wait, sizeof wait);
        }
        watch_a = table->watch(a, la.get(), true);
        watch_b = table->watch(b, lb.get(), true);
        if (watch_a == 0 || watch_b == 0)
            return Proof{std::string("no socket monitor: ") + zmq_strerror(zmq_errno()), true};
        bound_a = zmq_bind(a, held.c_str()) == 0;
        bound_b = zmq_bind(b, free.c_str()) == 0;
        if (!bound_a || !bound_b || zmq_connect(to_a, held.c_str()) != 0 || zmq_connect(to_b, free.c_str()) != 0)
            return lost("no pair");
        auto send = [](void* s, const std::string& m) { return zmq_send(s, m.data(), m.size(), 0) == int(m.size()); };
        auto receive = [](void* s, const std::string& m) {
            char got[128];
            const int n = zmq_recv(s, got, sizeof got, 0);
            return n == int(m.size()) && memcmp(got, m.data(), m.size()) == 0;
        };
        auto until = [](const std::function<bool()>& done) {
            const int64_t end = steadyMs() + kCheckMs;
            while (!done()) {
                if (steadyMs() > end) return false;
                usleep(1000);
            }
            return true;
        };
        // The first message is read and counted as a's; the rest wait in the
        // kernel, unread.
        if (!send(to_a, message(0))) return lost("its message not sent");
        if (!until([&] { return la->held() > 0; })) return Proof{"a socket's connection was not tied to it", true};
        for (int n = 1; n <= 3; n++)
            if (!send(to_a, message(n))) return lost("its message not sent");
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(la->mutex_);
            if (la->peers_.size() == 1) fd = la->peers_.begin()->first;
        }
        auto waiting = [fd] {
            int bytes = 0;
            return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
        };
        if (!until(waiting)) return Proof{"what a peer sent never reached its connection", false};
        const uint64_t before = la->held();
        // Meanwhile the same thread reads b's peer.
        if (!send(to_b, message(9)) || !receive(b, message(9)))
            return Proof{"a socket beside one held back was not read", true};
        if (lb->held() == 0) return Proof{"a socket's connection was not tied to it", true};
        if (la->held() != before || !waiting()) return Proof{"a peer held back was read on", true};
        // Once its first message is taken, the rest come, in order.
        for (int n = 0; n <= 3; n++) {
            if (!receive(a, message(n))) return Proof{"a peer held back was not read again once taken", true};
            la->taken(fd);
        }
        return Proof{std::string(), true};
    };
    const Proof proof = run();
    la->release();
    if (a) table->retire(watch_a, a, nullptr, bound_a);
    if (b) table->retire(watch_b, b, nullptr, bound_b);
    for (void* s : {to_a, to_b})
        if (s) zmq_close(s);
    table->settle(kCheckMs);
    if (shared) zmq_ctx_term(shared);
    if (plain) zmq_ctx_term(plain);
    return proof;
}

bool ZmqReadLimit::attach(void* context) { return zmq_ctx_set(context, ZMQ_THREAD_NAME_PREFIX, number_) == 0; }
namespace {

// An amount rounded up to its unit: a cut never reads as holding nothing,
// nor as holding no more than the bound it passed.
unsigned long long upTo(uint64_t bytes, unsigned shift) {
    return (unsigned long long)((bytes >> shift) + ((bytes & ((uint64_t(1) << shift) - 1)) != 0));
}

std::string amount(uint64_t bytes) {
    if (bytes < (uint64_t(1) << 20)) return std::to_string(upTo(bytes, 10)) + " KiB";
    return std::to_string(upTo(bytes, 20)) + " MiB";
}

}  // namespace

std::string ZmqReadLimit::cutLine(const Cut& cut) {
    char line[512];
    const char* peer = cut.peer.c_str();
    const auto size = (unsigned long long)cut.size;
    switch (cut.cause) {
        case Cause::kTopic:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : a subscription of %llu bytes, larger than any a subscriber uses (%llu at "
                     "most).",
                     peer, size, (unsigned long long)ZmqFrameCount::kMaxTopicBytes);
            break;
        case Cause::kIdentity:
        case Cause::kCommand: {
            const bool identity = cut.cause == Cause::kIdentity;
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : %s of %llu bytes, larger than any a ZeroMQ peer sends (%llu at most).",
                     peer, identity ? "an identity" : "a command", size,
                     (unsigned long long)(identity ? ZmqFrameCount::kMaxIdentityBytes
                                                   : ZmqFrameCount::kMaxCommandBytes));
            break;
        }
        case Cause::kPart:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : a message part of %llu bytes, larger than the %llu a socket takes "
                     "(zmq/max_message_mib).",
                     peer, size, (unsigned long long)cut.of);
            break;
        case Cause::kPeer:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : %s read from it that the script has not taken (zmq/peer_queue_mib, "
                     "zmq/max_message_mib).",
                     peer, amount(cut.size).c_str());
            break;
        case Cause::kSocket:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : it holds %s of the %s that its socket's peers sent and the script has "
                     "not taken (zmq/socket_held_mib).",
                     peer, amount(cut.size).c_str(), amount(cut.of).c_str());
            break;
        case Cause::kPeerTopics:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : its subscriptions would make libzmq hold %llu KiB, more than the %llu KiB "
                     "one subscriber may.",
                     peer, upTo(cut.size, 10), (unsigned long long)(cut.of >> 10));
            break;
        case Cause::kSocketTopics:
            snprintf(line, sizeof line,
                     "ZMQ peer %s cut off : its subscriptions make libzmq hold %llu KiB, and all subscribers of its "
                     "socket more than the %llu KiB they may.",
                     peer, upTo(cut.size, 10), (unsigned long long)(cut.of >> 10));
            break;
    }
    return line;
}

void ZmqReadLimit::sayCut(const Cut& cut) {
    lines_.say(size_t(cut.cause), kCauseTexts[size_t(cut.cause)], zmqPeerHost(cut.peer), cutLine(cut));
}

void ZmqReadLimit::sayWait(const Cut& wait) {
    char line[512];
    snprintf(line, sizeof line,
             wait.nodes ? "ZMQ peer %s : its new subscriptions wait unread: the topics of all subscribers of its "
                          "socket make libzmq walk more than the %llu KiB they may at each departure (its own %llu KiB)."
                        : "ZMQ peer %s : its new subscriptions wait unread: all subscribers of its socket make libzmq "
                          "hold more than the %llu KiB they may (its own %llu KiB).",
             wait.peer.c_str(), (unsigned long long)(wait.of >> 10), upTo(wait.size, 10));
    waits_.say(size_t(wait.cause), "subscriptions past what all subscribers of its socket may",
               zmqPeerHost(wait.peer), line);
}

void ZmqReadLimit::sayWaits() {
    std::vector<Cut> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_lines_.empty()) return;
        lines.swap(waiting_lines_);
    }
    for (const Cut& wait : lines) sayWait(wait);
}

bool ZmqReadLimit::read(int fd, const unsigned char* data, size_t bytes, size_t buffer) {
    Cut cut;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Peer& p = peers_[fd];
        if (p.serial == 0) p.serial = ++serials_;
        if (p.cut) return false;
        p.read += bytes;
        if (p.ending) {
            // Left while its subscriptions waited: they never reach libzmq.
            cutOff(&p, false);
            return false;
        }
        const uint64_t table = table_.total();
        const bool refused = !account(p, data, bytes, buffer);
        // A cancel made room.
        if (held_back_ > 0 && !takes_ && table_.total() < table) resume();
        if (!chooseCut(fd, p, refused, table_.total() > table, &cut, &wait)) {
            if (!wait) return true;
        }
    }
    if (wait) {
        sayWait(cut);
        return true;
    }
    cuts_.fetch_add(1, std::memory_order_acq_rel);
    sayCut(cut);
    return cut.fd != fd;
}

bool ZmqReadLimit::topicsRoom(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(fd);
    if (it == peers_.end()) return true;
    Peer& p = it->second;
    // A peer that comes while the table is full waits before it adds any,
    // as one adding past the bound does: of ZMTP 3 once its greeting is
    // read (libzmq reads that alone; its READY and subscriptions may come
    // in one read), so that libzmq makes no pipe for it yet, which each
    // departure would walk the table for; of older ones once a topic came.
    if (!p.topics_wait && !p.cut && !released_ && tableFull() &&
        (p.stream.version() == 3 ? p.read >= kZmtp3GreetingBytes : p.stream.version() != 0 && !p.topics.empty())) {
        p.topics_wait = true;
        Cut wait;
        wait.cause = Cause::kSocketTopics;
        fullBound(&wait);
        wait.size = table_.charged(p.serial);
        wait.peer = zmqPeerName(fd);
        waiting_lines_.push_back(std::move(wait));
    }
    if (!p.topics_wait) return true;
    if (!stillHeld(p, true)) {
        p.topics_wait = false;
        if (p.held_back) {
            p.held_back = false;
            held_back_--;
            zmqHoldReads(fd, false);
        }
        return true;
    }
    if (!p.held_back) {
        // Out of the poller until departures make room; libzmq still
        // sends it what it subscribed to before.
        p.held_back = true;
        held_back_++;
        zmqHoldReads(fd, true);
    }
    // A connection that ended still wakes the poller: it is read to its
    // end, what it sent dropped unread (read()).
    pollfd ended{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&ended, 1, 0) > 0 && (ended.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
        p.ending = true;
        return true;
    }
    return false;
}

bool ZmqReadLimit::beforeRead(int fd) {
    if (!takes_) {
        if (!shares_thread_.load(std::memory_order_acquire)) return true;
        const bool room = topicsRoom(fd);
        sayWaits();
        return room;
    }
    if (hold_back_.load(std::memory_order_acquire) == 0 && hold_messages_.load(std::memory_order_acquire) == 0)
        return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (shares_thread_.load(std::memory_order_acquire)) {
        auto it = peers_.find(fd);
        if (it == peers_.end() || !stillHeld(it->second, it->second.held_back)) return true;
        Peer& p = it->second;
        if (!p.held_back) {
            // Left out of the poller until the script takes a message: the
            // I/O thread reads the program's other sockets meanwhile.
            p.held_back = true;
            held_back_++;
            zmqHoldReads(fd, true);
        }
        // A connection that ended (its peer left, or reset it) still wakes
        // the poller: it is read to its end, no more than what the kernel
        // had buffered for it, rather than woken for again and again.
        pollfd ended{fd, POLLIN, 0};
        return poll(&ended, 1, 0) > 0 && (ended.revents & (POLLHUP | POLLERR)) != 0;
    }
    waiting_++;
    for (bool held = false;; held = true) {
        auto it = peers_.find(fd);
        if (it == peers_.end() || !stillHeld(it->second, held)) break;
        // In steps, the peer looked up again each time.
        room_.wait_for(lock, std::chrono::milliseconds(100));
    }
    waiting_--;
    return true;
}

void ZmqReadLimit::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        room_.notify_all();
        resume();
    }
    lines_.sayHeld();
}

