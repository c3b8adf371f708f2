// The adsb example against dump1090-mutability on the same signal.
//
// BM_ADSBExample: the example as its users run it (tavex -f boot.js --args
// 10 in examples/adsb: the SoapySDR test module plays the bundled recording
// in real time, the driver, hub, named queue and script hand every block to
// the ADS-B decoder) against `dump1090-mutability --ifile <the same 10 s of
// signal> --iformat SC16 --quiet`, three rounds, one run of each per round
// in turn. Counters: CPU seconds of each whole process from wait4 (every
// thread, start and end included), best of the three; peer_over_tavex is
// the peer's over ours (the aim: 1.5 or more); start_cpu_s what tavex
// costs on a script that ends at once (the part of tavex_cpu_s that does
// not depend on the signal); aircraft the distinct aircraft the example
// printed in its worst run (6 sent). Needs the program and the test module
// built with the tests; skipped without dump1090-mutability.
//
// BM_ADSBDecoderAlone: the decoder alone on 10 s of the recording in the
// driver's blocks (CF32, 200 ms each) held in memory: the share of the
// example's CPU that is decoding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/examples/example_process.h"
#include "decoders/adsb_receiver.h"

namespace {

using namespace examplebench;

const std::string kRecording = TAVEX_SOURCE_DIR "/examples/data/adsb.cs16";
const std::string kSent = TAVEX_SOURCE_DIR "/tests/examples/adsb_sent.json";
const char* kPeer = "/usr/bin/dump1090-mutability";
constexpr uint64_t kRate = 2000000;

// The recording repeated to `seconds` of signal, as the module plays it.
std::string writeSignal(const std::string& folder, int seconds) {
    const std::string rec = readFile(kRecording);
    const std::string path = folder + "/adsb.cs16";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || rec.empty()) {
        if (f) fclose(f);
        return std::string();
    }
    for (uint64_t left = uint64_t(seconds) * kRate * 4; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, rec.size()));
        fwrite(rec.data(), 1, n, f);
        left -= n;
    }
    return fclose(f) == 0 ? path : std::string();
}

const bool g_peer_named = namePeerPackage("dump1090-mutability");

void BM_ADSBExample(benchmark::State& state) {
    if (!executable(kPeer)) {
        state.SkipWithError("dump1090-mutability is not installed");
        return;
    }
    const TempFolder folder("tavex-adsb-bench");
    const std::string signal = folder.path().empty() ? std::string() : writeSignal(folder.path(), exampleSeconds());
    if (signal.empty()) {
        state.SkipWithError("cannot write the peer's signal file");
        return;
    }
    Compared c;
    compareWithPeer(state, "adsb", {kPeer, "--ifile", signal, "--iformat", "SC16", "--quiet"}, folder.path(), "icao",
                    "aircraft", printedValues(readFile(kSent), "icao").size(), &c);
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_ADSBDecoderAlone(benchmark::State& state) {
    const std::string rec = readFile(kRecording);
    const size_t have = rec.size() / 4;
    if (have == 0) {
        state.SkipWithError("cannot read the recording");
        return;
    }
    // As the test module serves a CS16 recording to a CF32 stream, in the
    // driver's 200 ms blocks.
    constexpr uint32_t kBlock = 400384;
    const uint64_t total = uint64_t(exampleSeconds()) * kRate;
    const int16_t* s = reinterpret_cast<const int16_t*>(rec.data());
    std::vector<CpxBlock*> blocks;
    for (uint64_t at = 0; at < total; at += kBlock) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kBlock, total - at));
        CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
        b->length = n;
        b->samplerate = int64_t(kRate);
        float* out = static_cast<float*>(b->data);
        for (uint32_t k = 0; k < n; k++) {
            const size_t from = size_t((at + k) % have) * 2;
            out[2 * k] = float(s[from]) / 32767.0f;
            out[2 * k + 1] = float(s[from + 1]) / 32767.0f;
        }
        blocks.push_back(b);
    }
    double cpu = 0;
    uint64_t updates = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        ADSBReceiver rx;
        for (CpxBlock* b : blocks) {
            rx.process(b, 0);
            ADSBReport r;
            while (rx.popUpdate(&r)) updates++;
        }
        cpu += processCpuSeconds() - cpu0;
    }
    for (CpxBlock* b : blocks) CpxBlockFree(b);
    state.counters["cpu_s_per_10s"] = cpu / double(state.iterations());
    state.counters["updates"] = double(updates) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_ADSBExample)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ADSBDecoderAlone)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
