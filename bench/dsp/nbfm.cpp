// FM demodulation of 48 kHz blocks: the NBFM modem's demodulate (a new
// sample block per call around liquid-dsp's discriminator) beside
// liquid-dsp's freqdem alone on a preallocated buffer. Items are samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdint>

#include <liquid/liquid.h>

#include <cmath>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/analog_modems.h"

namespace {

// Both benchmarks demodulate the same synthetic FM tone from fmInput, n samples per iteration.
// kIndex sets the input's deviation as well as both demodulators, so changing it keeps the three
// in step. The modem side includes freeing the block it gets back, while the liquid side rewrites
// one vector.
constexpr float kIndex = 0.25f;

std::vector<TYPECPX> fmInput(size_t n) {
    std::vector<TYPECPX> x(n);
    double ph = 0;
    for (size_t k = 0; k < n; k++) {
        x[k] = {float(std::cos(ph)), float(std::sin(ph))};
        // Adds the instantaneous frequency to the phase. The peak step is 0.25 * 0.5 = 0.125
        // cycles per sample, 6 kHz at 48 kHz, swept by a 1 kHz tone that repeats every 48 samples.
        ph += 2 * M_PI * kIndex * 0.5 * std::sin(2 * M_PI * 1000 * double(k) / 48000);
    }
    return x;
}

void BM_NBFM_tavex(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto x = fmInput(n);
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    b->length = uint32_t(n);
    b->samplerate = 48000;
    std::copy(x.begin(), x.end(), static_cast<TYPECPX*>(b->data));
    NbfmModem m;
    m.configure(kIndex, false, 0);
    for (auto _ : state) {
        FloatBlock* y = m.demodulate(b);
        benchmark::DoNotOptimize(y->data);
        // The caller owns each returned block; without this the loop would leak one per iteration.
        FloatBlockFree(y);
    }
    CpxBlockFree(b);
    benchutil::countItems(state, int64_t(n));
}

void BM_NBFM_liquid(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    auto x = fmInput(n);
    std::vector<float> y(n);
    freqdem q = freqdem_create(kIndex);
    // Relies on TYPECPX having the layout of std::complex<float>, two consecutive floats.
    auto* in = reinterpret_cast<std::complex<float>*>(x.data());
    for (auto _ : state) {
        freqdem_demodulate_block(q, in, unsigned(n), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    freqdem_destroy(q);
    benchutil::countItems(state, int64_t(n));
}

} // namespace

BENCHMARK(BM_NBFM_tavex)->Arg(4800)->Arg(48000);
BENCHMARK(BM_NBFM_liquid)->Arg(4800)->Arg(48000);
BENCHMARK_MAIN();
