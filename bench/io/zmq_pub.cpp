// Publishing 4096-sample CF32 blocks over ZeroMQ on loopback tcp: the
// link's sendIQ beside zmq_send of the same bytes on a publisher set up the
// same way. A subscriber thread drains each run; "received" counts the
// messages it got (a publisher drops what its queue cannot hold).
#include <benchmark/benchmark.h>

#include <zmq.h>

#include <cstdint>
#include <string>

#include "bench/io/loopback_endpoint.h"
#include "bench/io/zmq_peers.h"
#include "io/zmq_link.h"

namespace {

// Each benchmark binds a publisher, fills one block and sends that same block on every pass, so
// building it is never timed. The Subscriber's constructor calls the send lambda until a message
// arrives or its tries run out, and the timed loop starts after that. The subscriber's count is
// read on both sides of the loop.
constexpr int kBlockSamples = 4096;

using namespace benchio;

CpxBlock* makeBlock() {
    CpxBlock* b = CpxBlockAlloc(kBlockSamples, 1, CF32);
    b->length = kBlockSamples;
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    // Sample 3 is (3, -3); values up to 4095 are exact in a float.
    for (int k = 0; k < kBlockSamples; k++) s[k] = {float(k), float(-k)};
    return b;
}

void report(benchmark::State& state, int64_t received) {
    const int64_t bytes = int64_t(kBlockSamples) * int64_t(sizeof(TYPECPX));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes);
    // Items and bytes count sends, while this rate counts arrivals, so drops show as the gap
    // between them.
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
    int64_t received = 0;
    {
        Subscriber sub(endpoint, [&] { pub.sendIQ(b); });
        // Warm-up sends that the drain thread has already counted are subtracted here.
        const int64_t before = sub.messages();
        for (auto _ : state) benchmark::DoNotOptimize(pub.sendIQ(b));
        // Read while the subscriber still exists; messages still queued at this point are not
        // counted.
        received = sub.messages() - before;
    }
    report(state, received);
    CpxBlockFree(b);
}
BENCHMARK(BM_ZmqPubIQ_tavex)->UseRealTime();

void BM_ZmqPubIQ_libzmq(benchmark::State& state) {
    const std::string endpoint = freeEndpoint();
    void* ctx = zmq_ctx_new();
    void* pub = zmq_socket(ctx, ZMQ_PUB);
    // Unsent messages may hold up zmq_ctx_term for at most 1000 ms.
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
    int64_t received = 0;
    {
        Subscriber sub(endpoint, [&] { zmq_send(pub, b->data, bytes, 0); });
        const int64_t before = sub.messages();
        for (auto _ : state) benchmark::DoNotOptimize(zmq_send(pub, b->data, bytes, 0));
        received = sub.messages() - before;
    }
    report(state, received);
    CpxBlockFree(b);
    // The socket closes first because zmq_ctx_term blocks while its context has open sockets.
    zmq_close(pub);
    zmq_ctx_term(ctx);
}
BENCHMARK(BM_ZmqPubIQ_libzmq)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
