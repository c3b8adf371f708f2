// The sub-band capture's low-pass and decimation by 8 beside liquid-dsp's
// decimator with the same 513 taps. Items are input samples.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/fir_rate_change.h"

namespace {

// Both benchmarks decimate one identical Gaussian block with taps from the same lowPassTaps call,
// so only the filter code differs. The filters live across iterations and are not reset between
// them. kBlock must stay a multiple of kD, since the liquid side processes kBlock / kD whole
// groups.
constexpr size_t kBlock = 32768;
constexpr int kD = 8;

void BM_SubBand_tavex(benchmark::State& state) {
    const auto x = benchutil::gaussianInput(kBlock, 5, 0.3f);
    const std::vector<float> h = fir_rate::lowPassTaps(1.0 / kD);
    FirDecimator f(h.data(), int(h.size()), kD);
    // Sized by the decimator itself rather than by kBlock / kD, so the buffer follows its own
    // output count.
    std::vector<TYPECPX> y(f.outputsFor(kBlock));
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.execute(x.data(), kBlock, y.data()));
        benchmark::ClobberMemory();
    }
    benchutil::countItems(state, kBlock);
}

void BM_SubBand_liquid(benchmark::State& state) {
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kBlock, 5, 0.3f));
    std::vector<float> h = fir_rate::lowPassTaps(1.0 / kD);
    firdecim_crcf q = firdecim_crcf_create(kD, h.data(), unsigned(h.size()));
    std::vector<liquid_float_complex> y(kBlock / kD);
    for (auto _ : state) {
        // The length argument counts outputs, not inputs: 4096 here, each consuming 8 samples. The
        // const_cast is there because liquid takes a non-const input pointer.
        firdecim_crcf_execute_block(q, const_cast<liquid_float_complex*>(
                                           reinterpret_cast<const liquid_float_complex*>(x.data())),
                                    kBlock / kD, y.data());
        benchmark::ClobberMemory();
    }
    firdecim_crcf_destroy(q);
    benchutil::countItems(state, kBlock);
}

}  // namespace

BENCHMARK(BM_SubBand_tavex);
BENCHMARK(BM_SubBand_liquid);
BENCHMARK_MAIN();
