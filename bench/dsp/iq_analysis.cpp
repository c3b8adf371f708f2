// The analyses of one IQData block beside plain peers: the averaged power
// spectrum (N = 1024 over 1M samples) against a plain FFTW plan with window,
// log10 and averaging; the 255-tap real FIR filter against liquid-dsp's
// firfilt_crcf with the same taps. Items are input samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fftw3.h>
#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "dsp/iq_analysis.h"

namespace {

// Times a power spectrum and a FIR filter over 1048576 samples, each next to a peer that gets
// input from the same generator call. The length is a power of two, so N = 1024 divides it into
// exactly 1024 segments. Setup and cleanup stay outside the timing loops, and both filter
// benchmarks take their coefficients from taps().
const size_t kSamples = 1 << 20;
const int kTaps = 255;

// Builds a low-pass as a sinc with its cut-off at 0.1 of the sample rate, shaped by a Hamming
// window. The taps are symmetric about index 127.
std::vector<float> taps() {
    std::vector<float> h(kTaps);
    for (int j = 0; j < kTaps; j++) {
        // The odd tap count makes the centre a whole number, so x is exactly 0 at j = 127. There
        // the sinc would be 0/0, and its limit 0.2 is used instead.
        const double x = j - (kTaps - 1) / 2.0;
        h[size_t(j)] = float((x == 0 ? 0.2 : std::sin(0.2 * M_PI * x) / (M_PI * x)) *
                             (0.54 - 0.46 * std::cos(2 * M_PI * j / (kTaps - 1))));
    }
    return h;
}

void BM_IQPowerSpectrum_tavex(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto in = benchutil::gaussianInput(kSamples);
    CpxBlock* b = benchutil::makeBlock(in.data(), in.size(), 2048000);
    // Kept across iterations, so whatever the first call stores in it is there for the later ones.
    iqanalysis::FFTCache cache;
    std::vector<double> avg(static_cast<size_t>(n));
    int segments = 0;
    for (auto _ : state) {
        iqanalysis::powerSpectrum(cache, b, avg.data(), nullptr, nullptr, n, &segments, 0, 0);
        benchmark::DoNotOptimize(avg[0]);
    }
    CpxBlockFree(b);
    benchutil::countItems(state, int64_t(kSamples));
}

void BM_IQPowerSpectrum_fftw(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto in = benchutil::gaussianInput(kSamples);
    fftwf_complex* buf = fftwf_alloc_complex(size_t(n));
    fftwf_complex* out = fftwf_alloc_complex(size_t(n));
    // The plan is tied to buf and out, so each segment must be written into buf and read from out.
    // Planning comes before the first fill because FFTW may overwrite the arrays while it plans.
    fftwf_plan plan = FFTWMT::getInstance()->planAlloc(n, buf, out, FFTW_FORWARD);
    std::vector<float> w(static_cast<size_t>(n));
    // Dividing by n rather than n - 1 makes the window periodic: it is about 0.0069 at i = 0 and
    // peaks at 1 at i = n / 2.
    for (int i = 0; i < n; i++)
        w[size_t(i)] = float(0.4265907136715391 - 0.4965606190885641 * std::cos(2 * M_PI * i / n) +
                             0.07684866723989682 * std::cos(4 * M_PI * i / n));
    std::vector<double> avg(static_cast<size_t>(n));
    // Divides the power by n squared, in dB: about -60.2 for n = 1024.
    const float norm = float(-20.0 * std::log10(double(n)));
    for (auto _ : state) {
        std::fill(avg.begin(), avg.end(), 0.0);
        int segments = 0;
        // Takes whole segments only; a shorter tail would be left out.
        for (size_t start = 0; start + size_t(n) <= in.size(); start += size_t(n), segments++) {
            for (int i = 0; i < n; i++) {
                buf[i][0] = in[start + size_t(i)].re * w[size_t(i)];
                buf[i][1] = in[start + size_t(i)].im * w[size_t(i)];
            }
            fftwf_execute(plan);
            for (int k = 0; k < n; k++) {
                // Rotates the spectrum by half its length so that frequency rises with the index.
                // For n = 1024, bin 0 lands at 512, bin 512 at 0 and bin 1023 at 511.
                const int p = (k + n / 2) % n;
                // The average is taken over dB values, not over linear power.
                avg[size_t(p)] += 10.0f * std::log10(out[k][0] * out[k][0] + out[k][1] * out[k][1]) + norm;
            }
        }
        for (double& a : avg) a /= segments;
        benchmark::DoNotOptimize(avg[0]);
    }
    FFTWMT::getInstance()->planFree(plan);
    fftwf_free(buf);
    fftwf_free(out);
    benchutil::countItems(state, int64_t(kSamples));
}

void BM_IQFilter_tavex(benchmark::State& state) {
    const auto in = benchutil::gaussianInput(kSamples);
    const auto h = taps();
    CpxBlock* b = benchutil::makeBlock(in.data(), in.size(), 48000);
    for (auto _ : state) {
        state.PauseTiming();
        // The filter writes its result back into the block, so the input is restored before each
        // pass, with the timer paused to leave the copy out of the result.
        memcpy(b->data, in.data(), in.size() * sizeof(TYPECPX));
        state.ResumeTiming();
        iqanalysis::firFilter(b, h.data(), kTaps);
        benchmark::DoNotOptimize(b->data);
    }
    CpxBlockFree(b);
    benchutil::countItems(state, int64_t(kSamples));
}

void BM_IQFilter_liquid(benchmark::State& state) {
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kSamples));
    auto h = taps();
    std::vector<std::complex<float>> y(x.size());
    firfilt_crcf q = firfilt_crcf_create(h.data(), kTaps);
    for (auto _ : state) {
        // Clears the delay line, so no pass starts with the tail of the one before.
        firfilt_crcf_reset(q);
        // The cast only satisfies liquid's parameter type; the output goes to y and x stays
        // unchanged for the next pass.
        firfilt_crcf_execute_block(q, const_cast<std::complex<float>*>(x.data()), unsigned(x.size()), y.data());
        benchmark::DoNotOptimize(y[0]);
    }
    firfilt_crcf_destroy(q);
    benchutil::countItems(state, int64_t(kSamples));
}

}  // namespace

BENCHMARK(BM_IQPowerSpectrum_tavex)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IQPowerSpectrum_fftw)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IQFilter_tavex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IQFilter_liquid)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
