// ZmqLink against libzmq peers of the test's own on ipc endpoints in a
// folder of each test: message formats both ways, configuration errors,
// waits that a stop request ends and receives out of turn.
#include "io/zmq_link.h"

#include <zmq.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "tests/io/stop_flag.h"
#include "tests/io/zmtp_wire.h"
#include "base/lazy_library.h"
#include "io/zmq_read_limit.h"
#include "tests/testutil.h"

LazyLibrary& lazy_zmq();

namespace {

// Where the build cannot count libzmq's reads (32-bit arm), libzmq's own
// limits are all there is and nobody is cut off.
#define SKIP_WHERE_READS_ARE_NOT_COUNTED()                   \
    if (lazy_zmq().open() && !ZmqReadLimit::make(1, 1, true)) \
    GTEST_SKIP() << "libzmq's reads are not counted here"

// A peer socket with a context of its own; every send and receive is
// bounded.
struct Peer {
    void* ctx = zmq_ctx_new();
    void* sock = nullptr;
    Peer(int type, const std::string& endpoint, bool bind) {
        sock = zmq_socket(ctx, type);
        int timeout = 5000, linger = 0;
        zmq_setsockopt(sock, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        if (type == ZMQ_SUB) zmq_setsockopt(sock, ZMQ_SUBSCRIBE, "", 0);
        const int rc = bind ? zmq_bind(sock, endpoint.c_str()) : zmq_connect(sock, endpoint.c_str());
        EXPECT_EQ(rc, 0) << zmq_strerror(zmq_errno());
    }
    ~Peer() {
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
    bool send(const std::string& bytes) { return zmq_send(sock, bytes.data(), bytes.size(), 0) == int(bytes.size()); }
    // Sends bytes without a copy: they must outlive the peer. Written before
    // the peer's context started its threads, they are read by libzmq's
    // thread without ThreadSanitizer seeing a race in each send.
    bool sendInPlace(const std::string& bytes) {
        zmq_msg_t m;
        if (zmq_msg_init_data(&m, const_cast<char*>(bytes.data()), bytes.size(), nullptr, nullptr) != 0)
            return false;
        if (zmq_msg_send(&m, sock, 0) == int(bytes.size())) return true;
        zmq_msg_close(&m);
        return false;
    }
    std::string recv() {
        zmq_msg_t m;
        zmq_msg_init(&m);
        std::string out = zmq_msg_recv(&m, sock, 0) >= 0
                              ? std::string(static_cast<char*>(zmq_msg_data(&m)), zmq_msg_size(&m))
                              : std::string("<none>");
        zmq_msg_close(&m);
        return out;
    }
};

// The bound on all the waits of one test for what must come.
constexpr int kWaitMs = 60000;

// Takes messages until `last`; false when none came.
bool drainUntil(ZmqLink& link, const std::string& last, StopQuery* bound) {
    for (std::string m; !(m = link.rcvText(100, true, bound)).empty();)
        if (m == last) return true;
    return false;
}

class ZmqLinkTest : public ::testing::Test {
protected:
    std::string endpoint(const char* name) { return "ipc://" + dir.file(name); }
    testutil::TempDir dir;
};

// A block of `samples` a channel whose bytes count up from channel*100.
CpxBlock* countingBlock(IQSampleType type, int samples, int channels) {
    CpxBlock* b = CpxBlockAlloc(samples, channels, type);
    b->length = uint32_t(samples);
    auto* bytes = static_cast<uint8_t*>(b->data);
    const size_t per_channel = size_t(samples) * iqSampleWidth(type);
    for (int c = 0; c < channels; c++)
        for (size_t i = 0; i < per_channel; i++) bytes[c * per_channel + i] = uint8_t(c * 100 + i);
    return b;
}

TEST_F(ZmqLinkTest, SendIQSendsChannelZeroInItsOwnSampleType) {
    struct Case {
        IQSampleType type;
        int samples, channels;
        int bytes;
    } cases[] = {
        {CF32, 5, 1, 40}, {CS16T, 5, 2, 20}, {CS8T, 5, 3, 10}, {CS16T, 1000, 2, 4000}, {CF32, 0, 1, 0},
    };
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep")));
    Peer req(ZMQ_REQ, endpoint("rep"), false);
    for (const Case& c : cases) {
        ASSERT_TRUE(req.send("go"));
        StopAfter bound(kWaitMs);
        EXPECT_EQ(rep.rcvText(100, true, &bound), "go");
        CpxBlock* b = countingBlock(c.type, c.samples, c.channels);
        EXPECT_EQ(rep.sendIQ(b), c.bytes);
        const std::string got = req.recv();
        EXPECT_EQ(got, std::string(static_cast<const char*>(b->data), size_t(c.bytes))) << c.type;
        CpxBlockFree(b);
    }
}

TEST_F(ZmqLinkTest, ReceivedMessagesAsTextSamplesAndFloats) {
    ZmqLink sub;
    Peer pub(ZMQ_PUB, endpoint("pub"), true);
    ASSERT_TRUE(sub.configure("ZMQ_SUB", endpoint("pub")));
    StopAfter bound(kWaitMs);
    // The subscription reaches the publisher some time after the connect.
    ASSERT_TRUE(testutil::waitUntil([&] {
        pub.send("ping");
        return sub.rcvText(100, false) == "ping";
    }));
    // Every ping sent comes before this one.
    ASSERT_TRUE(pub.send("last"));
    ASSERT_TRUE(drainUntil(sub, "last", &bound));

    const float two[4] = {0.5f, -1.0f, 1.5f, 2.0f};
    std::string twelve(reinterpret_cast<const char*>(two), 12);
    ASSERT_TRUE(pub.send(twelve));
    CpxBlock* b = sub.rcvIQ(true, &bound);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 1u);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->from_stream, 1);
    EXPECT_EQ(b->scale, 1.0f);
    EXPECT_EQ(b->samplerate, 0);
    EXPECT_EQ(b->center_freq, 0);
    EXPECT_GT(b->timestamp, 0);
    EXPECT_EQ(static_cast<TYPECPX*>(b->data)[0].re, 0.5f);
    EXPECT_EQ(static_cast<TYPECPX*>(b->data)[0].im, -1.0f);
    const int32_t first_id = b->id;
    CpxBlockFree(b);

    ASSERT_TRUE(pub.send(std::string(7, 'x')));
    EXPECT_EQ(sub.rcvIQ(true, &bound), nullptr);  // under one sample
    ASSERT_TRUE(pub.send(std::string(16, '\0')));
    b = sub.rcvIQ(true, &bound);
    ASSERT_TRUE(b);
    EXPECT_GT(b->id, first_id);
    CpxBlockFree(b);

    ASSERT_TRUE(pub.send(std::string(reinterpret_cast<const char*>(two), 4)));
    EXPECT_EQ(sub.rcvFloat(true, &bound), 0.5f);
    ASSERT_TRUE(pub.send("abc"));
    EXPECT_EQ(sub.rcvFloat(true, &bound), 0.0f);  // under 4 bytes

    ASSERT_TRUE(pub.send(std::string("ab\0cd", 5)));
    EXPECT_EQ(sub.rcvText(100, true, &bound), "ab");
    ASSERT_TRUE(pub.send("abcdef"));
    EXPECT_EQ(sub.rcvText(3, true, &bound), "abc");

    // Nothing waiting: at once, empty.
    EXPECT_EQ(sub.rcvText(100, false), "");
    EXPECT_EQ(sub.rcvIQ(false), nullptr);
    EXPECT_EQ(sub.rcvFloat(false), 0.0f);
}

TEST_F(ZmqLinkTest, TextsGoOutUpToTheirFirstZeroByte) {
    ZmqLink req;
    Peer rep(ZMQ_REP, endpoint("rep"), true);
    ASSERT_TRUE(req.configure("ZMQ_REQ", endpoint("rep")));
    EXPECT_EQ(req.sendText(std::string("hi\0there", 8)), 2);
    EXPECT_EQ(rep.recv(), "hi");
    // A request socket out of turn: a second send and a receive before the
    // answer's turn fail at once, they never wait.
    EXPECT_EQ(req.sendText("again"), -1);
    ASSERT_TRUE(rep.send("answer"));
    StopAfter bound(kWaitMs);
    EXPECT_EQ(req.rcvText(100, true, &bound), "answer");
    bool stopped = true;
    EXPECT_EQ(req.rcvText(100, true, &bound, &stopped), "");
    EXPECT_FALSE(stopped);
}

TEST_F(ZmqLinkTest, ConfigurationErrors) {
    Peer first(ZMQ_PUB, "tcp://127.0.0.1:*", true);
    char bound[256] = {};
    size_t size = sizeof bound;
    ASSERT_EQ(zmq_getsockopt(first.sock, ZMQ_LAST_ENDPOINT, bound, &size), 0);
    struct Case {
        const char* type;
        std::string endpoint;
    } cases[] = {
        {"zmq_pub", endpoint("other")},
        {"ZMQ_PUSH", endpoint("other")},
        {"", endpoint("other")},
        {"ZMQ_PUB", bound},  // bound already
        {"ZMQ_REP", "nonsense"},
        {"ZMQ_REQ", "tcp://"},
    };
    for (const Case& c : cases) {
        ZmqLink l;
        EXPECT_FALSE(l.configure(c.type, c.endpoint)) << c.type << " " << c.endpoint;
        EXPECT_FALSE(l.configured());
        EXPECT_EQ(l.sendText("x"), -1);
        EXPECT_EQ(l.rcvText(10, true), "");  // no socket: no wait
    }
    ZmqLink unconfigured;
    CpxBlock* b = countingBlock(CF32, 4, 1);
    EXPECT_EQ(unconfigured.sendIQ(b), -1);
    CpxBlockFree(b);
    EXPECT_EQ(unconfigured.rcvIQ(true), nullptr);
}

// In a process where no link was ever made (libzmq is opened at the first
// configure), an unmade link answers without calling the library.
TEST(ZmqLinkUnmade, AnswersWithoutTheLibrary) {
    ZmqLink l;
    std::string s = "old";
    bool stopped = true;
    EXPECT_FALSE(l.receive(s, true, nullptr, &stopped));
    EXPECT_EQ(s, "");
    EXPECT_FALSE(stopped);
    stopped = true;
    EXPECT_EQ(l.rcvText(10, true, nullptr, &stopped), "");
    EXPECT_FALSE(stopped);
    EXPECT_EQ(l.rcvIQ(true), nullptr);
    EXPECT_EQ(l.sendText("x"), -1);
}

TEST_F(ZmqLinkTest, AWaitingReceiveEndsWhenAskedToStop) {
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep")));
    StopFlag flag;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag.stop = true;
    });
    bool stopped = false;
    testutil::within(10000, "a stopped receive", [&] { EXPECT_EQ(rep.rcvText(100, true, &flag, &stopped), ""); });
    stopper.join();
    EXPECT_TRUE(stopped);
}

TEST_F(ZmqLinkTest, ClosingWithAMessageNobodyTakesIsBounded) {
    // A request socket whose peer never comes keeps its message queued:
    // destruction still ends.
    testutil::within(10000, "closing", [&] {
        ZmqLink req;
        ASSERT_TRUE(req.configure("ZMQ_REQ", "tcp://127.0.0.1:1"));
        EXPECT_EQ(req.sendText("nobody"), 6);
    });
}

}  // namespace

namespace {

// A unix stream socket whose sends give up after kWaitMs: a peer that
// stops reading fails the test instead of hanging it.
int boundedSocket() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval bound{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return fd;
}

// A peer speaking ZMTP by hand over an ipc endpoint, so that it can leave a
// message half sent.
struct RawPeer {
    int fd = boundedSocket();
    explicit RawPeer(const std::string& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        EXPECT_TRUE(zmtp::sendAll(fd, zmtp::greeting() + zmtp::ready("DEALER")));
        EXPECT_TRUE(zmtp::awaitHandshake(fd));
    }
    ~RawPeer() { close(fd); }
    // The empty delimiter a request starts with, and one part.
    bool start(size_t bytes) { return zmtp::sendAll(fd, zmtp::frame("", true) + zmtp::frame(std::string(bytes, 's'), true)); }
    bool finish(const std::string& last) { return zmtp::sendAll(fd, zmtp::frame(last, false)); }
    // A whole request of one part.
    bool ask(const std::string& body) { return zmtp::sendAll(fd, zmtp::frame("", true) + zmtp::frame(body, false)); }
};

// The parts of the next request a reply socket takes, answered.
std::vector<std::string> serve(ZmqLink& rep) {
    std::vector<std::string> parts;
    StopAfter bound(kWaitMs);
    std::string m;
    while (rep.receive(m, true, &bound) && (parts.push_back(m), m.size() > 3)) {
    }
    rep.sendText("ok");
    return parts;
}

}  // namespace

// Peers that leave, with replies they have not read, just as the reply
// socket closes: each connection ends with the linger the socket had when
// it bound, and closing ends. (When libzmq's default, endless, was left
// there, a connection whose end met the close in one order kept a reply
// nobody would send and the close waited for it for good.) The order is
// libzmq's threads', so several peers leave at once, several times.
TEST_F(ZmqLinkTest, ClosingAsPeersLeaveWithRepliesUnreadEnds) {
    // Each peer asks twice: the first answer fills its connection, so the
    // second stays in libzmq.
    const std::string big(1 << 20, 'r');
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        const std::string path = dir.file(("rep" + std::to_string(round)).c_str());
        testutil::within(30000, "closing as peers leave", [&] {
            ZmqLink rep;
            ASSERT_TRUE(rep.configure("ZMQ_REP", "ipc://" + path));
            std::vector<std::unique_ptr<RawPeer>> peers;
            for (int i = 0; i < 8; i++) {
                peers.push_back(std::make_unique<RawPeer>(path));
                ASSERT_TRUE(peers.back()->ask("1") && peers.back()->ask("2"));
            }
            StopAfter bound(kWaitMs);
            for (int i = 0; i < 16; i++) {
                const std::string asked = rep.rcvText(100, true, &bound);
                ASSERT_FALSE(asked.empty());
                ASSERT_GT(rep.sendText(asked == "1" ? big : "ok"), 0);
            }
            peers.clear();
        });
    }
}

// Peers of one socket together may hold what it allows: when they pass it,
// the one holding most is cut off, with one line, and the others go on;
// a peer gone leaves what libzmq still holds for the script counted until
// the script takes it. After all is taken, nothing is counted as held.
TEST_F(ZmqLinkTest, PeersThatTogetherHoldTooMuchLoseTheOneHoldingMost) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    ZmqLink rep;
    // 512 KiB a part, 1 queued: a peer alone may hold 2 MiB; all 512 KiB.
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), ZmqLimits::from(512 << 10, 512 << 10, 8, 512 << 10)));
    auto holds = [&](uint64_t at_least) { return testutil::waitUntil([&] { return rep.heldBytes() >= at_least; }, 10000); };
    testing::internal::CaptureStderr();
    RawPeer a(dir.file("rep")), b(dir.file("rep")), c(dir.file("rep"));
    ASSERT_TRUE(a.start(300000));
    ASSERT_TRUE(holds(300000));
    ASSERT_TRUE(b.start(100000));
    ASSERT_TRUE(holds(400000));
    // Past 512 KiB: a, holding most, goes; b and c finish their requests.
    ASSERT_TRUE(c.start(150000));
    EXPECT_TRUE(zmtp::closedByPeer(a.fd, 10000));
    ASSERT_TRUE(b.finish("b"));
    ASSERT_TRUE(c.finish("c"));
    std::vector<std::vector<std::string>> asked = {serve(rep), serve(rep)};
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{std::string(100000, 's'), "b"},
                                                             {std::string(150000, 's'), "c"}}));
    EXPECT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() == 0; }));

    // A peer gone with a whole request the script has not taken: the
    // socket drops it while the script is away (nobody is left to answer),
    // so nothing stays counted and a new peer is not cut off.
    {
        RawPeer gone(dir.file("rep"));
        ASSERT_TRUE(gone.start(450000));
        ASSERT_TRUE(gone.finish("gone"));
        ASSERT_TRUE(holds(450000));
    }
    EXPECT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() == 0; }));
    RawPeer late(dir.file("rep"));
    ASSERT_TRUE(late.start(100000));
    ASSERT_TRUE(late.finish("late"));
    EXPECT_EQ(serve(rep), (std::vector<std::string>{std::string(100000, 's'), "late"}));
    EXPECT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() == 0; }));
    RawPeer after(dir.file("rep"));
    ASSERT_TRUE(after.start(100000));
    ASSERT_TRUE(after.finish("after"));
    EXPECT_EQ(serve(rep), (std::vector<std::string>{std::string(100000, 's'), "after"}));

    // Requests of a libzmq peer taken one by one leave nothing counted.
    Peer req(ZMQ_REQ, endpoint("rep"), false);
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(req.send(std::string(1000 + i, 'r')));
        StopAfter bound(kWaitMs);
        EXPECT_EQ(rep.rcvText(5000, true, &bound).size(), size_t(1000 + i));
        EXPECT_EQ(rep.heldBytes(), 0u);
        rep.sendText("ok");
        EXPECT_EQ(req.recv(), "ok");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), err.rfind("cut off")) << err;  // the second is held back
    EXPECT_NE(err.find("ZMQ peer (local) cut off : it holds "), std::string::npos) << err;
    EXPECT_NE(err.find("that its socket's peers sent and the script has not taken (zmq/socket_held_mib).\n"),
              std::string::npos)
        << err;
}

// Where libzmq's reads are not counted (a libzmq on which the count fails
// its check), libzmq's own limits still hold: a message of many parts arrives
// whole, a part above the cap drops its peer, which comes back.
TEST_F(ZmqLinkTest, WithoutCountingLibzmqsOwnLimitsHold) {
    ZmqLimits limits = ZmqLimits::from(64 << 10, 128 << 10, 8, 64 << 10);
    limits.count_reads = false;
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), limits));
    Peer dealer(ZMQ_DEALER, endpoint("rep"), false);
    testing::internal::CaptureStderr();
    const std::string part(48000, 'p');
    ASSERT_EQ(zmq_send(dealer.sock, "", 0, ZMQ_SNDMORE), 0);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(zmq_send(dealer.sock, part.data(), part.size(), i < 19 ? ZMQ_SNDMORE : 0), int(part.size()));
    StopAfter bound(kWaitMs);
    for (int i = 0; i < 20; i++) {
        std::string m;
        ASSERT_TRUE(rep.receive(m, true, &bound));
        EXPECT_EQ(m, part);
    }
    rep.sendText("ok");
    // The peer hears of its drop before it says more.
    ASSERT_EQ(zmq_socket_monitor(dealer.sock, "inproc://dropped", ZMQ_EVENT_DISCONNECTED), 0);
    void* monitor = zmq_socket(dealer.ctx, ZMQ_PAIR);
    int timeout = 10000;
    zmq_setsockopt(monitor, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(zmq_connect(monitor, "inproc://dropped"), 0);
    const std::string big(100 << 10, 'b');
    ASSERT_EQ(zmq_send(dealer.sock, "", 0, ZMQ_SNDMORE), 0);
    ASSERT_EQ(zmq_send(dealer.sock, big.data(), big.size(), 0), int(big.size()));
    char event[64];
    EXPECT_GT(zmq_recv(monitor, event, sizeof event, 0), 0);
    zmq_socket_monitor(dealer.sock, nullptr, 0);
    zmq_close(monitor);
    ASSERT_EQ(zmq_send(dealer.sock, "", 0, ZMQ_SNDMORE), 0);
    ASSERT_EQ(zmq_send(dealer.sock, "after", 5, 0), 5);
    EXPECT_EQ(rep.rcvText(100, true, &bound), "after");
    EXPECT_EQ(rep.heldBytes(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("cut off"), std::string::npos);
}

// A peer cut off by the very read that ends its request: libzmq never sees
// that read, so the request never comes and must not count. The script
// takes the other peer's request, nothing stays counted, and a new peer is
// answered. (Counted, it stayed for good and cut off every peer after.)
TEST_F(ZmqLinkTest, APeerCutByTheReadThatEndsItsRequestLeavesNothingCounted) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    ZmqLink rep;
    // All peers together may hold 16 KiB; a part of 6000 bytes alone in its
    // read keeps that read's buffer, some 18 KiB.
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), ZmqLimits::from(1 << 20, 1 << 20, 8, 16 << 10)));
    testing::internal::CaptureStderr();
    RawPeer a(dir.file("rep")), b(dir.file("rep"));
    ASSERT_TRUE(a.ask("a"));
    ASSERT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() > 0; }, 10000));
    // One write, so one read.
    ASSERT_TRUE(b.ask(std::string(6000, 'b')));
    EXPECT_TRUE(zmtp::closedByPeer(b.fd, 10000));
    StopAfter bound(kWaitMs);
    EXPECT_EQ(rep.rcvText(100, true, &bound), "a");
    EXPECT_EQ(rep.sendText("ok"), 2);
    ASSERT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() == 0; }, 10000)) << rep.heldBytes();
    RawPeer c(dir.file("rep"));
    ASSERT_TRUE(c.ask("c"));
    EXPECT_EQ(rep.rcvText(100, true, &bound), "c");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cut off"), std::string::npos) << err;
    EXPECT_EQ(err.find("cut off"), err.rfind("cut off")) << err;
}

namespace {

// A message of `parts` parts of `bytes` bytes each.
bool sendParts(void* sock, const std::string& part, int parts) {
    for (int i = 0; i < parts; i++)
        if (zmq_send(sock, part.data(), part.size(), i + 1 < parts ? ZMQ_SNDMORE : 0) != int(part.size()))
            return false;
    return true;
}

std::vector<std::string> recvParts(void* sock) {
    std::vector<std::string> parts;
    int more = 1;
    while (more) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        if (zmq_msg_recv(&m, sock, 0) < 0) {
            zmq_msg_close(&m);
            break;
        }
        parts.emplace_back(static_cast<char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        more = zmq_msg_more(&m);
        zmq_msg_close(&m);
    }
    return parts;
}

// Whether a subscriber hears its publisher again within the tests' bound:
// it is back after a cut, and has subscribed anew. (Under ThreadSanitizer
// and load, reading up to the cut of a flood of parts alone took over 20 s.)
bool hearsAgain(ZmqLink& link, Peer& publisher) {
    return testutil::waitUntil(
        [&] {
            publisher.send("after");
            std::string m;
            while (link.receive(m, false))
                if (m == "after") return true;
            return false;
        },
        kWaitMs);
}

}  // namespace

// A socket that connects out takes a stream of large messages from its
// bound peer, all whole, and one part of exactly the part cap; then one
// message of many parts, more than the socket may hold for a peer, or one
// part a byte over the cap, cuts that peer off with one line, and the
// socket connects again by itself: a subscriber hears what the publisher
// says next; a request socket, whose answer went with the peer, hears at
// once that none comes, may ask again and is answered. (libzmq's own part
// cap ends a connecting socket's connection for good, without a word.)
TEST_F(ZmqLinkTest, AConnectingSocketCutsOffAPeerOfTooManyPartsAndConnectsAgain) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    // 64 KiB a part, 2 queued: at most (2 + 3) x 64 KiB read ahead. (Small:
    // ThreadSanitizer takes long over each large buffer libzmq hands over.)
    const ZmqLimits limits = ZmqLimits::from(64 << 10, 128 << 10, 8, 64 << 20);
    const std::string part(48000, 'p');
    constexpr int kLegit = 20, kFloodParts = 20;  // 960 kB each
    const std::string whole_cap(64 << 10, 'c'), over_cap((64 << 10) + 1, 'o');
    struct Case {
        const char* type;
        bool tcp;
        bool over_cap;  // else many parts
    } cases[] = {{"ZMQ_SUB", false, false}, {"ZMQ_SUB", true, false}, {"ZMQ_REQ", false, false},
                 {"ZMQ_REQ", true, false},  {"ZMQ_SUB", false, true},  {"ZMQ_SUB", true, true},
                 {"ZMQ_REQ", false, true},  {"ZMQ_REQ", true, true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.tcp ? " tcp" : " ipc") + (c.over_cap ? " over the cap" : " parts"));
        const bool sub = std::string(c.type) == "ZMQ_SUB";
        std::string ep = c.tcp ? "tcp://127.0.0.1:*" : endpoint(("peer" + std::to_string(round++)).c_str());
        Peer peer(sub ? ZMQ_PUB : ZMQ_ROUTER, ep, true);
        char last[256] = {};
        size_t size = sizeof last;
        ASSERT_EQ(zmq_getsockopt(peer.sock, ZMQ_LAST_ENDPOINT, last, &size), 0);
        ep = last;
        ZmqLink link;
        ASSERT_TRUE(link.configure(c.type, ep, limits));
        StopAfter bound(kWaitMs);
        testing::internal::CaptureStderr();
        std::string envelope;  // a router's address of the request socket
        if (sub) {
            ASSERT_TRUE(testutil::waitUntil(
                [&] {
                    peer.send("ping");
                    return link.rcvText(100, false) == "ping";
                },
                kWaitMs));
            ASSERT_TRUE(peer.send("last"));
            ASSERT_TRUE(drainUntil(link, "last", &bound));
            for (int i = 0; i < kLegit; i++) ASSERT_TRUE(peer.send(part));
            for (int i = 0; i < kLegit; i++) {
                std::string m;
                ASSERT_TRUE(link.receive(m, true, &bound));
                EXPECT_EQ(m.size(), part.size());
            }
            ASSERT_TRUE(peer.send(whole_cap));
            std::string m;
            ASSERT_TRUE(link.receive(m, true, &bound));
            EXPECT_EQ(m, whole_cap);
            ASSERT_TRUE(c.over_cap ? sendParts(peer.sock, over_cap, 1) : sendParts(peer.sock, part, kFloodParts));
            // What follows the flood reaches the subscriber once it is back.
            EXPECT_TRUE(hearsAgain(link, peer));
        } else {
            for (int i = 0; i < kLegit; i++) {
                ASSERT_GT(link.sendText("ask"), 0);
                std::vector<std::string> asked = recvParts(peer.sock);
                ASSERT_EQ(asked.size(), 3u);
                EXPECT_EQ(asked[2], "ask");
                zmq_send(peer.sock, asked[0].data(), asked[0].size(), ZMQ_SNDMORE);
                zmq_send(peer.sock, "", 0, ZMQ_SNDMORE);
                const std::string& answer = i + 1 < kLegit ? part : whole_cap;
                zmq_send(peer.sock, answer.data(), answer.size(), 0);
                std::string m;
                ASSERT_TRUE(link.receive(m, true, &bound));
                EXPECT_EQ(m.size(), i + 1 < kLegit ? part.size() : whole_cap.size());
            }
            ASSERT_GT(link.sendText("flood me"), 0);
            std::vector<std::string> asked = recvParts(peer.sock);
            ASSERT_EQ(asked.size(), 3u);
            // Out of turn while the answer may still come.
            EXPECT_EQ(link.sendText("early"), -1);
            zmq_send(peer.sock, asked[0].data(), asked[0].size(), ZMQ_SNDMORE);
            zmq_send(peer.sock, "", 0, ZMQ_SNDMORE);
            ASSERT_TRUE(c.over_cap ? sendParts(peer.sock, over_cap, 1) : sendParts(peer.sock, part, kFloodParts));
            bool stopped = true;
            testutil::within(20000, "a lost answer", [&] {
                std::string m;
                EXPECT_FALSE(link.receive(m, true, &bound, &stopped));
            });
            EXPECT_FALSE(stopped);
            ASSERT_GT(link.sendText("again"), 0);
            asked = recvParts(peer.sock);
            ASSERT_EQ(asked.size(), 3u);
            EXPECT_EQ(asked[2], "again");
            zmq_send(peer.sock, asked[0].data(), asked[0].size(), ZMQ_SNDMORE);
            zmq_send(peer.sock, "", 0, ZMQ_SNDMORE);
            zmq_send(peer.sock, "fine", 4, 0);
            EXPECT_EQ(link.rcvText(100, true, &bound), "fine");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        size_t cuts = 0;
        for (size_t at = err.find("cut off"); at != std::string::npos; at = err.find("cut off", at + 1)) cuts++;
        EXPECT_EQ(cuts, 1u) << err;
    }
}

TEST_F(ZmqLinkTest, EachSocketCountsItsOwnPeersAgainstItsOwnLimits) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    // Two subscribers at once, each with its own publisher, get the same
    // message of 20 parts of 48 kB: it is too much only for the one with the
    // small limits ((2 + 3) x 64 KiB), which cuts its publisher off; the
    // other takes every part.
    const std::string part(48000, 'p');
    ZmqLink small, large;
    Peer small_pub(ZMQ_PUB, endpoint("small"), true), large_pub(ZMQ_PUB, endpoint("large"), true);
    ASSERT_TRUE(small.configure("ZMQ_SUB", endpoint("small"), ZmqLimits::from(64 << 10, 128 << 10, 8, 64 << 20)));
    ASSERT_TRUE(large.configure("ZMQ_SUB", endpoint("large"), ZmqLimits::from(2 << 20, 4 << 20, 8, 64 << 20)));
    for (auto [link, pub] : {std::pair{&small, &small_pub}, std::pair{&large, &large_pub}})
        ASSERT_TRUE(testutil::waitUntil([&, link = link, pub = pub] {
            pub->send("ping");
            return link->rcvText(100, false) == "ping";
        }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sendParts(small_pub.sock, part, 20));
    ASSERT_TRUE(sendParts(large_pub.sock, part, 20));
    StopAfter bound(kWaitMs);
    for (int i = 0; i < 20;) {
        std::string m;
        ASSERT_TRUE(large.receive(m, true, &bound));
        if (m == "ping") continue;
        EXPECT_EQ(m.size(), part.size());
        i++;
    }
    // The small one's publisher is back after the cut.
    EXPECT_TRUE(hearsAgain(small, small_pub));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), err.rfind("cut off")) << err;
    EXPECT_NE(err.find("cut off"), std::string::npos) << err;
}

// A subscriber's queue is bounded by its bytes, not by a count of messages:
// small messages are read ahead of the script by the hundred (one wake-up of
// libzmq's reading thread each otherwise), large ones are held back at the
// queue's bytes, neither read on to the socket's bound nor cut off.
TEST_F(ZmqLinkTest, ASubscriberQueuesSmallMessagesByTheHundredAndHoldsLargeOnesBack) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    // 256 KiB a part, 2 queued: 512 KiB of whole messages ahead of the
    // script, (2 + 3) x 256 KiB before its peer is cut off.
    const ZmqLimits limits = ZmqLimits::from(256 << 10, 512 << 10, 8, 64 << 20);
    // Made before the publisher, which sends it in place (as libzmq copies
    // it, ThreadSanitizer took minutes over each send).
    const std::string large(200000, 'L');
    ZmqLink sub;
    Peer pub(ZMQ_PUB, endpoint("pub"), true);
    ASSERT_TRUE(sub.configure("ZMQ_SUB", endpoint("pub"), limits));
    ASSERT_TRUE(testutil::waitUntil([&] {
        pub.send("ping");
        return sub.rcvText(100, false) == "ping";
    }));
    StopAfter bound(kWaitMs);
    ASSERT_TRUE(pub.send("mark"));
    ASSERT_TRUE(drainUntil(sub, "mark", &bound));
    testing::internal::CaptureStderr();

    const std::string small(64, 's');
    for (int i = 0; i < 800; i++) ASSERT_TRUE(pub.send(small));
    // Each costs its bytes and a message object at least.
    EXPECT_TRUE(testutil::waitUntil([&] { return sub.heldBytes() >= 800 * 128; }, 20000)) << sub.heldBytes();
    for (int i = 0; i < 800; i++) ASSERT_EQ(sub.rcvText(100, true, &bound), small) << i;

    for (int i = 0; i < 30; i++) ASSERT_TRUE(pub.sendInPlace(large));
    // Two whole ones at least: the hold-back counts what libzmq holds for
    // them, a little more than their bytes, so a third may stop short.
    EXPECT_TRUE(testutil::waitUntil([&] { return sub.heldBytes() >= 2 * large.size(); }, 20000))
        << sub.heldBytes();
    // Time to read on, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(sub.heldBytes(), uint64_t(limits.max_held_bytes));
    StopAfter large_bound(kWaitMs);
    for (int i = 0; i < 30; i++) {
        std::string m;
        ASSERT_TRUE(sub.receive(m, true, &large_bound)) << i;
        ASSERT_EQ(m, large) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), std::string::npos) << err;
}

// CPU time of the whole process so far [s].
double processCpuS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Numbered messages of 200,000 bytes, made before the publisher sends them
// in place.
std::vector<std::string> numberedLarge(int count) {
    std::vector<std::string> large;
    for (int i = 0; i < count; i++) {
        std::string m(200000, 'L');
        const std::string n = std::to_string(i) + ":";
        m.replace(0, n.size(), n);
        large.push_back(m);
    }
    return large;
}

// All sockets share one I/O thread: a subscriber whose script does not take
// its large messages has its publisher held back, but another subscriber
// and a reply socket are read and answered meanwhile, no thread spins while
// it is held, and once taken, every message held back arrives in order.
TEST_F(ZmqLinkTest, ASubscriberHeldBackHoldsNoOtherSocketAndLosesNothing) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    const ZmqLimits limits = ZmqLimits::from(256 << 10, 512 << 10, 8, 64 << 20);
    const std::vector<std::string> large = numberedLarge(30);
    ZmqLink held, other, rep;
    Peer pub(ZMQ_PUB, endpoint("pub"), true);
    Peer pub2(ZMQ_PUB, endpoint("pub2"), true);
    ASSERT_TRUE(held.configure("ZMQ_SUB", endpoint("pub"), limits));
    ASSERT_TRUE(other.configure("ZMQ_SUB", endpoint("pub2"), limits));
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), limits));
    Peer req(ZMQ_REQ, endpoint("rep"), false);
    ASSERT_TRUE(testutil::waitUntil([&] {
        pub.send("ping");
        pub2.send("ping");
        return held.rcvText(100, false) == "ping" && other.rcvText(100, false) == "ping";
    }));
    StopAfter bound(kWaitMs);
    ASSERT_TRUE(pub.send("mark") && pub2.send("mark"));
    ASSERT_TRUE(drainUntil(held, "mark", &bound));
    ASSERT_TRUE(drainUntil(other, "mark", &bound));
    testing::internal::CaptureStderr();

    for (const std::string& m : large) ASSERT_TRUE(pub.sendInPlace(m));
    ASSERT_TRUE(testutil::waitUntil([&] { return held.heldBytes() >= 2 * large[0].size(); }, 20000))
        << held.heldBytes();
    const double cpu0 = processCpuS();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) {
        const std::string tick = "tick " + std::to_string(i), q = "q " + std::to_string(i);
        ASSERT_TRUE(pub2.send(tick));
        ASSERT_EQ(other.rcvText(100, true, &bound), tick);
        ASSERT_TRUE(req.send(q));
        ASSERT_EQ(rep.rcvText(100, true, &bound), q);
        ASSERT_EQ(rep.sendText("a" + q), int(q.size()) + 1);
        ASSERT_EQ(req.recv(), "a" + q);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A thread woken for the held peer again and again would take a core.
    EXPECT_LT(processCpuS() - cpu0, 0.3 * wall);
    EXPECT_LE(held.heldBytes(), uint64_t(limits.max_held_bytes));

    StopAfter large_bound(kWaitMs);
    for (size_t i = 0; i < large.size(); i++) {
        std::string m;
        ASSERT_TRUE(held.receive(m, true, &large_bound)) << i;
        ASSERT_EQ(m.substr(0, 8), large[i].substr(0, 8)) << i;
        ASSERT_EQ(m, large[i]) << i;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), std::string::npos) << err;
    EXPECT_EQ(err.find("no socket's monitor"), std::string::npos) << err;
}

// A publisher leaves while its subscriber holds it back: its connection's
// end wakes libzmq's thread until read, so what the kernel had of it is read
// to the end, and taken in order; no thread spins meanwhile.
TEST_F(ZmqLinkTest, ASubscriberHeldBackWhosePublisherLeftTakesWhatCameWithoutSpinning) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    const ZmqLimits limits = ZmqLimits::from(256 << 10, 512 << 10, 8, 64 << 20);
    const std::vector<std::string> large = numberedLarge(30);
    ZmqLink held;
    auto pub = std::make_unique<Peer>(ZMQ_PUB, endpoint("pub"), true);
    ASSERT_TRUE(held.configure("ZMQ_SUB", endpoint("pub"), limits));
    ASSERT_TRUE(testutil::waitUntil([&] {
        pub->send("ping");
        return held.rcvText(100, false) == "ping";
    }));
    StopAfter bound(kWaitMs);
    ASSERT_TRUE(pub->send("mark"));
    ASSERT_TRUE(drainUntil(held, "mark", &bound));
    for (const std::string& m : large) ASSERT_TRUE(pub->sendInPlace(m));
    ASSERT_TRUE(testutil::waitUntil([&] { return held.heldBytes() >= 2 * large[0].size(); }, 20000));
    // Time for the kernel to take what the publisher's libzmq could write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pub.reset();
    const double cpu0 = processCpuS();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(processCpuS() - cpu0, 0.3 * wall);
    size_t taken = 0;
    for (std::string m; held.receive(m, false); taken++) {
        ASSERT_LT(taken, large.size());
        ASSERT_EQ(m, large[taken]) << taken;
    }
    EXPECT_GE(taken, 2u);
}

// A subscriber whose script takes nothing has its publisher held back once
// 1,000 small messages wait, not read on into libzmq's far longer queue; a
// publisher that never drops then closes, and every message comes, in
// order, as the script takes them.
TEST_F(ZmqLinkTest, ASubscriberHoldsBackAtAThousandSmallMessagesAndLosesNoneOfAPublisherThatLeft) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    constexpr int kCount = 10000;
    ZmqLink sub;
    void* ctx = zmq_ctx_new();
    void* pub = zmq_socket(ctx, ZMQ_XPUB);
    const int unbounded = 0, forever = -1, wait = 20000;
    zmq_setsockopt(pub, ZMQ_SNDHWM, &unbounded, sizeof unbounded);
    zmq_setsockopt(pub, ZMQ_LINGER, &forever, sizeof forever);
    zmq_setsockopt(pub, ZMQ_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(zmq_bind(pub, endpoint("pub").c_str()), 0);
    ASSERT_TRUE(sub.configure("ZMQ_SUB", endpoint("pub")));
    char subscription[8];
    ASSERT_EQ(zmq_recv(pub, subscription, sizeof subscription, 0), 1);
    std::vector<std::string> messages;
    for (int i = 0; i < kCount; i++) {
        std::string m(64, 'm');
        const std::string n = std::to_string(i) + ":";
        messages.push_back(m.replace(0, n.size(), n));
    }
    for (const std::string& m : messages) ASSERT_EQ(zmq_send(pub, m.data(), m.size(), 0), int(m.size()));
    // Each costs its bytes and a message object at least (some 180-330
    // bytes with its share of the read buffer): 1,000 read cost that much,
    // all of them more than 5,000 read could.
    constexpr uint64_t kLeast = 128;
    ASSERT_TRUE(testutil::waitUntil([&] { return sub.heldBytes() >= 1000 * kLeast; }, 20000)) << sub.heldBytes();
    // Time to read on, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(sub.heldBytes(), 5000 * kLeast);
    // Its end waits until all it sent was written.
    zmq_close(pub);
    std::thread end([ctx] { zmq_ctx_term(ctx); });
    StopAfter bound(kWaitMs);
    for (int i = 0; i < kCount; i++) {
        const std::string m = sub.rcvText(100, true, &bound);
        if (m != messages[i]) {
            ADD_FAILURE() << i << ": " << m;
            break;
        }
    }
    testutil::within(20000, "the publisher's end", [&] { end.join(); });
    EXPECT_EQ(sub.heldBytes(), 0u);
}

TEST_F(ZmqLinkTest, HeartbeatsOfAQuietPeerDoNotCount) {
    // A peer that pings every millisecond sends some 150 kB in two seconds,
    // more than the (2 + 3) x 16 KiB the socket may hold for it; libzmq keeps
    // none of it, so the peer stays, and its request is answered.
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), ZmqLimits::from(16 << 10, 32 << 10, 8, 64 << 20)));
    void* ctx = zmq_ctx_new();
    void* req = zmq_socket(ctx, ZMQ_DEALER);
    // Its pings are not answered in time under load: it must not give up.
    int ivl = 1, heartbeat_timeout = 60000, timeout = 5000, linger = 0;
    zmq_setsockopt(req, ZMQ_HEARTBEAT_IVL, &ivl, sizeof ivl);
    zmq_setsockopt(req, ZMQ_HEARTBEAT_TIMEOUT, &heartbeat_timeout, sizeof heartbeat_timeout);
    zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(req, endpoint("rep").c_str()), 0);
    testing::internal::CaptureStderr();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    zmq_send(req, "", 0, ZMQ_SNDMORE);
    zmq_send(req, "late", 4, 0);
    StopAfter bound(kWaitMs);
    EXPECT_EQ(rep.rcvText(100, true, &bound), "late");
    EXPECT_EQ(rep.sendText("ok"), 2);
    const std::vector<std::string> answer = recvParts(req);
    EXPECT_EQ(answer, (std::vector<std::string>{"", "ok"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("cut off"), std::string::npos);
    zmq_close(req);
    zmq_ctx_term(ctx);
}

// A reply socket keeps REP's turns over its router: a request of several
// envelope frames and body parts is taken part by part and answered in its
// own envelope, in parts; a message without its empty delimiter is no
// request and counts no more; answers out of turn, and a receive while an
// answer is owed, fail at once; requests that came together are taken one
// by one in order.
TEST_F(ZmqLinkTest, AReplySocketAnswersEachRequestInItsOwnEnvelope) {
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), ZmqLimits::from(1 << 20, 1 << 20, 8, 64 << 20)));
    Peer dealer(ZMQ_DEALER, endpoint("rep"), false);
    auto send = [&](const std::vector<std::string>& parts) {
        for (size_t i = 0; i < parts.size(); i++)
            ASSERT_EQ(zmq_send(dealer.sock, parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0),
                      int(parts[i].size()));
    };
    EXPECT_EQ(rep.sendText("nobody asked"), -1);
    send({"bare"});
    send({"hop1", "hop2", "", "q1", "q1b"});
    send({"", "q2"});
    StopAfter bound(kWaitMs);
    std::string m;
    ASSERT_TRUE(rep.receive(m, true, &bound));
    EXPECT_EQ(m, "q1");
    EXPECT_EQ(rep.sendText("half taken"), -1);
    ASSERT_TRUE(rep.receive(m, true, &bound));
    EXPECT_EQ(m, "q1b");
    bool stopped = true;
    EXPECT_FALSE(rep.receive(m, true, &bound, &stopped));
    EXPECT_FALSE(stopped);
    EXPECT_EQ(rep.sendText("a1", ZMQ_SNDMORE), 2);
    EXPECT_EQ(rep.sendText("a1b"), 3);
    EXPECT_EQ(recvParts(dealer.sock), (std::vector<std::string>{"hop1", "hop2", "", "a1", "a1b"}));
    EXPECT_EQ(rep.sendText("twice"), -1);
    ASSERT_TRUE(rep.receive(m, true, &bound));
    EXPECT_EQ(m, "q2");
    EXPECT_EQ(rep.sendText("a2"), 2);
    EXPECT_EQ(recvParts(dealer.sock), (std::vector<std::string>{"", "a2"}));
    EXPECT_EQ(rep.heldBytes(), 0u);
    EXPECT_FALSE(rep.receive(m, false));
}

// While the script owes a live peer its answer, peers that each leave a
// request of 400 kB behind it, ten times the socket's 512 KiB in all, are
// given back as they go: nobody is cut off, the live peer gets its answer
// and the request of another that asked meanwhile is taken next. (They
// stayed in libzmq until the answer, and cut off every newcomer.)
TEST_F(ZmqLinkTest, DepartedPeersRequestsGoWhileAnAnswerIsOwed) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    ZmqLink rep;
    ASSERT_TRUE(rep.configure("ZMQ_REP", endpoint("rep"), ZmqLimits::from(512 << 10, 512 << 10, 8, 512 << 10)));
    testing::internal::CaptureStderr();
    Peer live(ZMQ_REQ, endpoint("rep"), false), waiting(ZMQ_REQ, endpoint("rep"), false);
    ASSERT_TRUE(live.send("live"));
    StopAfter bound(kWaitMs);
    EXPECT_EQ(rep.rcvText(100, true, &bound), "live");
    ASSERT_TRUE(waiting.send("waiting"));
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        {
            RawPeer gone(dir.file("rep"));
            ASSERT_TRUE(gone.start(400000));
            ASSERT_TRUE(gone.finish("gone"));
            ASSERT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() >= 400000; }, 10000)) << rep.heldBytes();
        }
        ASSERT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() < 400000; }, 10000)) << rep.heldBytes();
    }
    EXPECT_EQ(rep.sendText("ok"), 2);
    EXPECT_EQ(live.recv(), "ok");
    EXPECT_EQ(rep.rcvText(100, true, &bound), "waiting");
    EXPECT_EQ(rep.sendText("ok too"), 6);
    EXPECT_EQ(waiting.recv(), "ok too");
    EXPECT_EQ(rep.heldBytes(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cut off"), std::string::npos) << err;
}

namespace {

// A peer of ZMTP 1.0 (with or without a greeting) or 2.0, by hand over an
// ipc endpoint: libzmq gives its messages no source descriptor.
enum class Old { kV1Bare, kV1, kV2 };

struct OldPeer {
    int fd = boundedSocket();
    const Old kind;
    OldPeer(const std::string& path, Old k) : kind(k) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        // The greeting, then an empty identity.
        EXPECT_TRUE(zmtp::sendAll(fd, kind == Old::kV1Bare ? zmtp::oldFrame("", false)
                                      : kind == Old::kV1   ? zmtp::oldGreeting(0, ZMQ_REQ) + zmtp::oldFrame("", false)
                                                           : zmtp::oldGreeting(1, ZMQ_REQ) + zmtp::frame("", false)));
    }
    ~OldPeer() { close(fd); }
    std::string frame(const std::string& body, bool more) const {
        return kind == Old::kV2 ? zmtp::frame(body, more) : zmtp::oldFrame(body, more);
    }
    // A request: the empty delimiter and one part.
    bool request(const std::string& body) { return zmtp::sendAll(fd, frame("", true) + frame(body, false)); }
    // A request of `parts` empty parts that never ends.
    bool flood(int parts) {
        std::string wire;
        for (int i = 0; i < parts; i++) wire += frame("", true);
        return zmtp::sendAll(fd, wire);
    }
};

}  // namespace

// Peers of ZMTP 1.0 and 2.0 count as libzmq holds their messages: what the
// script takes counts no more, also with several such peers at once and one
// of them gone, though their messages come without a source descriptor; a
// message of many empty parts (2 bytes each on the wire, 64 held) cuts its
// peer off as in ZMTP 3, with one line, and the others go on.
TEST_F(ZmqLinkTest, PeersOfOlderProtocolsCountAsLibzmqHoldsThem) {
    SKIP_WHERE_READS_ARE_NOT_COUNTED();
    const struct {
        Old kind;
        const char* name;
    } cases[] = {{Old::kV1Bare, "ZMTP 1.0 without a greeting"}, {Old::kV1, "ZMTP 1.0"}, {Old::kV2, "ZMTP 2.0"}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(("rep" + std::to_string(round++)).c_str());
        ZmqLink rep;
        // 64 KiB a part, 1 queued: a peer alone may hold 256 KiB.
        ASSERT_TRUE(rep.configure("ZMQ_REP", "ipc://" + path, ZmqLimits::from(64 << 10, 64 << 10, 8, 64 << 20)));
        testing::internal::CaptureStderr();
        StopAfter bound(kWaitMs);
        // 400 kB in requests of 1000 bytes, each taken before the next.
        OldPeer a(path, c.kind);
        for (int i = 0; i < 400; i++) {
            ASSERT_TRUE(a.request(std::string(1000, 'a')));
            ASSERT_EQ(rep.rcvText(5000, true, &bound).size(), 1000u);
            ASSERT_EQ(rep.heldBytes(), 0u) << i;
            rep.sendText("ok");
        }
        // Three at once, one of them gone before the script takes it.
        OldPeer b(path, c.kind), d(path, c.kind);
        ASSERT_TRUE(b.request(std::string(2000, 'b')));
        ASSERT_TRUE(d.request(std::string(3000, 'd')));
        {
            OldPeer gone(path, c.kind);
            ASSERT_TRUE(gone.request(std::string(4000, 'g')));
            ASSERT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() >= 9000; }, 10000));
        }
        // Time for the keeper to read all three while the script is away:
        // requests without a descriptor are each their own peer's.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::multiset<size_t> sizes;
        for (int i = 0; i < 3; i++) {
            sizes.insert(rep.rcvText(5000, true, &bound).size());
            rep.sendText("ok");
        }
        EXPECT_EQ(sizes, (std::multiset<size_t>{2000, 3000, 4000}));
        EXPECT_TRUE(testutil::waitUntil([&] { return rep.heldBytes() == 0; }, 10000)) << rep.heldBytes();

        OldPeer flood(path, c.kind);
        flood.flood(20000);  // may fail part way: it is cut off as it sends
        EXPECT_TRUE(zmtp::closedByPeer(flood.fd, 10000));
        ASSERT_TRUE(b.request("after"));
        EXPECT_EQ(rep.rcvText(100, true, &bound), "after");
        rep.sendText("ok");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("cut off"), std::string::npos) << err;
        EXPECT_EQ(err.find("cut off"), err.rfind("cut off")) << err;
        EXPECT_NE(err.find("that the script has not taken (zmq/peer_queue_mib, zmq/max_message_mib).\n"),
                  std::string::npos)
            << err;
    }
}
