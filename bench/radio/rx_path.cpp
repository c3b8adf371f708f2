// The receive path as a script's readFromRx runs it: the SoapySDR driver on
// the test module -> the receiver's stream hub -> a named queue that a
// consumer drains. Beside it, in the same run, SoapySDRUtil's rate test on the
// same module and arguments.
//
// Both sides give the same statistic: the mean rate of samples delivered over
// a run of the same length (SoapySDRUtil's last rate line; ours from the first
// block to the last). For paced runs `loss` is the share of the run's samples
// that did not arrive, `overflows` the reads on which the module said it lost
// samples (its device buffer holds kBufferSeconds) and `dropped` the blocks a
// full queue refused. Each benchmark is one run of TAVEX_BENCH_SECONDS (10 s).
// "native": CS16 and CF32 serve a recording in that format as it is (our
// path then writes each sample as CF32 into a 200 ms block, SoapySDRUtil into
// one small buffer it reuses); CS16asCF32 serves a CS16 recording as CF32,
// the module converting for both sides.
// Unpaced runs (paced:0) measure how fast the path carries samples, not
// whether it loses any: the module then has no rate and hands samples over
// as fast as memory copies them (about 2,000 MS/s at "2.048 MS/s" here),
// the rate only setting the block's size (200 ms of it). The hub's input
// queue of 20 blocks then holds a few milliseconds of the source
// (`queue_ms`), so a consumer thread paused longer than that (preempted on
// a busy machine) lets the queue fill, and the driver drops the newest
// block rather than wait: the receiver thread never waits for its
// consumers. Such a drop means the source ran ahead of a momentarily
// stalled consumer; `dropped_share` is its share of the blocks read. Paced
// at the same rate the same queue holds 4 s and nothing is dropped.
// BM_KeepCeiling / BM_DiscardCeiling: the same reads in this process with no
// queue or thread, into blocks of the stream's size (the least a path that
// keeps samples costs) or into one reused buffer (SoapySDRUtil's job).
// Needs the module built with the tests (tests/doubles/soapy_tavextest in the
// same build folder) and SoapySDRUtil (soapysdr-tools).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "radio/devices.h"
#include "radio/iq_queue.h"
#include "radio/soapy_radio.h"
#include "radio/streamhub.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecordingSamples = 1 << 20;
constexpr double kBufferSeconds = 0.5;  // what the module's "hardware" holds before it overflows
constexpr double kWarmUpSeconds = 1.0;  // of our runs, before the first block measured

std::string g_folder;

// ---------------------------------------------------------------------------
// Recordings and the module

double runSeconds() {
    const char* s = getenv("TAVEX_BENCH_SECONDS");
    const double v = s ? atof(s) : 0.0;
    return v > 0 ? v : 10.0;
}

// The noise the recordings hold: interleaved I/Q, as 16-bit values and as
// the same values over 32767.
void noise(std::vector<int16_t>* v, std::vector<float>* f) {
    v->resize(2 * kRecordingSamples);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-2048, 2047);
    for (int16_t& x : *v) x = int16_t(d(rng));
    f->resize(v->size());
    for (size_t k = 0; k < v->size(); k++) (*f)[k] = float((*v)[k]) / 32767.0f;
}

// Noise recordings in both formats, in a folder of their own removed at exit.
void makeRecordings() {
    char tmpl[] = "/tmp/tavex-bench-rxpath-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_folder = tmpl;
    std::atexit([] { std::filesystem::remove_all(g_folder); });
    std::vector<int16_t> v;
    std::vector<float> f;
    noise(&v, &f);
    std::ofstream(g_folder + "/rec.cs16", std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 2));
    std::ofstream(g_folder + "/rec.cf32", std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size() * 4));
}

double cpuSeconds(const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The module's build folder, found from this program's place in the build.
std::string moduleFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (exe.parent_path() / ".." / ".." / "tests" / "doubles" / "soapy_tavextest").lexically_normal().string();
}

// How the module serves its recording.
enum Native {
    kCS16 = 0,      // a CS16 recording, native CS16
    kCF32 = 1,      // a CF32 recording, native CF32
    kCS16AsCF32 = 2 // a CS16 recording, native CF32: the module converts for both sides
};
const char* const kNativeNames[] = {"CS16", "CF32", "CS16asCF32"};

// The module arguments both sides use.
std::string moduleArgs(int64_t rate, int native, bool paced) {
    const bool cf32_file = native == kCF32;
    std::string a = std::string("driver=tavextest,format=") + (cf32_file ? "CF32" : "CS16") +
                    ",native=" + (native == kCS16 ? "CS16" : "CF32") + ",rate_ranges=1e6:61.44e6,file=" + g_folder +
                    (cf32_file ? "/rec.cf32" : "/rec.cs16");
    if (paced) a += ",paced=1,buffer=" + std::to_string(int64_t(double(rate) * kBufferSeconds));
    return a;
}

// ---------------------------------------------------------------------------
// Benchmarks

void BM_RxPath_tavex(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const int native = int(state.range(1));
    const bool paced = state.range(2) != 0;
    static int serial = 0;
    const std::string query = moduleArgs(rate, native, paced) + ",serial=rxpath" + std::to_string(++serial);
    std::shared_ptr<RadioDevice> radio = openSoapy(query.c_str(), nullptr, nullptr);
    if (!radio || !radio->isValid()) {
        state.SkipWithError("cannot open the test module's device");
        return;
    }
    const double seconds = runSeconds();
    for (auto _ : state) {
        IQQueue q("rxpath" + std::to_string(serial), IQQueue::defaultBlocks());
        StreamControlQueue commands(4);
        tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
        start->samplerate = rate;
        commands.add(start);
        const SampleBufferPoolStats pool0 = sampleBufferPoolStats();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto t0 = Clock::now();
        if (!q.feedWithReceiver(radio, &commands, -1)) {
            state.SkipWithError("the named queue refused the receiver");
            break;
        }
        // The consumer: takes every block, as a decoder would, and frees it.
        uint64_t samples = 0, blocks = 0, taken = 0;
        Clock::time_point first{}, last{};
        while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            CpxBlock* b = q.getQueue()->popTimed(100);
            if (!b) continue;
            const auto now = Clock::now();
            taken += b->length > 0;
            // Measured from the first block after the warm-up: its samples
            // arrived before the clock started.
            if (b->length > 0 && now - t0 >= std::chrono::duration<double>(kWarmUpSeconds)) {
                if (blocks++ == 0)
                    first = now;
                else
                    samples += b->length;
                last = now;
            }
            CpxBlockFree(b);
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        q.stopStreaming();
        while (CpxBlock* b = q.getQueue()->tryPop()) CpxBlockFree(b);
        const double span = std::chrono::duration<double>(last - first).count();
        const double cpu = cpuSeconds(after) - cpuSeconds(before);
        state.SetIterationTime(seconds);
        const StreamStats s = radio->getStreamStats();
        const double msps = span > 0 ? double(samples) / span / 1e6 : 0.0;
        state.counters["MS/s"] = msps;
        state.counters["loss"] = paced ? std::max(0.0, 1.0 - msps * 1e6 / double(rate)) : 0.0;
        state.counters["overflows"] = double(s.overflows);
        state.counters["dropped"] = double(s.dropped_blocks);
        if (!paced) {
            // How long the input queue holds at the rate delivered, and the
            // share of blocks read that a full queue refused.
            const double block = double(soapyReadSize(StreamHub::kBlockMs, uint64_t(rate)));
            state.counters["queue_ms"] = msps > 0 ? StreamHub::kInputQueueBlocks * block / (msps * 1e3) : 0.0;
            const double read = double(taken) + double(s.dropped_blocks);
            state.counters["dropped_share"] = read > 0 ? double(s.dropped_blocks) / read : 0.0;
        }
        state.counters["cpu_s/s"] = cpu / seconds;
        // Blocks on fresh memory: each costs its page faults.
        state.counters["fresh_blocks"] = double(sampleBufferPoolStats().fresh - pool0.fresh);
    }
    Devices::getInstance()->removeDevice(radio);
}

// SoapySDRUtil --rate on the same module and arguments for the same time,
// then interrupted; its last rate line.
void BM_SoapySDRUtil(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const int native = int(state.range(1));
    const bool paced = state.range(2) != 0;
    const std::string args = "--args=" + moduleArgs(rate, native, paced) + ",serial=util";
    const std::string rate_arg = "--rate=" + std::to_string(rate);
    const double seconds = runSeconds();
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            execlp("SoapySDRUtil", "SoapySDRUtil", args.c_str(), rate_arg.c_str(), "--direction=RX", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string text;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        kill(pid, SIGINT);
        int status = 0;
        rusage ru{};
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (wait4(pid, &status, WNOHANG, &ru) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &ru);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reader.join();
        close(out[0]);
        // "<rate> Msps\t<bytes> MBps", the last one.
        double msps = 0.0;
        for (size_t at = text.find(" Msps\t"); at != std::string::npos; at = text.find(" Msps\t", at + 1)) {
            size_t from = at;
            while (from > 0 && (isdigit(text[from - 1]) || text[from - 1] == '.')) from--;
            msps = atof(text.substr(from, at - from).c_str());
        }
        if (msps == 0.0) {
            state.SkipWithError(("no rate from SoapySDRUtil: " + text.substr(0, 300)).c_str());
            break;
        }
        size_t overflows = 0;  // its spinner prints O for each overflow
        for (char c : text) overflows += c == 'O';
        state.SetIterationTime(seconds);
        state.counters["MS/s"] = msps;
        state.counters["loss"] = paced ? std::max(0.0, 1.0 - msps * 1e6 / double(rate)) : 0.0;
        state.counters["overflows"] = double(overflows);
        state.counters["cpu_s/s"] = cpuSeconds(ru) / seconds;
    }
}

// The least any path that keeps its samples must do, in this process on one
// thread: the module's reads (MTU pieces of the same recording, looping)
// into two blocks of the stream's size in turn, a 16-bit read through a
// cached buffer and our conversion, as the driver does. Beside it the same
// reads into one MTU buffer that is reused and never kept, which is what
// SoapySDRUtil's rate test does. MS/s over TAVEX_BENCH_SECONDS of reads.
void BM_KeepCeiling(benchmark::State& state) {
    const int64_t rate = state.range(0);
    const bool cs16 = state.range(1) == kCS16;
    const bool keep = state.range(2) != 0;
    constexpr size_t kMTU = 16384;  // the module's default
    // The driver's read size for 200 ms blocks, which is also its block.
    const uint64_t capacity = soapyReadSize(200, uint64_t(rate));
    std::vector<int16_t> rec16;
    std::vector<float> rec32;
    noise(&rec16, &rec32);
    const size_t slots = keep ? capacity : kMTU;
    CpxBlock* blocks[2] = {CpxBlockAlloc(int(slots), 1, CF32), CpxBlockAlloc(int(slots), 1, CF32)};
    std::vector<CS16> raw(kMTU);
    const Int16Scaler scaler(32767.0f);
    const double seconds = runSeconds();
    uint64_t samples = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        size_t at = 0, filled = 0;
        int which = 0;
        while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            for (int r = 0; r < 64; r++) {
                const size_t want = std::min(kMTU, std::min(slots - filled, kRecordingSamples - at));
                float* dst = static_cast<float*>(blocks[which]->data) + 2 * filled;
                if (cs16) {
                    memcpy(raw.data(), rec16.data() + 2 * at, want * 4);
                    scaler.convert(reinterpret_cast<const int16_t*>(raw.data()), 2 * want, dst);
                } else {
                    memcpy(dst, rec32.data() + 2 * at, want * 8);
                }
                at = at + want == kRecordingSamples ? 0 : at + want;
                samples += want;
                filled += want;
                if (filled == slots) {
                    filled = 0;
                    which ^= 1;
                }
            }
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds);
    }
    state.counters["MS/s"] = double(samples) / seconds / 1e6;
    CpxBlockFree(blocks[0]);
    CpxBlockFree(blocks[1]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry

// As the program does at start-up. Each case of ours is followed by
// SoapySDRUtil's on the same arguments, so that both see the same load.
int main(int argc, char** argv) {
    tuneAllocatorForSampleBlocks();
    setenv("SOAPY_SDR_PLUGIN_PATH", moduleFolder().c_str(), 0);
    benchmark::AddCustomContext(
        "paced:0",
        "the source has no rate and outruns any consumer (the rate sets the block size only); the input queue "
        "holds queue_ms of it, so a consumer paused longer drops blocks (dropped, dropped_share) by design; "
        "MS/s is the path's throughput, loss is measured paced");
    makeRecordings();
    // Rates in S/s, how the module serves, paced or as fast as read.
    for (int paced : {1, 0})
        for (int64_t rate : {2048000, 10000000, 20000000, 40000000, 50000000, 61440000}) {
            if (!paced && rate > 20000000) continue;
            for (int native : {kCS16, kCF32, kCS16AsCF32}) {
                if (paced && native == kCS16AsCF32) continue;
                const std::string args = "/rate:" + std::to_string(rate) + "/native:" + kNativeNames[native] +
                                         "/paced:" + std::to_string(paced);
                const std::pair<const char*, void (*)(benchmark::State&)> sides[] = {
                    {"BM_RxPath_tavex", BM_RxPath_tavex}, {"BM_SoapySDRUtil", BM_SoapySDRUtil}};
                for (const auto& side : sides)
                    benchmark::RegisterBenchmark((side.first + args).c_str(), side.second)
                        ->Args({rate, native, paced})
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                if (paced || native == kCS16AsCF32) continue;
                for (int keep : {1, 0})
                    benchmark::RegisterBenchmark(
                        ((keep ? "BM_KeepCeiling" : "BM_DiscardCeiling") + args).c_str(), BM_KeepCeiling)
                        ->Args({rate, native, keep})
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
            }
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
