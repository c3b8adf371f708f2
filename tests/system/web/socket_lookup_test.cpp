// A connection's socket is found from its addresses without listing the
// process's descriptors, whatever else the process holds open: for a body
// read, a websocket's frames and the sweep of clients that send no head.
// opendir() of this program counts the listings of /proc/self/fd.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "system/civet_guard.h"
#include "system/civetserver.h"
#include "tests/system/web/loopback_client.h"
#include "tests/testutil.h"

namespace {
std::atomic<int> g_fd_listings{0};
}

extern "C" DIR* opendir(const char* name) {
    using Open = DIR* (*)(const char*);
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "opendir"));
    if (strcmp(name, "/proc/self/fd") == 0) ++g_fd_listings;
    return next(name);
}

namespace {

// n descriptors held open for the test's length.
class OpenDescriptors {
public:
    explicit OpenDescriptors(int n) {
        for (int i = 0; i < n; i++) fds_.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ~OpenDescriptors() {
        for (int fd : fds_) ::close(fd);
    }
    bool ok() const {
        for (int fd : fds_)
            if (fd < 0) return false;
        return true;
    }

private:
    std::vector<int> fds_;
};

int listener(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

unsigned long inodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

bool sendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// Bytes until the server closes, or until `until` shows up.
std::string receive(int fd, const std::string& until = "") {
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

// The notes are used once a server's start has proven them.
void proveNotes() {
    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "2"});
    ASSERT_TRUE(civetguard::acceptsNoted());
}

// Whatever the core's version: a server's start proves, without a line,
// that the connections its core takes are noted.
TEST(SocketLookup, AServerStartProvesItsConnectionsAreNoted) {
    testing::internal::CaptureStderr();
    {
        CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "2"});
        EXPECT_TRUE(civetguard::acceptsNoted());
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("descriptors"), std::string::npos) << said;
    EXPECT_EQ(said.find("civetweb"), std::string::npos) << said;
}

// The proof: a connection to the port is noted only when it is taken with
// accept(); one taken another way is not, and a port that takes no
// connection proves nothing.
TEST(SocketLookup, OnlyConnectionsTakenWithAcceptProveTheNotes) {
    struct Case {
        const char* name;
        int (*take)(int);
        int proof;
    } cases[] = {
        {"accept", [](int lfd) { return accept(lfd, nullptr, nullptr); }, 1},
        {"accept4", [](int lfd) { return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int lfd = listener(&port);
        ASSERT_GE(lfd, 0);
        int taken = -1;
        std::thread taker([&] { taken = c.take(lfd); });
        // A connection that is noted is seen at once; one that is not never is.
        EXPECT_EQ(civetguard::loopbackNoted(port, false, c.proof ? 30000 : 300), c.proof);
        taker.join();
        EXPECT_GE(taken, 0);
        ::close(taken);
        ::close(lfd);
    }
    // Bound but not listening: the connection is refused.
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(civetguard::loopbackNoted(localPort(bound), false, 30000), -1);
    ::close(bound);
}

TEST(SocketLookup, AcceptedSocketsAreFoundByTheirAddresses) {
    proveNotes();
    OpenDescriptors held(1000);
    ASSERT_TRUE(held.ok());
    int port = 0;
    const int lfd = listener(&port);
    ASSERT_GE(lfd, 0);
    const int c1 = connectLoopback(port, 5);
    const int s1 = accept(lfd, nullptr, nullptr);
    ASSERT_GE(s1, 0);
    const civetguard::PeerKey k1{"127.0.0.1", localPort(c1), port};
    const int before = g_fd_listings.load();

    const int d1 = civetguard::dupSocketOf(k1);
    ASSERT_GE(d1, 0);
    EXPECT_EQ(inodeOf(d1), inodeOf(s1));
    ::close(d1);
    std::vector<civetguard::PeerKey> listed;
    civetguard::forEachServerSocket({port}, [&](int fd, const civetguard::PeerKey& k, unsigned long inode) {
        EXPECT_EQ(inode, inodeOf(fd));
        listed.push_back(k);
    });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].port, k1.port);
    EXPECT_EQ(g_fd_listings.load(), before);

    // Its number given to the next connection names that one, never the first.
    ::close(s1);
    ::close(c1);
    const int c2 = connectLoopback(port, 5);
    const int s2 = accept(lfd, nullptr, nullptr);
    ASSERT_EQ(s2, s1);
    const civetguard::PeerKey k2{"127.0.0.1", localPort(c2), port};
    const int d2 = civetguard::dupSocketOf(k2);
    ASSERT_GE(d2, 0);
    EXPECT_EQ(inodeOf(d2), inodeOf(s2));
    ::close(d2);
    EXPECT_EQ(g_fd_listings.load(), before);
    if (k2.port != k1.port) {
        EXPECT_LT(civetguard::dupSocketOf(k1), 0);
    }
    listed.clear();
    civetguard::forEachServerSocket({port}, [&](int, const civetguard::PeerKey& k, unsigned long) { listed.push_back(k); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].port, k2.port);
    ::close(s2);
    ::close(c2);
    ::close(lfd);
}

// The address accept() writes is what the connection is noted by, in IPv4
// and IPv6, and what the listing gives back as text; without it the peer
// is asked for.
TEST(SocketLookup, AcceptedPeersAreNotedInBothFamiliesWithOrWithoutTheirAddress) {
    proveNotes();
    struct Case {
        int family;
        const char* text;
        bool give_address;
    } cases[] = {{AF_INET, "127.0.0.1", true}, {AF_INET, "127.0.0.1", false}, {AF_INET6, "::1", true},
                 {AF_INET6, "::1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.give_address ? " with" : " without") + " the address");
        sockaddr_storage a{};
        socklen_t len;
        if (c.family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(a);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof in;
        } else {
            auto& in = reinterpret_cast<sockaddr_in6&>(a);
            in.sin6_family = AF_INET6;
            in.sin6_addr = in6addr_loopback;
            len = sizeof in;
        }
        const int lfd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd, 0);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            ::close(lfd);
            ASSERT_EQ(c.family, AF_INET6) << strerror(errno);
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        ASSERT_EQ(listen(lfd, 4), 0);
        ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const int cfd = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), len), 0);
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        ASSERT_EQ(getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &ll), 0);
        const int port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        const int peer_port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
        const int sfd = c.give_address ? accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl) : accept(lfd, nullptr, nullptr);
        ASSERT_GE(sfd, 0);
        const int before = g_fd_listings.load();
        const int d = civetguard::dupSocketOf({c.text, peer_port, port});
        ASSERT_GE(d, 0);
        EXPECT_EQ(inodeOf(d), inodeOf(sfd));
        ::close(d);
        std::vector<civetguard::PeerKey> listed;
        civetguard::forEachServerSocket({port}, [&](int, const civetguard::PeerKey& k, unsigned long) { listed.push_back(k); });
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].addr, c.text);
        EXPECT_EQ(listed[0].port, peer_port);
        EXPECT_EQ(listed[0].local_port, port);
        EXPECT_EQ(g_fd_listings.load(), before);
        ::close(sfd);
        ::close(cfd);
        ::close(lfd);
    }
}

// Answers a form body's parameter "a"; echoes websocket text.
class FormAndEcho : public CivetHandler, public CivetWebSocketHandler {
public:
    bool handlePost(CivetServer*, mg_connection* c) override {
        std::string a;
        CivetServer::getParam(c, "a", a);
        civetReply(c, 200, "text/plain", "a=" + a);
        return true;
    }
    bool handleData(CivetServer*, mg_connection* c, int bits, char* data, size_t length) override {
        if ((bits & 0x0f) == MG_WEBSOCKET_OPCODE_TEXT) mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, data, length);
        return true;
    }
};

// With a thousand descriptors open, a form body, a websocket and the cut of
// a client that sends nothing (one worker of four busy is scarce: three are
// kept) all find their sockets without a listing.
TEST(SocketLookup, ServerFindsItsConnectionsWithoutListingDescriptors) {
    OpenDescriptors held(1000);
    ASSERT_TRUE(held.ok());
    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "4", "request_timeout_ms", "30000"});
    const int port = server.getListeningPorts().at(0);
    FormAndEcho handler;
    server.addHandler("/form", static_cast<CivetHandler*>(&handler));
    server.addWebSocketHandler("/ws", static_cast<CivetWebSocketHandler*>(&handler));
    const int before = g_fd_listings.load();

    int fd = connectLoopback(port, 5);
    ASSERT_TRUE(sendAll(fd, "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 5\r\n\r\na=xyz"));
    const std::string reply = receive(fd);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    EXPECT_NE(reply.find("\r\n\r\na=xyz"), std::string::npos) << reply;
    ::close(fd);

    fd = connectLoopback(port, 5);
    ASSERT_TRUE(sendAll(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    const std::string head = receive(fd, "\r\n\r\n");
    ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 101"), 0) << head;
    // A masked text frame "hi" (mask 0 leaves the bytes as they are).
    ASSERT_TRUE(sendAll(fd, std::string("\x81\x82\0\0\0\0hi", 8)));
    EXPECT_EQ(receive(fd, "hi"), std::string("\x81\x02hi", 4));
    ::close(fd);

    // Cut by the sweep, long before the core's request time-out.
    const int quiet = connectLoopback(port, 10);
    testutil::within(15000, "the quiet client's cut", [&] {
        char b;
        const ssize_t r = recv(quiet, &b, 1, 0);
        EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << "recv " << r << " errno " << errno;
    });
    ::close(quiet);
    EXPECT_EQ(g_fd_listings.load(), before);
    server.close();
}

}  // namespace
