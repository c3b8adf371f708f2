#include "io/transfers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/stop_query.h"
#include "tests/testutil.h"

namespace {

struct Flag : StopQuery {
    std::atomic<bool> on{false};
    bool shouldStop() const override { return on; }
};

// A loopback port that accepts and never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    SilentServer() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
};

}  // namespace

TEST(FtpUrl, EscapesFolderAndNameAndRefusesLongOnes) {
    struct Case {
        const char* folder;
        const char* path;
        const char* url;
    } cases[] = {
        {"", "/tmp/a b.txt", "ftp://h:21/a%20b.txt"},
        {"/up/deep", "x.bin", "ftp://h:21/up/deep/x.bin"},
        {"up", "dir/#x?.bin", "ftp://h:21/up/%23x%3F.bin"},
        {"a@b:c", "f", "ftp://h:21/a%40b%3Ac/f"},
    };
    for (const Case& c : cases) {
        transfers::FtpOptions o;
        o.host = "h:21";
        o.user = "user@x";
        o.password = "p:w/d";
        o.folder = c.folder;
        EXPECT_EQ(transfers::ftpUrl(o, c.path), c.url);
    }
    transfers::FtpOptions o;
    o.host = "h";
    o.folder = std::string(1100, 'd');
    EXPECT_EQ(transfers::ftpUrl(o, "f"), "");
    EXPECT_EQ(transfers::baseName("a/b/c"), "c");
    EXPECT_EQ(transfers::baseName("c"), "c");
}

TEST(Transfers, AStopRequestEndsEveryKindOfTransfer) {
    testutil::TempDir dir;
    const std::string file = dir.write("f.txt", "x");
    SilentServer s;
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    for (int kind = 0; kind < 3; kind++) {
        Flag stop;
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.on = true;
        });
        // Without the stop the silent server would hold each call for ever.
        testutil::within(10000, "a stopped transfer", [&] {
            if (kind == 0) {
                transfers::HttpResult r;
                EXPECT_FALSE(transfers::httpRequest("http://" + host + "/", nullptr, 0, r, &stop));
                EXPECT_EQ(r.code, 42);  // aborted by callback
            } else if (kind == 1) {
                transfers::FtpOptions o{host, "u", "p", "", true};
                EXPECT_EQ(transfers::ftpSend(o, file, &stop), transfers::kFtpFailed);
            } else {
                transfers::SftpOptions o{"127.0.0.1", s.port, "u", "p", "/tmp"};
                EXPECT_LT(transfers::sftpSend(o, file, dir.file("known_hosts"), &stop), 0);
            }
        });
        killer.join();
    }
}
