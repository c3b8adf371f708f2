// Mode S / ADS-B receiver throughput: framer and decoder over 20 s of 2 MS/s
// traffic (about 1500 frames/s, SNR graded 8..30 dB over the noise of an
// ordinary 8-bit receiver, rms 0.025 of full scale), with frames on the
// 0.5 us sample grid or starting at any time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoders/adsb_receiver.h"
#include "tests/decoders/modes_signal.h"

namespace {

constexpr double kSeconds = 20.0;
constexpr int kFrames = 30000;
constexpr double kNoise = 0.025;  // noise rms, of full scale
constexpr uint32_t kBlock = 65536;

struct Recording {
    std::vector<std::complex<float>> cf32;
    std::vector<int8_t> cs8;
};

Recording render(double gridUs) {
    using namespace modes_test;
    const double us = kSeconds * 1e6;
    const TrafficMix mix = TrafficMix::make(kFrames, us, 20240402, gridUs, 130.0, 300);
    Renderer r(2e6, size_t(us * 2), 1);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> snr(8.0, 30.0);
    for (const Planned& p : mix.frames) r.frame(p.frame, p.startUs, kNoise * std::pow(10.0, snr(rng) / 20));
    r.noise(kNoise);
    Recording out;
    out.cs8 = r.cs8(127.5); // full scale: noise ~3 counts
    out.cf32 = std::move(r.iq);
    return out;
}

const Recording& recording(bool anyStart) {
    static const std::unique_ptr<Recording> grid = std::make_unique<Recording>(render(0.5));
    static std::unique_ptr<Recording> any;
    if (!anyStart) return *grid;
    if (!any) any = std::make_unique<Recording>(render(0.0));
    return *any;
}

void BM_ADSB_tavex(benchmark::State& state) {
    const IQSampleType type = state.range(0) == 0 ? CF32 : CS8T;
    const bool anyStart = state.range(1) != 0;
    const Recording& rec = recording(anyStart);
    const size_t n = rec.cf32.size();
    const size_t width = type == CF32 ? sizeof(TYPECPX) : sizeof(CS8b);
    const uint8_t* base = type == CF32 ? reinterpret_cast<const uint8_t*>(rec.cf32.data())
                                       : reinterpret_cast<const uint8_t*>(rec.cs8.data());
    int64_t updates = 0;
    for (auto _ : state) {
        ADSBReceiver rx;
        updates = 0;
        CpxBlock b;
        memset(&b, 0, sizeof(b));
        b.type = type;
        b.channels = 1;
        b.samplerate = ADSBReceiver::kSampleRateHz;
        for (size_t k = 0; k < n; k += kBlock) {
            b.length = uint32_t(std::min<size_t>(kBlock, n - k));
            b.data = const_cast<uint8_t*>(base + k * width);
            rx.process(&b, 0);
            ADSBReport r;
            while (rx.popUpdate(&r)) updates++;
        }
        benchmark::DoNotOptimize(updates);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    state.counters["realtime_x"] =
        benchmark::Counter(double(n) / 2e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["updates"] = double(updates);
    state.SetLabel(std::string(type == CF32 ? "CF32" : "CS8") + (anyStart ? " any start" : " grid"));
}

} // namespace

// Args: sample type (0 CF32, 2 CS8), frames at any start (1) or on the grid (0).
BENCHMARK(BM_ADSB_tavex)
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK_MAIN();
