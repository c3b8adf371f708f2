// Websocket messages: a text post fanned out to 1, 10 and 100 client queues
// (each client taking its message, as a poll would), and the serialisation of
// a 4-row spectrum at N = 1024 and 4096 on 1 and 4 threads. Compare with
// ws_messages.py (numpy and json.dumps).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "system/web/ws_topics.h"

namespace {

void BM_WSPost_tavex(benchmark::State& state) {
    const int clients = int(state.range(0));
    WSDataStreamHandler::setMaxClients(1000);
    WSDataStreamHandler h("bench-post");
    std::vector<WSClientContext*> cs;
    for (int i = 0; i < clients; ++i) cs.push_back(h.attachClient());
    const std::string text = "{\"n\":12345,\"text\":\"a message of some length for every client\"}";
    for (auto _ : state) {
        WSDataStreamHandler::postData("bench-post", new WSData(WSData::Text, text));
        for (WSClientContext* c : cs) benchmark::DoNotOptimize(c->pop());
    }
    for (WSClientContext* c : cs) h.detachClient(c);
    state.SetItemsProcessed(state.iterations());
    state.counters["client messages/s"] = benchmark::Counter(double(state.iterations()) * clients, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WSPost_tavex)->Arg(1)->Arg(10)->Arg(100);

void BM_WSSpectrum_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    CpxBlock* b = CpxBlockAlloc(4 * n, 1, CF32);
    b->length = uint32_t(4 * n);
    b->samplerate = 2400000;
    b->center_freq = 100000000;
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0, 0.3f);
    auto* s = static_cast<TYPECPX*>(b->data);
    for (int i = 0; i < 4 * n; ++i) s[i] = TYPECPX{g(rng), g(rng)};
    size_t bytes = 0;
    for (auto _ : state) {
        WSSpectrumData d(b, n, 0);
        bytes += d.serialize().size();
    }
    benchmark::DoNotOptimize(bytes);
    CpxBlockFree(b);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WSSpectrum_tavex)->Arg(1024)->Arg(4096)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
