// Raw CF32 fan-out over loopback HTTP: one source queue fed as fast as the
// pool takes it, 1 or 10 socket clients reading. Reports delivered MB/s per
// client and the blocks clients missed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/web/stream_handler.h"

namespace {

// Sends the request and returns the socket with the reply still unread, so a reader gets the
// headers and the stream from the same descriptor; -1 when the connect or a full send fails.
int connectGet(int port, const char* uri) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    std::string req = std::string("GET ") + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return -1;
    return fd;
}

// args: clients, samples per block.
void BM_RawFanout(benchmark::State& state) {
    const int clients = int(state.range(0));
    const int n = int(state.range(1));
    // Port 0 lets the kernel pick a free port, which is read back below.
    CivetServer server(std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "15"});
    const int port = server.getListeningPorts().at(0);
    ConsumerProducerQueue<CpxBlock*> source(25);
    auto f = std::make_unique<StreamHandlerFactory>(&source, RawCF32, 10);
    server.addHandler("/b", f.get());

    std::vector<int> fds;
    // No block is fed until the factory counts every client as busy, so a late joiner isn't
    // charged with blocks sent before it.
    for (int i = 0; i < clients; ++i) fds.push_back(connectGet(port, "/b"));
    while (f->busyCount() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> run{true};
    std::vector<std::atomic<uint64_t>> got(static_cast<size_t>(clients));
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop changes it while the readers run.
        readers.emplace_back([&, i] {
            std::vector<char> buf(1 << 20);
            while (run) {
                ssize_t r = recv(fds[size_t(i)], buf.data(), buf.size(), 0);
                if (r <= 0) break;
                // Whatever arrives is counted, the reply's headers included.
                got[size_t(i)] += uint64_t(r);
            }
        });
    }
    uint64_t sentBlocks = 0;
    for (auto _ : state) {
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        b->length = uint32_t(n);
        b->samplerate = 10000000;
        source.add(b);
        ++sentBlocks;
    }
    // Let the last blocks drain before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t total = 0, least = UINT64_MAX;
    for (auto& g : got) {
        total += g.load();
        least = std::min<uint64_t>(least, g.load());
    }
    // A CF32 sample is two 4-byte floats, so 65536 samples make 524288 bytes.
    const double blockBytes = double(n) * 8;
    state.counters["MB/s per client"] =
        benchmark::Counter(double(total) / clients / 1e6, benchmark::Counter::kIsRate);
    // The slowest client decides: with 100 blocks sent and 49807360 bytes received, 95 arrived and
    // 5 were missed.
    state.counters["missed blocks (worst client)"] = double(sentBlocks) - double(least) / blockBytes;
    run = false;
    f->shutdown();
    // A reader blocked in recv() can't see the flag; the shutdown wakes it. Descriptors are closed
    // only after the joins, so no reader uses a reused number.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : readers) t.join();
    for (int fd : fds) ::close(fd);
    // The server was given a raw pointer to the factory, so the handler is removed before the
    // factory is destroyed.
    server.removeHandler("/b");
    f.reset();
    while (CpxBlock* b = source.tryPop()) CpxBlockFree(b);
}
BENCHMARK(BM_RawFanout)->Args({1, 65536})->Args({10, 65536})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
