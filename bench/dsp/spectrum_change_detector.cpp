// Power spectrum change detector against liquid-dsp's spectral periodogram
// over the same samples: one run per 2.4 MS/s receiver-sized block, M = block
// length / N non-overlapping windowed frames averaged into one spectrum. The
// detector's run also copies the block through its window and updates the
// activity map.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <liquid/liquid.h>
#include <vector>

#include "dsp/spectrum_change_detector.h"

namespace {

constexpr int kBlock = 262144;  // about 109 ms at 2.4 MS/s

std::vector<TYPECPX> testSignal() {
    std::vector<TYPECPX> x(kBlock);
    uint32_t s = 11;
    for (int i = 0; i < kBlock; i++) {
        s = s * 1664525u + 1013904223u;
        const float noise = float(s >> 8) / float(1u << 24) - 0.5f;
        const float on = (i / 65536) % 2 ? 0.2f : 0.0f;  // a carrier that comes and goes
        x[i] = TYPECPX{on * std::cos(0.7f * i) + 0.01f * noise, on * std::sin(0.7f * i) - 0.01f * noise};
    }
    return x;
}

void BM_SpectrumChangeDetector_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    CpxBlock* b = CpxBlockAlloc(kBlock, 1, CF32);
    memcpy(b->data, x.data(), x.size() * sizeof(TYPECPX));
    b->length = kBlock;
    b->samplerate = 2400000;
    b->center_freq = 100000000;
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
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_SpectrumChangeDetector_liquid(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    std::vector<std::complex<float>> in(kBlock);
    for (int i = 0; i < kBlock; i++) in[i] = {x[i].re, x[i].im};
    spgramcf q = spgramcf_create(unsigned(n), LIQUID_WINDOW_BLACKMANHARRIS, unsigned(n), unsigned(n));
    std::vector<float> psd(n);
    for (auto _ : state) {
        spgramcf_write(q, in.data(), kBlock);
        spgramcf_get_psd(q, psd.data());
        benchmark::DoNotOptimize(psd.data());
        spgramcf_clear(q);
    }
    spgramcf_destroy(q);
    state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace

BENCHMARK(BM_SpectrumChangeDetector_tavex)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrumChangeDetector_liquid)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
