// One form POST over loopback (connect, a 5-byte body read as parameters,
// the reply, the close) against a server on the script web server's
// options, with 0 and 1000 other descriptors open in the process: a body's
// socket is found from the accept() notes, so the descriptors cost nothing
// ("notes" 1: the bodies proved them). Where the core's connections are not
// noted, each body lists /proc/self/fd instead: BM_SocketLookup gives the
// lookup alone, of a connection taken with accept() (noted) and with
// accept4() (found among the descriptors), so that a POST then costs
// BM_FormPost + (BM_SocketLookup/0 - BM_SocketLookup/1) at the same count.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system/civet_guard.h"
#include "system/civetserver.h"
#include "system/web/webengine.h"
#include "tests/system/web/loopback_client.h"

namespace {

class FormHandler : public CivetHandler {
public:
    bool handlePost(CivetRequest& r) override {
        std::string a;
        r.getParam("a", a);
        civetReply(r.conn(), 200, "text/plain", "a=" + a);
        return true;
    }
};

void BM_FormPost(benchmark::State& state) {
    std::vector<int> held;
    for (int i = 0; i < state.range(0); i++) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    char root[] = "/tmp/tavex-bodies-bench-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    CivetServer server(WebEngine::serverOptions("127.0.0.1:0", root), WebEngine::serverLimits());
    FormHandler handler;
    server.addHandler("/form", &handler);
    const int port = server.getListeningPorts().at(0);
    const std::string request =
        "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 5\r\n\r\na=xyz";
    char buf[4096];
    for (auto _ : state) {
        const int fd = connectLoopback(port, 5);
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            state.SkipWithError("no connection");
            break;
        }
        std::string reply;
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(r));
        ::close(fd);
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0) {
            state.SkipWithError("no 200 reply");
            break;
        }
    }
    state.counters["notes"] = civetguard::acceptsNoted() ? 1 : 0;
    server.close();
    for (int fd : held) ::close(fd);
    remove((std::string(root) + "/error.log").c_str());
    rmdir(root);
}
BENCHMARK(BM_FormPost)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// dupSocketOf of one connection: args noted (1: taken with accept()) and
// the other descriptors open.
void BM_SocketLookup(benchmark::State& state) {
    const bool noted = state.range(0) != 0;
    std::vector<int> held;
    for (int i = 0; i < state.range(1); i++) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int port = 0;
    const int lfd = listenLoopback(&port);
    int client = -1, server = -1;
    if (lfd >= 0) {
        client = connectLoopback(port, 5);
        server = noted ? accept(lfd, nullptr, nullptr) : accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (server < 0 || client < 0) {
        state.SkipWithError("no connection");
    } else {
        const civetguard::PeerKey key{"127.0.0.1", localPort(client), port};
        for (auto _ : state) {
            const int fd = civetguard::dupSocketOf(key);
            if (fd < 0) {
                state.SkipWithError("not found");
                break;
            }
            ::close(fd);
        }
    }
    ::close(server);
    ::close(client);
    ::close(lfd);
    for (int fd : held) ::close(fd);
}
BENCHMARK(BM_SocketLookup)->ArgsProduct({{1, 0}, {0, 1000}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
