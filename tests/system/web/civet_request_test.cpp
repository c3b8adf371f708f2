// A request's place and body are its CivetRequest's, not its thread's: a
// handler that hands its request to another thread, as a page hands it to
// its script's thread, keeps both, and the place goes back when the
// request ends whichever thread took it.
#include "system/civetserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/system/web/loopback_client.h"
#include "tests/testutil.h"

namespace {

// Hands the request to a thread of its own, which takes a place for it (a
// stream's) and reads its form parameter "a"; then answers, on the worker,
// what the worker sees of both.
class HandsOver : public CivetHandler {
public:
    bool handleGet(CivetRequest& r) override { return serve(r); }
    bool handlePost(CivetRequest& r) override { return serve(r); }

private:
    bool serve(CivetRequest& r) {
        bool held = false;
        bool found = false;
        std::string a;
        std::thread other([&] {
            held = r.server()->holdWorker(r, CivetServer::Lasting::kStream);
            found = r.getParam("a", a);
        });
        other.join();
        const bool whole = r.readFormBody() == CivetRequest::FormBody::kWhole;
        const std::string answer = "held=" + std::to_string(held) +
                                   " places=" + std::to_string(r.server()->heldWorkers()) +
                                   " a=" + (found ? a : "?") + " read=" + std::to_string(r.body().read) +
                                   " whole=" + std::to_string(whole);
        civetReply(r.conn(), 200, "text/plain", answer);
        return true;
    }
};

// Sends the request and returns the answer's body (all until the close).
std::string ask(int port, const std::string& request) {
    const int fd = connectLoopback(port, 10);
    if (fd < 0) return "no connection";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    const size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? "no answer: " + out : out.substr(end + 4);
}

TEST(CivetRequest, AHandlerThatHandsItsRequestToAnotherThreadKeepsItsPlaceAndBody) {
    CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "8", "request_timeout_ms", "5000"});
    const std::vector<int> ports = server.getListeningPorts();
    ASSERT_FALSE(ports.empty());
    HandsOver handler;
    server.addHandler("/hand", &handler);
    struct Case {
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        // The other thread's place is the request's: one place, given back
        // when the request ends on its worker.
        {"GET /hand?a=q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "held=1 places=1 a=q read=0 whole=1"},
        // The body holds the request's place before its handler runs: the
        // other thread finds it held, and what it reads of the body is what
        // the worker knows was read (nothing is left to drain).
        {"POST /hand HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 7\r\n\r\na=hello",
         "held=1 places=1 a=hello read=7 whole=1"},
        {"POST /hand HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n7\r\na=chunk\r\n0\r\n\r\n",
         "held=1 places=1 a=chunk read=7 whole=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(ports[0], c.request), c.answer);
        EXPECT_TRUE(testutil::waitUntil([&] { return server.heldWorkers() == 0; }))
            << server.heldWorkers() << " places still held after the request ended";
    }
    server.close();
}

}  // namespace
