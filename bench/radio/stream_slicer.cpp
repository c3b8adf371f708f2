// The stream channelizer against liquid-dsp on the same job: K channels
// evenly spaced over the input band, each R/max(K,2) wide, cut from one
// complex stream at R = 2.4 or 10 MS/s. Items are input samples.
//   _tavex:     a queue-fed StreamSlicer (block size 131072, its own
//               thread) and a reader draining every channel; wall time and
//               the CPU time of the whole process.
//   _liquidpfb: firpfbch2_crcf analyzer with M = max(K,2) channels.
//   _liquidddc: K separate nco_crcf mixers + msresamp_crcf resamplers.
// Arguments: K, R in kHz.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <liquid/liquid.h>

#include "bench/dsp/bench_util.h"
#include "dsp/fftwmt.h"
#include "radio/stream_slicer.h"

namespace {

constexpr size_t kBlock = 65536;  // input block of the queue
constexpr size_t kInput = size_t(1) << 20;

int widthDivisor(int K) { return K < 2 ? 2 : K; }

double centreOf(int k, int K, double rate) {
    const int M = widthDivisor(K);
    return (k - M / 2 + 0.5) * rate / M;
}

void BM_StreamSlicer_tavex(benchmark::State& state) {
    const int K = int(state.range(0));
    const double rate = double(state.range(1)) * 1000.0;
    const auto in = benchutil::gaussianInput(kInput);
    CpxSampleQueue input(4);
    int owner = 0;
    StreamSlicer slicer(SliceUser{&owner, 0}, &input, rate, K, 0);
    std::vector<std::shared_ptr<SliceOuputQueue>> outs;
    for (int k = 0; k < K; k++) {
        outs.push_back(slicer.addDDCQueue(rate / widthDivisor(K), centreOf(k, K, rate), 0));
        outs.back()->start();
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> outputs{0};
    std::thread reader([&] {
        // Every channel yields one block per transform: read them in turn.
        while (!done)
            for (auto& q : outs)
                if (CpxBlock* b = q->dequeue(true)) {
                    outputs += b->length;
                    CpxBlockFree(b);
                }
    });
    size_t pos = 0;
    for (auto _ : state) {
        for (size_t n = 0; n < kInput; n += kBlock) {
            CpxBlock* b = CpxBlockAlloc(int(kBlock), 1, CF32);
            memcpy(b->data, in.data() + pos, kBlock * sizeof(TYPECPX));
            pos = (pos + kBlock) % kInput;
            b->length = uint32_t(kBlock);
            b->samplerate = int64_t(rate);
            input.add(b);
        }
    }
    done = true;
    slicer.stopSlicer();  // the end blocks wake the reader
    reader.join();
    benchutil::countItems(state, int64_t(kInput));
    state.counters["outputs"] = benchmark::Counter(double(outputs.load()), benchmark::Counter::kIsRate);
}

void BM_StreamSlicer_liquidpfb(benchmark::State& state) {
    const int M = widthDivisor(int(state.range(0)));
    FFTWMT::makePlannerThreadSafe();
    firpfbch2_crcf q = firpfbch2_crcf_create_kaiser(LIQUID_ANALYZER, unsigned(M), 7, 60.0f);
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kInput));
    std::vector<std::complex<float>> y(static_cast<size_t>(M));
    int64_t outputs = 0;
    const size_t hop = size_t(M / 2);
    for (auto _ : state) {
        for (size_t p = 0; p + hop <= x.size(); p += hop) {
            firpfbch2_crcf_execute(q, const_cast<std::complex<float>*>(x.data() + p), y.data());
            benchmark::DoNotOptimize(y[0]);
            outputs += M;
        }
    }
    firpfbch2_crcf_destroy(q);
    benchutil::countItems(state, int64_t(x.size() / hop * hop));
    state.counters["outputs"] = benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
}

void BM_StreamSlicer_liquidddc(benchmark::State& state) {
    const int K = int(state.range(0));
    const double rate = double(state.range(1)) * 1000.0;
    const float r = 1.0f / float(widthDivisor(K));
    const auto x = benchutil::toComplex(benchutil::gaussianInput(kInput));
    std::vector<nco_crcf> ncos;
    std::vector<msresamp_crcf> rs;
    for (int k = 0; k < K; k++) {
        nco_crcf n = nco_crcf_create(LIQUID_NCO);
        nco_crcf_set_frequency(n, float(2 * M_PI * centreOf(k, K, rate) / rate));
        ncos.push_back(n);
        rs.push_back(msresamp_crcf_create(r, 60.0f));
    }
    std::vector<std::complex<float>> mixed(kBlock), y(size_t(double(kBlock) * r) + 64);
    int64_t outputs = 0;
    for (auto _ : state) {
        for (size_t p = 0; p < x.size(); p += kBlock) {
            for (int k = 0; k < K; k++) {
                nco_crcf_mix_block_down(ncos[k], const_cast<std::complex<float>*>(x.data() + p), mixed.data(),
                                        unsigned(kBlock));
                unsigned written = 0;
                msresamp_crcf_execute(rs[k], mixed.data(), unsigned(kBlock), y.data(), &written);
                outputs += written;
            }
        }
    }
    for (auto n : ncos) nco_crcf_destroy(n);
    for (auto q : rs) msresamp_crcf_destroy(q);
    benchutil::countItems(state, int64_t(x.size()));
    state.counters["outputs"] = benchmark::Counter(double(outputs), benchmark::Counter::kIsRate);
}

void args(benchmark::internal::Benchmark* b) {
    for (int k : {1, 8, 32})
        for (int r : {2400, 10000}) b->Args({k, r});
}

}  // namespace

BENCHMARK(BM_StreamSlicer_tavex)->Apply(args)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSlicer_liquidpfb)->Apply(args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSlicer_liquidddc)->Apply(args)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
