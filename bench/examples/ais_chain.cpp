// The ais example's chain without the script: the bundled recording
// (examples/data/ais.cf32, 48 kHz, the channel at +10 kHz) in blocks of
// 10240 samples as the SoapySDR driver delivers them at that rate, each
// copied as a fresh receiver block, through the DDC (shift to the channel,
// 48 kHz out) into the AIS receiver; beside it the receiver alone on the
// DDC's output. Items are input samples; x_realtime is input samples over
// 48 kS/s per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "decoders/ais_receiver.h"
#include "dsp/ddc_chain.h"

namespace {

const char* kRecording = TAVEX_SOURCE_DIR "/examples/data/ais.cf32";
constexpr int kRate = 48000;
constexpr int kBlock = 10240;
constexpr float kOffsetHz = 10000.0f;

std::vector<CpxBlock*> blocksOf(const std::vector<TYPECPX>& s) {
    std::vector<CpxBlock*> out;
    for (size_t k = 0; k < s.size(); k += kBlock) {
        const int n = int(std::min<size_t>(kBlock, s.size() - k));
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        b->length = uint32_t(n);
        b->samplerate = kRate;
        memcpy(b->data, s.data() + k, size_t(n) * sizeof(TYPECPX));
        out.push_back(b);
    }
    return out;
}

struct Recording {
    std::vector<CpxBlock*> input;   // the receiver's blocks
    std::vector<CpxBlock*> channel; // the DDC's output for them
    uint64_t samples = 0;
    bool ok = false;

    Recording() {
        std::ifstream f(kRecording, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return;
        std::vector<TYPECPX> s(bytes.size() / sizeof(TYPECPX));
        memcpy(s.data(), bytes.data(), s.size() * sizeof(TYPECPX));
        samples = s.size();
        input = blocksOf(s);
        DDCChain ddc;
        ddc.setOutBandwidth(kRate);
        ddc.setLO(kOffsetHz);
        for (const CpxBlock* b : input) {
            CpxBlock* c = CpxBlockCopy(b);
            ddc.push(c, 0);
            CpxBlockFree(c);
            while (CpxBlock* o = ddc.pop()) channel.push_back(o);
        }
        ok = true;
    }
    ~Recording() {
        for (CpxBlock* b : input) CpxBlockFree(b);
        for (CpxBlock* b : channel) CpxBlockFree(b);
    }
};

const Recording& recording() {
    static Recording r;
    return r;
}

void report(benchmark::State& state, uint64_t samples, uint64_t updates) {
    state.SetItemsProcessed(int64_t(samples));
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / kRate, benchmark::Counter::kIsRate);
    state.counters["updates_per_play"] = double(updates);
}

void BM_AISChain(benchmark::State& state) {
    const Recording& rec = recording();
    if (!rec.ok) {
        state.SkipWithError("cannot read the recording");
        return;
    }
    uint64_t updates = 0, plays = 0;
    for (auto _ : state) {
        DDCChain ddc;
        ddc.setOutBandwidth(kRate);
        ddc.setLO(kOffsetHz);
        AISReceiver rx;
        updates = 0;
        for (const CpxBlock* in : rec.input) {
            CpxBlock* b = CpxBlockCopy(in);
            ddc.push(b, 0);
            CpxBlockFree(b);
            while (CpxBlock* o = ddc.pop()) {
                rx.push(o, 0);
                CpxBlockFree(o);
            }
            MarineObject m;
            while (rx.popUpdate(&m)) updates++;
        }
        plays++;
    }
    report(state, plays * rec.samples, updates);
}

void BM_AISDecoderAlone(benchmark::State& state) {
    const Recording& rec = recording();
    if (!rec.ok) {
        state.SkipWithError("cannot read the recording");
        return;
    }
    uint64_t updates = 0, plays = 0;
    for (auto _ : state) {
        AISReceiver rx;
        updates = 0;
        for (const CpxBlock* b : rec.channel) {
            rx.push(b, 0);
            MarineObject m;
            while (rx.popUpdate(&m)) updates++;
        }
        plays++;
    }
    report(state, plays * rec.samples, updates);
}

}  // namespace

BENCHMARK(BM_AISChain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AISDecoderAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
