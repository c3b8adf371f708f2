// Polyphase FFT channelizer against liquid-dsp's firpfbch analyzer with the
// same prototype (M channels, P taps per channel); items are input samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/polyphase_filter_bank.h"

namespace {

// Both benchmarks push the same Gaussian input through an M-channel analyzer, M samples at a time,
// and read one output value so the work is kept. The liquid side asks a PolyphaseFilterBank for
// its taps per channel and builds its own prototype of that length. 65536 divides evenly by 8, 64
// and 512, so the registered sizes leave no remainder.
const size_t kSamples = 1 << 16;

std::vector<TYPECPX> input() { return benchutil::gaussianInput(kSamples); }

// The same exact-Blackman windowed sinc the bank builds.
std::vector<float> prototype(int M, int P) {
    // P taps for each of M channels, the M * P coefficients firpfbch_crcf_create reads from the
    // array.
    const int n = M * P;
    std::vector<float> h(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        const double t = 2 * M_PI * i / n;
        const double w = 0.4265907136715391 - 0.4965606190885641 * cos(t) + 0.07684866723989682 * cos(2 * t);
        const int j = i - n / 2;
        // The centre tap is handled apart because the sinc would be 0/0 there. The window is 1 at
        // the centre, so for M = 8 that tap is 1/8 = 0.125, and the sinc crosses zero every 8 taps
        // away from it.
        h[i] = float(j == 0 ? w / M : w * sin(M_PI * j / M) / (M_PI * j / M) / M);
    }
    return h;
}

void BM_PolyphaseFilterBank_tavex(benchmark::State& state) {
    const int M = int(state.range(0));
    const auto in = input();
    PolyphaseFilterBank bank(M);
    for (auto _ : state) {
        for (size_t f = 0; f + size_t(M) <= in.size(); f += size_t(M)) {
            bank.put(in.data() + f);
            TYPECPX first = bank.getOutput()[0];
            benchmark::DoNotOptimize(first);
        }
    }
    benchutil::countItems(state, int64_t(in.size() / size_t(M) * size_t(M)));
    state.counters["taps_per_channel"] = bank.getTapsPerChannel();
}

void BM_PolyphaseFilterBank_liquid(benchmark::State& state) {
    const int M = int(state.range(0));
    // A temporary bank, built only to read P, so that both sides keep equal filter lengths if the
    // bank's default changes.
    const int P = PolyphaseFilterBank(M).getTapsPerChannel();
    // Done before the channelizer below is created, since that is when its FFT plan is made.
    FFTWMT::makePlannerThreadSafe();
    auto h = prototype(M, P);
    firpfbch_crcf q = firpfbch_crcf_create(LIQUID_ANALYZER, unsigned(M), unsigned(P), h.data());
    const auto in = input();
    std::vector<std::complex<float>> x = benchutil::toComplex(in);
    std::vector<std::complex<float>> y(static_cast<size_t>(M));
    for (auto _ : state) {
        for (size_t f = 0; f + size_t(M) <= x.size(); f += size_t(M)) {
            firpfbch_crcf_analyzer_execute(q, x.data() + f, y.data());
            benchmark::DoNotOptimize(y[0]);
        }
    }
    firpfbch_crcf_destroy(q);
    benchutil::countItems(state, int64_t(x.size() / size_t(M) * size_t(M)));
    state.counters["taps_per_channel"] = P;
}

}  // namespace

BENCHMARK(BM_PolyphaseFilterBank_tavex)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(BM_PolyphaseFilterBank_liquid)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK_MAIN();
