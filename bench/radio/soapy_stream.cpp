// The SoapySDR driver streaming from the test module (a CS16 recording, paced
// at 10 and 20 MS/s, and unpaced) into a queue a consumer drains, as a hub's
// receive thread runs it. CPU time is the whole process's: driver, module,
// control thread and consumer. Needs the module built with the tests
// (tests/doubles/soapy_tavextest in the same build folder).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "radio/devices.h"
#include "radio/soapy_radio.h"
#include "radio/streamhub.h"

namespace {

constexpr size_t kRecordingSamples = 1 << 20;
constexpr double kPacedSeconds = 1.0;        // one stream of a paced run
constexpr uint64_t kUnpacedSamples = 200000000;  // one stream of an unpaced run

std::string g_recording;

// A CS16 recording of noise in a folder of its own, removed at exit.
std::string makeRecording() {
    char tmpl[] = "/tmp/tavex-bench-soapy-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    static std::string folder = tmpl;
    std::atexit([] { std::filesystem::remove_all(folder); });
    std::vector<int16_t> v(2 * kRecordingSamples);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-2048, 2047);
    for (int16_t& x : v) x = int16_t(d(rng));
    const std::string path = folder + "/rec_cs16.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 2));
    return path;
}

// The module's build folder, found from this program's place in the build.
std::string moduleFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / ".." / ".." / "tests" / "doubles" / "soapy_tavextest").lexically_normal().string();
}

void BM_SoapyStream(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const bool paced = state.range(1) != 0;
    static std::atomic<int> serial{0};
    const std::string query = "driver=tavextest,format=CS16,native=CS16,full_scale=32767,rate_ranges=1e6:61.44e6,paced=" +
                              std::string(paced ? "1" : "0") + ",serial=bench" + std::to_string(++serial) +
                              ",file=" + g_recording;
    std::shared_ptr<RadioDevice> radio = openSoapy(query.c_str(), nullptr, nullptr);
    SoapyRadio* soapy = dynamic_cast<SoapyRadio*>(radio.get());
    if (!soapy || !soapy->isValid()) {
        state.SkipWithError("cannot open the test module's device");
        return;
    }
    // One stream until `wanted` samples arrived; the samples taken.
    auto runStream = [&](uint64_t wanted) {
        CpxSampleQueue queue(StreamHub::kInputQueueBlocks);
        StreamControlQueue control(StreamHub::kCommandQueueRequests);
        tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
        start->samplerate = rate;
        control.add(start);
        uint64_t got = 0;
        std::thread consumer([&] {
            bool stop_sent = false;
            for (;;) {
                CpxBlock* b = queue.popTimed(100);
                if (!b) continue;
                const uint32_t n = b->length;
                CpxBlockFree(b);
                if (n == 0) break;  // the end marker, as a hub adds it
                got += n;
                if (!stop_sent && got >= wanted) {
                    control.add(makeTuneRequest(TR_TYPE_SHUTDOWN));
                    stop_sent = true;
                }
            }
        });
        radio->streamTo(&queue, &control, StreamHub::kBlockMs);
        queue.add(CpxBlockAlloc(0, 1, CF32));
        consumer.join();
        return got;
    };

    const uint64_t per_stream = paced ? uint64_t(double(rate) * kPacedSeconds) : kUnpacedSamples;
    // A long stream's heap: the allocator takes about a hundred blocks of
    // these sizes before it reuses freed ones instead of growing.
    runStream(paced ? 3 * per_stream : per_stream);
    uint64_t samples = 0;
    const uint64_t dropped_before = soapy->getDroppedBlocks();
    for (auto _ : state) samples += runStream(per_stream);
    state.counters["MS/s"] = benchmark::Counter(double(samples) / 1e6, benchmark::Counter::kIsRate);
    state.counters["dropped_blocks"] = double(soapy->getDroppedBlocks() - dropped_before);
    Devices::getInstance()->removeDevice(radio);
}

}  // namespace

BENCHMARK(BM_SoapyStream)
    ->ArgNames({"rate", "paced"})
    ->Args({10000000, 1})
    ->Args({20000000, 1})
    ->Args({20000000, 0})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// As the program does at start-up.
int main(int argc, char** argv) {
    tuneAllocatorForSampleBlocks();
    setenv("SOAPY_SDR_PLUGIN_PATH", moduleFolder().c_str(), 0);
    g_recording = makeRecording();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
