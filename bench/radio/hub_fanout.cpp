// Stream hub fan-out of 10 ms blocks of a 10 MS/s stream to 1, 4 and 8 ports,
// beside a plain memcpy of the same bytes to as many destinations. Items are
// input samples: 10e6 items/s keeps up with the stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "radio/streamhub.h"

namespace {

constexpr int kBlockSamples = 100000;  // 10 ms at 10 MS/s
constexpr int kPoolBlocks = 4;         // blocks in flight: the producer reuses them

CpxBlock* makeBlock() {
    CpxBlock* b = CpxBlockAlloc(kBlockSamples, 1, CF32);
    b->length = kBlockSamples;
    b->samplerate = 10000000;
    TYPECPX* s = static_cast<TYPECPX*>(b->data);
    for (int k = 0; k < kBlockSamples; k++) s[k] = {float(k), float(-k)};
    return b;
}

// The hub over a queue: the first port hands each block back to the producer's
// pool, the others free their copies, as consumers do.
void BM_HubFanout_tavex(benchmark::State& state) {
    const int nports = int(state.range(0));
    CpxSampleQueue input(StreamHub::kInputQueueBlocks);
    CpxSampleQueue pool(kPoolBlocks);
    for (int k = 0; k < kPoolBlocks; k++) pool.add(makeBlock());

    std::unique_ptr<StreamHub> hub(new StreamHub(&input, nullptr));
    std::vector<StreamHubPort*> ports;
    for (int p = 0; p < nports; p++) {
        ports.push_back(hub->addPort(-1));
        ports.back()->sendStartCommand(0, 0, false);
    }
    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint64_t>> received(nports);
    std::vector<std::thread> consumers;
    for (int p = 0; p < nports; p++)
        consumers.emplace_back([&, p] {
            while (!stop) {
                CpxBlock* b = ports[p]->getOutput()->popTimed(100);
                if (!b) continue;
                if (p == 0)
                    pool.add(b);
                else
                    CpxBlockFree(b);
                received[p]++;
            }
        });

    uint64_t sent = 0;
    for (auto _ : state) {
        input.add(pool.pop());
        sent++;
    }

    // Let the last blocks through before tearing down (bounded).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto settled = [&] {
        for (int p = 0; p < nports; p++)
            if (received[p] + ports[p]->getLostBlocks() < sent) return false;
        return true;
    };
    while (!settled() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t lost = 0;
    for (StreamHubPort* port : ports) lost += port->getLostBlocks();
    stop = true;
    for (auto& t : consumers) t.join();
    for (StreamHubPort* port : ports) {
        hub->unplug(port->getUUID());
        delete port;
    }
    hub.reset();
    while (CpxBlock* b = pool.tryPop()) CpxBlockFree(b);
    while (CpxBlock* b = input.tryPop()) CpxBlockFree(b);

    state.SetItemsProcessed(int64_t(state.iterations()) * kBlockSamples);
    state.counters["lost_blocks"] = double(lost);
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * kBlockSamples / 10e6, benchmark::Counter::kIsRate);
}

// The same bytes copied once per port.
void BM_HubFanout_memcpy(benchmark::State& state) {
    const int nports = int(state.range(0));
    CpxBlock* src = makeBlock();
    const size_t bytes = size_t(kBlockSamples) * sizeof(TYPECPX);
    std::vector<CpxBlock*> dst;
    for (int p = 0; p < nports; p++) dst.push_back(CpxBlockAlloc(kBlockSamples, 1, CF32));
    for (auto _ : state) {
        for (CpxBlock* d : dst) {
            memcpy(d->data, src->data, bytes);
            benchmark::ClobberMemory();
        }
    }
    for (CpxBlock* d : dst) CpxBlockFree(d);
    CpxBlockFree(src);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlockSamples);
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * kBlockSamples / 10e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_HubFanout_tavex)->ArgName("ports")->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubFanout_memcpy)->ArgName("ports")->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
