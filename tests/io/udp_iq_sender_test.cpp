/*
 * Sends sample blocks and raw bytes through UdpIqSender over loopback and checks what arrives:
 * datagram sizes, sample values, the channel picked and the result returned. Where delivery is
 * checked, a Receiver is bound first, because the port the kernel gives it is the sender's
 * destination. The test then sends and only afterwards drains the receiver, so the datagrams wait
 * in the socket's buffer and no second thread is needed. Two tests look at the sender's results
 * alone: one with destinations that fail, one with a port nobody listens on.
 */
#include "io/udp_iq_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/cpxblock.h"

namespace {

// A loopback receiver with room for whole blocks of datagrams.
class Receiver {
public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Whole blocks are sent before the first read, so the kernel has to hold them. Linux caps
        // the request at its configured maximum without an error.
        const int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The port stays 0, so bind picks a free one and getsockname below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind";
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd_); }
    uint16_t port() const { return port_; }
    // Every datagram that arrives until none came for 200 ms.
    std::vector<std::string> datagrams() {
        std::vector<std::string> got;
        // 64 KiB is more than the largest UDP payload, so recv cuts no datagram short.
        std::vector<char> buf(1 << 16);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // Both a timeout (0) and an error (negative) end the collection. Each call therefore
            // lasts at least one silent 200 ms, also where nothing is expected.
            if (poll(&p, 1, 200) <= 0) return got;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) return got;
            got.emplace_back(buf.data(), size_t(n));
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Owns a CF32 block for one scope. b is null if the allocation failed, so check it before
// channel() is used.
struct Block {
    CpxBlock* b;
    Block(int samples, int channels) : b(CpxBlockAlloc(samples, channels, CF32)) {
        if (b) b->length = uint32_t(samples);
    }
    ~Block() { CpxBlockFree(b); }
    TYPECPX* channel(int c) { return static_cast<TYPECPX*>(channelData(b, size_t(c))); }
};

std::vector<size_t> sizes(const std::vector<std::string>& d) {
    std::vector<size_t> s;
    for (const auto& x : d) s.push_back(x.size());
    return s;
}

TEST(UdpIqSender, BlocksGoOutInDatagramsOfAtMost32768Bytes) {
    struct Case {
        UdpIqSender::Format format;
        int samples;
        std::vector<size_t> expect;
    };
    // A CF32 sample takes 8 bytes and a CS16 sample 4. 8193 samples make 65544 bytes = 2 * 32768 +
    // 8 in CF32, and 32772 = 32768 + 4 in CS16. 4096 CF32 samples fill one datagram exactly, with
    // no empty one after it, and an empty block sends nothing yet counts as success.
    const Case cases[] = {
        {UdpIqSender::kCF32, 8193, {32768, 32768, 8}},
        {UdpIqSender::kCS16, 8193, {32768, 4}},
        {UdpIqSender::kCF32, 4096, {32768}},
        {UdpIqSender::kCS16, 1, {4}},
        {UdpIqSender::kCF32, 0, {}},
    };
    for (const Case& c : cases) {
        Receiver rx;
        UdpIqSender tx("127.0.0.1", rx.port(), false);
        Block blk(c.samples, 1);
        ASSERT_NE(blk.b, nullptr);
        for (int i = 0; i < c.samples; i++) blk.channel(0)[i] = {float(i % 100) / 100.0f, -float(i % 7) / 7.0f};
        EXPECT_TRUE(tx.sendIQ(blk.b, 0, c.format));
        const auto got = rx.datagrams();
        EXPECT_EQ(sizes(got), c.expect) << c.format << " " << c.samples;
        // CF32 goes out as the samples lie in memory. Only the first datagram is compared, and the
        // empty block has none.
        if (c.format == UdpIqSender::kCF32 && !got.empty()) {
            EXPECT_EQ(memcmp(got[0].data(), blk.channel(0), got[0].size()), 0);
        }
    }
}

TEST(UdpIqSender, CS16ValuesSaturate) {
    // The expected values are the input times 32767, cut toward zero: 0.5 gives 16383.5 and so
    // 16383, 0.25 gives 8191.75 and so 8191. Beyond full scale they stop at 32767 and -32767, and
    // NAN becomes 0.
    const std::vector<std::pair<float, int16_t>> cases = {
        {0.5f, 16383}, {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767}, {0.0f, 0},
        {NAN, 0},      {1e30f, 32767},  {-0.00001f, 0}, {0.25f, 8191},
    };
    Receiver rx;
    UdpIqSender tx("127.0.0.1", rx.port(), false);
    Block blk(int(cases.size()), 1);
    // The imaginary part is the negated real part, so each value is tried with both signs.
    for (size_t i = 0; i < cases.size(); i++) blk.channel(0)[i] = {cases[i].first, -cases[i].first};
    ASSERT_TRUE(tx.sendIQ(blk.b, 0, UdpIqSender::kCS16));
    const auto got = rx.datagrams();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), cases.size() * 4);
    const int16_t* v = reinterpret_cast<const int16_t*>(got[0].data());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(v[2 * i], cases[i].second) << cases[i].first;
        // Only NAN differs from itself, and its negation must give 0 too. Negating the others fits
        // int16_t because -32768 is not among them.
        EXPECT_EQ(v[2 * i + 1], cases[i].first == cases[i].first ? int16_t(-cases[i].second) : 0) << cases[i].first;
    }
}

TEST(UdpIqSender, ChannelsAreCheckedAndLowOnesMeanTheFirst) {
    Receiver rx;
    UdpIqSender tx("127.0.0.1", rx.port(), false);
    Block two(3, 2);
    // The real part names the channel and the imaginary part the sample, so the received floats
    // tell which channel was sent.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 3; i++) two.channel(c)[i] = {float(c), float(i)};
    struct Case {
        int channel;
        bool ok;
        float first_re;
    };
    for (const Case& c : {Case{0, true, 0.0f}, Case{1, true, 1.0f}, Case{-3, true, 0.0f}, Case{2, false, 0},
                          Case{1000, false, 0}}) {
        EXPECT_EQ(tx.sendIQ(two.b, c.channel, UdpIqSender::kCF32), c.ok) << c.channel;
        const auto got = rx.datagrams();
        // A refused channel must put nothing on the wire. Draining in each round also keeps one
        // case's datagram out of the next count.
        ASSERT_EQ(got.size(), c.ok ? 1u : 0u) << c.channel;
        if (!c.ok) continue;
        ASSERT_EQ(got[0].size(), 24u);
        const float* f = reinterpret_cast<const float*>(got[0].data());
        EXPECT_EQ(f[0], c.first_re);
        // Floats come in real and imaginary pairs, so index 5 is the imaginary part of the third
        // sample.
        EXPECT_EQ(f[5], 2.0f);
    }
    // The limit is the block's own channel count: channel 1 was accepted for two channels and is
    // refused for one.
    Block one(5, 1);
    EXPECT_FALSE(tx.sendIQ(one.b, 1, UdpIqSender::kCF32));
    EXPECT_FALSE(tx.sendIQ(nullptr, 0, UdpIqSender::kCF32));
    CpxBlock* cs16 = CpxBlockAlloc(5, 1, CS16T);
    EXPECT_FALSE(tx.sendIQ(cs16, 0, UdpIqSender::kCF32));  // callers convert first
    CpxBlockFree(cs16);
}

TEST(UdpIqSender, BadDestinationsAndFailedDatagramsGiveFalse) {
    Block blk(10, 1);
    {
        // The constructor itself prints the error, so capturing has to start before it.
        testing::internal::CaptureStderr();
        UdpIqSender named("localhost", 9, false);  // no name lookup
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error : UDP connection to localhost failed\n");
        EXPECT_FALSE(named.usable());
        EXPECT_FALSE(named.send("x", 1));
        EXPECT_FALSE(named.sendIQ(blk.b, 0, UdpIqSender::kCF32));
        EXPECT_FALSE(named.sendIQ(blk.b, 0, UdpIqSender::kCS16));
    }
    // Broadcast without permission: every datagram is refused locally; a
    // host with loopback alone (a build root) has no route for it either.
    UdpIqSender refused("255.255.255.255", 9, false);
    // The address is well formed, so construction succeeds and the failure shows only on sending.
    ASSERT_TRUE(refused.usable());
    testing::internal::CaptureStderr();
    // Ten CF32 samples are 80 bytes, one datagram, hence exactly one error line.
    EXPECT_FALSE(refused.sendIQ(blk.b, 0, UdpIqSender::kCF32));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said == "UDP error : " + std::to_string(EACCES) + " " + strerror(EACCES) + "\n" ||
                said == "UDP error : " + std::to_string(ENETUNREACH) + " " + strerror(ENETUNREACH) + "\n")
        << said;
    EXPECT_FALSE(refused.sendIQ(blk.b, 0, UdpIqSender::kCS16));
    EXPECT_FALSE(refused.send("x", 1));
}

TEST(UdpIqSender, APortWithoutReceiverTakesDatagramsAsUdpDoes) {
    uint16_t port;
    {
        Receiver gone;  // its port is free again at the end of the scope
        port = gone.port();
    }
    UdpIqSender tx("127.0.0.1", port, false);
    Block blk(5000, 1);
    // The refusals that come back for earlier datagrams fail no later send.
    for (int i = 0; i < 20; i++) {
        EXPECT_TRUE(tx.send("x", 1)) << i;
        EXPECT_TRUE(tx.sendIQ(blk.b, 0, i % 2 ? UdpIqSender::kCS16 : UdpIqSender::kCF32)) << i;
        // Leaves time for the refusal of this round's datagrams to come back before the next send.
        usleep(1000);
    }
}

TEST(UdpIqSender, BytesGoOutAsOneDatagram) {
    Receiver rx;
    UdpIqSender tx("127.0.0.1", rx.port(), true);  // a multicast TTL set on a unicast address does no harm
    ASSERT_TRUE(tx.usable());
    // The length is passed explicitly, so the zero byte in the middle must not end the data.
    EXPECT_TRUE(tx.send("a\0b", 3));
    const auto got = rx.datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string("a\0b", 3));
}

} // namespace
