// Publishing 4096-sample CF32 blocks over ZeroMQ on loopback tcp: the
// link's sendIQ beside zmq_send of the same bytes on a publisher set up the
// same way. A subscriber thread drains each run; "received" counts the
// messages it got (a publisher drops what its queue cannot hold).
#include <benchmark/benchmark.h>

#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "bench/io/loopback_endpoint.h"
#include "io/zmq_link.h"

namespace {

constexpr int kBlockSamples = 4096;

using benchio::freeEndpoint;

CpxBlock* makeBlock() {
    CpxBlock* b = CpxBlockAlloc(kBlockSamples, 1, CF32);
    b->length = kBlockSamples;
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    for (int k = 0; k < kBlockSamples; k++) s[k] = {float(k), float(-k)};
    return b;
}

// Drains a subscriber until stopped; waits (bounded) until it hears the
// publisher first, so that every run measures a connected pair.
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
        char buf[16];
        for (int i = 0; i < 200; i++) {
            publish();
            if (zmq_recv(sock_, buf, sizeof buf, 0) >= 0) break;
        }
        thread_ = std::thread([this] {
            zmq_msg_t m;
            zmq_msg_init(&m);
            while (!stop_.load(std::memory_order_relaxed))
                if (zmq_msg_recv(&m, sock_, 0) >= 0) received_.fetch_add(1, std::memory_order_relaxed);
            zmq_msg_close(&m);
        });
    }
    ~Subscriber() {
        stop_ = true;
        thread_.join();
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    long received() const { return received_.load(); }

private:
    void* ctx_;
    void* sock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> received_{0};
};

void report(benchmark::State& state, long received) {
    const int64_t bytes = int64_t(kBlockSamples) * int64_t(sizeof(TYPECPX));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["received"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
}

void BM_ZmqPubIQ_tavex(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    ZmqLink pub;
    if (!pub.configure("ZMQ_PUB", endpoint)) {
        state.SkipWithError("cannot bind");
        return;
    }
    CpxBlock* b = makeBlock();
    long received = 0;
    {
        Subscriber sub(endpoint, [&] { pub.sendIQ(b); });
        const long before = sub.received();
        for (auto _ : state) benchmark::DoNotOptimize(pub.sendIQ(b));
        received = sub.received() - before;
    }
    report(state, received);
    CpxBlockFree(b);
}
BENCHMARK(BM_ZmqPubIQ_tavex)->UseRealTime();

void BM_ZmqPubIQ_libzmq(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    void* ctx = zmq_ctx_new();
    void* pub = zmq_socket(ctx, ZMQ_PUB);
    int linger = 1000;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(pub, endpoint.c_str()) != 0) {
        state.SkipWithError("cannot bind");
        zmq_close(pub);
        zmq_ctx_term(ctx);
        return;
    }
    CpxBlock* b = makeBlock();
    const size_t bytes = size_t(kBlockSamples) * sizeof(TYPECPX);
    long received = 0;
    {
        Subscriber sub(endpoint, [&] { zmq_send(pub, b->data, bytes, 0); });
        const long before = sub.received();
        for (auto _ : state) benchmark::DoNotOptimize(zmq_send(pub, b->data, bytes, 0));
        received = sub.received() - before;
    }
    report(state, received);
    CpxBlockFree(b);
    zmq_close(pub);
    zmq_ctx_term(ctx);
}
BENCHMARK(BM_ZmqPubIQ_libzmq)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
