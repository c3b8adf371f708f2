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

TEST(SocketLookup, AcceptedSocketsAreFoundByTheirAddresses) {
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
