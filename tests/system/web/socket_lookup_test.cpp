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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// A connection to the listener on port, taken with accept() (noted) or
// accept4() (not).
struct Taken {
    int client = -1, server = -1;
    civetguard::PeerKey key;
    Taken(int lfd, int port, bool with_accept) {
        client = connectLoopback(port, 5);
        server = with_accept ? accept(lfd, nullptr, nullptr) : accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        key = {"127.0.0.1", localPort(client), port};
    }
    ~Taken() {
        ::close(server);
        ::close(client);
    }
};

// Each lookup of a connection decides: found noted, the notes are trusted;
// found only among the descriptors, they are not, and the sweep lists the
// descriptors. A state is said once when it is taken, never again while it
// holds.
TEST(SocketLookup, LookupsProveOrRefuteTheNotesAndSayOnlyChanges) {
    enum Lookup { kDup, kSweep };
    enum Conn { kNoted, kUnnoted, kClosed };
    const char* const kRefuted = "was not seen accepted; the sockets of connections are looked for among all";
    const char* const kTrusted = "was seen accepted; the sockets of connections are found from the accept() notes again";
    struct Step {
        const char* name;
        Lookup lookup;
        Conn conn;
        bool found;
        bool trusted;
        const char* said;  // nullptr: not checked (the state before the first step is the process's)
    } steps[] = {
        {"a socket not noted refutes the notes", kDup, kUnnoted, true, false, nullptr},
        {"the same again is not said again", kDup, kUnnoted, true, false, ""},
        {"the sweep then lists the descriptors", kSweep, kUnnoted, true, false, ""},
        {"a connection gone decides nothing", kDup, kClosed, false, false, ""},
        {"a noted socket trusts them again", kDup, kNoted, true, true, kTrusted},
        {"the same again is not said again", kDup, kNoted, true, true, ""},
        {"the sweep then walks the notes alone", kSweep, kUnnoted, false, true, ""},
        {"a connection gone decides nothing", kDup, kClosed, false, true, ""},
        {"a noted socket seen by the sweep proves them too", kSweep, kNoted, true, true, ""},
        {"a socket not noted refutes them again", kDup, kUnnoted, true, false, kRefuted},
        {"the sweep's noted socket trusts them again", kSweep, kNoted, true, true, kTrusted},
    };
    int port = 0;
    const int lfd = listenLoopback(&port);
    ASSERT_GE(lfd, 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Taken t(lfd, port, s.conn == kNoted);
        ASSERT_GE(t.server, 0);
        const unsigned long inode = inodeOf(t.server);
        if (s.conn == kClosed) {
            ::close(t.server);
            t.server = -1;
        }
        testing::internal::CaptureStderr();
        bool found = false;
        if (s.lookup == kDup) {
            const int fd = civetguard::dupSocketOf(t.key);
            found = fd >= 0;
            if (found) {
                EXPECT_EQ(inodeOf(fd), inode);
            }
            ::close(fd);
        } else {
            civetguard::forEachServerSocket({port}, [&](int fd, const civetguard::PeerKey& k, unsigned long) {
                EXPECT_EQ(k.port, t.key.port);
                EXPECT_EQ(inodeOf(fd), inode);
                found = true;
            });
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(found, s.found);
        EXPECT_EQ(civetguard::acceptsNoted(), s.trusted);
        if (!s.said) continue;
        if (!*s.said) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(s.said), std::string::npos) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("port " + std::to_string(port) + ": the connection from 127.0.0.1:" +
                                std::to_string(t.key.port)), std::string::npos) << said;
        }
    }
    ::close(lfd);
}

// Answers a form body's parameter "a"; echoes websocket text.
class FormAndEcho : public CivetHandler, public CivetWebSocketHandler {
public:
    bool handlePost(CivetRequest& r) override {
        std::string a;
        r.getParam("a", a);
        civetReply(r.conn(), 200, "text/plain", "a=" + a);
        return true;
    }
    bool handleData(CivetRequest& r, int bits, char* data, size_t length) override {
        mg_connection* c = r.conn();
        if ((bits & 0x0f) == MG_WEBSOCKET_OPCODE_TEXT) mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, data, length);
        return true;
    }
};

// A form POST on a fresh connection; the reply.
std::string postForm(int port) {
    const int fd = connectLoopback(port, 5);
    if (!sendAll(fd, "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 5\r\n\r\na=xyz")) {
        ::close(fd);
        return "";
    }
    const std::string reply = receive(fd);
    ::close(fd);
    return reply;
}

// In a process of its own: a server's start makes no connection and proves
// nothing; its first body proves the notes, without a line.
void firstBodyProvesTheNotes() {
    char path[] = "/tmp/tavex-lookup-XXXXXX";
    const int err = mkstemp(path);
    unlink(path);
    const int real = dup(2);
    dup2(err, 2);
    std::string failed;
    {
        CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "4"});
        FormAndEcho handler;
        server.addHandler("/form", static_cast<CivetHandler*>(&handler));
        if (civetguard::acceptsNoted()) failed += "trusted before any connection; ";
        const std::string reply = postForm(server.getListeningPorts().at(0));
        if (reply.find("\r\n\r\na=xyz") == std::string::npos) failed += "reply [" + reply + "]; ";
        if (!civetguard::acceptsNoted()) failed += "not trusted after a body; ";
        server.close();
    }
    std::string said(4096, '\0');
    said.resize(size_t(std::max<ssize_t>(0, pread(err, &said[0], said.size(), 0))));
    if (said.find("accept") != std::string::npos || said.find("descriptors") != std::string::npos)
        failed += "said [" + said + "]";
    dup2(real, 2);
    if (!failed.empty()) fprintf(stderr, "%s\n", failed.c_str());
    exit(failed.empty() ? 0 : 1);
}

TEST(SocketLookupDeathTest, AServersFirstBodyProvesTheNotesWithoutALine) {
    // The threadsafe style starts the test program again, which the kernel
    // cannot do for a program of another processor without qemu registered;
    // there ctest's process runs this test alone, so a fork of it starts as
    // fresh as a restarted program would.
    if (getenv("TAVEX_EMULATOR")) {
        if (civetguard::acceptsNoted()) GTEST_SKIP() << "an earlier test in this process proved the notes";
        GTEST_FLAG_SET(death_test_style, "fast");
    } else {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    EXPECT_EXIT(firstBodyProvesTheNotes(), testing::ExitedWithCode(0), "");
}

TEST(SocketLookup, AcceptedSocketsAreFoundByTheirAddresses) {
    OpenDescriptors held(1000);
    ASSERT_TRUE(held.ok());
    int port = 0;
    const int lfd = listenLoopback(&port);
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

    const std::string reply = postForm(port);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    EXPECT_NE(reply.find("\r\n\r\na=xyz"), std::string::npos) << reply;

    int fd = connectLoopback(port, 5);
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
