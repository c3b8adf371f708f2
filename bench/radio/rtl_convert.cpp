// The RTL-SDR driver's conversion of one librtlsdr buffer (256 KiB of 8-bit
// unsigned I/Q) to int16 b - 127, beside a plain memcpy of the same bytes.
// Bytes processed are input bytes: at 3.2 MS/s a receiver delivers 6.4 MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "radio/rtlsdr_radio.h"

namespace {

constexpr size_t kBufferBytes = 262144;  // librtlsdr's default buffer

std::vector<uint8_t> receivedBytes() {
    std::mt19937 rng(7);
    std::vector<uint8_t> b(kBufferBytes);
    for (auto& v : b) v = uint8_t(rng());
    return b;
}

void BM_RtlConvert_tavex(benchmark::State& state) {
    const std::vector<uint8_t> in = receivedBytes();
    std::vector<int16_t> out(kBufferBytes);
    for (auto _ : state) {
        rtlBytesToCS16(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferBytes));
}
BENCHMARK(BM_RtlConvert_tavex);

void BM_RtlConvert_memcpy(benchmark::State& state) {
    const std::vector<uint8_t> in = receivedBytes();
    std::vector<uint8_t> out(kBufferBytes);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferBytes));
}
BENCHMARK(BM_RtlConvert_memcpy);

}  // namespace

BENCHMARK_MAIN();
