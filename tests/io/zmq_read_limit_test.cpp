// The frame count fed what a real libzmq peer sends (short and long
// frames, empty parts, messages of many parts, the handshake and
// heartbeats), whole and in pieces; streams of every protocol libzmq takes,
// split into messages as libzmq splits them; the count's check of itself.
#include "io/zmq_read_limit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "base/lazy_library.h"
#include "tests/io/zmtp_wire.h"

LazyLibrary& lazy_zmq();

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
    std::deque<uint64_t> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((live.messages() < messages.size() || live.commands() < 3) && std::chrono::steady_clock::now() < end) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 100) <= 0) continue;
        unsigned char buf[4096];
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        wire.append(reinterpret_cast<char*>(buf), size_t(n));
        ASSERT_TRUE(live.feed(buf, size_t(n), &seen));
    }
    ASSERT_EQ(live.messages(), messages.size());
    ASSERT_GE(live.commands(), 3u);

    // The same bytes in pieces of any size count the same.
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(8192), wire.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ZmqFrameCount count;
        std::deque<uint64_t> done;
        for (size_t at = 0; at < wire.size(); at += piece)
            ASSERT_TRUE(count.feed(reinterpret_cast<const unsigned char*>(wire.data()) + at,
                                   std::min(piece, wire.size() - at), &done));
        EXPECT_EQ(count.version(), 3);
        EXPECT_EQ(count.parts(), parts);
        EXPECT_EQ(count.messages(), messages.size());
        EXPECT_EQ(count.commands(), live.commands());
        EXPECT_EQ(done, expected);
        // Commands read whole hold nothing: all that counts is in the messages.
        EXPECT_EQ(count.pending(), 0u);
    }
    close(conn);
    close(listener);
    zmq_close(dealer);
    zmq_ctx_term(ctx);
}

// Parts of the messages each stream below carries: short and long frames
// on both sides of each bound (ZMTP 1.0's length counts its flags byte, so
// 253 and 254 bytes fall either side of its short form), empty parts, many
// parts.
const std::vector<std::vector<size_t>>& streamMessages() {
    static const std::vector<std::vector<size_t>> messages = {
        {5}, {0}, {33}, {34}, {253}, {254}, {255}, {256}, {70000}, {1, 0, 300, 40000}, std::vector<size_t>(1000, 0),
    };
    return messages;
}

// What the count says of a stream fed in pieces of `piece` bytes.
struct Counted {
    int version = 0;
    uint64_t parts = 0, messages = 0, pending = 0;
    bool sound = true;
    std::deque<uint64_t> done;
};
Counted countInPieces(const std::string& wire, size_t piece) {
    Counted c;
    ZmqFrameCount count;
    for (size_t at = 0; at < wire.size() && c.sound; at += piece)
        c.sound = count.feed(reinterpret_cast<const unsigned char*>(wire.data()) + at,
                             std::min(piece, wire.size() - at), &c.done);
    c.version = count.version();
    c.parts = count.parts();
    c.messages = count.messages();
    c.pending = count.pending();
    return c;
}

// A raw peer speaks each protocol libzmq takes to a PULL socket of
// libzmq's: the messages libzmq hands over are those the count finds, part
// for part, whole and in pieces, at what libzmq holds for them. The peer's
// identity (ZMTP 1.0, 2.0), with or without its more flag, and commands
// inside a message (ZMTP 2.0 as ZMTP 3) are not parts; libzmq takes a
// greeting's revision of 2 or above for ZMTP 3, and a stream whose first
// byte is not 0xFF, or whose tenth byte's bit 0 is clear, for ZMTP 1.0
// without a greeting.
TEST(ZmqFrameCount, EndsEachMessageWhereLibzmqEndsIt) {
    enum Framing { kOld, kNew };
    std::string long_identity("\xff\0\0\0\0\0\0\0\x01\x00", 10);  // long frame, length 1, flags 0
    std::string revision2 = zmtp::greeting();
    revision2[10] = 2;
    struct Case {
        const char* name;
        std::string start;  // greeting and identity, or greeting and READY
        bool handshake;     // ZMTP 3: messages only once libzmq's handshake is done
        Framing framing;
        int version;
    } cases[] = {
        {"ZMTP 1.0 without a greeting", zmtp::oldFrame("id", true), false, kOld, 1},
        {"ZMTP 1.0 without a greeting, a long identity", long_identity, false, kOld, 1},
        {"ZMTP 1.0", zmtp::oldGreeting(0, ZMQ_PUSH) + zmtp::oldFrame("", false), false, kOld, 1},
        {"ZMTP 2.0", zmtp::oldGreeting(1, ZMQ_PUSH) + zmtp::frame("id", true), false, kNew, 2},
        {"ZMTP 3 (revision 2)", revision2 + zmtp::ready("PUSH"), true, kNew, 3},
        {"ZMTP 3", zmtp::greeting() + zmtp::ready("PUSH"), true, kNew, 3},
    };
    void* ctx = zmq_ctx_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* pull = zmq_socket(ctx, ZMQ_PULL);
        int timeout = 10000, linger = 0;
        zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_bind(pull, "tcp://127.0.0.1:*"), 0);
        char endpoint[64] = {};
        size_t length = sizeof endpoint;
        ASSERT_EQ(zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &length), 0);
        const std::string ep(endpoint);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(std::stoi(ep.substr(ep.rfind(':') + 1))));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

        std::string messages;
        std::deque<uint64_t> costs;
        uint64_t parts = 0;
        for (const auto& m : streamMessages()) {
            uint64_t cost = 0;
            for (size_t i = 0; i < m.size(); i++) {
                const bool more = i + 1 < m.size();
                const std::string body(m[i], 'b');
                messages += c.framing == kOld ? zmtp::oldFrame(body, more) : zmtp::frame(body, more);
                // A command inside the message is no part of it.
                if (c.framing == kNew && more && i == 0) messages += zmtp::frame("\x04PING\0\0", true, true);
                cost += ZmqFrameCount::partCost(m[i]);
                parts++;
            }
            costs.push_back(cost);
        }
        if (c.handshake) {
            ASSERT_TRUE(zmtp::sendAll(fd, c.start));
            ASSERT_TRUE(zmtp::awaitHandshake(fd));
            ASSERT_TRUE(zmtp::sendAll(fd, messages));
        } else {
            ASSERT_TRUE(zmtp::sendAll(fd, c.start + messages));
        }
        for (const auto& m : streamMessages()) {
            std::vector<size_t> got;
            int more = 1;
            while (more) {
                zmq_msg_t part;
                zmq_msg_init(&part);
                ASSERT_GE(zmq_msg_recv(&part, pull, 0), 0) << zmq_strerror(zmq_errno());
                got.push_back(zmq_msg_size(&part));
                more = zmq_msg_more(&part);
                zmq_msg_close(&part);
            }
            EXPECT_EQ(got, m);
        }
        const std::string wire = c.start + messages;
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), wire.size()}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            const Counted counted = countInPieces(wire, piece);
            EXPECT_EQ(counted.version, c.version);
            EXPECT_EQ(counted.parts, parts);
            EXPECT_EQ(counted.messages, streamMessages().size());
            EXPECT_EQ(counted.done, costs);
            EXPECT_EQ(counted.pending, 0u);
        }
        close(fd);
        zmq_close(pull);
    }
    zmq_ctx_term(ctx);
}

// libzmq keeps a part of ZMTP 2.0 or 3 not below 33 bytes whose body came
// whole in one read inside that read's buffer, which stays until the last
// part kept in it is taken: the buffer is charged to that part's message,
// the part itself costs its message object. A part whose body spans reads,
// a shorter one, and any part of ZMTP 1.0 are copied out.
TEST(ZmqFrameCount, APartKeptInItsReadBufferCostsTheBuffer) {
    const uint64_t buffer = ZmqFrameCount::bufferCost(8192), kept = ZmqFrameCount::partCost(0);
    const std::string p100 = zmtp::frame(std::string(100, 'x'), true);
    struct Case {
        const char* name;
        std::string start;
        std::vector<std::string> reads;  // each into a buffer of 8192 bytes
        std::deque<uint64_t> costs;
    } cases[] = {
        {"alone in its read", zmtp::greeting() + zmtp::ready("DEALER"),
         {zmtp::frame(std::string(34, 'a'), false), zmtp::frame(std::string(33, 'a'), false),
          zmtp::frame(std::string(32, 'a'), false)},
         {kept + buffer, kept + buffer, ZmqFrameCount::partCost(32)}},
        {"the buffer goes with the last part kept in it", zmtp::greeting() + zmtp::ready("DEALER"),
         {zmtp::frame(std::string(34, 'a'), true) + zmtp::frame(std::string(40, 'b'), false) +
          zmtp::frame(std::string(5, 'c'), false)},
         {2 * kept + buffer, ZmqFrameCount::partCost(5)}},
        {"a body over two reads is copied", zmtp::oldGreeting(1, ZMQ_DEALER) + zmtp::frame("", false),
         {p100.substr(0, 52), p100.substr(52) + zmtp::frame(std::string(40, 'b'), false)},
         {ZmqFrameCount::partCost(100) + kept + buffer}},
        {"ZMTP 1.0 copies every part", zmtp::oldFrame("", false),
         {zmtp::oldFrame(std::string(34, 'a'), true) + zmtp::oldFrame(std::string(40, 'b'), false)},
         {ZmqFrameCount::partCost(34) + ZmqFrameCount::partCost(40)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZmqFrameCount count;
        std::deque<uint64_t> done;
        count.feed(reinterpret_cast<const unsigned char*>(c.start.data()), c.start.size(), &done, 8192);
        for (const std::string& r : c.reads)
            ASSERT_TRUE(count.feed(reinterpret_cast<const unsigned char*>(r.data()), r.size(), &done, 8192));
        EXPECT_EQ(done, c.costs);
        EXPECT_EQ(count.pending(), 0u);
    }
}

TEST(ZmqFrameCount, AMalformedStreamCostsNothingMore) {
    // A ZMTP 1.0 length of 0 (no room for its flags): libzmq drops the
    // connection, holding nothing of what follows.
    for (const std::string& start : {std::string(), zmtp::oldGreeting(0, ZMQ_PUSH)}) {
        const std::string wire = start + zmtp::oldFrame("", false) + zmtp::oldFrame("x", false) +
                                 std::string(1, '\0') + zmtp::oldFrame(std::string(100, 'y'), false);
        const Counted counted = countInPieces(wire, 1);
        EXPECT_EQ(counted.messages, 1u);
        EXPECT_EQ(counted.done, std::deque<uint64_t>{ZmqFrameCount::partCost(1)});
        EXPECT_EQ(counted.pending, 0u);
    }
}

// A frame's head alone: flags and an 8-byte size (ZMTP 2.0, 3), or a ZMTP
// 1.0 long length (counting the flags byte) and its flags.
std::string longHead(unsigned char flags, uint64_t size) {
    std::string h(1, char(flags | 0x02));
    for (int i = 7; i >= 0; i--) h += char((size >> (8 * i)) & 0xff);
    return h;
}
std::string oldLongHead(uint64_t size, bool more) {
    std::string h("\xff", 1);
    for (int i = 7; i >= 0; i--) h += char(((size + 1) >> (8 * i)) & 0xff);
    return h + char(more ? 1 : 0);
}
std::string command(const std::string& name, const std::string& rest) {
    return zmtp::frame(char(name.size()) + name + rest, false, true);
}

// A publisher's peer subscribes and cancels by SUBSCRIBE/CANCEL commands
// (ZMTP 3.1) and by messages marked 1 or 0 (3.0), in any pieces: each topic
// comes out once with its size and whether it cancels, the same topic with
// the same hash however it came; other parts cost what they hold, topics
// nothing as messages; a topic over the bound is refused at its head.
TEST(ZmqFrameCount, APublishersPeerSubscriptionsAreReadAsTopics) {
    const std::string big(1000, 'b'), other(1000, 'c');
    const std::string wire = zmtp::greeting() + zmtp::ready("SUB") + command("SUBSCRIBE", "") +
                             command("SUBSCRIBE", big) + zmtp::frame("\x01" + big, false) +
                             zmtp::frame(std::string("\x02") + "data", false) + command("CANCEL", big) +
                             zmtp::frame(std::string(1, '\0') + other, false) + command("PING", "\0\0");
    struct Want {
        bool cancel;
        uint64_t size;
    };
    const std::vector<Want> want = {{false, 0}, {false, 1000}, {false, 1000}, {true, 1000}, {true, 1000}};
    std::vector<uint64_t> first;
    for (size_t piece : {size_t(1), size_t(7), size_t(100), size_t(999), wire.size()}) {
        ZmqFrameCount count;
        count.publisher();
        std::vector<ZmqTopic> topics;
        std::deque<uint64_t> done;
        for (size_t at = 0; at < wire.size(); at += piece) {
            ASSERT_TRUE(count.feed(reinterpret_cast<const unsigned char*>(wire.data()) + at,
                                   std::min(piece, wire.size() - at), &done));
            topics.insert(topics.end(), count.topics().begin(), count.topics().end());
        }
        ASSERT_EQ(topics.size(), want.size()) << piece;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(topics[i].cancel, want[i].cancel) << piece << " " << i;
            EXPECT_EQ(topics[i].size, want[i].size) << piece << " " << i;
        }
        // The same topic by command and by message, then cancelled; another
        // one differs.
        EXPECT_EQ(topics[1].hash, topics[2].hash) << piece;
        EXPECT_EQ(topics[1].hash, topics[3].hash) << piece;
        EXPECT_NE(topics[1].hash, topics[4].hash) << piece;
        if (first.empty())
            for (const ZmqTopic& t : topics) first.push_back(t.hash);
        for (size_t i = 0; i < topics.size(); i++) EXPECT_EQ(topics[i].hash, first[i]) << piece;
        // Only the plain part costs as a message.
        EXPECT_EQ(std::accumulate(done.begin(), done.end(), uint64_t(0)), ZmqFrameCount::partCost(5)) << piece;
    }
    for (const std::string& refused :
         {command("SUBSCRIBE", std::string(ZmqFrameCount::kMaxTopicBytes + 1, 't')),
          zmtp::frame("\x01" + std::string(ZmqFrameCount::kMaxTopicBytes + 1, 't'), false)}) {
        ZmqFrameCount count;
        count.publisher();
        std::deque<uint64_t> done;
        const std::string head = zmtp::greeting() + zmtp::ready("SUB") + refused.substr(0, 24);
        EXPECT_FALSE(count.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size(), &done));
        EXPECT_TRUE(count.topicRefused());
        EXPECT_EQ(count.refusedSize(), ZmqFrameCount::kMaxTopicBytes + 1);
    }
    // At the bound, taken.
    ZmqFrameCount count;
    count.publisher();
    std::deque<uint64_t> done;
    const std::string edge = zmtp::greeting() + zmtp::ready("SUB") +
                             command("SUBSCRIBE", std::string(ZmqFrameCount::kMaxTopicBytes, 't'));
    EXPECT_TRUE(count.feed(reinterpret_cast<const unsigned char*>(edge.data()), edge.size(), &done));
    ASSERT_EQ(count.topics().size(), 1u);
    EXPECT_EQ(count.topics()[0].size, ZmqFrameCount::kMaxTopicBytes);
}

// The frames a stream holds as ZmtpFrames reads it, one line each: kind
// (i identity, c command, p part) and size, "+" for more, what a ZMTP 3
// command's name says ("sub" for one libzmq hands on), and the body bytes
// so far for a frame not ended; "broken" where libzmq drops the stream.
std::string framesOf(const std::string& wire, size_t piece) {
    ZmtpFrames frames;
    std::string out, frame;
    uint64_t body = 0;
    auto head = [&] {
        const char kind = frames.kind() == ZmtpFrames::Kind::kIdentity  ? 'i'
                          : frames.kind() == ZmtpFrames::Kind::kCommand ? 'c'
                                                                         : 'p';
        return kind + std::to_string(frames.size());
    };
    for (size_t at = 0; at < wire.size();) {
        const size_t end = std::min(wire.size(), at + piece);
        for (bool reading = true; reading;) {
            switch (frames.next(reinterpret_cast<const unsigned char*>(wire.data()), end, &at)) {
                case ZmtpFrames::Step::kRead:
                    reading = false;
                    break;
                case ZmtpFrames::Step::kBroken:
                    return out + "broken";
                case ZmtpFrames::Step::kSized:
                    frame = head();
                    body = 0;
                    break;
                case ZmtpFrames::Step::kBody:
                    body += frames.body();
                    break;
                case ZmtpFrames::Step::kNamed:
                    frame += frames.subscription() ? " sub" : " cmd";
                    break;
                case ZmtpFrames::Step::kWhole:
                    frame = head();
                    if (frames.kind() == ZmtpFrames::Kind::kCommand && frames.version() == 3)
                        frame += frames.subscription() ? " sub" : " cmd";
                    out += frame + (frames.more() ? "+" : "") + "\n";
                    frame.clear();
                    break;
                case ZmtpFrames::Step::kEnded:
                    out += frame + (frames.more() ? "+" : "") + "\n";
                    frame.clear();
                    break;
            }
        }
    }
    return frame.empty() ? out : out + frame + " .." + std::to_string(body) + "\n";
}

TEST(ZmtpFrames, ReadsTheFramesOfEveryProtocol) {
    const std::string v3 = zmtp::greeting() + zmtp::ready("PUSH");
    const std::string ready = "c" + std::to_string(zmtp::ready("PUSH").size() - 2) + " cmd\n";
    struct Case {
        const char* name;
        std::string wire;
        std::string frames;
    } cases[] = {
        {"ZMTP 3: commands among parts", v3 + zmtp::frame("hello", true) + command("PING", std::string(2, '\0')) +
                                             zmtp::frame("", false),
         ready + "p5+\nc7 cmd\np0\n"},
        {"ZMTP 3: SUBSCRIBE and CANCEL are handed on",
         v3 + command("SUBSCRIBE", "abc") + command("CANCEL", "") + command("SUBSCRIBX", "abc") +
             command("CANCELS", "") + zmtp::frame("\x09SUB", false, true),
         ready + "c13 sub\nc7 sub\nc13 cmd\nc8 cmd\nc4 cmd\n"},
        {"ZMTP 3: an empty command", v3 + zmtp::frame("", false, true), ready + "c0 cmd\n"},
        {"ZMTP 3: a command never finished", v3 + longHead(0x04, 15 << 20) + "\x04PINGxxxxx",
         ready + "c15728640 cmd ..10\n"},
        {"ZMTP 3: a part never finished", v3 + zmtp::frame("a", true) + longHead(0x00, 300) + "xyz",
         ready + "p1+\np300 ..3\n"},
        {"ZMTP 2.0: the identity, then no command is a subscription",
         zmtp::oldGreeting(1, ZMQ_PUSH) + zmtp::frame("id", true) + command("SUBSCRIBE", "abc") +
             zmtp::frame("x", false),
         "i2+\nc13\np1\n"},
        {"ZMTP 2.0: an identity never finished", zmtp::oldGreeting(1, ZMQ_PUSH) + longHead(0x00, 1 << 20) + "ab",
         "i1048576 ..2\n"},
        {"ZMTP 1.0", zmtp::oldGreeting(0, ZMQ_PUSH) + zmtp::oldFrame("", false) + zmtp::oldFrame("ab", true) +
                         zmtp::oldFrame(std::string(300, 'x'), false),
         "i0\np2+\np300\n"},
        {"ZMTP 1.0 without a greeting", zmtp::oldFrame("id", true) + zmtp::oldFrame("x", false), "i2+\np1\n"},
        {"ZMTP 1.0 without a greeting, a long identity never finished", oldLongHead(15 << 20, false) + "abc",
         "i15728640 ..3\n"},
        {"ZMTP 1.0: a length of 0", zmtp::oldFrame("", false) + zmtp::oldFrame("x", false) + std::string(1, '\0') +
                                        zmtp::oldFrame("y", false),
         "i0\np1\nbroken"},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(3), c.wire.size()})
            EXPECT_EQ(framesOf(c.wire, piece), c.frames) << c.name << ", pieces of " << piece;
}

// What a stream holds while its frames come, whatever their kind, and the
// frames no peer sends, which refuse it.
TEST(ZmqFrameCount, EveryFrameCostsWhatItHoldsAsItComes) {
    const std::string v3 = zmtp::greeting() + zmtp::ready("PUSH");
    const std::string v2 = zmtp::oldGreeting(1, ZMQ_PUSH);
    const uint64_t max_command = ZmqFrameCount::kMaxCommandBytes;
    const auto head = [](uint64_t size) { return ZmqFrameCount::partCost(size) - size; };
    struct Case {
        const char* name;
        std::string wire;
        bool sound;
        uint64_t pending;
        std::deque<uint64_t> done;
    } cases[] = {
        {"a command half come", v3 + longHead(0x04, 1000) + "\x04PING" + std::string(495, 'x'), true,
         head(1000) + 500, {}},
        {"a command whole", v3 + command("PING", std::string(995, 'x')), true, 0, {}},
        {"a command as large as any", v3 + longHead(0x04, max_command) + "\x05READY" + std::string(994, 'x'), true,
         head(max_command) + 1000, {}},
        {"a command larger than any", v3 + longHead(0x04, max_command + 1) + "\x05READY", false, 0, {}},
        {"15 MiB of command", v3 + longHead(0x04, 15 << 20) + "\x04PING" + std::string(1000, 'x'), false, 0, {}},
        {"a subscription of any size is a part",
         v3 + command("SUBSCRIBE", std::string(max_command, 't')) + longHead(0x05, 200000) + "\x09SUBSCRIBE", true,
         head(200000) + 10, {ZmqFrameCount::partCost(max_command + 10)}},
        {"a part half come", v3 + zmtp::frame("ab", true) + longHead(0x00, 15 << 20) + std::string(1000, 'x'), true,
         ZmqFrameCount::partCost(2) + head(15 << 20) + 1000, {}},
        {"an identity half come", v2 + longHead(0x00, 255) + std::string(100, 'i'), true, head(255) + 100, {}},
        {"an identity whole", v2 + zmtp::frame(std::string(255, 'i'), false) + zmtp::frame("x", false), true, 0,
         {ZmqFrameCount::partCost(1)}},
        {"an identity larger than any", v2 + longHead(0x00, 256), false, 0, {}},
        {"ZMTP 2.0: a command larger than any", v2 + zmtp::frame("", false) + longHead(0x04, max_command + 1), false,
         0, {}},
        {"ZMTP 1.0: an identity larger than any", zmtp::oldGreeting(0, ZMQ_PUSH) + oldLongHead(15 << 20, false),
         false, 0, {}},
        {"ZMTP 1.0 without a greeting: an identity larger than any", oldLongHead(15 << 20, false) + "x", false, 0,
         {}},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), c.wire.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Counted counted = countInPieces(c.wire, piece);
            EXPECT_EQ(counted.sound, c.sound);
            if (!c.sound) continue;
            EXPECT_EQ(counted.pending, c.pending);
            EXPECT_EQ(counted.done, c.done);
        }
    // A stream refused reads nothing more.
    ZmqFrameCount count;
    std::deque<uint64_t> done;
    const std::string wire = v2 + longHead(0x00, 256) + std::string(256, 'i') + zmtp::frame("x", false);
    EXPECT_FALSE(count.feed(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), &done));
    EXPECT_EQ(count.refusedKind(), ZmtpFrames::Kind::kIdentity);
    EXPECT_EQ(count.refusedSize(), 256u);
    EXPECT_FALSE(count.feed(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), &done));
    EXPECT_TRUE(done.empty());
}

// The count proves itself on the libzmq it runs with, whatever its version;
// where the imports cannot be redirected it says so.
TEST(ZmqReadLimit, ProvesItselfOnTheLibzmqRunning) {
    ASSERT_TRUE(lazy_zmq().open());
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(ZmqReadLimit::failure(), "") << "libzmq " << major << "." << minor << "." << patch;
    EXPECT_NE(ZmqReadLimit::make(1, 1, true), nullptr);
    // And the program's sockets share one context: a peer held back leaves
    // the one I/O thread free for the others.
    std::string why;
    EXPECT_EQ(ZmqReadLimit::sharing(&why), ZmqReadLimit::Sharing::kCounted) << why;
#else
    EXPECT_EQ(ZmqReadLimit::failure(), "its imports cannot be redirected here");
    EXPECT_EQ(ZmqReadLimit::make(1, 1, true), nullptr);
    EXPECT_EQ(errno, ENOSYS);
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)
// The check knows its own message: one that comes from another peer says
// nothing of the count, and stands for nothing; its own pair holds.
TEST(ZmqReadLimit, TheCheckTellsItsOwnMessageFromAnothers) {
    ASSERT_TRUE(lazy_zmq().open());
    ASSERT_EQ(ZmqReadLimit::failure(), "");
    char folder[] = "/tmp/tavex-zmq-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string ours = std::string("ipc://") + folder + "/ours";
    const std::string theirs = std::string("ipc://") + folder + "/theirs";
    // Another process listens where the check connects, and sends where it
    // listens a message of the same parts.
    void* ctx = zmq_ctx_new();
    void* listener = zmq_socket(ctx, ZMQ_PULL);
    void* sender = zmq_socket(ctx, ZMQ_PUSH);
    int linger = 0;
    zmq_setsockopt(listener, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sender, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_bind(listener, theirs.c_str()), 0);
    ASSERT_EQ(zmq_connect(sender, ours.c_str()), 0);
    const std::string body(100000, 'c');
    for (size_t size : {size_t(0), size_t(32)})
        ASSERT_EQ(zmq_send(sender, body.data(), size, ZMQ_SNDMORE), int(size));
    ASSERT_EQ(zmq_send(sender, body.data(), body.size(), 0), int(body.size()));

    const ZmqReadLimit::Proof foreign = ZmqReadLimit::check(ours, theirs);
    EXPECT_EQ(foreign.why, "what came back was not its message");
    EXPECT_FALSE(foreign.lasting);
    const ZmqReadLimit::Proof own = ZmqReadLimit::check(theirs + "2", theirs + "2");
    EXPECT_EQ(own.why, "");
    EXPECT_TRUE(own.lasting);
    EXPECT_EQ(ZmqReadLimit::failure(), "");
    zmq_close(listener);
    zmq_close(sender);
    zmq_ctx_term(ctx);
    for (const char* name : {"/ours", "/theirs", "/theirs2"}) unlink((std::string(folder) + name).c_str());
    EXPECT_EQ(rmdir(folder), 0) << strerror(errno);
}
#endif

}  // namespace
