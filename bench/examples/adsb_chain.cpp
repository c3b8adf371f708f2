// The adsb example's chain without the script: the SoapySDR test module
// playing the bundled recording (examples/data/adsb.cs16) unpaced, the
// SoapySDR driver, a stream hub and one port, and the ADS-B receiver taking
// every block the port delivers (decode 1), or freeing them unread (decode
// 0: what the source alone costs); beside it the receiver alone on the same
// blocks held in memory. Unpaced, a source faster than the receiver loses
// blocks at the port (lost_blocks), and the CPU spent on them counts
// against the samples decoded; paced at a multiple of real time the
// receiver follows (pace 50: 100 MS/s), nothing is lost, and x_realtime_cpu
// is what the whole chain costs per sample. Items are samples decoded; x_realtime is decoded
// samples over 2 MS/s per second of real time, x_realtime_cpu per second
// of the whole process's CPU time (all threads: module, driver, hub,
// decoder). Needs the module built with the tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "decoders/adsb_receiver.h"
#include "radio/devices.h"
#include "radio/soapy_radio.h"
#include "radio/streamhub.h"

namespace {

const std::string kRecording = TAVEX_SOURCE_DIR "/examples/data/adsb.cs16";
constexpr uint64_t kSamplesPerRun = 40000000;  // 20 s of signal
constexpr double kRate = 2e6;

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string moduleFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / ".." / ".." / "tests" / "doubles" / "soapy_tavextest").lexically_normal().string();
}

// The first blocks the chain delivers (two plays of the recording), kept
// for the decoder alone.
std::vector<CpxBlock*> g_blocks;
uint64_t g_kept = 0;
constexpr uint64_t kKeep = 1200000;

void report(benchmark::State& state, uint64_t samples, double cpu, uint64_t updates) {
    state.SetItemsProcessed(int64_t(samples));
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / kRate, benchmark::Counter::kIsRate);
    state.counters["x_realtime_cpu"] = double(samples) / kRate / cpu;
    state.counters["updates"] = double(updates);
}

void BM_ADSBChain(benchmark::State& state) {
    const bool decode = state.range(0) != 0;
    static int serial = 0;
    const std::string query = "driver=tavextest,format=CS16,paced=" + std::to_string(state.range(1)) +
                              ",loop=1,serial=chain" + std::to_string(++serial) + ",file=" + kRecording;
    std::shared_ptr<RadioDevice> radio = openSoapy(query.c_str(), nullptr, nullptr);
    if (!radio || !radio->isValid()) {
        state.SkipWithError("cannot open the test module's device");
        return;
    }
    uint64_t samples = 0, updates = 0, lost = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        std::unique_ptr<StreamHub> hub(new StreamHub(radio));
        StreamHubPort* port = hub->addPort(-1);
        port->sendStartCommand(1090000000, unsigned(kRate), false);
        ADSBReceiver rx;
        uint64_t got = 0;
        bool stopping = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            CpxBlock* b = port->getOutput()->popTimed(100);
            if (!b) {
                if (std::chrono::steady_clock::now() > deadline) break;
                continue;
            }
            if (b->length == 0) {  // the end marker after the stop
                CpxBlockFree(b);
                break;
            }
            if (decode) {
                rx.process(b, 0);
                ADSBReport r;
                while (rx.popUpdate(&r)) updates++;
            }
            got += b->length;
            if (decode && g_kept < kKeep) {
                g_blocks.push_back(b);
                g_kept += b->length;
            } else {
                CpxBlockFree(b);
            }
            if (!stopping && got >= kSamplesPerRun) {
                port->sendStopCommand();
                stopping = true;
            }
        }
        lost += port->getLostBlocks();
        hub->unplug(port->getUUID());
        delete port;
        hub.reset();
        samples += got;
        cpu += processCpuSeconds() - cpu0;
    }
    report(state, samples, cpu, updates / state.iterations());
    state.counters["lost_blocks"] = double(lost);
    if (!g_blocks.empty()) state.SetLabel(g_blocks[0]->type == CF32 ? "CF32 blocks" : "other blocks");
    Devices::getInstance()->removeDevice(radio);
}

// The receiver alone on the chain's own blocks, replayed from memory.
void BM_ADSBDecoderAlone(benchmark::State& state) {
    if (g_blocks.empty()) {
        state.SkipWithError("run the chain first: it records the blocks");
        return;
    }
    uint64_t samples = 0, updates = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        ADSBReceiver rx;
        uint64_t got = 0;
        while (got < kSamplesPerRun) {
            for (CpxBlock* b : g_blocks) {
                rx.process(b, 0);
                ADSBReport r;
                while (rx.popUpdate(&r)) updates++;
                got += b->length;
                if (got >= kSamplesPerRun) break;
            }
        }
        samples += got;
        cpu += processCpuSeconds() - cpu0;
    }
    report(state, samples, cpu, updates / state.iterations());
}

}  // namespace

BENCHMARK(BM_ADSBChain)
    ->ArgNames({"decode", "pace"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 50})
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ADSBDecoderAlone)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// As the program does at start-up.
int main(int argc, char** argv) {
    tuneAllocatorForSampleBlocks();
    setenv("SOAPY_SDR_PLUGIN_PATH", moduleFolder().c_str(), 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (CpxBlock* b : g_blocks) CpxBlockFree(b);
    return 0;
}
