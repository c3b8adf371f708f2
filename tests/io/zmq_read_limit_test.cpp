// The frame count fed what a real libzmq peer sends (short and long
// frames, empty parts, messages of many parts, the handshake and
// heartbeats), whole and in pieces; the versions the count accepts.
#include "io/zmq_read_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "tests/io/zmtp_wire.h"

namespace {

TEST(ZmqFrameCount, APartCostsItsBytesAndWhatLibzmqKeepsBesideThem) {
    struct Case {
        uint64_t size, cost;
    } cases[] = {{0, 64}, {33, 97}, {34, 162}, {1500000, 1500128}};
    for (const Case& c : cases) EXPECT_EQ(ZmqFrameCount::partCost(c.size), c.cost) << c.size;
}

TEST(ZmqFrameCount, CountsTheFramesOfARealLibzmqPeer) {
    // A dealer of libzmq's own connects to a plain listener, which answers
    // its handshake by hand and keeps every byte the dealer sends.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    void* ctx = zmq_ctx_new();
    void* dealer = zmq_socket(ctx, ZMQ_DEALER);
    int ivl = 20, heartbeat_timeout = 60000, linger = 0;
    zmq_setsockopt(dealer, ZMQ_HEARTBEAT_IVL, &ivl, sizeof ivl);
    zmq_setsockopt(dealer, ZMQ_HEARTBEAT_TIMEOUT, &heartbeat_timeout, sizeof heartbeat_timeout);
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(dealer, ("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str()), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(zmtp::sendAll(conn, zmtp::greeting() + zmtp::ready("ROUTER")));

    // Parts of each message: short and long frames on both sides of each
    // bound, empty parts, many parts.
    const std::vector<std::vector<size_t>> messages = {
        {5}, {0}, {33}, {34}, {255}, {256}, {70000}, {1, 0, 300, 40000}, std::vector<size_t>(1000, 0),
    };
    std::deque<uint64_t> expected;
    uint64_t parts = 0;
    for (const auto& m : messages) {
        uint64_t cost = 0;
        for (size_t i = 0; i < m.size(); i++) {
            const std::string body(m[i], 'b');
            ASSERT_EQ(zmq_send(dealer, body.data(), body.size(), i + 1 < m.size() ? ZMQ_SNDMORE : 0), int(m[i]));
            cost += ZmqFrameCount::partCost(m[i]);
            parts++;
        }
        expected.push_back(cost);
    }

    // Read until every message and two heartbeats have come (the READY
    // command is the first command).
    std::string wire;
    ZmqFrameCount live;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((live.messages() < messages.size() || live.commands() < 3) && std::chrono::steady_clock::now() < end) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 100) <= 0) continue;
        unsigned char buf[4096];
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        wire.append(reinterpret_cast<char*>(buf), size_t(n));
        live.feed(buf, size_t(n), nullptr);
    }
    ASSERT_EQ(live.messages(), messages.size());
    ASSERT_GE(live.commands(), 3u);

    // The same bytes in pieces of any size count the same.
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(8192), wire.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ZmqFrameCount count;
        std::deque<uint64_t> done;
        uint64_t cost = 0;
        for (size_t at = 0; at < wire.size(); at += piece)
            cost += count.feed(reinterpret_cast<const unsigned char*>(wire.data()) + at,
                               std::min(piece, wire.size() - at), &done);
        EXPECT_TRUE(count.understood());
        EXPECT_EQ(count.parts(), parts);
        EXPECT_EQ(count.messages(), messages.size());
        EXPECT_EQ(count.commands(), live.commands());
        EXPECT_EQ(done, expected);
        // Commands cost nothing: all that counts is in the messages.
        EXPECT_EQ(cost, std::accumulate(expected.begin(), expected.end(), uint64_t(0)));
    }
    close(conn);
    close(listener);
    zmq_close(dealer);
    zmq_ctx_term(ctx);
}

TEST(ZmqFrameCount, AStreamOfAnOlderProtocolCountsItsBytes) {
    // ZMTP 1.0 starts with a length, ZMTP 2.0 with 0xFF and version 1.
    std::string v2 = zmtp::greeting();
    v2[10] = 1;
    struct Case {
        std::string wire;
        uint64_t cost;  // all bytes from where the stream is known to be older
    } cases[] = {{std::string("\x01\x00\x05hello", 8), 8}, {v2 + "more bytes", 64 - 10 + 10}};
    for (const Case& c : cases) {
        ZmqFrameCount count;
        std::deque<uint64_t> done;
        EXPECT_EQ(count.feed(reinterpret_cast<const unsigned char*>(c.wire.data()), c.wire.size(), &done), c.cost);
        EXPECT_FALSE(count.understood());
        EXPECT_TRUE(done.empty());
    }
}

TEST(ZmqReadLimit, RunsOnlyOnTheLibzmqVersionsItWasTestedWith) {
    struct Case {
        int major, minor, patch;
        bool tested;
    } cases[] = {{4, 3, 4, true}, {4, 3, 5, false}, {4, 3, 3, false}, {4, 2, 4, false}, {5, 3, 4, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ZmqReadLimit::tested(c.major, c.minor, c.patch), c.tested) << c.major << c.minor << c.patch;
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    EXPECT_TRUE(ZmqReadLimit::tested(major, minor, patch)) << "libzmq " << major << "." << minor << "." << patch
                                                           << " is not one the count was tested with";
}

}  // namespace
