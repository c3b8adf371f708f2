// Matched-filter search over 2.4 MS/s input beside liquid-dsp's FFT filter
// doing the same correlation (taps = reversed conjugate reference) and the
// same per-sample threshold test.
#include "dsp/matched_filter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"

namespace {

using cf = std::complex<float>;

// Both benchmarks time one correlation search over a noisy input holding evenly spaced copies of a
// reference. makeSignal's fixed seed gives them identical data for the same L, and filters and
// buffers are set up before the timed loop. The detections counter holds the last iteration's
// result only. kInput must stay a multiple of each L (245760 = 60 * 4096), because the liquid loop
// reads whole blocks of L.
constexpr int kInput = 245760; // about 0.1 s at 2.4 MS/s, a multiple of every reference length
constexpr int64_t kRate = 2400000;
constexpr float kThresholdDb = -2.0f;

struct Signal {
    std::vector<cf> ref;
    std::vector<cf> input;
};

Signal makeSignal(int L) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    Signal s;
    s.ref.resize(size_t(L));
    // Four phases, 45, 135, 225 and 315 degrees, all of magnitude 1, so the reference's energy
    // equals L.
    for (cf& v : s.ref) v = std::polar(1.0f, float(M_PI / 4 + M_PI / 2 * (rng() % 4)));
    s.input.resize(kInput);
    for (cf& v : s.input) v = cf(g(rng), g(rng));
    // The step exceeds L, so copies never overlap. For L = 256 they start at 1000, 2285, 3570 and
    // so on.
    for (int at = 1000; at + L <= kInput; at += 3 * L + 517)
        for (int i = 0; i < L; i++) s.input[size_t(at + i)] += s.ref[size_t(i)];
    return s;
}

CpxBlock* toBlock(const std::vector<cf>& v) { return benchutil::makeBlock(v.data(), v.size(), kRate); }

void BM_MatchedFilter_tavex(benchmark::State& state) {
    const int L = int(state.range(0));
    const Signal s = makeSignal(L);
    CpxBlock* ref = toBlock(s.ref);
    CpxBlock* in = toBlock(s.input);
    MatchedFilter mf(ref);
    int found = 0;
    for (auto _ : state) {
        found = mf.search(in, 0, kThresholdDb);
        // Dropped inside the loop so that no iteration starts with the previous one's detections.
        mf.clearDetections();
        benchmark::DoNotOptimize(found);
    }
    state.counters["detections"] = found;
    benchutil::countItems(state, kInput);
    CpxBlockFree(in);
    CpxBlockFree(ref);
}

void BM_MatchedFilter_liquid(benchmark::State& state) {
    const int L = int(state.range(0));
    const Signal s = makeSignal(L);
    std::vector<cf> taps(static_cast<size_t>(L));
    double energy = 0.0;
    for (int k = 0; k < L; k++) {
        // Convolving with the reversed conjugate is correlating with the reference; the peak falls
        // on a copy's last sample.
        taps[size_t(k)] = std::conj(s.ref[size_t(L - 1 - k)]);
        energy += std::norm(s.ref[size_t(k)]);
    }
    // A perfect match sums to the energy, so its squared magnitude is energy squared. For L = 256
    // that is 65536, and -2 dB lowers the threshold to about 41350.
    const float thr = float(energy * energy * std::pow(10.0, kThresholdDb / 10.0));
    fftfilt_cccf q = fftfilt_cccf_create(taps.data(), unsigned(L), unsigned(L));
    std::vector<cf> x = s.input, y(static_cast<size_t>(L));
    int found = 0;
    for (auto _ : state) {
        // Clears the filter's history, so the previous pass's tail cannot leak into the first
        // block.
        fftfilt_cccf_reset(q);
        found = 0;
        for (int o = 0; o < kInput; o += L) {
            fftfilt_cccf_execute(q, x.data() + o, y.data());
            for (int i = 0; i < L; i++)
                if (std::norm(y[size_t(i)]) >= thr) found++;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["detections"] = found;
    benchutil::countItems(state, kInput);
    fftfilt_cccf_destroy(q);
}

} // namespace

BENCHMARK(BM_MatchedFilter_tavex)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchedFilter_liquid)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
