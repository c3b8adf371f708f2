// The script class JFir's native filter against liquid-dsp's FFT filter
// (fftfilt_crcf) with the same 255 real taps; items are input samples.
// Argument: FFT size of the tavex filter; liquid's block is half of it, so
// both transform the same size.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/overlap_save_fir.h"
#include "objects/jfir.h"

namespace {

// Streams 262144 samples through two FFT-based filters built from the same taps() design. The
// tavex filter is fed chunks of 4096 and read after each append, while liquid's takes blocks of
// half the FFT size. Both keep their filter state from one pass to the next.
constexpr int kTaps = 255;
constexpr unsigned kChunk = 4096;
// A multiple of kChunk, giving exactly 64 chunks, so the append loop never reads past the end of
// its input.
constexpr size_t kSamples = 1 << 18;

std::vector<float> taps() {
    int n = 0;
    // The design function reports the tap count through n and hands over a buffer that must be
    // released with free. Callers use the size of the returned vector, not kTaps.
    double* h = OverlapSaveFir::calc_filter(1.0, 0.0, 0.1, (kTaps - 1) / 2, 55.0, &n);
    std::vector<float> t(h, h + n);
    free(h);
    return t;
}

void BM_JFir_tavex(benchmark::State& state) {
    const int fft = int(state.range(0));
    const std::vector<float> h = taps();
    std::vector<TYPECPX> c(h.size());
    // buildWithTaps is given complex taps, so the real ones get a zero imaginary part.
    for (size_t i = 0; i < h.size(); i++) c[i] = TYPECPX{h[i], 0.0f};
    JFir f(nullptr, nullptr, "bench");
    const int in = int(kChunk), out = int(kChunk) * 2;
    f.configure(&in, &out, &fft);
    f.buildWithTaps(c);
    std::vector<TYPECPX> work = benchutil::gaussianInput(kSamples);
    std::vector<TYPECPX> y(size_t(fft) + 4 * kChunk);
    for (auto _ : state) {
        for (size_t p = 0; p < work.size(); p += kChunk) {
            f.append(work.data() + p, kChunk);
            benchmark::DoNotOptimize(f.get(y.data(), 0));
        }
    }
    benchutil::countItems(state, int64_t(work.size()));
    state.counters["taps"] = double(h.size());
}

void BM_JFir_liquid(benchmark::State& state) {
    const int fft = int(state.range(0));
    FFTWMT::makePlannerThreadSafe();
    std::vector<float> h = taps();
    // For FFT size 1024 the block is 512 samples. liquid needs a block no shorter than the tap
    // count minus one, which 255 taps satisfy at both sizes.
    const unsigned n = unsigned(fft / 2);
    fftfilt_crcf q = fftfilt_crcf_create(h.data(), unsigned(h.size()), n);
    std::vector<std::complex<float>> x = benchutil::toComplex(benchutil::gaussianInput(kSamples));
    std::vector<std::complex<float>> y(n);
    for (auto _ : state) {
        for (size_t p = 0; p + n <= x.size(); p += n) {
            fftfilt_crcf_execute(q, x.data() + p, y.data());
            benchmark::DoNotOptimize(y[0]);
        }
    }
    fftfilt_crcf_destroy(q);
    // Counts only the whole blocks the loop filtered, by rounding the sample count down to a
    // multiple of n.
    benchutil::countItems(state, int64_t(x.size() / n * n));
    state.counters["taps"] = double(h.size());
}

} // namespace

BENCHMARK(BM_JFir_tavex)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JFir_liquid)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
