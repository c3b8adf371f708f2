// Blocks to waterfall palette rows, in input samples per second: our
// slicing, Blackman-Nuttall FFT and painting beside liquid-dsp's spgramcf
// (window N, Blackman-Harris, one transform and one PSD per row) painted
// the same way. 2.4 MS/s input, 15 rows per second.
//
// Timed by the wall clock (any thread's work counts), and the process's
// processor time (user + system, getrusage) per iteration is the counter
// "process_cpu_s". waterfall_rows.py runs both sides interleaved and gives
// the medians and their ratios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/waterfall_rows.h"

#include <liquid/liquid.h>

namespace {

constexpr int64_t kRate = 2400000;
constexpr int kFps = 15;
constexpr size_t kBlock = 16384;

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The process's processor seconds per iteration since `from`.
void countProcessCpu(benchmark::State& state, double from) {
    state.counters["process_cpu_s"] = (processCpuSeconds() - from) / double(std::max<int64_t>(state.iterations(), 1));
}

void BM_WaterfallRows_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = benchutil::gaussianInput(kBlock * 64, 5, 0.1f);
    SpectrumSlices slices(n, kFps);
    SpectrumLevels levels(n);
    std::vector<float> row(static_cast<size_t>(n));
    std::vector<uint8_t> px(static_cast<size_t>(n));
    // The blocks as a receiver hands them over, made before the clock runs
    // (the peer reads the same samples in place).
    std::vector<CpxBlock*> blocks;
    for (size_t at = 0; at < x.size(); at += kBlock) {
        CpxBlock* b = CpxBlockAlloc(int(kBlock), 1, CF32);
        memcpy(b->data, &x[at], kBlock * sizeof(TYPECPX));
        b->length = uint32_t(kBlock);
        b->samplerate = kRate;
        blocks.push_back(b);
    }
    size_t next = 0;
    int64_t rows = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        slices.append(blocks[next]);
        next = (next + 1) % blocks.size();
        while (CpxBlock* s = slices.pop()) {
            levels.compute(s, row.data());
            CpxBlockFree(s);
            float lo = 200, hi = -200;
            paintRow(row.data(), n, -100.0f, -30.0f, px.data(), lo, hi);
            rows++;
        }
        benchmark::DoNotOptimize(px.data());
    }
    countProcessCpu(state, cpu0);
    for (CpxBlock* b : blocks) CpxBlockFree(b);
    benchutil::countItems(state, int64_t(kBlock));
    state.counters["rows"] = double(rows);
}

void BM_WaterfallRows_liquid(benchmark::State& state) {
    FFTWMT::makePlannerThreadSafe();
    const int n = int(state.range(0));
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kBlock * 64, 5, 0.1f));
    const unsigned delay = unsigned(kRate / kFps);
    spgramcf q = spgramcf_create(unsigned(n), LIQUID_WINDOW_BLACKMANHARRIS, unsigned(n), delay);
    std::vector<float> row(static_cast<size_t>(n));
    std::vector<uint8_t> px(static_cast<size_t>(n));
    size_t at = 0, since = 0;
    int64_t rows = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        // Written up to each row boundary, one PSD per row.
        size_t left = kBlock;
        while (left > 0) {
            const size_t k = std::min(left, size_t(delay) - since);
            spgramcf_write(q, const_cast<std::complex<float>*>(&x[at]), unsigned(k));
            at = (at + k) % x.size();
            left -= k;
            since += k;
            if (since == delay) {
                since = 0;
                spgramcf_get_psd(q, row.data());
                spgramcf_clear(q);
                float lo = 200, hi = -200;
                paintRow(row.data(), n, -100.0f, -30.0f, px.data(), lo, hi);
                rows++;
            }
        }
        benchmark::DoNotOptimize(px.data());
    }
    countProcessCpu(state, cpu0);
    spgramcf_destroy(q);
    benchutil::countItems(state, int64_t(kBlock));
    state.counters["rows"] = double(rows);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1024, 4096, 8192}) b->Arg(n);
    b->UseRealTime();
}

} // namespace

BENCHMARK(BM_WaterfallRows_tavex)->Apply(sizes);
BENCHMARK(BM_WaterfallRows_liquid)->Apply(sizes);
BENCHMARK_MAIN();
