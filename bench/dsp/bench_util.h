// Inputs and counters the DSP benchmarks share, so that both sides of a
// tavex/peer pair are fed the same samples and counted the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "radio/cpxblock.h"

namespace benchutil {

// Gaussian complex samples, `sigma` per component, the same for the same seed.
inline std::vector<TYPECPX> gaussianInput(size_t n, unsigned seed = 1, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<TYPECPX> x(n);
    for (auto& v : x) v = TYPECPX{g(rng), g(rng)};
    return x;
}

// The same samples as std::complex<float>, the type liquid-dsp's objects take.
inline std::vector<std::complex<float>> toComplex(const std::vector<TYPECPX>& x) {
    std::vector<std::complex<float>> y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = {x[i].re, x[i].im};
    return y;
}

// A CF32 block holding a copy of `n` interleaved float pairs.
inline CpxBlock* makeBlock(const void* samples, size_t n, int64_t rate, int64_t center = 0) {
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    memcpy(b->data, samples, n * sizeof(TYPECPX));
    b->length = uint32_t(n);
    b->samplerate = rate;
    b->center_freq = center;
    return b;
}

// Items are input samples: `per_iteration` of them each pass.
inline void countItems(benchmark::State& state, int64_t per_iteration) {
    state.SetItemsProcessed(int64_t(state.iterations()) * per_iteration);
}

}  // namespace benchutil
