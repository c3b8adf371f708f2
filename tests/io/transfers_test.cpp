/*
 * Exercises the transfer functions for HTTP, FTP and SFTP against loopback servers that each suit
 * one question. A server that never answers shows that a stop request ends a call of each kind,
 * one that echoes the path shows that threads keep their connections, and one that records
 * requests shows what the options put on the wire. The servers share SilentServer's listening
 * socket and run their own accept threads, which the destructors stop and join. URL building for
 * FTP is checked without a network.
 */
#include "io/transfers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_query.h"
#include "tests/testutil.h"

namespace {

// Raised by one thread while a transfer on another asks shouldStop(), hence atomic.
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
        // The kernel completes connections up to this backlog without accept() being called, so a
        // client connects normally and then waits for an answer that never comes. The other
        // servers call accept() on this same descriptor.
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
};

// A loopback HTTP/1.1 server that keeps connections open and answers each
// GET with its path as the body; counts the connections it accepted.
struct EchoPathServer {
    // Members are built in the order they are declared and destroyed in reverse. The socket and
    // the flags must therefore stand above `acceptor`, whose thread starts using them as soon as
    // it is constructed.
    SilentServer sock;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> conns;
    std::thread acceptor;

    EchoPathServer() : acceptor([this] { run(); }) {}
    // The acceptor is joined first because it is the one adding to `conns`; the 100 ms polls bound
    // how long each thread takes to see `stop`.
    ~EchoPathServer() {
        stop = true;
        acceptor.join();
        for (auto& t : conns) t.join();
    }
    void run() {
        while (!stop) {
            struct pollfd p{sock.fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept(sock.fd, nullptr, nullptr);
            if (c < 0) continue;
            accepted++;
            conns.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        while (!stop) {
            struct pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            size_t end;
            // A read may bring part of a request or more than one, so input gathers in `in` and
            // one request is taken off for each blank line found.
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                // The path lies between the first two spaces: in "GET /t0/1 HTTP/1.1" `a` is 4 and
                // the next space is at 9, which gives the five characters "/t0/1".
                const size_t a = in.find(' ') + 1;
                const std::string path = in.substr(a, in.find(' ', a) - a);
                in.erase(0, end + 4);
                // Content-Length tells the client where the body ends, which it must know to reuse
                // a connection that stays open.
                const std::string out =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
                if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
            }
        }
        close(c);
    }
};

}  // namespace

// Each thread keeps its own handle, and with it its connection, across
// requests; threads never share one.
TEST(Transfers, ThreadsReuseTheirOwnConnection) {
    EchoPathServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.sock.port);
    constexpr int kThreads = 4, kRequests = 25;
    std::mutex m;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRequests; k++) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(k);
                transfers::HttpResult r;
                const bool ok = transfers::httpRequest(base + path, nullptr, 20, r, nullptr);
                // No two requests share a path, so a response that reached the wrong thread or
                // request would not match.
                if (!ok || r.code != 200 || r.response != path) {
                    std::lock_guard<std::mutex> lk(m);
                    wrong.push_back(path + " -> " + std::to_string(r.code) + " " + r.response + r.error);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // 100 requests may use at most 4 connections; a new connection for each request would make it
    // 100.
    EXPECT_LE(server.accepted.load(), kThreads);
}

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
    // Only the last part of the local path enters the URL, so "dir/#x?.bin" becomes "%23x%3F.bin".
    // Slashes inside the folder stay separators, and a leading one makes no difference. The user
    // and password hold characters with a meaning in URLs, and the expected results contain
    // neither.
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
    // An empty string is how ftpUrl() reports a URL it refuses for its length.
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
        // Waits 200 ms so that the transfer is under way when the flag goes up. It refers to this
        // round's `stop` and is joined before that goes out of scope.
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.on = true;
        });
        // Without the stop the silent server would hold each call for ever.
        testutil::within(10000, "a stopped transfer", [&] {
            if (kind == 0) {
                transfers::HttpResult r;
                EXPECT_FALSE(transfers::httpRequest("http://" + host + "/", nullptr, 0, r, &stop));
                // After a failed transfer `code` holds an error number of the client rather than
                // an HTTP status.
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

namespace {

// A loopback HTTP/1.0 server of one request per connection that records
// what it got. GET /bytes/<n>: n bytes of 'x'; /moved: 302 to /bytes/3;
// /fail: 500 "nope"; anything else: 200 "ok".
struct RecordingServer {
    // Declared above `acceptor`, like the rest of the state, because the thread uses all of it
    // from the moment it is constructed.
    SilentServer sock;
    std::atomic<bool> stop{false};
    std::mutex m;
    // Entry i of both lists belongs to the same request. Connections are served one after another
    // on the accept thread, so the order is that in which they were accepted.
    std::vector<std::string> heads, bodies;
    std::thread acceptor;

    RecordingServer() : acceptor([this] { run(); }) {}
    ~RecordingServer() {
        stop = true;
        acceptor.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(sock.port) + path; }
    void run() {
        while (!stop) {
            struct pollfd p{sock.fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept(sock.fd, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }
    // Reads until the header and the announced body are complete, records them, then answers and
    // closes. A connection that ends before its header does is closed without being recorded.
    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t end = std::string::npos, want = 0;
        // `idle` is not reset by incoming data: 50 empty polls of 100 ms, about 5 seconds of
        // silence in total, end the reading.
        for (int idle = 0; idle < 50 && !stop;) {
            struct pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                idle++;
                continue;
            }
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                // The name with its colon and space is 16 characters long, and stoul stops at the
                // line end. The test against `end` keeps the same words inside a body from being
                // taken for the header.
                const size_t cl = in.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) want = std::stoul(in.substr(cl + 16));
            }
            // The 4 is the blank line. For the form "a=1&b=2" `want` is 7, so reading goes on
            // until 7 bytes follow it; without a Content-Length the header alone is enough.
            if (end != std::string::npos && in.size() >= end + 4 + want) break;
        }
        if (end == std::string::npos) {
            close(c);
            return;
        }
        const std::string head = in.substr(0, end);
        const size_t a = head.find(' ') + 1;
        const std::string path = head.substr(a, head.find(' ', a) - a);
        {
            // Recorded before the answer is sent, so a client that has its response can count on
            // the entry being there.
            std::lock_guard<std::mutex> lk(m);
            heads.push_back(head);
            bodies.push_back(in.substr(end + 4));
        }
        std::string status = "200 OK", extra, body = "ok";
        if (path.rfind("/bytes/", 0) == 0) body.assign(std::stoul(path.substr(7)), 'x');
        else if (path == "/moved") status = "302 Found", extra = "Location: /bytes/3\r\n", body.clear();
        else if (path == "/fail") status = "500 Internal Server Error", body = "nope";
        const std::string out = "HTTP/1.0 " + status + "\r\n" + extra + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
        close(c);
    }
};

}  // namespace

// One client set-up serves the script module's requests (redirects
// followed), the system's (not followed, its own body bound) and uploads.
TEST(Transfers, OptionsShapeTheOneClient) {
    RecordingServer server;
    transfers::HttpResult r;
    transfers::HttpOptions bounded;
    // The bound is inclusive: 10 bytes pass and 11 fail. `r` is reused on purpose, so has_response
    // turning false shows that nothing of the previous success remains.
    bounded.max_body = 10;
    EXPECT_TRUE(transfers::httpTransfer(server.url("/bytes/10"), bounded, r, nullptr));
    EXPECT_TRUE(r.has_response);
    EXPECT_EQ(r.response, std::string(10, 'x'));
    EXPECT_FALSE(transfers::httpTransfer(server.url("/bytes/11"), bounded, r, nullptr));
    EXPECT_FALSE(r.has_response);
    EXPECT_FALSE(r.error.empty());

    // With default options the redirect itself is the result: the transfer succeeds with 302 and
    // an empty body, which leaves has_response false. httpRequest() below follows it to /bytes/3.
    EXPECT_TRUE(transfers::httpTransfer(server.url("/moved"), transfers::HttpOptions(), r, nullptr));
    EXPECT_EQ(r.code, 302);
    EXPECT_FALSE(r.has_response);
    EXPECT_TRUE(transfers::httpRequest(server.url("/moved"), nullptr, 10, r, nullptr));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.response, "xxx");

    const std::string form = "a=1&b=2";
    transfers::HttpOptions post;
    // Only the address is stored, so `form` must outlive the transfer.
    post.post = &form;
    EXPECT_TRUE(transfers::httpTransfer(server.url("/form"), post, r, nullptr));
    const std::string record("rec\0ord", 7);  // every byte, zeros too
    transfers::HttpOptions up;
    up.upload = record.data();
    up.upload_length = record.size();
    EXPECT_TRUE(transfers::httpTransfer(server.url("/up"), up, r, nullptr));
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(transfers::httpTransfer(server.url("/fail"), up, r, nullptr));
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.response, "nope");  // the answer of any status, for the caller's message

    // The accept thread is still running and writes these lists under the same lock.
    std::lock_guard<std::mutex> lk(server.m);
    // The seven calls make eight requests because the followed redirect counts twice: /bytes/10,
    // /bytes/11, /moved, /moved, /bytes/3, /form, /up, /fail. The form is therefore at index 5 and
    // the first upload at 6.
    ASSERT_EQ(server.heads.size(), 8u);
    for (const std::string& h : server.heads) EXPECT_NE(h.find("User-Agent: RIREZO 1.0"), std::string::npos) << h;
    EXPECT_EQ(server.heads[5].rfind("POST /form ", 0), 0u) << server.heads[5];
    EXPECT_EQ(server.bodies[5], form);
    EXPECT_EQ(server.heads[6].rfind("PUT /up ", 0), 0u) << server.heads[6];
    // A client that sends "Expect: 100-continue" holds its body back for an interim answer, which
    // this server never gives.
    EXPECT_EQ(server.heads[6].find("Expect"), std::string::npos) << server.heads[6];
    EXPECT_EQ(server.bodies[6], record);
}
