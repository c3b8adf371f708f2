// ZmqConnections on a context of one I/O thread, as the program's: each
// connection's reads reach the hook of the socket it belongs to, through
// churn that gives descriptors out again and again, across sockets.
#include "io/zmq_connections.h"

#include <zmq.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/lazy_library.h"
#include "io/zmq_read_hook.h"
#include "tests/testutil.h"

LazyLibrary& lazy_zmq();

namespace {

// What libzmq read for one socket, each connection's bytes apart.
class Recording : public ZmqReadHook {
public:
    bool beforeRead(int) override { return true; }
    bool read(int fd, const unsigned char* data, size_t bytes, size_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_[fd].append(reinterpret_cast<const char*>(data), bytes);
        return true;
    }
    void closing(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = open_.find(fd);
        if (it == open_.end()) return;
        closed_.push_back(it->second);
        open_.erase(it);
    }
    // Every connection's bytes, those still open too.
    std::vector<std::string> connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> all = closed_;
        for (const auto& [fd, bytes] : open_) all.push_back(bytes);
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<int, std::string> open_;
    std::vector<std::string> closed_;
};

// Four PULL sockets on one context; 400 peers connect, each to one of them,
// send one message naming that socket and leave, 20 at a time: every
// connection is read as its own socket's and no other's, none is left
// unnamed, and every tie is forgotten once its connection closed.
TEST(ZmqConnections, EveryConnectionOfAChurnIsTiedToItsOwnSocket) {
    ASSERT_TRUE(lazy_zmq().open());
    if (!zmqHookImports()) GTEST_SKIP() << "libzmq's reads are not redirected here";
    testutil::TempDir dir;
    constexpr int kSockets = 4, kPeers = 400, kAtOnce = 20;
    auto table = std::make_unique<ZmqConnections>();
    void* shared = zmq_ctx_new();
    const int one = 1;
    ASSERT_EQ(zmq_ctx_set(shared, ZMQ_IO_THREADS, one), 0);
    ASSERT_TRUE(table->attach(shared));
    void* plain = zmq_ctx_new();
    Recording hooks[kSockets];
    void* pulls[kSockets];
    uint64_t watches[kSockets];
    std::string endpoints[kSockets];
    const int linger = 0, wait = 20000;
    for (int s = 0; s < kSockets; s++) {
        pulls[s] = zmq_socket(shared, ZMQ_PULL);
        zmq_setsockopt(pulls[s], ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(pulls[s], ZMQ_RCVTIMEO, &wait, sizeof wait);
        watches[s] = table->watch(pulls[s], &hooks[s], true);
        ASSERT_NE(watches[s], 0u);
        endpoints[s] = "ipc://" + dir.file("pull" + std::to_string(s));
        ASSERT_EQ(zmq_bind(pulls[s], endpoints[s].c_str()), 0);
    }
    testing::internal::CaptureStderr();
    std::map<int, std::multiset<std::string>> received;
    for (int first = 0; first < kPeers; first += kAtOnce) {
        std::vector<void*> peers;
        for (int p = first; p < first + kAtOnce; p++) {
            void* push = zmq_socket(plain, ZMQ_PUSH);
            const int stay = 2000;
            zmq_setsockopt(push, ZMQ_LINGER, &stay, sizeof stay);
            ASSERT_EQ(zmq_connect(push, endpoints[p % kSockets].c_str()), 0);
            const std::string m = "socket " + std::to_string(p % kSockets) + " peer " + std::to_string(p) + ";";
            ASSERT_EQ(zmq_send(push, m.data(), m.size(), 0), int(m.size()));
            peers.push_back(push);
        }
        for (int p = first; p < first + kAtOnce; p++) {
            char buf[64];
            const int s = p % kSockets;
            const int n = zmq_recv(pulls[s], buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "peer " << p;
            received[s].insert(std::string(buf, size_t(n)));
        }
        for (void* push : peers) zmq_close(push);
    }
    for (int s = 0; s < kSockets; s++) {
        const std::string mine = "socket " + std::to_string(s) + " ";
        size_t messages = 0;
        for (const std::string& bytes : hooks[s].connections()) {
            // A connection's bytes: libzmq's greeting and handshake, then its
            // one message.
            const size_t at = bytes.find("socket ");
            if (at == std::string::npos) continue;
            EXPECT_EQ(bytes.compare(at, mine.size(), mine), 0) << bytes.substr(at);
            messages++;
        }
        EXPECT_EQ(messages, size_t(kPeers / kSockets)) << "socket " << s;
        EXPECT_EQ(received[s].size(), size_t(kPeers / kSockets));
    }
    // Each connection's close forgets its tie.
    EXPECT_TRUE(testutil::waitUntil([&] { return table->tied() == 0; }, 20000)) << table->tied();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("no socket's monitor"), std::string::npos) << err;
    for (int s = 0; s < kSockets; s++) table->retire(watches[s], pulls[s], nullptr, true);
    EXPECT_TRUE(table->settle(20000));
    EXPECT_EQ(table->watched(), 0u);
    zmq_ctx_term(plain);
    zmq_ctx_term(shared);
}

// A connecting socket closed while its connection is still being made: the
// connection made during the close is read as that socket's (no unnamed
// descriptor), and its hook lives until its monitor and its last
// connection have ended (it was destroyed at the close and then read).
TEST(ZmqConnections, AConnectionMadeWhileItsSocketClosesIsStillItsOwn) {
    ASSERT_TRUE(lazy_zmq().open());
    if (!zmqHookImports()) GTEST_SKIP() << "libzmq's reads are not redirected here";
    testutil::TempDir dir;
    auto table = std::make_unique<ZmqConnections>();
    void* shared = zmq_ctx_new();
    ASSERT_EQ(zmq_ctx_set(shared, ZMQ_IO_THREADS, 1), 0);
    ASSERT_TRUE(table->attach(shared));
    void* plain = zmq_ctx_new();
    void* pub = zmq_socket(plain, ZMQ_PUB);
    const std::string endpoint = "ipc://" + dir.file("pub");
    ASSERT_EQ(zmq_bind(pub, endpoint.c_str()), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; i++) {
        void* sub = zmq_socket(shared, ZMQ_SUB);
        const int linger = 0;
        zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        auto hook = std::make_unique<Recording>();
        const uint64_t id = table->watch(sub, hook.get(), false);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(zmq_connect(sub, endpoint.c_str()), 0);
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
        table->retire(id, sub, std::move(hook), false);
    }
    EXPECT_TRUE(table->settle(20000));
    EXPECT_TRUE(testutil::waitUntil([&] { return table->tied() == 0; }, 20000)) << table->tied();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("no socket's monitor"), std::string::npos) << err;
    zmq_close(pub);
    zmq_ctx_term(plain);
    zmq_ctx_term(shared);
    EXPECT_EQ(table->watched(), 0u);
}

// A monitor's queue drops nothing and never holds libzmq's thread, however
// long nobody reads it: 1,500 peers connect and leave, each sending one
// message, on a context of no table (its queue is never read meanwhile);
// every message arrives, and then each connection's two events are there.
TEST(ZmqConnections, AMonitorsQueueHoldsEveryEventUnread) {
    ASSERT_TRUE(lazy_zmq().open());
    testutil::TempDir dir;
    constexpr int kPeers = 1500;
    void* ctx = zmq_ctx_new();
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    const int linger = 0, wait = 20000;
    zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(pull, ZMQ_RCVTIMEO, &wait, sizeof wait);
    void* pair = ZmqConnections::monitor(ctx, pull, "inproc://unread-monitor",
                                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    ASSERT_NE(pair, nullptr) << zmq_strerror(zmq_errno());
    const std::string endpoint = "ipc://" + dir.file("pull");
    ASSERT_EQ(zmq_bind(pull, endpoint.c_str()), 0);
    void* peers = zmq_ctx_new();
    int received = 0;
    for (int p = 0; p < kPeers; p++) {
        void* push = zmq_socket(peers, ZMQ_PUSH);
        zmq_setsockopt(push, ZMQ_LINGER, &wait, sizeof wait);
        ASSERT_EQ(zmq_connect(push, endpoint.c_str()), 0);
        ASSERT_EQ(zmq_send(push, "m", 1, 0), 1);
        char buf[8];
        if (zmq_recv(pull, buf, sizeof buf, 0) == 1) received++;
        zmq_close(push);
        if (received <= p) break;
    }
    EXPECT_EQ(received, kPeers);
    int accepted = 0, disconnected = 0;
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (;;) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, pair, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&m);
                break;
            }
            uint16_t event = 0;
            if (zmq_msg_size(&m) >= 6) memcpy(&event, zmq_msg_data(&m), sizeof event);
            accepted += event == ZMQ_EVENT_ACCEPTED;
            disconnected += event == ZMQ_EVENT_DISCONNECTED;
            zmq_msg_close(&m);
            zmq_msg_init(&m);
            zmq_msg_recv(&m, pair, ZMQ_DONTWAIT);  // its endpoint
            zmq_msg_close(&m);
        }
        return accepted == kPeers && disconnected == kPeers;
    }, 20000)) << accepted << " accepted, " << disconnected << " disconnected";
    zmq_socket_monitor(pull, nullptr, 0);
    zmq_close(pair);
    zmq_close(pull);
    zmq_ctx_term(peers);
    zmq_ctx_term(ctx);
}

}  // namespace
