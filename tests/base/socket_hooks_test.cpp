// The process's socket layer: a descriptor's entry reads in place of recv()
// and hears its close before the number is given out again, a descriptor
// without one reads as the C library reads, and accept() tells its
// watchers of each socket it gave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/socket_hooks.h"

namespace {

// Upper-cases what it reads, and notes its close.
class Shouting final : public sockethooks::Hook {
public:
    ssize_t recv(int fd, void* buf, size_t len, int flags) override {
        reads++;
        const ssize_t r = sockethooks::sysRecv(fd, buf, len, flags);
        for (ssize_t i = 0; i < r; i++) static_cast<char*>(buf)[i] = char(toupper(static_cast<char*>(buf)[i]));
        return r;
    }
    void closed(int fd) override { closes.push_back(fd); }
    int reads = 0;
    std::vector<int> closes;
};

std::string readSome(int fd) {
    char buf[64];
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    return r > 0 ? std::string(buf, size_t(r)) : std::string();
}

TEST(SocketHooks, AnEntryReadsInPlaceOfRecvUntilItsDescriptorCloses) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Shouting hook;
    ASSERT_TRUE(sockethooks::attach(sv[0], &hook));
    ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
    EXPECT_EQ(readSome(sv[0]), "ABC");
    EXPECT_EQ(hook.reads, 1);

    // Taken out again: reads are the C library's.
    EXPECT_TRUE(sockethooks::detach(sv[0], &hook));
    EXPECT_FALSE(sockethooks::detach(sv[0], &hook));
    ASSERT_EQ(send(sv[1], "def", 3, 0), 3);
    EXPECT_EQ(readSome(sv[0]), "def");
    EXPECT_EQ(hook.reads, 1);

    // A close tells the entry, which is gone before the number is given
    // out again: the next socket of that number reads plainly.
    ASSERT_TRUE(sockethooks::attach(sv[0], &hook));
    const int number = sv[0];
    ASSERT_EQ(close(sv[0]), 0);
    EXPECT_EQ(hook.closes, std::vector<int>{number});
    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
    ASSERT_EQ(again[0], number);  // the lowest free number
    ASSERT_EQ(send(again[1], "ghi", 3, 0), 3);
    EXPECT_EQ(readSome(again[0]), "ghi");
    EXPECT_EQ(hook.reads, 1);

    // An entry replaced hears it as a close; one past the table is refused.
    Shouting other;
    ASSERT_TRUE(sockethooks::attach(again[0], &hook));
    ASSERT_TRUE(sockethooks::attach(again[0], &other));
    EXPECT_EQ(hook.closes, (std::vector<int>{number, number}));
    EXPECT_FALSE(sockethooks::attach(sockethooks::kTableFds, &hook));
    EXPECT_FALSE(sockethooks::attach(-1, &hook));
    close(again[0]);
    close(again[1]);
    close(sv[1]);
    EXPECT_EQ(other.closes, std::vector<int>{number});
}

std::atomic<int> g_seen_fd{-1};
std::atomic<int> g_seen_port{-1};

void watch(int fd, const sockaddr* addr, const socklen_t* len, const void* caller) {
    g_seen_fd = fd;
    if (addr && len && *len >= socklen_t(sizeof(sockaddr_in)))
        g_seen_port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    (void)caller;
}

TEST(SocketHooks, AcceptTellsItsWatchersOfEachSocketItGave) {
    sockethooks::watchAccepts(&watch);
    sockethooks::watchAccepts(&watch);  // once is enough
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    const int s = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl);
    ASSERT_GE(s, 0);
    EXPECT_EQ(g_seen_fd.load(), s);
    sockaddr_in mine{};
    socklen_t ml = sizeof mine;
    getsockname(c, reinterpret_cast<sockaddr*>(&mine), &ml);
    EXPECT_EQ(g_seen_port.load(), ntohs(mine.sin_port));
    EXPECT_EQ(sockethooks::acceptsUnderWay(), 0);
    // A failed accept tells nobody and keeps its errno.
    g_seen_fd = -1;
    const int flags = fcntl(lfd, F_GETFL);
    fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
    errno = 0;
    EXPECT_LT(accept(lfd, nullptr, nullptr), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    EXPECT_EQ(g_seen_fd.load(), -1);
    close(s);
    close(c);
    close(lfd);
}

}  // namespace
