// Byte links into loopback sinks: UDP sample blocks through UdpIqSender
// beside plain sendto of the same datagrams, and TCP chunks through TcpLink
// beside plain blocking send. The sinks drain on threads of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/cpxblock.h"
#include "base/iq_block_ops.h"
#include "io/tcp_link.h"
#include "io/udp_iq_sender.h"

namespace {

// Measures how fast the program's UDP and TCP senders push data over loopback, against bare socket
// calls. Each network benchmark starts a Sink, whose thread counts what arrives, and sends to its
// port. The UDP runs time the sending side alone and do not look at the count, so datagrams
// dropped on the way do not show. The TCP runs build a new Sink per pass, since waitAll() compares
// a count that starts at zero with kTcpBytes. BM_CS16Datagrams uses no socket and times only
// sample conversion.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP or TCP sink on a free loopback port that reads and drops everything.
class Sink {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The thread
    // starts last because drain() uses fd_. A TCP socket is listening by then, so a client may
    // connect before drain() reaches accept.
    explicit Sink(bool tcp) : tcp_(tcp) {
        fd_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        const int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (tcp) listen(fd_, 4);
        thread_ = std::thread([this] { drain(); });
    }
    // The join comes before close so that drain() is no longer polling fd_ when it is closed. With
    // nothing arriving, drain() sees stop_ once its 20 ms poll runs out.
    ~Sink() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    uint64_t bytes() const { return bytes_.load(); }

private:
    // In TCP mode fd also holds the state: equal to fd_ it is the listening socket, and readable
    // means a client to accept; otherwise it is the connection being read. One client is served at
    // a time, and after it closes fd goes back to the listening socket.
    void drain() {
        std::vector<char> buf(1 << 20);
        int fd = fd_;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (tcp_ && fd == fd_) {
                fd = accept(fd_, nullptr, nullptr);
                if (fd < 0) fd = fd_;
                continue;
            }
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) bytes_ += uint64_t(n);
            if (n == 0) {
                close(fd);
                fd = fd_;
            }
        }
        if (fd != fd_) close(fd);
    }

    bool tcp_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because the sink's thread adds to it while waitAll() reads it from the benchmark's
    // thread.
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

constexpr int kBlockSamples = 65536;

void udpIQ(benchmark::State& state, UdpIqSender::Format format) {
    Sink sink(false);
    UdpIqSender tx("127.0.0.1", sink.port(), false);
    CpxBlock* b = CpxBlockAlloc(kBlockSamples, 1, CF32);
    b->length = kBlockSamples;
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    for (int i = 0; i < kBlockSamples; i++) s[i] = {float(i % 1000) / 1000.0f, -float(i % 777) / 777.0f};
    const size_t per = format == UdpIqSender::kCF32 ? UdpIqSender::kCF32PerDatagram : UdpIqSender::kCS16PerDatagram;
    // Bytes per I/Q pair: two 4-byte floats or two 16-bit integers. A pass thus counts 65536 * 8 =
    // 524288 bytes for CF32 and 262144 for CS16.
    const size_t width = format == UdpIqSender::kCF32 ? 8 : 4;
    for (auto _ : state) {
        if (!tx.sendIQ(b, 0, format)) state.SkipWithError("a datagram failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlockSamples * int64_t(width));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBlockSamples / per));
    state.counters["datagrams/s"] =
        benchmark::Counter(double(state.iterations()) * double(kBlockSamples / per), benchmark::Counter::kIsRate);
    CpxBlockFree(b);
}

void BM_UdpSendIQ_CF32(benchmark::State& state) { udpIQ(state, UdpIqSender::kCF32); }
void BM_UdpSendIQ_CS16(benchmark::State& state) { udpIQ(state, UdpIqSender::kCS16); }

// The conversion share of BM_UdpSendIQ_CS16: the same block turned into CS16
// datagram by datagram, nothing sent, by each kernel this CPU runs (argument:
// its place in iqblock::cs16Kernels(), widest first).
void BM_CS16Datagrams(benchmark::State& state) {
    const auto& kernels = iqblock::cs16Kernels();
    // The registration asks for places 0 to 2 on every machine, so a CPU with fewer kernels skips
    // the rest.
    if (size_t(state.range(0)) >= kernels.size()) {
        state.SkipWithError("this CPU has no such kernel");
        return;
    }
    const iqblock::CS16Kernel& kernel = kernels[size_t(state.range(0))];
    state.SetLabel(kernel.name);
    std::vector<float> in(2 * size_t(kBlockSamples));
    for (size_t i = 0; i < in.size(); i++) in[i] = float(i % 2000) / 1000.0f - 1.0f;
    std::vector<int16_t> out(2 * UdpIqSender::kCS16PerDatagram);
    // Counted in floats, two to a sample. It has to divide the 131072 floats of in, or the last
    // call would be given a range past the end.
    const size_t per = 2 * UdpIqSender::kCS16PerDatagram;
    for (auto _ : state) {
        for (size_t first = 0; first < in.size(); first += per) kernel.fn(in.data() + first, per, out.data());
        // Each datagram overwrites out and nothing reads it, so these two calls keep the compiler
        // from dropping the stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double datagrams = double(state.iterations()) * double(in.size() / per);
    // Counts the float input, 524288 bytes a pass, where BM_UdpSendIQ_CS16 counts 262144 bytes of
    // output; datagrams/s is the figure to compare between them.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(float)));
    state.counters["datagrams/s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
}

// The same datagrams of 32768 bytes by plain sendto: what iperf3 -u -l 32768 does.
void BM_UdpSendto_32768(benchmark::State& state) {
    Sink sink(false);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in dest = loopback(sink.port());
    std::vector<char> buf(32768, 'u');
    for (auto _ : state) {
        // 16 * 32768 = 524288 bytes, as much as one CF32 block of 65536 samples.
        for (int i = 0; i < 16; i++)
            if (sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0)
                state.SkipWithError("sendto failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * 32768);
    state.counters["datagrams/s"] = benchmark::Counter(double(state.iterations()) * 16, benchmark::Counter::kIsRate);
    close(fd);
}

// The same by send on a connected socket, as iperf3 sends.
void BM_UdpSendConnected_32768(benchmark::State& state) {
    Sink sink(false);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in dest = loopback(sink.port());
    connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    std::vector<char> buf(32768, 'u');
    for (auto _ : state) {
        for (int i = 0; i < 16; i++)
            if (send(fd, buf.data(), buf.size(), 0) < 0) state.SkipWithError("send failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 16 * 32768);
    state.counters["datagrams/s"] = benchmark::Counter(double(state.iterations()) * 16, benchmark::Counter::kIsRate);
    close(fd);
}

constexpr size_t kTcpChunk = 65536;
// Exactly 1600 chunks of kTcpChunk, so posting whole chunks ends on this total.
constexpr uint64_t kTcpBytes = 100ull << 20;

// Until the sink has every byte; false after 60 s.
bool waitAll(const Sink& sink) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink.bytes() < kTcpBytes) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
// 100 MB through TcpLink in chunks of 64 KiB, timed until the sink has all.
void BM_TcpLink_100MB(benchmark::State& state) {
    const std::string chunk(kTcpChunk, 't');
    for (auto _ : state) {
        Sink sink(true);
        TcpLink link;
        if (!link.open("127.0.0.1", sink.port())) {
            state.SkipWithError("no connection");
            break;
        }
        for (uint64_t sent = 0; sent < kTcpBytes; sent += kTcpChunk) link.post(chunk);
        if (!waitAll(sink)) state.SkipWithError("the sink did not get every byte");
        state.PauseTiming();
        link.close();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTcpBytes));
}

// The same bytes by plain blocking send on one connected socket.
void BM_TcpSend_100MB(benchmark::State& state) {
    const std::string chunk(kTcpChunk, 't');
    for (auto _ : state) {
        Sink sink(true);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(sink.port());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("no connection");
            close(fd);
            break;
        }
        for (uint64_t sent = 0; sent < kTcpBytes;) {
            // MSG_NOSIGNAL turns a connection closed by the other end into an error return instead
            // of a SIGPIPE that would end the process.
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            // A short send advances by what was taken, and the next starts at the front of chunk
            // again, as the sink ignores content. The total can then pass kTcpBytes, which
            // waitAll() accepts.
            sent += uint64_t(n);
        }
        if (!waitAll(sink)) state.SkipWithError("the sink did not get every byte");
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTcpBytes));
}

} // namespace

// Wall time throughout, because the sinks work on other threads and waitAll() sleeps, neither of
// which the benchmark thread's CPU time would show.
BENCHMARK(BM_UdpSendIQ_CF32)->UseRealTime();
BENCHMARK(BM_UdpSendIQ_CS16)->UseRealTime();
BENCHMARK(BM_CS16Datagrams)->DenseRange(0, 2)->UseRealTime();
BENCHMARK(BM_UdpSendto_32768)->UseRealTime();
BENCHMARK(BM_UdpSendConnected_32768)->UseRealTime();
BENCHMARK(BM_TcpLink_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpSend_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
