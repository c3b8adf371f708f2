// Fractional resampler beside liquid-dsp's arbitrary resampler with the same
// interpolation length (48 inputs per output). The argument is the step
// (input rate / output rate) in thousandths: 1088 is 48 kHz to 44.1 kHz,
// 3000 is 75 kHz to 25 kHz, 919 is 44.1 kHz to 48 kHz. Items are input
// samples.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/fractional_resampler.h"

namespace {

constexpr unsigned kBlock = 16384;

std::vector<TYPECPX> input(size_t n) { return benchutil::gaussianInput(n, 2, 0.3f); }

float stepOf(const benchmark::State& state) {
    return state.range(0) == 1088 ? 48000.0f / 44100.0f : state.range(0) == 919 ? 44100.0f / 48000.0f : float(state.range(0)) / 1000.0f;
}

void BM_Resampler_tavex(benchmark::State& state) {
    const float step = stepOf(state);
    const auto x = input(kBlock);
    std::vector<TYPECPX> out(size_t(kBlock / step) + 2);
    CFractResampler r;
    r.Init(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.Resample(kBlock, step, x.data(), out.data()));
        benchmark::ClobberMemory();
    }
    benchutil::countItems(state, kBlock);
}

void BM_Resampler_liquid(benchmark::State& state) {
    const float step = stepOf(state);
    const auto x = input(kBlock);
    std::vector<liquid_float_complex> out(size_t(kBlock / step) + 4);
    // Semi-length 24: 48 taps per output; cut-off near the input's Nyquist
    // like the sinc table; 256 filters in the bank.
    resamp_crcf q = resamp_crcf_create(1.0f / step, 24, 0.45f, 60.0f, 256);
    auto* in = reinterpret_cast<liquid_float_complex*>(const_cast<TYPECPX*>(x.data()));
    for (auto _ : state) {
        unsigned produced = 0;
        resamp_crcf_execute_block(q, in, kBlock, out.data(), &produced);
        benchmark::DoNotOptimize(produced);
        benchmark::ClobberMemory();
    }
    resamp_crcf_destroy(q);
    benchutil::countItems(state, kBlock);
}

} // namespace

BENCHMARK(BM_Resampler_tavex)->Arg(1088)->Arg(3000)->Arg(919);
BENCHMARK(BM_Resampler_liquid)->Arg(1088)->Arg(3000)->Arg(919);
BENCHMARK_MAIN();
