// Overlap-save FIR against liquid-dsp's FFT filter (fftfilt) with the same
// taps and FFT size; items are input samples. Argument: FFT size (designed
// low-pass of N/4+1 taps).
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/overlap_save_fir.h"

namespace {

const unsigned kChunk = 4096;
const size_t kSamples = 1 << 17;

std::vector<TYPECPX> input() { return benchutil::gaussianInput(kSamples); }

void BM_OverlapSaveFir_tavex(benchmark::State& state) {
    const int N = int(state.range(0));
    const auto in = input();
    // get(out, 0) hands over everything waiting: up to N + 2 chunks.
    std::vector<TYPECPX> work(in), out(static_cast<size_t>(N) + 4 * kChunk);
    OverlapSaveFir f(0.2f, kChunk, kChunk * 2, N);
    for (auto _ : state) {
        for (size_t p = 0; p < work.size(); p += kChunk) {
            f.append(work.data() + p, kChunk);
            benchmark::DoNotOptimize(f.get(out.data(), 0));
        }
    }
    benchutil::countItems(state, int64_t(in.size()));
    state.counters["taps"] = f.getTapCount();
}

void BM_OverlapSaveFir_liquid(benchmark::State& state) {
    const int N = int(state.range(0));
    FFTWMT::makePlannerThreadSafe();
    int L = 0;
    double* h = OverlapSaveFir::calc_filter(1.0, 0.0, 0.1, N / 8, 55.0, &L);
    std::vector<float> taps(h, h + L);
    free(h);
    const unsigned n = unsigned(N / 2);  // block; liquid's FFT is 2n = N
    fftfilt_crcf q = fftfilt_crcf_create(taps.data(), unsigned(L), n);
    const auto in = input();
    std::vector<std::complex<float>> x = benchutil::toComplex(in);
    std::vector<std::complex<float>> y(n);
    for (auto _ : state) {
        for (size_t p = 0; p + n <= x.size(); p += n) {
            fftfilt_crcf_execute(q, x.data() + p, y.data());
            benchmark::DoNotOptimize(y[0]);
        }
    }
    fftfilt_crcf_destroy(q);
    benchutil::countItems(state, int64_t(x.size() / n * n));
    state.counters["taps"] = L;
}

}  // namespace

BENCHMARK(BM_OverlapSaveFir_tavex)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_OverlapSaveFir_liquid)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK_MAIN();
