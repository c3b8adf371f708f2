// FFT accumulator against liquid-dsp's spectral periodogram doing the same
// work: non-overlapping windowed transforms of N samples, averaged ten at a
// time, fed with 2.4 MS/s receiver-sized blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <liquid/liquid.h>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/fft_accumulator.h"

namespace {

// Both benchmarks push the same block of samples through once per iteration and collect averaged
// spectra as they become ready. The block is not a whole number of results: with N = 2048 one
// result takes 20480 samples, so a block holds 12.8 of them. What is left over therefore carries
// into the next iteration on the liquid side.
constexpr int kBlock = 262144;  // about 109 ms at 2.4 MS/s
constexpr int kPerResult = 10;

std::vector<TYPECPX> testSignal() { return benchutil::carrierInput(kBlock, 0.01f, 0.3f, 7); }

void BM_FFTAccumulator_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    CpxBlock* b = benchutil::makeBlock(x.data(), x.size(), 2400000, 100000000);
    FFTAccumulator acc(n, kPerResult);
    for (auto _ : state) {
        acc.pushIQ(b);
        // One push can complete several results, so the loop drains until pop returns null. Each
        // popped vector belongs to the caller and is deleted here.
        while (DVector* v = acc.pop(false)) {
            benchmark::DoNotOptimize(v->levels.data());
            delete v;
        }
    }
    CpxBlockFree(b);
    benchutil::countItems(state, kBlock);
}

void BM_FFTAccumulator_liquid(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = testSignal();
    std::vector<std::complex<float>> in = benchutil::toComplex(x);
    // A delay equal to the window length starts each transform where the previous one ended, which
    // gives the non-overlapping segments.
    spgramcf q = spgramcf_create(unsigned(n), LIQUID_WINDOW_BLACKMANHARRIS, unsigned(n), unsigned(n));
    std::vector<float> psd(n);
    const int chunk = n * kPerResult;
    // Lives outside the timing loop because an average may span two passes.
    int pending = 0;  // samples written towards the next result
    for (auto _ : state) {
        int pos = 0;
        while (pos < kBlock) {
            // Stops at the end of the average or of the block, whichever comes first. With N =
            // 2048 the first pass ends with 16384 samples pending, so the next one begins by
            // writing 4096.
            const int m = std::min(chunk - pending, kBlock - pos);
            spgramcf_write(q, in.data() + pos, unsigned(m));
            pos += m;
            pending += m;
            if (pending == chunk) {
                spgramcf_get_psd(q, psd.data());
                benchmark::DoNotOptimize(psd.data());
                // Starts a new average; without it later results would still include the earlier
                // transforms.
                spgramcf_clear(q);
                pending = 0;
            }
        }
    }
    spgramcf_destroy(q);
    benchutil::countItems(state, kBlock);
}

}  // namespace

BENCHMARK(BM_FFTAccumulator_tavex)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFTAccumulator_liquid)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
