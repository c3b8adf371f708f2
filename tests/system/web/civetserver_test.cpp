// The HTTP server wrapper on a loopback server with an ephemeral port,
// driven by raw sockets (exact bytes) and curl (every method).
#include "system/civetserver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/system/web/loopback_client.h"
#include "tests/testutil.h"

namespace {

// Name and value in turn. Port 0 lets the kernel pick a free port, so tests running side by side
// do not fight over one; portOf() then finds out which it was.
std::vector<std::string> loopbackOptions() {
    return {"listening_ports", "127.0.0.1:0", "num_threads", "4", "request_timeout_ms", "5000"};
}

// Asks the running server for its port, as the options only say 0. The -1 for a server that lists
// no port is what the callers' ASSERT_GT(port, 0) catches.
int portOf(CivetServer& s) {
    std::vector<int> ports = s.getListeningPorts();
    return ports.empty() ? -1 : ports[0];
}

// Sends `request` as it is and returns everything until the server closes.
std::string talk(int port, const std::string& request) {
    const int fd = connectLoopback(port, 5);
    std::string out;
    if (fd >= 0) {
        size_t off = 0;
        // send() may take only part of the request, so the loop goes on from `off`. An error ends
        // the sending but not the exchange: a server that refuses early may have answered before
        // it closed. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
        // SIGPIPE that would kill the test program.
        while (off < request.size()) {
            ssize_t w = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += size_t(w);
        }
        char buf[4096];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            // 0 is the server's close, less than 0 an error; either way what came before is
            // returned, so a server that never closes is not told apart from one that answered and
            // closed.
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
    }
    if (fd >= 0) ::close(fd);
    return out;
}

// Gives an empty string both for an empty body and for an answer whose head never ended, so a test
// that expects no body has to check the head as well.
std::string bodyOf(const std::string& response) {
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// Runs curl and returns "<status> <body>".
std::string curl(const std::string& args) {
    // -w puts a space and the status after the body: a GET answered with the text "GET" comes back
    // as "GET 200". -m 5 bounds the whole run. The arguments pass through the shell, so one string
    // can hold several options.
    std::string cmd = "curl -s -m 5 -o - -w ' %{http_code}' " + args + " 2>/dev/null";
    // unique_ptr does not call pclose on a null pointer, and the loop below tests `p` first, so a
    // failed popen gives an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// Records which forms ran; the status form answers with `answerStatus`
// when it is 0 or more, the plain form answers 200 with the method name.
class RecordingHandler : public CivetHandler {
public:
    // The tests set this and plainResult before addHandler, since the workers read both without
    // the lock; `m` guards only `calls`.
    int answerStatus = -1;
    bool plainResult = true;
    std::mutex m;
    std::vector<std::string> calls;

    void note(const std::string& s) {
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(s);
    }
    // Moves the list out under the lock and leaves `calls` empty, so each check sees just the
    // calls made since the one before.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lk(m);
        return std::move(calls);
    }
    // Returns false even when it has answered: the value put in *status is what tells the server
    // that the request is done. With answerStatus at -1 it leaves *status alone and sends nothing,
    // and the server goes on to the plain form.
    bool statusForm(const char* name, mg_connection* c, int* status) {
        note(std::string(name) + "/status");
        if (answerStatus >= 0) {
            civetReply(c, answerStatus, "text/plain", std::string(name) + " by status");
            *status = answerStatus;
        }
        return false;
    }
    // A false result goes with no reply at all, because the server then treats the request as
    // unhandled and writes an answer of its own.
    bool plainForm(const char* name, mg_connection* c) {
        note(std::string(name) + "/plain");
        if (plainResult) civetReply(c, 200, "text/plain", name);
        return plainResult;
    }
// Each use defines both overloads for one method: FORMS(Get, "GET") makes handleGet(r, status),
// which records "GET/status", and handleGet(r), which records "GET/plain". A new method needs one
// more line below.
#define FORMS(Name, Text)                                                                               \
    bool handle##Name(CivetRequest& r, int* status) override { return statusForm(Text, r.conn(), status); } \
    bool handle##Name(CivetRequest& r) override { return plainForm(Text, r.conn()); }
    FORMS(Get, "GET")
    FORMS(Post, "POST")
    FORMS(Head, "HEAD")
    FORMS(Put, "PUT")
    FORMS(Delete, "DELETE")
    FORMS(Options, "OPTIONS")
    FORMS(Patch, "PATCH")
#undef FORMS
};

// Hands out instances from a fixed pool and counts what comes back.
class PoolFactory : public CivetHandler {
public:
    // A size of 0 gives a factory that is exhausted from the first request on.
    explicit PoolFactory(int size) {
        for (int i = 0; i < size; ++i) free_.push_back(std::make_unique<RecordingHandler>());
    }
    bool isHandlerFactory() override { return true; }
    // `made` counts tries, so it rises even when the pool is empty and null is returned. The raw
    // pointer handed out stays good while its owner moves between the two vectors, as moving a
    // unique_ptr does not move the handler.
    CivetHandler* makeInstance(CivetRequest&) override {
        std::lock_guard<std::mutex> lk(m_);
        made++;
        if (free_.empty()) return nullptr;
        busy_.push_back(std::move(free_.back()));
        free_.pop_back();
        return busy_.back().get();
    }
    // Looks the instance up by address among those handed out; an unknown pointer, or one given
    // back twice, ends in wrongRelease. Taking the calls also clears the instance, so its next
    // request starts with an empty list.
    void releaseInstance(CivetHandler* h, CivetRequest&) override {
        std::lock_guard<std::mutex> lk(m_);
        // Raised with m_ held and before `last` is written: a test that sees the new count and
        // then calls lastCalls() waits on m_ until this release is complete.
        released++;
        for (size_t i = 0; i < busy_.size(); ++i) {
            if (busy_[i].get() == h) {
                last = static_cast<RecordingHandler*>(h)->taken();
                free_.push_back(std::move(busy_[i]));
                busy_.erase(busy_.begin() + long(i));
                return;
            }
        }
        wrongRelease++;
    }
    std::vector<std::string> lastCalls() {
        std::lock_guard<std::mutex> lk(m_);
        return last;
    }
    // Atomic because the tests read and poll them without m_.
    std::atomic<int> made{0}, released{0}, wrongRelease{0};

private:
    std::vector<std::string> last;

    std::mutex m_;
    std::vector<std::unique_ptr<RecordingHandler>> free_, busy_;
};

// Handlers live in the test bodies: the server's workers are joined at the
// end of each body (TearDown would come after the handlers are gone).
class CivetServerTest : public ::testing::Test {
protected:
    // A fresh server for each test. A failed ASSERT in SetUp makes gtest skip the test body, so
    // the bodies can rely on `port` and `base`.
    void SetUp() override {
        server = std::make_unique<CivetServer>(loopbackOptions());
        port = portOf(*server);
        ASSERT_GT(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    std::unique_ptr<CivetServer> server;
    int port = -1;
    std::string base;
};

TEST_F(CivetServerTest, EveryMethodReachesStatusThenPlainForm) {
    RecordingHandler h;
    server->addHandler("/m", &h);
    // HEAD is left out of the loop: -X changes only the word curl sends, and curl would still wait
    // for the body that the answer's Content-Length announces. -I makes it a real HEAD request.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(curl(std::string("-X ") + method + " " + base + "/m"), std::string(method) + " 200");
        EXPECT_EQ(h.taken(), (std::vector<std::string>{std::string(method) + "/status", std::string(method) + "/plain"}));
    }
    // HEAD has no body to show; the calls show it.
    EXPECT_EQ(curl("-I " + base + "/m").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(h.taken(), (std::vector<std::string>{"HEAD/status", "HEAD/plain"}));
    server->close();
}

TEST_F(CivetServerTest, StatusFormThatAnswersSkipsPlainForm) {
    RecordingHandler h;
    h.answerStatus = 404;
    server->addHandler("/s", &h);
    EXPECT_EQ(curl(base + "/s"), "GET by status 404");
    // One entry only: the status form returned false, yet setting *status to 404 was enough to
    // keep the plain form from running.
    EXPECT_EQ(h.taken(), std::vector<std::string>{"GET/status"});
    server->close();
}

TEST_F(CivetServerTest, UnhandledRequestGoesBackToTheCore) {
    RecordingHandler h;
    h.plainResult = false;
    server->addHandler("/u", &h);
    // With nothing to serve files from, the core answers 404 itself.
    std::string r = curl(base + "/u");
    // curl writes the status last, so the final three characters are the status whatever text the
    // core puts in its error page.
    EXPECT_EQ(r.substr(r.size() - 3), "404");
    server->close();
}

TEST_F(CivetServerTest, FactoryInstancePerRequestAndUnknownMethodStillReleases) {
    PoolFactory f(2);
    server->addHandler("/f", &f);
    EXPECT_EQ(curl("-X PUT " + base + "/f"), "PUT 200");
    EXPECT_EQ(f.made, 1);
    EXPECT_EQ(f.released, 1);
    EXPECT_EQ(f.lastCalls(), (std::vector<std::string>{"PUT/status", "PUT/plain"}));

    // A method outside the seven runs no form, the instance still goes back.
    talk(port, "PROPFIND /f HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(testutil::waitUntil([&] { return f.released == 2; }));
    EXPECT_EQ(f.made, 2);
    // After the PUT, `last` held two entries. Finding it empty now shows both that the second
    // release replaced it and that PROPFIND ran neither form.
    EXPECT_TRUE(f.lastCalls().empty());
    EXPECT_EQ(f.wrongRelease, 0);
    server->close();
}

TEST_F(CivetServerTest, ExhaustedFactoryAnswersRaw500WithoutRelease) {
    PoolFactory f(0);
    server->addHandler("/e", &f);
    std::string r = talk(port, "GET /e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The answer names no length, so its body ends with the close, which is also what lets talk()
    // return. The try counts in `made`, but with no instance handed out there is nothing to
    // release.
    EXPECT_EQ(r, "HTTP/1.1 500 ERROR\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nHandler pool exhausted");
    EXPECT_EQ(f.made, 1);
    EXPECT_EQ(f.released, 0);
    server->close();
}

// Answers with what the lookups of "a" found, twice, and "q".
class ParamHandler : public CivetHandler {
public:
    bool handleGet(CivetRequest& r) override { return answer(r); }
    bool handlePost(CivetRequest& r) override { return answer(r); }
    // Packs the results into one line: three digits for the three lookups, the values, then the
    // size of the unread body. "110|q|q||0" means that both lookups of "a" found "q", that "q" was
    // not found, and that no body was left.
    bool answer(CivetRequest& r) {
        mg_connection* c = r.conn();
        std::string a1, a2, q;
        bool f1 = r.getParam("a", a1);
        // The same lookup again: by now the body has been read from the connection, so this finds
        // a value from the body only if the request kept what the first lookup read.
        bool f2 = r.getParam("a", a2);
        bool fq = r.getParam("q", q);
        // Whatever is left of the body after the first lookup.
        std::string rest = r.getPostData();
        std::string body = std::to_string(f1) + std::to_string(f2) + std::to_string(fq) + "|" + a1 + "|" + a2 + "|" +
                           q + "|" + std::to_string(rest.size());
        civetReply(c, 200, "text/plain", body);
        return true;
    }
};

TEST_F(CivetServerTest, ParameterLookupBodyThenQuery) {
    ParamHandler h;
    server->addHandler("/p", &h);
    // The query comes with its own "?". The length is taken from the body, so each case is a
    // well-formed request, and Connection: close lets talk() return without waiting for a
    // time-out.
    auto post = [&](const std::string& query, const std::string& body) {
        std::string req = "POST /p" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        return bodyOf(talk(port, req));
    };
    std::string v300(300, 'x'), v600(600, 'y');
    std::string big(CivetRequest::kMaxParamBody + 10, 'z');
    // "a=b&" replaces four bytes with four, so the body stays 10 bytes over the cap. It starts
    // with a usable a=b on purpose: the answer "q" from the query shows that no part of an
    // oversized body is searched.
    big.replace(0, 4, "a=b&");
    // `expect` is ParamHandler's line. For the query ?q=yyy... and the body a=%41 it is
    // 111|A|A|yyy...|0: "a" is decoded from the body while "q" still comes from the query.
    struct Case {
        const char* name;
        std::string query, body, expect;
    } cases[] = {
        {"body beats query", "?a=fromquery&q=1", "a=frombody", "111|frombody|frombody|1|0"},
        {"only in query", "?a=fromquery", "other=1", "110|fromquery|fromquery||0"},
        {"absent", "", "", "000||||0"},
        {"300 bytes whole", "", "a=" + v300, "110|" + v300 + "|" + v300 + "||0"},
        {"600 bytes whole", "?q=" + v600, "a=%41", "111|A|A|" + v600 + "|0"},
        {"body over the cap", "?a=q", big, "110|q|q||0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.query, c.body), c.expect);
    }
    server->close();
}

TEST_F(CivetServerTest, OneTextLookupGrowsBufferAndCountsOccurrences) {
    std::string v(1000, 'k');
    std::string text = "n=" + v + "&n=second&m=%20";
    std::string dst = "old";
    // The last argument says which occurrence of the name is wanted, counted from 0: 0 gives the
    // 1000 letters, 1 gives "second", and 2 is past the last one.
    EXPECT_TRUE(CivetRequest::getParam(text.data(), text.size(), "n", dst, 0));
    EXPECT_EQ(dst, v);
    EXPECT_TRUE(CivetRequest::getParam(text.data(), text.size(), "n", dst, 1));
    EXPECT_EQ(dst, "second");
    EXPECT_TRUE(CivetRequest::getParam(text.data(), text.size(), "m", dst, 0));
    EXPECT_EQ(dst, " ");
    // Filled again so that a failed lookup which left the old value in place would show.
    dst = "old";
    EXPECT_FALSE(CivetRequest::getParam(text.data(), text.size(), "n", dst, 2));
    EXPECT_EQ(dst, "");
}

TEST_F(CivetServerTest, PythonHttpClientSeesTheSameAnswers) {
    RecordingHandler h;
    ParamHandler p;
    server->addHandler("/m", &h);
    server->addHandler("/p", &p);
    testutil::TempDir tmp;
    // http.client parses the answers strictly and by their own length, a check that raw sockets
    // and curl do not give. The script takes the port as its argument and prints one line for each
    // request: method, status, body.
    std::string script = tmp.write("client.py", R"(import http.client, sys
out = []
def ask(method, uri, body=None, headers={}):
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
    c.request(method, uri, body=body, headers=headers)
    r = c.getresponse()
    out.append("%s %d %s" % (method, r.status, r.read().decode()))
    c.close()
for m in ("GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"):
    ask(m, "/m")
ask("POST", "/p?a=q&q=1", "a=" + "v" * 300, {"Content-Type": "application/x-www-form-urlencoded"})
print("\n".join(out))
)");
    std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(port);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    std::string v(300, 'v');
    // HEAD's line ends in a space because its body reads as empty. In the last line "a" is the 300
    // letters of the body and not the query's "q", while "q" comes from the query, hence 111.
    EXPECT_EQ(out, "GET 200 GET\nPOST 200 POST\nHEAD 200 \nPUT 200 PUT\nDELETE 200 DELETE\nOPTIONS 200 OPTIONS\n"
                   "PATCH 200 PATCH\nPOST 200 111|" + v + "|" + v + "|1|0\n");
    server->close();
}

class ThrowingHandler : public CivetHandler {
public:
    bool handleGet(CivetRequest&) override { throw std::runtime_error("bad input"); }
};

// An exception that left a worker thread would end the whole process, so the good answer from /ok
// afterwards matters as much as the 500. The exception's own text is part of the body.
TEST_F(CivetServerTest, HandlerExceptionIsAnswered500AndServerLives) {
    ThrowingHandler t;
    RecordingHandler ok;
    server->addHandler("/t", &t);
    server->addHandler("/ok", &ok);
    EXPECT_EQ(curl(base + "/t"), "Internal Server Error: bad input 500");
    EXPECT_EQ(curl(base + "/ok"), "GET 200");
    // The same address answered 200 just before, so the 404 that follows comes from the removal.
    server->removeHandler("/ok");
    std::string r = curl(base + "/ok");
    EXPECT_EQ(r.substr(r.size() - 3), "404");
    server->close();
}

// Content-Length headers that leave the body's end unclear are refused
// before any handler runs; the core alone would take the first value.
TEST_F(CivetServerTest, UnclearContentLengthIs400BeforeTheHandler) {
    RecordingHandler h;
    server->addHandler("/c", &h);
    // 23 bytes. Were a length of 7 believed, the body would be "command" and the other 16 bytes
    // would be taken for the start of a next request.
    const std::string body = "command=run&script=x.js";
    auto post = [&](const std::string& lengths) {
        return talk(port, "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lengths + "\r\n" + body);
    };
    const std::string n = std::to_string(body.size());
    struct Case {
        std::string headers;
        bool refused;
    };
    // Lengths are compared as numbers: 23 beside 023, or the list "23 , 23", name one length and
    // pass. Two different numbers, a sign or trailing letters are refused.
    const Case cases[] = {
        {"Content-Length: 7\r\nContent-Length: " + n + "\r\n", true},
        {"Content-Length: " + n + "\r\ncontent-length: 7\r\n", true},
        {"Content-Length: " + n + ", 7\r\n", true},
        {"Content-Length: " + n + "abc\r\n", true},
        {"Content-Length: +" + n + "\r\n", true},
        {"Content-Length: " + n + "\r\n", false},
        {"Content-Length: " + n + "\r\nContent-Length: 0" + n + "\r\n", false},  // the same length twice
        {"Content-Length: " + n + " , " + n + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        std::string r = post(c.headers);
        if (c.refused) {
            EXPECT_EQ(r.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
            EXPECT_EQ(bodyOf(r), "Conflicting Content-Length.\r\n");
            // An empty list shows that neither form ran, which the 400 alone would not prove.
            EXPECT_TRUE(h.taken().empty());
        } else {
            EXPECT_EQ(bodyOf(r), "POST");
            EXPECT_EQ(h.taken(), (std::vector<std::string>{"POST/status", "POST/plain"}));
        }
    }
    server->close();
}

// Answers a request with a body at once and leaves the body unread; closes
// the connection itself when asked, as the JSON endpoints do.
class LeavesBodyHandler : public CivetHandler {
public:
    explicit LeavesBodyHandler(bool closes) : closes_(closes) {}
    bool handlePost(CivetRequest& r) override {
        mg_connection* c = r.conn();
        civetReply(c, 200, "text/plain", "early");
        // Closing here, inside the handler, leaves the server no connection to read the rest of
        // the body from; without it the server still has that rest to deal with once the handler
        // returns.
        if (closes_) mg_close_connection(c);
        return true;
    }

private:
    bool closes_;
};

// A client that declares 1 MiB, sends a few bytes, a few more once the reply
// has come, then stays quiet with its connection open. Its descriptor; -1
// when no reply came.
int quietBodyClient(int port) {
    const int fd = connectLoopback(port, 30);
    if (fd < 0) return -1;
    const std::string head = "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" +
                             std::string(100, 'x');
    char buf[512];
    // One successful recv is enough to know that the reply has begun; its text does not matter
    // here. A partial send counts as a failure.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size()) || recv(fd, buf, sizeof buf, 0) <= 0) {
        ::close(fd);
        return -1;
    }
    // The last 100 bytes of `head` are the x's, so 200 of the 1048576 declared bytes are sent in
    // all. The result is not checked, as the server may have closed by now.
    send(fd, head.data() + head.size() - 100, 100, MSG_NOSIGNAL);
    return fd;
}

// Uses the steady clock, so a change of the system time during a test cannot alter the result.
double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What a handler leaves of a body is read for a short while only, and not
// at all once the handler has closed the connection: a client that stays
// quiet holds no worker for the request time-out (20 s here), so four of
// them on four workers leave the server answering.
TEST(CivetServerBodyLeft, QuietClientsHoldNoWorkerForTheRequestTimeOut) {
    for (bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "handler closes" : "handler returns");
        CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "4", "request_timeout_ms", "20000"});
        const int port = portOf(server);
        ASSERT_GT(port, 0);
        LeavesBodyHandler leaves(closes);
        RecordingHandler ok;
        server.addHandler("/b", &leaves);
        server.addHandler("/ok", &ok);
        std::vector<int> clients;
        for (int i = 0; i < 4; i++) clients.push_back(quietBodyClient(port));
        // The first holds its worker until the server stops reading and closes.
        const auto start = std::chrono::steady_clock::now();
        char rest[512];
        while (recv(clients[0], rest, sizeof rest, 0) > 0) {
        }
        // Half the request time-out: an answer within 10 s cannot be owed to the 20 s running out.
        EXPECT_LT(secondsSince(start), 10.0);
        const auto asked = std::chrono::steady_clock::now();
        // All four workers had a quiet client, so this request is answered only once one of them
        // is free again.
        EXPECT_EQ(bodyOf(talk(port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "GET");
        EXPECT_LT(secondsSince(asked), 10.0);
        for (int fd : clients) ::close(fd);
        server.close();
    }
}

// One answer read by its head's Content-Length.
struct Answer {
    std::string head, body;
    int lengths = 0;  // Content-Length headers in the head
    bool whole = false;  // a head, one length, and the body it names
};

// Searches lower-case copies but cuts the value from the original, so its case is kept. The line
// break in the key ties the match to the start of a header line: "Length" does not match inside
// "Content-Length: 5". With repeated headers the first one wins.
std::string headerOf(const std::string& head, const std::string& name) {
    std::string lower = head, key = "\r\n" + name + ":";
    for (char& c : lower) c = char(tolower(c));
    for (char& c : key) c = char(tolower(c));
    const size_t at = lower.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ') from++;
    return head.substr(from, head.find("\r\n", from) - from);
}

// Reads by the announced length and not until the close, so the connection can be used again
// afterwards. Each early return leaves `whole` false, and a close before the head is complete
// leaves `head` empty too.
Answer readAnswer(int fd, bool head = false) {
    Answer a;
    std::string in;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return a;
        in.append(buf, size_t(r));
    }
    // Keeps the line break of the last header, so that headerOf() finds the end of that value as
    // well.
    a.head = in.substr(0, end + 2);
    a.body = in.substr(end + 4);
    std::string lower = a.head;
    for (char& c : lower) c = char(tolower(c));
    for (size_t at = 0; (at = lower.find("\r\ncontent-length:", at)) != std::string::npos; at++) a.lengths++;
    // With no length, or with several, there is no telling where the body ends, and waiting for
    // more could block.
    if (a.lengths != 1) return a;
    // A HEAD answer names the length of a body it does not have.
    const size_t length = head ? 0 : size_t(atol(headerOf(a.head, "Content-Length").c_str()));
    while (a.body.size() < length) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return a;
        a.body.append(buf, size_t(r));
    }
    // Bytes beyond the length that came along with the rest fail this too. For a HEAD answer the
    // length is 0, so a body sent right behind the head is noticed.
    a.whole = a.body.size() == length;
    return a;
}

// Holds a worker for a lasting request, as pages and streams do, then answers.
class HoldingHandler : public CivetHandler {
public:
    // holdWorkerOrRefuse() sends the refusal itself when no place is free, so the request counts
    // as handled in both cases and only a granted one is answered here.
    bool handleGet(CivetRequest& r) override {
        if (holdWorkerOrRefuse(r)) civetReply(r.conn(), 200, "text/plain", "held");
        return true;
    }
};

// The core's own error answers, and the 503s of a refused body or worker,
// carry one Content-Length that matches their body, on servers with and
// without keep-alive; a connection goes on after an answer that says
// keep-alive and ends after one that says close.
TEST(CivetServerErrors, AnswersCarryTheirLengthAndTheConnectionDoesAsTheySay) {
    testutil::TempDir root;
    root.write("file.txt", "hello");
    for (const char* keep : {"yes", "no"}) {
        SCOPED_TRACE(std::string("keep-alive ") + keep);
        // 4 workers, 3 of them kept for quick requests: one place for a body.
        CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "4", "request_timeout_ms", "5000",
                            "enable_keep_alive", keep, "keep_alive_timeout_ms", "5000", "document_root", root.path()});
        const int port = portOf(server);
        ASSERT_GT(port, 0);
        RecordingHandler ok;
        ParamHandler reads;
        HoldingHandler holds;
        server.addHandler("/ok", &ok);
        server.addHandler("/p", &reads);
        server.addHandler("/hold", &holds);
        struct Case {
            const char* request;
            int status;
            bool busy;  // asked while a slow body holds the one place
        };
        // The busy POST declares five bytes and sends none, so its 503 has to come without the
        // body. The HEAD row checks that the length is named though no body follows.
        const Case cases[] = {
            {"GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, false},
            {"HEAD /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, false},
            {"POST /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 404, false},
            {"POST /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, false},
            {"POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 411, false},
            {"BREW /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
            {"GET /ok HTTP/7.1\r\nHost: 127.0.0.1\r\n\r\n", 505, false},
            {"POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", 503, true},
            {"GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 503, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            int slow = -1;
            if (c.busy) {
                // Declares 1000 bytes, sends 10: its worker reads on.
                slow = connectLoopback(port, 10);
                const std::string head =
                    "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\na=12345678";
                send(slow, head.data(), head.size(), MSG_NOSIGNAL);
                // The place has to be taken before the case's request is sent; otherwise that
                // request could get it and would not be refused.
                ASSERT_TRUE(testutil::waitUntil([&] { return server.heldWorkers() == 1; }));
            }
            const int fd = connectLoopback(port, 10);
            ASSERT_GE(fd, 0);
            send(fd, c.request, strlen(c.request), MSG_NOSIGNAL);
            const Answer a = readAnswer(fd, strncmp(c.request, "HEAD ", 5) == 0);
            if (slow >= 0) ::close(slow);
            // The first 12 characters are, for example, "HTTP/1.1 404"; from position 9 on that
            // leaves "404".
            EXPECT_EQ(a.head.substr(0, 12).substr(9), std::to_string(c.status)) << a.head;
            EXPECT_EQ(a.lengths, 1) << a.head;
            EXPECT_TRUE(a.whole) << a.head << a.body;
            const std::string connection = headerOf(a.head, "Connection");
            ASSERT_TRUE(connection == "close" || connection == "keep-alive") << a.head;
            if (std::string(keep) == "no") {
                EXPECT_EQ(connection, "close");
            }
            // Closing the slow client ends its body, but its worker needs a moment to give the
            // place back. Waiting here keeps it from reaching into the next case.
            ASSERT_TRUE(testutil::waitUntil([&] { return server.heldWorkers() == 0; }, 10000));
            // Sent on the same connection whatever the answer said. Where that was keep-alive
            // after a request with a body, the body must have been consumed: a leftover "hello"
            // would turn this request line into "helloGET /ok".
            const std::string next = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            send(fd, next.data(), next.size(), MSG_NOSIGNAL);
            const Answer b = readAnswer(fd);
            if (connection == "keep-alive") {
                EXPECT_EQ(b.body, "GET") << b.head;
            } else {
                // On a closed connection readAnswer() returns before it has a head, so any text
                // here means that the server went on after saying close.
                EXPECT_EQ(b.head, "") << "answered after Connection: close";
            }
            ::close(fd);
        }
        server.close();
    }
}

TEST(CivetServerContentLength, OnePlainLengthIsClear) {
    // Builds a request by hand, with no server behind it. The structure starts zeroed and its
    // headers point straight at the literals, which outlive the call.
    auto clear = [](std::vector<std::pair<const char*, const char*>> headers) {
        mg_request_info ri{};
        ri.num_headers = int(headers.size());
        for (size_t i = 0; i < headers.size(); i++) ri.http_headers[i] = {headers[i].first, headers[i].second};
        return CivetServer::contentLengthIsClear(&ri);
    };
    // A request that names no length at all is clear.
    EXPECT_TRUE(clear({}));
    EXPECT_TRUE(clear({{"Host", "x"}}));
    EXPECT_TRUE(clear({{"Content-Length", "0"}}));
    // Names match in any case, blanks around a value are dropped, and leading zeros do not count:
    // 12 and 012 are one length, as are 000 and 0.
    EXPECT_TRUE(clear({{"Content-Length", " 12 "}, {"CONTENT-LENGTH", "12"}}));
    EXPECT_TRUE(clear({{"Content-Length", "12,12,012"}}));
    EXPECT_TRUE(clear({{"Content-Length", "000"}, {"Content-Length", "0"}}));
    EXPECT_FALSE(clear({{"Content-Length", "12"}, {"Content-Length", "13"}}));
    // Each item of a list has to be a plain number, so the nothing after the comma is refused even
    // though the first item is good.
    EXPECT_FALSE(clear({{"Content-Length", "12,"}}));
    EXPECT_FALSE(clear({{"Content-Length", "-1"}}));
    EXPECT_FALSE(clear({{"Content-Length", "1 2"}}));
    EXPECT_FALSE(clear({{"Content-Length", "0x10"}}));
    // A header without a value is refused, while a missing request as a whole, on the next line,
    // passes.
    EXPECT_FALSE(clear({{"Content-Length", nullptr}}));
    EXPECT_TRUE(CivetServer::contentLengthIsClear(nullptr));
}

TEST(CivetServerHosts, OnlyAddressesLocalhostAndListedNamesAreServed) {
    // Commas, spaces and tabs all separate, and empty items are dropped. Names are put in lower
    // case and lose their port, so "Box:8080" is listed as "box"; an IPv6 address keeps its
    // brackets.
    const std::vector<std::string> listed = parseHostList("radio.lan, Box:8080\t[fe80::1] ,,");
    EXPECT_EQ(listed, (std::vector<std::string>{"radio.lan", "box", "[fe80::1]"}));
    struct Case {
        const char* host;
        bool served;
    } cases[] = {
        {nullptr, true},  // no browser sends none
        {"127.0.0.1", true}, {"127.0.0.1:8001", true}, {"192.168.1.20:80", true}, {"[::1]:8001", true},
        {"localhost", true}, {"LOCALHOST:8080", true}, {"radio.lan:8080", true}, {"BOX", true},
        {"localhost.", true}, {"LocalHost.:8080", true}, {"radio.lan.:80", true},  // fully qualified
        {"evil.example:8001", false}, {"localhost..", false}, {".", false}, {"127.0.0.1.nip.io", false},
        {"x", false}, {"", false}, {"[::1", false}, {"127.0.0.1:", false}, {"127.0.0.1:80x", false},
        {"radio.lan.evil.example", false}, {"::1", false}, {"127.0.0.1:0", false}, {"127.0.0.1:65536", false},
        {"user@127.0.0.1", false}, {"127.0.0.1/x", false}, {"local host", false},
    };
    // The listed names carry no port, so "radio.lan:8080" is served on its host alone. One closing
    // dot is dropped, two are not. A listed name or an address at the start is not enough:
    // "radio.lan.evil.example" is refused. The port still has to be 1 to 65535.
    for (const Case& c : cases) EXPECT_EQ(CivetServer::hostServed(c.host, listed), c.served) << (c.host ? c.host : "null");
}

// A HEAD answer, the server's own refusals included, has the length of the
// body a GET would get, and no body.
TEST(CivetServerHosts, HeadAnswersCarryNoBody) {
    CivetLimits limits;
    // Only the host check is switched on and no names are given, so addresses and localhost are
    // served and evil.example is not.
    limits.check_hosts = true;
    CivetServer server(loopbackOptions(), limits);
    const int port = portOf(server);
    ASSERT_GT(port, 0);
    RecordingHandler h;
    server.addHandler("/r", &h);
    // The wrong host's 403, before any handler.
    const std::string get = talk(port, "GET /r HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    std::string head = talk(port, "HEAD /r HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    ASSERT_EQ(get.substr(0, 13), "HTTP/1.1 403 ") << get;
    // Compares the two heads up to and including the blank line, so the HEAD answer has to name
    // the same length as the GET's.
    EXPECT_EQ(head.substr(0, head.find("\r\n\r\n") + 4), get.substr(0, get.find("\r\n\r\n") + 4));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(bodyOf(get).size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(bodyOf(head), "") << head;
    // A handler's civetReply ("HEAD", 4 bytes) to a HEAD.
    head = talk(port, "HEAD /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 200 ") << head;
    EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << head;
    EXPECT_EQ(bodyOf(head), "") << head;
    server.close();
}

// A port of 0 in the result means that none was given, which is why "box:0" is refused instead of
// looking the same as "box". The port is decimal, so "080" is 80, and a number too big for an
// integer is refused and not wrapped round.
TEST(CivetServerHosts, AuthorityGivesHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"Radio.LAN", true, "radio.lan", 0},       {"box:8080", true, "box", 8080},
        {"[FE80::1]:1", true, "[fe80::1]", 1},     {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"[::1]", true, "[::1]", 0},               {"box:080", true, "box", 80},
        {"", false, "", 0},                        {":80", false, "", 0},
        {"box:", false, "", 0},                    {"box:0", false, "", 0},
        {"box:65536", false, "", 0},               {"box:99999999999999999999", false, "", 0},
        {"box:8o", false, "", 0},                  {"[::1]x", false, "", 0},
        {"[::1", false, "", 0},                    {"a@box", false, "", 0},
        {"box/", false, "", 0},                    {"box?", false, "", 0},
        {"b\\ox", false, "", 0},                  {"b ox", false, "", 0},
    };
    for (const Case& c : cases) {
        // Start values that no good case expects, so a success that failed to write one of them,
        // the port 0 included, is noticed.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(parseAuthority(c.text, &host, &port), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(CivetServerStart, TakenPortThrowsWithItsText) {
    CivetServer first(loopbackOptions());
    int port = portOf(first);
    ASSERT_GT(port, 0);
    // The first server still listens on this port, so binding it again has to fail.
    std::vector<std::string> opts = {"listening_ports", "127.0.0.1:" + std::to_string(port)};
    try {
        CivetServer second(opts);
        FAIL() << "second server started";
    } catch (const CivetException& e) {
        EXPECT_STREQ(e.what(), "null context when constructing CivetServer. Possible problem binding to port.");
    }
    first.close();
    // A second close must do no harm, since a server may be closed by hand and closed again later.
    first.close();
    EXPECT_EQ(first.getContext(), nullptr);
}

TEST(CivetServerCoding, UrlEncodeAndDecode) {
    std::string dst = "keep";
    // The last argument says whether to append: the text goes behind "keep". The slash is encoded
    // too, and the two bytes of the accented letter become two escapes in lower-case hex.
    CivetServer::urlEncode("a b/\xc3\xa9", dst, true);
    EXPECT_EQ(dst, "keepa%20b%2f%c3%a9");
    // This array has no terminator, so the length passed below is the only thing that ends it. The
    // 'y' must still arrive after the zero byte, and with append off "keep" is gone.
    const char withNul[] = {'x', '\0', 'y'};
    CivetServer::urlEncode(withNul, 3, dst, false);
    EXPECT_EQ(dst, std::string("x\0y", 3));
    // With form decoding on, "+" becomes a space and %00 a real zero byte, giving six bytes: a,
    // space, b, A, zero, c. With it off, as below, "+" stays.
    CivetServer::urlDecode("a+b%41%00c", dst, true);
    EXPECT_EQ(dst, std::string("a bA\0c", 6));
    CivetServer::urlDecode("a+b", dst, false);
    EXPECT_EQ(dst, "a+b");
}

// The printf-like functions (which have no va_list variants) are the
// library's own, not copies that format the text themselves.
TEST(CivetLibrary, VariadicFunctionsAreTheLibrarysOwn) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test looks
    // at the copy the program runs with and does not load one of its own.
    void* lib = dlopen("libcivetweb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_TRUE(lib);
    // dlsym on this handle gives the library's address, while &mg_printf gives the one this
    // program calls. A definition linked into the program would make the two differ.
    EXPECT_EQ(dlsym(lib, "mg_printf"), reinterpret_cast<void*>(&mg_printf));
    EXPECT_EQ(dlsym(lib, "mg_send_http_error"), reinterpret_cast<void*>(&mg_send_http_error));
    EXPECT_EQ(dlsym(lib, "mg_md5"), reinterpret_cast<void*>(&mg_md5));
    // 32 hex digits and the terminator. The null pointer that ends the argument list below is
    // required: mg_md5 takes strings until it meets one.
    char mine[33];
    EXPECT_STREQ(mg_md5(mine, "a", "", "bc", nullptr), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
