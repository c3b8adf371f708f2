// GIF writer speed on 1024 x 1024 images at depth 8 (gif_peer.py times the
// peers on the same indices).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/gfx/gif_images.h"
#include "gfx/vgif.h"

namespace {

// Times encoding one image of palette indices into an in-memory GIF, for random and for
// waterfall-like pixels. Each pass opens an encoder, copies the pixels into its frame, adds that
// frame and closes it. Clearing out first keeps gif_bytes the size of one GIF.
void encode(benchmark::State& state, const std::vector<uint8_t>& px) {
    const auto pal = gifbench::palette();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        v_GIF* gif = new_vgif(out, gifbench::kSide, gifbench::kSide, pal.data(), 8, -1, -1);
        std::memcpy(gif->frame, px.data(), px.size());
        vgif_add_frame(out, gif, 0);
        vgif_close(out, gif);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
    state.counters["gif_bytes"] = double(out.size());
}

void BM_GifEncode_tavex_noise(benchmark::State& state) {
    // Static, so repeated calls by the library reuse one image, built outside the timed loop.
    static const auto px = gifbench::noise();
    encode(state, px);
}
BENCHMARK(BM_GifEncode_tavex_noise)->Unit(benchmark::kMillisecond);

void BM_GifEncode_tavex_smooth(benchmark::State& state) {
    static const auto px = gifbench::smooth();
    encode(state, px);
}
BENCHMARK(BM_GifEncode_tavex_smooth)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
