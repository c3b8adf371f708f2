// IQData conversion of integer samples to CF32, beside a plain memcpy of the
// same input bytes. Each iteration converts a fresh block (made outside the
// timed region), as a receiver's CS16 or CS8 block is converted once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "objects/iqdata.h"

namespace {

std::vector<char> randomBytes(size_t n) {
    std::vector<char> v(n);
    std::mt19937 rng(1);
    for (char& c : v) c = char(rng());
    return v;
}

void convert(benchmark::State& state, IQSampleType type) {
    const int n = int(state.range(0));
    const size_t bytes = size_t(n) * iqSampleWidth(type);
    const std::vector<char> src = randomBytes(bytes);
    IQData iq;
    for (auto _ : state) {
        state.PauseTiming();
        CpxBlock* b = CpxBlockAlloc(n, 1, type);
        memcpy(b->data, src.data(), bytes);
        b->length = uint32_t(n);
        b->scale = 127.0f;
        iq.setIQData(b);
        state.ResumeTiming();
        benchmark::DoNotOptimize(iq.getDataRef(true)->data);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void copy(benchmark::State& state, IQSampleType type) {
    const int n = int(state.range(0));
    const size_t bytes = size_t(n) * iqSampleWidth(type);
    const std::vector<char> src = randomBytes(bytes);
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh destination, as the conversion writes into a new buffer.
        void* dst = alignedZeroAlloc(bytes);
        state.ResumeTiming();
        memcpy(dst, src.data(), bytes);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        state.PauseTiming();
        free(dst);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_IQConvertCS16_tavex(benchmark::State& state) { convert(state, CS16T); }
void BM_IQConvertCS16_memcpy(benchmark::State& state) { copy(state, CS16T); }
void BM_IQConvertCS8_tavex(benchmark::State& state) { convert(state, CS8T); }
void BM_IQConvertCS8_memcpy(benchmark::State& state) { copy(state, CS8T); }

} // namespace

BENCHMARK(BM_IQConvertCS16_tavex)->Arg(16384)->Arg(262144)->Arg(2097152);
BENCHMARK(BM_IQConvertCS16_memcpy)->Arg(16384)->Arg(262144)->Arg(2097152);
BENCHMARK(BM_IQConvertCS8_tavex)->Arg(16384)->Arg(262144)->Arg(2097152);
BENCHMARK(BM_IQConvertCS8_memcpy)->Arg(16384)->Arg(262144)->Arg(2097152);

// Large blocks come from the heap and are reused, as in a long-running
// process (glibc raises its mmap threshold after the first large free):
// the numbers then show the conversion, not first-touch page faults.
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
