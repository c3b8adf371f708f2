// Websocket polling over loopback: 1, 4 and 12 civetweb clients each send
// 'd' and wait for the answer, for 2 s, against
//   tavex:  a topic of the script web server's options, fed by a poster;
//   bare:   a civetweb handler answering with a prebuilt frame (the ceiling);
//   python: a python3-websockets server of the same protocol (ws_server.py).
// Counters: answers per second over all clients, p99 round trip in us, and
// the share of answers that carried a message.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/web/webengine.h"
#include "system/web/ws_topics.h"

namespace {

using Clock = std::chrono::steady_clock;


// 48 bytes in all: the 'f', a 42-byte JSON header, its NUL, "abc" and the final NUL. The header's
// "length":3 counts only "abc". The size has to come from sizeof, as strlen would stop at the NUL
// after the header.
const char kFrame[] = "f{\"data_type\":201,\"user_type\":1,\"length\":3}\0abc";  // + the final NUL

class BareHandler : public CivetWebSocketHandler {
public:
    // The greeting is a text frame because the poller takes text as the sign that the connection
    // is ready and counts only binary frames as answers.
    void handleReadyState(CivetRequest& r) override {
        mg_websocket_write(r.conn(), MG_WEBSOCKET_OPCODE_TEXT, "Hello", 5);
    }
    bool handleData(CivetRequest& r, int bits, char* d, size_t n) override {
        mg_connection* c = r.conn();
        // The low four bits of the first frame byte are the opcode; the FIN bit above them is
        // masked off.
        const int op = bits & 0x0f;
        // Tested before the length: a ping or pong may be empty, and would otherwise end the
        // connection below.
        if (op == MG_WEBSOCKET_OPCODE_PING || op == MG_WEBSOCKET_OPCODE_PONG) return true;
        // False makes civetweb close the connection. An empty frame is how pollAll says it is
        // done.
        if (n == 0) return false;
        if (d[0] == 'd') mg_websocket_write(c, MG_WEBSOCKET_OPCODE_BINARY, kFrame, sizeof kFrame);
        return true;
    }
};

// State shared by one polling thread and the civetweb thread that runs the callbacks; m guards
// every field, and cv is notified after each change.
struct Poller {
    std::mutex m;
    std::condition_variable cv;
    // A running count, not a flag, so that a waiter can name the answer it needs even if that one
    // arrives before the wait begins.
    int answers = 0;
    bool hello = false, closed = false, lastFull = false;

    static int onData(mg_connection*, int bits, char* d, size_t n, void* me) {
        auto* p = static_cast<Poller*>(me);
        const int op = bits & 0x0f;
        std::lock_guard<std::mutex> l(p->m);
        if (op == MG_WEBSOCKET_OPCODE_TEXT) p->hello = true;
        else if (op == MG_WEBSOCKET_OPCODE_BINARY) {
            ++p->answers;
            // True when the latest answer carried a message: it starts with 'f' and has something
            // after it. Any other binary frame still counts as an answer.
            p->lastFull = n > 1 && d[0] == 'f';
        }
        p->cv.notify_all();
        // Nonzero keeps the connection open.
        return 1;
    }
    // Wakes a waiting thread at once, so a lost connection does not cost it the full 10 s timeout.
    static void onClose(const mg_connection*, void* me) {
        auto* p = static_cast<Poller*>(me);
        std::lock_guard<std::mutex> l(p->m);
        p->closed = true;
        p->cv.notify_all();
    }
};

// civetweb's client gives no socket option: TCP_NODELAY (as browsers set it)
// on every socket of this process connected to the port, so that a frame's
// two writes are not held back for the peer's delayed ACK.
void noDelayTo(int port) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The names "." and ".." become 0 through atoi and fall out with the standard streams.
        // Files and listening sockets have no peer, so getpeername fails. Sockets the server
        // accepted in this same process have the client's ephemeral port as peer, so normally only
        // the client ends match.
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port)
            continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    closedir(d);
}

// Polls from `clients` threads for `seconds`; round trips in ns.
void pollAll(benchmark::State& state, int port, const char* path, int clients, double seconds) {
    // One slot per client thread, written without a lock and read only after the joins.
    std::vector<std::vector<int64_t>> rtts(static_cast<size_t>(clients));
    std::vector<long> full(static_cast<size_t>(clients), 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    // Fixed before the threads start, so connecting and the greeting use up part of the measured
    // time.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([&, i] {
            Poller p;
            char err[256];
            mg_connection* c = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, path, nullptr,
                                                           &Poller::onData, &Poller::onClose, &p);
            if (!c) return void(++failed);
            noDelayTo(port);
            {
                std::unique_lock<std::mutex> l(p.m);
                if (!p.cv.wait_for(l, std::chrono::seconds(10), [&] { return p.hello || p.closed; }) || p.closed)
                    return void(++failed);
            }
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                int want;
                {
                    std::lock_guard<std::mutex> l(p.m);
                    // Read before the request goes out: an answer that arrives before the wait
                    // then already satisfies answers >= want. With 7 answers so far, the wait is
                    // for the 8th.
                    want = p.answers + 1;
                }
                mg_websocket_client_write(c, MG_WEBSOCKET_OPCODE_BINARY, "d", 1);
                std::unique_lock<std::mutex> l(p.m);
                if (!p.cv.wait_for(l, std::chrono::seconds(10), [&] { return p.answers >= want || p.closed; }) ||
                    p.closed) {
                    // The round trips measured so far stay in the result. A thread adds to failed
                    // at most once, since each failure ends its polling.
                    ++failed;
                    break;
                }
                full[size_t(i)] += p.lastFull;
                rtts[size_t(i)].push_back((Clock::now() - t0).count());
            }
            // The empty frame asks the server to close; the wait below gives it up to 10 s to do
            // so.
            mg_websocket_client_write(c, MG_WEBSOCKET_OPCODE_BINARY, "", 0);
            {
                std::unique_lock<std::mutex> l(p.m);
                p.cv.wait_for(l, std::chrono::seconds(10), [&] { return p.closed; });
            }
            // The callbacks hold a pointer to p on this thread's stack, so the connection must end
            // before p goes out of scope.
            mg_close_connection(c);
        });
    for (auto& t : ts) t.join();
    std::vector<int64_t> all;
    long fullTotal = 0;
    for (size_t i = 0; i < rtts.size(); ++i) {
        all.insert(all.end(), rtts[i].begin(), rtts[i].end());
        fullTotal += full[i];
    }
    std::sort(all.begin(), all.end());
    state.counters["answers/s"] = double(all.size()) / seconds;
    // Index into the sorted times: with 1000 samples it is 990, with one sample 0, so it stays
    // below the size. The division turns ns into us.
    state.counters["p99 us"] = all.empty() ? 0 : double(all[all.size() * 99 / 100]) / 1000.0;
    state.counters["with message"] = all.empty() ? 0 : double(fullTotal) / double(all.size());
    state.counters["failed clients"] = failed.load();
}

constexpr double kSeconds = 2.0;

void BM_WSFanout_tavex(benchmark::State& state) {
    const int clients = int(state.range(0));
    // Port 0 lets the system choose a free port, which is read back from the server for the
    // clients.
    CivetServer server(WebEngine::serverOptions("127.0.0.1:0", "/tmp"));
    WSDataStreamHandler h("bench-fanout");
    server.addWebSocketHandler("/t", &h);
    std::atomic<bool> posting{true};
    // Keeps every client's queue stocked, paced so as not to take a core.
    std::thread poster([&] {
        while (posting) {
            WSDataStreamHandler::postData("bench-fanout", new WSData(WSData::Text, "abc", 0));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (auto _ : state) {
        pollAll(state, server.getListeningPorts().at(0), "/t", clients, kSeconds);
        state.SetIterationTime(kSeconds);
    }
    posting = false;
    poster.join();
    // Closed explicitly while h still exists: h is declared after the server and so is destroyed
    // before it.
    server.close();
}

// Same server options, path and client loop as the tavex case, so the two differ in the handler
// and the poster.
void BM_WSFanout_bare(benchmark::State& state) {
    const int clients = int(state.range(0));
    CivetServer server(WebEngine::serverOptions("127.0.0.1:0", "/tmp"));
    BareHandler h;
    server.addWebSocketHandler("/t", &h);
    for (auto _ : state) {
        pollAll(state, server.getListeningPorts().at(0), "/t", clients, kSeconds);
        state.SetIterationTime(kSeconds);
    }
    server.close();
}

void BM_WSFanout_pywebsockets(benchmark::State& state) {
    const int clients = int(state.range(0));
    // in feeds the child's standard input, out carries its standard output.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return state.SkipWithError("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // If the child kept its own copy of this write end, it would never see the end of its
        // input.
        close(in[1]);
        close(out[0]);
        execl("/usr/bin/python3", "python3", TAVEX_SOURCE_DIR "/bench/web/ws_server.py", nullptr);
        // Reached only when execl fails; _exit leaves the parent's copied stdio buffers unflushed
        // and its exit handlers unrun.
        _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, a child that dies early gives end of file below instead
    // of a read that blocks for ever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    int port = 0;
    // The first thing the server prints is its port. After SkipWithError the loop below does not
    // run, but the child is still reaped.
    if (fscanf(f, "%d", &port) != 1) state.SkipWithError("no python3-websockets server");
    for (auto _ : state) {
        if (port) pollAll(state, port, "/t", clients, kSeconds);
        state.SetIterationTime(kSeconds);
    }
    close(in[1]);  // the server ends at the end of its input
    int status;
    waitpid(pid, &status, 0);
    fclose(f);
}

// pollAll runs for a fixed time, so one iteration is enough and its time is set by hand to
// kSeconds; the counters carry the result.
#define FANOUT(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Arg(12)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
FANOUT(BM_WSFanout_tavex);
FANOUT(BM_WSFanout_bare);
FANOUT(BM_WSFanout_pywebsockets);

}  // namespace

BENCHMARK_MAIN();
