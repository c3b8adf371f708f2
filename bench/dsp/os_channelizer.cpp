// Overlap-save channelizer against liquid-dsp's polyphase channelizer
// (firpfbch analyzer): M channels of bandwidth R/M spread over the band, the
// same prototype length (4097 taps) on both sides; items are input samples.
// Argument: channel count. The bank runs at FFT and block size 65536.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/os_channelizer.h"

namespace {

const double kRate = 2048000.0;
const int kFFTSize = 65536;
const size_t kSamples = 1 << 18;

std::vector<TYPECPX> input() { return benchutil::gaussianInput(kSamples); }

void BM_OsChannelizer_tavex(benchmark::State& state) {
    const int M = int(state.range(0));
    const auto in = input();
    OverlapSaveMultichannel bank(kRate, M, kFFTSize, kFFTSize);
    for (int k = 0; k < M; k++) {
        const int c = bank.allocChannel(int(kRate / M), 1);
        bank.setCenterOfWindow(c, (k - M / 2 + 0.5) * kRate / M);
        bank.enterActiveState(c);
    }
    int64_t outputs = 0;
    for (auto _ : state) {
        for (size_t p = 0; p < in.size(); p += kFFTSize) {
            if (bank.put(in.data() + p, kFFTSize) != 1) continue;
            for (int k = 0; k < M; k++) {
                if (CpxBlock* b = bank.get(k, 0)) {
                    outputs += b->length;
                    CpxBlockFree(b);
                }
            }
        }
    }
    benchutil::countItems(state, int64_t(in.size()));
    state.counters["outputs"] = benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
}

void BM_OsChannelizer_liquid(benchmark::State& state) {
    const int M = int(state.range(0));
    FFTWMT::makePlannerThreadSafe();
    // Prototype of 2*M*m+1 taps: m = 2048/M gives the bank's 4097.
    firpfbch_crcf q = firpfbch_crcf_create_kaiser(LIQUID_ANALYZER, unsigned(M), unsigned(2048 / M), 55.0f);
    const auto in = input();
    std::vector<std::complex<float>> x = benchutil::toComplex(in);
    std::vector<std::complex<float>> y(static_cast<size_t>(M));
    int64_t outputs = 0;
    for (auto _ : state) {
        for (size_t p = 0; p + size_t(M) <= x.size(); p += size_t(M)) {
            firpfbch_crcf_analyzer_execute(q, x.data() + p, y.data());
            benchmark::DoNotOptimize(y[0]);
            outputs += M;
        }
    }
    firpfbch_crcf_destroy(q);
    benchutil::countItems(state, int64_t(x.size() / size_t(M) * size_t(M)));
    state.counters["outputs"] = benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OsChannelizer_tavex)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OsChannelizer_liquid)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
