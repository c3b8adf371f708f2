// AIS receiver throughput: the native receiver's push over a long recording
// of the test generator (tests/decoders/ais_gen.py): 1000 bursts of mixed
// types at 15 dB SNR in 48 kHz noise, about 40 s of signal.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/ais_receiver.h"

namespace {

constexpr uint32_t kBlock = 16384;

const std::vector<TYPECPX>& recording() {
    static std::vector<TYPECPX> iq;
    if (!iq.empty()) return iq;
    char dir[] = "/tmp/tavex-ais-bench-XXXXXX";
    if (!mkdtemp(dir)) return iq;
    const std::string prefix = std::string(dir) + "/rec";
    const std::string cmd = "/usr/bin/python3 " TAVEX_SOURCE_DIR "/tests/decoders/ais_gen.py " + prefix +
                            " --count 1000 --seed 21 --snr 15";
    if (system(cmd.c_str()) == 0) {
        std::ifstream f(prefix + ".cf32", std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        iq.resize(raw.size() / sizeof(TYPECPX));
        memcpy(iq.data(), raw.data(), iq.size() * sizeof(TYPECPX));
    }
    std::filesystem::remove_all(dir);
    return iq;
}

void BM_AIS_tavex(benchmark::State& state) {
    const std::vector<TYPECPX>& iq = recording();
    if (iq.empty()) {
        state.SkipWithError("no recording (generator failed)");
        return;
    }
    CpxBlock block{};
    block.type = CF32;
    block.channels = 1;
    block.samplerate = 48000;
    size_t updates = 0;
    for (auto _ : state) {
        AISReceiver r;
        for (size_t k = 0; k < iq.size(); k += kBlock) {
            block.data = const_cast<TYPECPX*>(&iq[k]);
            block.length = uint32_t(std::min<size_t>(kBlock, iq.size() - k));
            block.capacity = int32_t(block.length);
            r.push(&block, 0);
            MarineObject v;
            while (r.popUpdate(&v)) updates++;
        }
    }
    const double samples = double(iq.size()) * double(state.iterations());
    state.SetItemsProcessed(int64_t(samples));
    state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters["realtime_x"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
    state.counters["updates_per_pass"] = double(updates) / double(state.iterations());
}
BENCHMARK(BM_AIS_tavex)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
