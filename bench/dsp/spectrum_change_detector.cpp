// Power spectrum change detector against liquid-dsp's spectral periodogram
// over the same samples: one run per 2.4 MS/s receiver-sized block, M = block
// length / N non-overlapping windowed frames averaged into one spectrum. The
// detector's run also copies the block through its window and updates the
// activity map.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <liquid/liquid.h>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/spectrum_change_detector.h"

namespace {

constexpr int kBlock = 262144;  // about 109 ms at 2.4 MS/s

// A carrier that comes and goes every 65536 samples.
std::vector<TYPECPX> testSignal() { return benchutil::carrierInput(kBlock, 0.7f, 0.2f, 11, 65536); }

void BM_SpectrumChangeDetector_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    CpxBlock* b = benchutil::makeBlock(x.data(), x.size(), 2400000, 100000000);
    b->from_stream = 0;
    SpectrumChangeDetector d(100000000, n, 10);
    int64_t ts = 0;
    for (auto _ : state) {
        b->timestamp = ts += 109;
        d.addIQData(b, false);
        benchmark::DoNotOptimize(d.runDetector());
        d.clearDetections();
    }
    CpxBlockFree(b);
    benchutil::countItems(state, kBlock);
}

void BM_SpectrumChangeDetector_liquid(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    std::vector<std::complex<float>> in = benchutil::toComplex(x);
    spgramcf q = spgramcf_create(unsigned(n), LIQUID_WINDOW_BLACKMANHARRIS, unsigned(n), unsigned(n));
    std::vector<float> psd(n);
    for (auto _ : state) {
        spgramcf_write(q, in.data(), kBlock);
        spgramcf_get_psd(q, psd.data());
        benchmark::DoNotOptimize(psd.data());
        spgramcf_clear(q);
    }
    spgramcf_destroy(q);
    benchutil::countItems(state, kBlock);
}

}  // namespace

BENCHMARK(BM_SpectrumChangeDetector_tavex)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrumChangeDetector_liquid)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
