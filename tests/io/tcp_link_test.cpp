/*
 * Runs TcpLink against a small loopback server, whose mode decides whether it echoes, reads
 * slowly, hangs up or stays silent. The tests open a link to the port the server was given, post
 * bytes and read chunks back with getMessage(). They cover refused and unresolvable hosts, a large
 * transfer to a slow reader, a close by the peer, waits ended by a stop request, and several links
 * opened at once. Calls that might block run under a time limit or beside a polling check.
 */
#include "io/tcp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kill_signal.h"
#include "tests/testutil.h"

namespace {

using testutil::waitUntil;

// A loopback TCP server the test starts and stops. Each accepted connection
// is served on its own thread as the mode says.
class Server {
public:
    enum Mode {
        Echo,      // sends back what it reads
        SlowSink,  // reads slowly, counting and keeping the bytes
        Goodbye,   // sends "bye", then closes its side
        Silent,    // accepts and reads nothing
    };

    // Binding with port 0, left by the zeroed address, makes the kernel pick a free port, which
    // getsockname then reads back. If listening fails, the test is marked as failed, port_ stays 0
    // and no thread is started.
    explicit Server(Mode mode) : mode_(mode) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters: the acceptor is the only thread that adds to served_, so it is joined
    // before that list is walked, and fd_ is closed only when no thread can still poll it.
    // acceptor_ is not joinable if the constructor returned early.
    ~Server() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : served_) t.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    size_t received() const { return received_.load(); }
    int accepted() const { return accepted_.load(); }
    // Returns a copy made under the lock, since a serving thread may still be appending.
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a raised stop_ can go unnoticed; serve() polls in
            // the same way.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            accepted_++;
            served_.emplace_back([this, c] { serve(c); });
        }
    }
    // Runs on its own thread, owns the descriptor `c` and closes it on each way out.
    void serve(int c) {
        if (mode_ == Goodbye) {
            (void)!send(c, "bye", 3, MSG_NOSIGNAL);
            close(c);
            return;
        }
        char buf[4096];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (mode_ == Silent) continue;
            // SlowSink takes at most 1500 bytes and then sleeps 100 microseconds. The 10,485,760
            // bytes of the large test thus need at least 6,991 reads, about 0.7 seconds of sleep,
            // so the sender can get far ahead of the reader.
            const ssize_t n = recv(c, buf, mode_ == SlowSink ? 1500 : sizeof buf, 0);
            if (n <= 0) break;
            if (mode_ == Echo) {
                (void)!send(c, buf, size_t(n), MSG_NOSIGNAL);
            } else {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_.append(buf, size_t(n));
                }
                // Raised only after the bytes are stored, so a test that sees received() reach a
                // total finds at least that many in bytes().
                received_ += size_t(n);
                usleep(100);
            }
        }
        close(c);
    }

    Mode mode_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::string bytes_;
    std::thread acceptor_;
    // Needs no lock: the acceptor fills it, and the destructor reads it only after joining that
    // thread.
    std::vector<std::thread> served_;
};

// Answers both forms of the question from one signal, so kill() reaches code that polls
// shouldStop() as well as code that works with the KillSignal itself.
class Stop : public StopQuery {
public:
    bool shouldStop() const override { return signal_.killed(); }
    KillSignal* stopSignal() override { return &signal_; }
    void kill() { signal_.kill(); }

private:
    KillSignal signal_;
};

// A loopback port where nothing listens.
uint16_t closedPort() {
    // Bound but never put into the listening state, then closed, so a connection attempt to the
    // port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// TCP keeps no message boundaries, so a reply may arrive in several chunks and has to be joined.
// An empty result from getMessage() ends the loop early, and the caller's comparison then fails on
// the short string. Each wait has its own 10 second limit.
std::string receiveAll(TcpLink& link, size_t n) {
    std::string got;
    while (got.size() < n) {
        std::unique_ptr<LinkChunk> c;
        testutil::within(10000, "a waiting read", [&] { c = link.getMessage(true); });
        if (!c) break;
        EXPECT_LE(c->bytes.size(), ChunkLink::kReadBytes);
        got += c->bytes;
    }
    return got;
}

TEST(TcpLink, EchoesBytesBothWays) {
    Server server(Server::Echo);
    TcpLink link;
    ASSERT_TRUE(link.open("127.0.0.1", server.port()));
    EXPECT_TRUE(link.isConnected());
    EXPECT_FALSE(link.open("127.0.0.1", server.port()));  // connected already
    // The explicit length of 11 keeps the zero byte and what follows; without it the string would
    // end at "hello".
    const std::string msg("hello\0world", 11);
    ASSERT_TRUE(link.post(msg));
    EXPECT_EQ(receiveAll(link, msg.size()), msg);
    link.close();
    EXPECT_FALSE(link.isConnected());
    EXPECT_FALSE(link.post("x"));
    EXPECT_EQ(link.getMessage(true), nullptr);  // not connected: no wait
}

TEST(TcpLink, NamesResolveAndFailuresAreReported) {
    Server server(Server::Echo);
    struct Case {
        std::string host;
        uint16_t port;
        bool ok;
        std::string message;
    };
    // A label over 63 characters cannot be put in a query: the resolver
    // fails without sending anything off this machine.
    const std::string unresolvable = std::string(70, 'x') + ".invalid";
    const Case cases[] = {
        {"localhost", server.port(), true, ""},
        {"127.0.0.1", server.port(), true, ""},
        {"127.0.0.1", closedPort(), false, "TcpSocket::open() Connection to 127.0.0.1 refused\n"},
        {unresolvable, server.port(), false, "TcpSocket::open() Invalid address : host [" + unresolvable + "] unknown\n"},
    };
    for (const Case& c : cases) {
        TcpLink link;
        // Opened and closed around each open() call, so the text checked below belongs to that
        // case alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(link.open(c.host, c.port), c.ok) << c.host;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(link.isConnected(), c.ok);
        if (c.ok) continue;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.host == unresolvable) {
            // rfind with position 0 tests for a prefix: the resolver's own message must come
            // before the link's.
            EXPECT_EQ(err.rfind("gethostbyname: ", 0), 0u) << err;
        }
    }
}

TEST(TcpLink, TenMegabytesToASlowReaderArriveWhole) {
    Server server(Server::SlowSink);
    TcpLink link;
    ASSERT_TRUE(link.open("127.0.0.1", server.port()));
    std::string sent(10 << 20, '\0');
    // i * 13 alone would repeat every 256 bytes; adding i / 4093 shifts the pattern by one every
    // 4093 bytes. Byte 4093 is 218 where the plain pattern gives 217, so a lost, doubled or
    // swapped block shows up in the comparison.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = char((i * 13 + i / 4093) & 0xFF);
    // Posted as 40 pieces of 262,144 bytes; each post must be accepted although the reader lags
    // behind.
    for (size_t at = 0; at < sent.size(); at += 1 << 18) ASSERT_TRUE(link.post(sent.substr(at, 1 << 18)));
    EXPECT_TRUE(waitUntil([&] { return server.received() >= sent.size(); }, 60000)) << server.received();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of ten megabytes.
    EXPECT_TRUE(server.bytes() == sent);
    EXPECT_TRUE(link.isConnected());
}

TEST(TcpLink, APeerCloseEndsTheConnectionAndKeepsWhatArrived) {
    Server server(Server::Goodbye);
    TcpLink link;
    ASSERT_TRUE(link.open("127.0.0.1", server.port()));
    // No read is made here: the link has to notice the peer's close by itself.
    EXPECT_TRUE(waitUntil([&] { return !link.isConnected(); }, 5000));
    EXPECT_FALSE(link.post("late"));
    // What came before the close stays readable, without waiting.
    std::unique_ptr<LinkChunk> c;
    testutil::within(5000, "read after the close", [&] { c = link.getMessage(true); });
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes, "bye");
    // With the stored bytes used up and the connection gone, a waiting read must return nothing at
    // once rather than block.
    testutil::within(5000, "read after the close", [&] { c = link.getMessage(true); });
    EXPECT_EQ(c, nullptr);
    // And it connects again.
    ASSERT_TRUE(link.open("127.0.0.1", server.port()));
    EXPECT_TRUE(waitUntil([&] { return server.accepted() == 2; }, 5000));
    testutil::within(5000, "read after the close", [&] { c = link.getMessage(true); });
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes, "bye");
}

TEST(TcpLink, AWaitingReadEndsOnStopAndOnPeerClose) {
    Server silent(Server::Silent);
    TcpLink link;
    ASSERT_TRUE(link.open("127.0.0.1", silent.port()));
    Stop stop;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        EXPECT_EQ(link.getMessage(true, &stop), nullptr);
        done = true;
    });
    // Gives the reader time to enter its wait; `done` still being false then shows that the read
    // blocks while the server is silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    stop.kill();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 5000));
    reader.join();
    // open() refuses a link that is connected, so the first connection has to go before the second
    // part.
    link.close();

    // The server goes away while the read waits: the read ends with nothing.
    auto server = std::make_unique<Server>(Server::Silent);
    ASSERT_TRUE(link.open("127.0.0.1", server->port()));
    done = false;
    // Never killed, so only the loss of the connection can end this read.
    Stop never;
    std::thread reader2([&] {
        EXPECT_EQ(link.getMessage(true, &never), nullptr);
        done = true;
    });
    // The destructor joins the serving thread, which closes its socket on leaving; that close is
    // what the link sees.
    server.reset();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 5000));
    reader2.join();
    EXPECT_FALSE(link.isConnected());
}

TEST(TcpLink, ConnectionsOpenFromSeveralThreadsAtOnce) {
    Server server(Server::Echo);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> echoed{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                TcpLink link;
                // Odd threads connect by name and even ones by address, so lookups overlap with
                // plain connects. A failed open skips the round and leaves the total below the
                // expected 4 times 3.
                if (!link.open(t % 2 ? "localhost" : "127.0.0.1", server.port())) continue;
                const std::string msg = "thread " + std::to_string(t);
                if (link.post(msg) && receiveAll(link, msg.size()) == msg) echoed++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(echoed.load(), kThreads * 3);
}

} // namespace
