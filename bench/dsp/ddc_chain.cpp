// The whole down-converter (mixer, halving cascade, fast low-pass and
// resampler, through DDCChain::push) from 2.4 MS/s to a 48 kHz channel,
// beside liquid-dsp's NCO plus multi-stage resampler doing the same job.
// Both work on a fresh copy of the input each pass (tavex mixes in place).
// Items are input samples.
//
// With --stopband-dump <folder> the program instead writes both chains'
// outputs for a set of test tones there (complex64 files) and exits; see
// ddc_stopband.py.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/dsp/bench_util.h"
#include "dsp/ddc_chain.h"

namespace {

constexpr float kRate = 2400000.0f;
constexpr float kBandwidth = 48000.0f;
constexpr float kOffset = 25000.0f;
// liquid's stop-band attenuation: its cascade is asked for this much.
constexpr float kLiquidAttenuationDb = 100.0f;

std::vector<TYPECPX> input(size_t n) { return benchutil::gaussianInput(n, 1, 0.3f); }

CpxBlock* newBlock(size_t n) {
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    b->length = uint32_t(n);
    b->samplerate = int64_t(kRate);
    return b;
}

struct LiquidDDC {
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    msresamp_crcf resamp = msresamp_crcf_create(kBandwidth / kRate, kLiquidAttenuationDb);
    LiquidDDC() { nco_crcf_set_frequency(nco, float(2.0 * M_PI * kOffset / kRate)); }
    ~LiquidDDC() {
        msresamp_crcf_destroy(resamp);
        nco_crcf_destroy(nco);
    }
    unsigned run(liquid_float_complex* x, unsigned n, liquid_float_complex* out) {
        unsigned produced = 0;
        nco_crcf_mix_block_down(nco, x, x, n);
        msresamp_crcf_execute(resamp, x, n, out, &produced);
        return produced;
    }
};

void BM_DDC_tavex(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto x = input(n);
    CpxBlock* b = newBlock(n);
    DDCChain d;
    d.setOutBandwidth(int(kBandwidth));
    d.setLO(kOffset);
    for (auto _ : state) {
        memcpy(b->data, x.data(), n * sizeof(TYPECPX));
        benchmark::DoNotOptimize(d.push(b, 0));
        while (CpxBlock* o = d.pop()) CpxBlockFree(o);
    }
    CpxBlockFree(b);
    benchutil::countItems(state, int64_t(n));
}

void BM_DDC_liquid(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const auto x = input(n);
    std::vector<liquid_float_complex> work(n), out(size_t(double(n) * kBandwidth / kRate) + 64);
    LiquidDDC l;
    for (auto _ : state) {
        memcpy(work.data(), x.data(), n * sizeof(TYPECPX));
        benchmark::DoNotOptimize(l.run(work.data(), unsigned(n), out.data()));
        benchmark::ClobberMemory();
    }
    benchutil::countItems(state, int64_t(n));
}

// Tones at these offsets from the channel centre, 1.2 s each.
const double kToneOffsets[] = {5000, 30000, 40000, 60000, 100000, 250000, -300000, -500000};

int dumpStopband(const std::string& folder) {
    const size_t n = 2880000;
    for (const double off : kToneOffsets) {
        std::vector<TYPECPX> x(n);
        const double w = 2 * M_PI * (kOffset + off) / kRate;
        for (size_t k = 0; k < n; k++) x[k] = {float(std::cos(w * double(k))), float(std::sin(w * double(k)))};
        // tavex, in 65536-sample writes.
        std::vector<TYPECPX> t;
        DDCChain d;
        d.setOutBandwidth(int(kBandwidth));
        d.setLO(kOffset);
        for (size_t pos = 0; pos < n; pos += 65536) {
            const size_t m = std::min<size_t>(65536, n - pos);
            CpxBlock* b = newBlock(m);
            memcpy(b->data, x.data() + pos, m * sizeof(TYPECPX));
            d.push(b, 0);
            CpxBlockFree(b);
            while (CpxBlock* o = d.pop()) {
                const auto* p = static_cast<const TYPECPX*>(o->data);
                t.insert(t.end(), p, p + o->length);
                CpxBlockFree(o);
            }
        }
        // liquid, the same writes.
        std::vector<liquid_float_complex> l, out(65536);
        LiquidDDC q;
        for (size_t pos = 0; pos < n; pos += 65536) {
            const size_t m = std::min<size_t>(65536, n - pos);
            std::vector<liquid_float_complex> w(reinterpret_cast<const liquid_float_complex*>(x.data() + pos),
                                                reinterpret_cast<const liquid_float_complex*>(x.data() + pos + m));
            const unsigned got = q.run(w.data(), unsigned(m), out.data());
            l.insert(l.end(), out.begin(), out.begin() + got);
        }
        char name[64];
        for (int side = 0; side < 2; side++) {
            snprintf(name, sizeof name, "/%s_%+.0f.c64", side ? "liquid" : "tavex", off);
            FILE* f = fopen((folder + name).c_str(), "wb");
            if (!f) return 1;
            if (side)
                fwrite(l.data(), sizeof(liquid_float_complex), l.size(), f);
            else
                fwrite(t.data(), sizeof(TYPECPX), t.size(), f);
            fclose(f);
        }
    }
    return 0;
}

} // namespace

BENCHMARK(BM_DDC_tavex)->Arg(65536)->Arg(262144);
BENCHMARK(BM_DDC_liquid)->Arg(65536)->Arg(262144);

int main(int argc, char** argv) {
    if (argc == 3 && !strcmp(argv[1], "--stopband-dump")) return dumpStopband(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
