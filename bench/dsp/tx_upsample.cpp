// The transmit path's per-block work beside liquid-dsp: upsampling by n
// with the same 513 taps, conversion to 16-bit and the copy to the sink.
// The argument is n; items are output samples.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/fir_rate_change.h"
#include "radio/tx_upsampler.h"

namespace {

// Both benchmarks turn one Gaussian block into interleaved 16-bit I/Q in a sink buffer. The tavex
// side gets a newly allocated block from TxUpsampler and copies it out; the liquid side
// interpolates into a float buffer and converts straight into the sink. Items are kBlock * n on
// both sides, so padding is not counted.
constexpr size_t kBlock = 16384;        // input samples per block
constexpr uint32_t kIO = 131072;        // samples per transmit write

void BM_TxUpsample_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = benchutil::gaussianInput(kBlock, 4, 0.2f);
    CpxBlock* in = benchutil::makeBlock(x.data(), kBlock, 1000000 / n);
    TxUpsampler up(kIO);
    std::vector<int16_t> sink(2 * up.paddedLength(kBlock, n));
    for (auto _ : state) {
        CS16Block* r = up.make(in, n, 32767.0f);
        memcpy(sink.data(), r->data, size_t(r->length) * 4);
        // The samples are freed first, because their pointer is stored in the block freed next.
        free(r->data);
        free(r);
        benchmark::ClobberMemory();
    }
    CpxBlockFree(in);
    benchutil::countItems(state, int64_t(kBlock) * n);
}

void BM_TxUpsample_liquid(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kBlock, 4, 0.2f));
    const std::vector<float> h = FirInterpolator::transmitTaps(n);
    firinterp_crcf q = firinterp_crcf_create(unsigned(n), const_cast<float*>(h.data()), unsigned(h.size()));
    const size_t out_len = kBlock * size_t(n);
    std::vector<liquid_float_complex> y(out_len);
    // Rounds output plus filter length up to whole transmit writes, two values per sample. With
    // 513 taps and n = 4, 65536 + 513 becomes 131072 samples.
    std::vector<int16_t> sink(2 * ((out_len + h.size() + kIO - 1) / kIO * kIO));
    for (auto _ : state) {
        // Clears the filter's history so that each pass starts from the same state.
        firinterp_crcf_reset(q);
        firinterp_crcf_execute_block(q, const_cast<liquid_float_complex*>(
                                            reinterpret_cast<const liquid_float_complex*>(x.data())),
                                     kBlock, y.data());
        const float* yf = reinterpret_cast<const float*>(y.data());
        // Clamped before the cast, because converting an out-of-range float to int16_t is
        // undefined. A value of 1.2 scales to about 39320 and is stored as 32767.
        for (size_t i = 0; i < 2 * out_len; i++) sink[i] = int16_t(std::max(-32768.0f, std::min(32767.0f, yf[i] * 32767.0f)));
        benchmark::ClobberMemory();
    }
    firinterp_crcf_destroy(q);
    benchutil::countItems(state, int64_t(out_len));
}

}  // namespace

BENCHMARK(BM_TxUpsample_tavex)->Arg(4)->Arg(8);
BENCHMARK(BM_TxUpsample_liquid)->Arg(4)->Arg(8);
BENCHMARK_MAIN();
