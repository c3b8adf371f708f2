// Power spectra of a whole block (DSP.powerFFT's computation) and averaged
// spectra of a stream (JFFTAccumulator), in spectra per second. Arguments:
// FFT size N and the number of input samples. bench/dsp/power_spectra.py
// runs numpy on the same work beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/dsp_functions.h"
#include "objects/fft_accumulator_obj.h"

namespace {

// One benchmark transforms a whole block in a single call; the other feeds a stream to an
// accumulator and drains its results. Both take N and the sample count from sizes() and report
// spectra per second and nanoseconds per sample. In the accumulator case, the piece length and the
// drain loop work together to keep the result queue from filling.
constexpr int kAccumulate = 16;  // spectra per JFFTAccumulator result

void BM_PowerFFT_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const size_t samples = size_t(state.range(1));
    const std::vector<TYPECPX> x = benchutil::gaussianInput(samples);
    // The count comes from the library with the same arguments as the timed call, so out has room
    // for n floats per spectrum.
    const size_t spectra = dspfn::powerSpectrumCount(samples, n, 0, 0);
    std::vector<float> out(spectra * size_t(n));
    for (auto _ : state) {
        dspfn::powerSpectra(x.data(), samples, n, 0, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["spectra_per_second"] =
        benchmark::Counter(double(spectra), benchmark::Counter::kIsIterationInvariantRate);
    // The rate is samples * 1e-9 per second of run time, and kInvert flips it into nanoseconds per
    // sample. For example, 10000 samples in 20 us give 0.5, shown as 2.
    state.counters["ns_per_sample"] = benchmark::Counter(double(samples) * 1e-9,
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_FFTAccumulator_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const size_t samples = size_t(state.range(1));
    std::vector<TYPECPX> x = benchutil::gaussianInput(samples);
    // Pushed in pieces of 8 results, each drained before the next: the
    // result queue holds 10.
    const size_t piece = size_t(n) * kAccumulate * 8;
    // Only a view: data is pointed into x for each piece, so x must outlive the pushes and the
    // block itself is never freed.
    CpxBlock block{};
    block.type = CF32;
    block.channels = 1;
    block.samplerate = 1000000;
    block.center_freq = 100000000;
    block.scale = 1.0f;
    std::vector<float> levels(static_cast<size_t>(n));
    JFFTAccumulator acc(nullptr, nullptr, "bench");
    const int accumulate = kAccumulate;
    acc.configure(&n, &accumulate);
    for (auto _ : state) {
        for (size_t p = 0; p < samples; p += piece) {
            block.data = x.data() + p;
            // The last piece may be short. With n = 1024 a piece is 131072 samples, so 1000000
            // samples make seven full pieces and one of 82496.
            block.length = uint32_t(std::min(piece, samples - p));
            block.capacity = int32_t(block.length);
            acc.push(&block);
            while (acc.getData(levels.data(), n)) benchmark::DoNotOptimize(levels.data());
        }
    }
    // Counts input transforms, not averaged results: 1000000 samples at n = 1024 count as 976.
    state.counters["spectra_per_second"] =
        benchmark::Counter(double(samples / size_t(n)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ns_per_sample"] = benchmark::Counter(double(samples) * 1e-9,
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
    // The smallest runs push less than one averaged result needs: 10000 samples against 16 * 1024
    // = 16384.
    for (int n : {1024, 4096})
        for (int64_t samples : {10000, 100000, 1000000, 10000000}) b->Args({n, samples});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_PowerFFT_tavex)->Apply(sizes);
BENCHMARK(BM_FFTAccumulator_tavex)->Apply(sizes);
BENCHMARK_MAIN();
