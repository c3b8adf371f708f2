// Four busy ZeroMQ sockets at once on loopback tcp, each run by a thread of
// its own as a script's task runs it: four subscribers each taking what its
// own plain libzmq publisher sends as fast as it can (XPUB without drops, so
// the receiving side sets the pace), and four publishers each sending as
// fast as it can to one plain libzmq subscriber of its own ("delivered":
// what the subscribers got, as a publisher drops what its queue cannot
// hold). The link's sockets share the program's context; the peer to
// compare with is plain libzmq with its four sockets in one context of as
// many I/O threads as the program's has. Rates are over real time, the CPU
// the whole process's (every thread, the peers' included). The plain libzmq
// runs come first: the link redirects libzmq's reads for the rest of the
// process.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "bench/io/loopback_endpoint.h"
#include "io/zmq_link.h"

namespace {

using benchio::freeEndpoint;

constexpr int kSockets = 4;

// As the program sizes its shared context: one per two cores, 1 to 4.
int ioThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cores / 2, 1, 4);
}

// The plain sockets' one context, kept for the process.
void* plainContext() {
    static void* ctx = [] {
        void* c = zmq_ctx_new();
        zmq_ctx_set(c, ZMQ_IO_THREADS, ioThreads());
        return c;
    }();
    return ctx;
}

// A plain libzmq publisher of its own context that sends as fast as its
// subscriber takes.
class Publisher {
public:
    Publisher(const std::string& endpoint, size_t bytes) : ctx_(zmq_ctx_new()), data_(bytes, 'd') {
        sock_ = zmq_socket(ctx_, ZMQ_XPUB);
        int on = 1, timeout = 50, linger = 0;
        zmq_setsockopt(sock_, ZMQ_XPUB_NODROP, &on, sizeof on);
        zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        ok_ = zmq_bind(sock_, endpoint.c_str()) == 0;
        thread_ = std::thread([this] {
            char sub[64];
            while (!stop_ && zmq_recv(sock_, sub, sizeof sub, ZMQ_DONTWAIT) < 0) usleep(1000);
            while (!stop_) zmq_send(sock_, data_.data(), data_.size(), 0);
        });
    }
    ~Publisher() {
        stop_ = true;
        thread_.join();
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    bool ok() const { return ok_; }

private:
    void* ctx_;
    void* sock_;
    std::string data_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A plain libzmq subscriber of its own context that counts what it gets
// until stopped; it waits (bounded) until it hears its publisher first.
class Subscriber {
public:
    template <typename Publish>
    Subscriber(const std::string& endpoint, Publish publish) : ctx_(zmq_ctx_new()) {
        sock_ = zmq_socket(ctx_, ZMQ_SUB);
        int timeout = 50, linger = 0;
        zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
        zmq_connect(sock_, endpoint.c_str());
        zmq_msg_t m;
        zmq_msg_init(&m);
        for (int i = 0; i < 200 && !heard_; i++) {
            publish();
            heard_ = zmq_msg_recv(&m, sock_, 0) >= 0;
        }
        zmq_msg_close(&m);
        thread_ = std::thread([this] {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            while (!stop_.load(std::memory_order_relaxed))
                if (zmq_msg_recv(&msg, sock_, 0) >= 0)
                    bytes_.fetch_add(int64_t(zmq_msg_size(&msg)), std::memory_order_relaxed);
            zmq_msg_close(&msg);
        });
    }
    ~Subscriber() {
        stop_ = true;
        thread_.join();
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    bool heard() const { return heard_; }
    int64_t bytes() const { return bytes_.load(); }

private:
    void* ctx_;
    void* sock_;
    bool heard_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> bytes_{0};
};

void receivePlain(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    Publisher pub(endpoint, size_t(state.range(0)));
    void* sub = zmq_socket(plainContext(), ZMQ_SUB);
    int timeout = 5000, linger = 0;
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(sub, endpoint.c_str());
    zmq_msg_t m;
    zmq_msg_init(&m);
    std::string out;
    if (!pub.ok() || zmq_msg_recv(&m, sub, 0) < 0) state.SkipWithError("no publisher");
    for (auto _ : state) {
        if (zmq_msg_recv(&m, sub, 0) < 0) {
            state.SkipWithError("receive failed");
            break;
        }
        out.assign(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        benchmark::DoNotOptimize(out.data());
    }
    zmq_msg_close(&m);
    zmq_close(sub);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void receiveLink(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    Publisher pub(endpoint, size_t(state.range(0)));
    ZmqLink sub;
    std::string out;
    if (!pub.ok() || !sub.configure("ZMQ_SUB", endpoint) || !sub.receive(out, true))
        state.SkipWithError("no publisher");
    for (auto _ : state) {
        if (!sub.receive(out, true)) {
            state.SkipWithError("receive failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void report(benchmark::State& state, int64_t delivered) {
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["delivered"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
}

void publishPlain(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    void* pub = zmq_socket(plainContext(), ZMQ_PUB);
    int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(pub, endpoint.c_str()) != 0) {
        state.SkipWithError("cannot bind");
        zmq_close(pub);
        return;
    }
    const std::string data(size_t(state.range(0)), 'd');
    int64_t delivered = 0;
    {
        Subscriber sub(endpoint, [&] { zmq_send(pub, data.data(), data.size(), 0); });
        if (!sub.heard()) state.SkipWithError("no subscriber");
        const int64_t before = sub.bytes();
        for (auto _ : state) benchmark::DoNotOptimize(zmq_send(pub, data.data(), data.size(), 0));
        delivered = sub.bytes() - before;
    }
    zmq_close(pub);
    report(state, delivered);
}

void publishLink(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    ZmqLink pub;
    if (!pub.configure("ZMQ_PUB", endpoint)) {
        state.SkipWithError("cannot bind");
        return;
    }
    const std::string data(size_t(state.range(0)), 'd');
    int64_t delivered = 0;
    {
        Subscriber sub(endpoint, [&] { pub.sendText(data); });
        if (!sub.heard()) state.SkipWithError("no subscriber");
        const int64_t before = sub.bytes();
        for (auto _ : state) benchmark::DoNotOptimize(pub.sendText(data));
        delivered = sub.bytes() - before;
    }
    report(state, delivered);
}

void BM_ZmqFourSub_libzmq(benchmark::State& state) { receivePlain(state); }
BENCHMARK(BM_ZmqFourSub_libzmq)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourPub_libzmq(benchmark::State& state) { publishPlain(state); }
BENCHMARK(BM_ZmqFourPub_libzmq)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourSub_tavex(benchmark::State& state) { receiveLink(state); }
BENCHMARK(BM_ZmqFourSub_tavex)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

void BM_ZmqFourPub_tavex(benchmark::State& state) { publishLink(state); }
BENCHMARK(BM_ZmqFourPub_tavex)->Arg(1024)->Arg(32768)->Threads(kSockets)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
