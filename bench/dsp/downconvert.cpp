// Down-converter at 2.4 MS/s to a 25 kHz channel (75 kHz out), beside
// liquid-dsp's NCO plus multi-stage resampler doing the same job. Items are
// input samples.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/ddc.h"

namespace {

constexpr float kRate = 2400000.0f;
constexpr float kBandwidth = 25000.0f;
constexpr float kOffset = 312500.0f;
// Both cascades reject aliases of the channel by more than 100 dB.
constexpr float kLiquidAttenuationDb = 100.0f;

std::vector<TYPECPX> input(size_t n) { return benchutil::gaussianInput(n, 1, 0.3f); }

void BM_DownConvert_tavex(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto x = input(n);
    std::vector<TYPECPX> work(n), out(n);
    CDownConvert d;
    d.SetDataRate(kRate, kBandwidth);
    d.SetFrequency(-kOffset);
    for (auto _ : state) {
        // The mixer works in place, so every pass starts from a fresh copy.
        memcpy(work.data(), x.data(), n * sizeof(TYPECPX));
        benchmark::DoNotOptimize(d.ProcessData(int(n), work.data(), out.data()));
        benchmark::ClobberMemory();
    }
    benchutil::countItems(state, int64_t(n));
}

void BM_DownConvert_liquid(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto x = input(n);
    std::vector<liquid_float_complex> mixed(n), out(n);
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, float(2.0 * M_PI * kOffset / kRate));
    msresamp_crcf resamp = msresamp_crcf_create(3.0f * kBandwidth / kRate, kLiquidAttenuationDb);
    auto* in = reinterpret_cast<liquid_float_complex*>(const_cast<TYPECPX*>(x.data()));
    for (auto _ : state) {
        unsigned produced = 0;
        nco_crcf_mix_block_down(nco, in, mixed.data(), unsigned(n));
        msresamp_crcf_execute(resamp, mixed.data(), unsigned(n), out.data(), &produced);
        benchmark::DoNotOptimize(produced);
        benchmark::ClobberMemory();
    }
    msresamp_crcf_destroy(resamp);
    nco_crcf_destroy(nco);
    benchutil::countItems(state, int64_t(n));
}

} // namespace

BENCHMARK(BM_DownConvert_tavex)->Arg(65536)->Arg(262144);
BENCHMARK(BM_DownConvert_liquid)->Arg(65536)->Arg(262144);
BENCHMARK_MAIN();
