// A new WAV recording on a disk, from its create to its close: what the
// writer's open, its first empty file and the last close cost beside the
// samples themselves. On ext4 (auto_da_alloc, the default) a truncate of
// the file to 0 makes its last close write back every dirty page, so a
// writer that truncates what it has just made waits for the disk there.
//
//   TAVEX_WAV_BENCH_DIR   the folder (default /var/tmp: a disk, not tmpfs)
//   TAVEX_WAV_BENCH_MIB   samples per recording (default 1024 MiB)
//
// BM_WavNewRecording: one recording of that size, 16-bit stereo blocks of
// 256 KiB; BM_WavNewRecordings/100: a hundred recordings of a hundredth of
// it each, one after the other. Each file is removed (untimed) before the
// next repetition, so every create makes a new file. Compare a build with
// another by running both on the same folder (the figure is wall time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "radio/wav_writer.h"

namespace {

std::string folder() {
    const char* dir = getenv("TAVEX_WAV_BENCH_DIR");
    return dir && *dir ? dir : "/var/tmp";
}

uint64_t totalBytes() {
    const char* mib = getenv("TAVEX_WAV_BENCH_MIB");
    const long n = mib ? atol(mib) : 0;
    return uint64_t(n > 0 ? n : 1024) << 20;
}

// One recording of `bytes` of samples into path; false when it failed.
bool record(const std::string& path, uint64_t bytes, const std::vector<int16_t>& block) {
    Wav16File w;
    if (!w.create(path.c_str(), 48000, 2)) return false;
    const size_t frames = block.size() / 2;
    for (uint64_t done = 0; done < bytes; done += 2 * block.size()) {
        if (w.write(block.data(), frames) != frames) return false;
    }
    return w.close();
}

void recordings(benchmark::State& state, int files) {
    const std::vector<int16_t> block(131072, 1000);  // 256 KiB
    const uint64_t each = totalBytes() / uint64_t(files);
    std::vector<std::string> paths;
    for (int k = 0; k < files; k++)
        paths.push_back(folder() + "/tavex-wav-bench-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".wav");
    for (auto _ : state) {
        for (const std::string& p : paths) {
            if (!record(p, each, block)) {
                state.SkipWithError(("cannot record into " + p).c_str());
                break;
            }
        }
        // A removed file's pages are dropped, not written.
        state.PauseTiming();
        for (const std::string& p : paths) unlink(p.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(each) * files * int64_t(state.iterations()));
}

void BM_WavNewRecording(benchmark::State& state) { recordings(state, 1); }
BENCHMARK(BM_WavNewRecording)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WavNewRecordings(benchmark::State& state) { recordings(state, int(state.range(0))); }
BENCHMARK(BM_WavNewRecordings)->Arg(100)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
