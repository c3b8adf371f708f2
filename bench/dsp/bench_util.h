// Inputs and counters the DSP benchmarks share, so that both sides of a
// tavex/peer pair are fed the same samples and counted the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/cpxblock.h"

namespace benchutil {

// Gaussian complex samples, `sigma` per component, the same for the same seed.
inline std::vector<TYPECPX> gaussianInput(size_t n, unsigned seed = 1, float sigma = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, sigma);
    std::vector<TYPECPX> x(n);
    for (auto& v : x) v = TYPECPX{g(rng), g(rng)};
    return x;
}

// A carrier of `amplitude` at `w` radians per sample over uniform noise of
// +-0.005, the same for the same seed. With `gate` > 0 the carrier comes and
// goes: off for the first `gate` samples, on for the next, and so on.
inline std::vector<TYPECPX> carrierInput(int n, float w, float amplitude, uint32_t seed, int gate = 0) {
    std::vector<TYPECPX> x(n);
    uint32_t s = seed;
    for (int i = 0; i < n; i++) {
        s = s * 1664525u + 1013904223u;
        const float noise = float(s >> 8) / float(1u << 24) - 0.5f;
        const float a = gate == 0 || (i / gate) % 2 ? amplitude : 0.0f;
        x[i] = TYPECPX{a * std::cos(w * i) + 0.01f * noise, a * std::sin(w * i) - 0.01f * noise};
    }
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
