// The waterfall's GIF file writer on 8192 x 8 rows of waterfall-like
// indices (a noise floor with a few peaks), written to a file each pass.
// gif_file_peer.py saves the same rows with Pillow. MB/s counts pixels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/gif_file.h"

namespace {

constexpr int kW = 8192, kH = 8;

std::vector<uint8_t> rows() {
    std::vector<uint8_t> px(size_t(kW) * kH);
    uint32_t s = 1;
    for (size_t i = 0; i < px.size(); i++) {
        s = s * 1103515245u + 12345u;
        const unsigned v = (s >> 16) & 0x7FFF;
        px[i] = (i % kW) % 512 < 3 ? 255 : uint8_t(40 + v % 8);
    }
    return px;
}

void BM_GifFile_tavex(benchmark::State& state) {
    const auto px = rows();
    std::vector<uint8_t> pal(768);
    for (size_t i = 0; i < pal.size(); i++) pal[i] = uint8_t(i);
    char dir[] = "/tmp/tavex-gifbench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temp folder");
        return;
    }
    const std::string path = std::string(dir) + "/wf.gif";
    for (auto _ : state) {
        ge_GIF* gif = ge_new_gif(path.c_str(), kW, kH, pal.data(), 8, -1);
        std::memcpy(gif->frame, px.data(), px.size());
        ge_add_frame(gif, 0);
        benchmark::DoNotOptimize(ge_close_gif(gif));
    }
    unlink(path.c_str());
    rmdir(dir);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}

} // namespace

// Wall time, as the peer measures: the file system's part counts.
BENCHMARK(BM_GifFile_tavex)->UseRealTime();
BENCHMARK_MAIN();
