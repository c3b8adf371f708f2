// A CS16 receiver's conversion to CF32, float(v) / scale for every 16-bit
// value, on each instruction set this machine has, beside a memcpy of the
// output bytes. Sizes: one read of the module's MTU (16384 samples, which
// stays in cache) and a 200 ms block at 10 MS/s (which does not). Items are
// values (two per sample). "fused" is the full scale 32767, which takes the
// product steps; "divided" a scale they do not hold for, which divides.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/cpxblock.h"

namespace {

std::vector<int16_t> received(size_t values) {
    std::mt19937 rng(5);
    std::vector<int16_t> v(values);
    for (auto& x : v) x = int16_t(rng());
    return v;
}

void BM_Cs16Convert(benchmark::State& state) {
    const auto level = Int16Scaler::Level(state.range(0));
    const bool fused = state.range(1) != 0;
    const size_t values = size_t(state.range(2));
    if (level > Int16Scaler::bestLevel()) {
        state.SkipWithError("not on this machine");
        return;
    }
    const Int16Scaler scaler(fused ? 32767.0f : std::numeric_limits<float>::max());
    const std::vector<int16_t> in = received(values);
    std::vector<float> out(values);
    for (auto _ : state) {
        scaler.convert(in.data(), values, out.data(), level);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values));
}

void BM_Cs16Convert_memcpy(benchmark::State& state) {
    const size_t values = size_t(state.range(0));
    const std::vector<float> in(values, 0.5f);
    std::vector<float> out(values);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), values * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values));
}

constexpr int64_t kSizes[] = {2 * 16384, 2 * 2000000};

void levels(benchmark::internal::Benchmark* b) {
    b->ArgNames({"level", "fused", "values"});
    for (int level = 0; level <= int(Int16Scaler::Level::Avx512); level++)
        for (int fused : {1, 0})
            for (int64_t n : kSizes) b->Args({level, fused, n});
}
BENCHMARK(BM_Cs16Convert)->Apply(levels);
BENCHMARK(BM_Cs16Convert_memcpy)->Arg(kSizes[0])->Arg(kSizes[1]);

}  // namespace

BENCHMARK_MAIN();
