// The adsb example against dump1090-mutability on the same signal.
//
// BM_ADSBExample: the example as its users run it (tavex -f boot.js --args
// 10 in examples/adsb: the SoapySDR test module plays the bundled recording
// at 2 MS/s in real time, the driver, hub, named queue and script hand every
// block to the ADS-B decoder) against `dump1090-mutability --ifile <the same
// 10 s> --iformat SC16 --raw`. That version demodulates 2.4 MS/s only: the
// set-up resamples one period of the looped recording by 6/5 and repeats it
// to 10 s. Three rounds, one run of each per
// round in turn; loaded:1 runs one busy loop per processor beside them.
//
// What each side found, before any ratio: tavex_aircraft are the distinct
// aircraft the example printed in its worst run (6 sent), peer_aircraft the
// distinct addresses of the peer's all-call replies and extended squitters;
// peer_frames the frames the peer printed (its worst run), tavex_frames the
// frames the same decoder finds in the same 10 s in this process (the
// example prints aircraft updates, not frames). The run fails when the peer
// found no aircraft or frame, or under half of ours.
// Counters (compareSides in example_process.h): CPU of each whole process
// from wait4, least of the rounds, its system time and switches;
// peer_over_tavex the peer's CPU over ours (the aim: 1.5 or more);
// start_cpu_s what tavex costs on a script that ends at once. Needs the
// program and the test module built with the tests; skipped without
// dump1090-mutability.
//
// BM_ADSBDecoderAlone: the decoder alone on 10 s of the recording in the
// driver's blocks (CF32, 200 ms each) held in memory: the share of the
// example's CPU that is decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "bench/examples/example_process.h"
#include "decoders/adsb_receiver.h"

namespace {

using namespace examplebench;

const std::string kRecording = TAVEX_SOURCE_DIR "/examples/data/adsb.cs16";
const std::string kSent = TAVEX_SOURCE_DIR "/tests/examples/adsb_sent.json";
constexpr uint64_t kRate = 2000000;
constexpr uint64_t kPeerRate = 2400000;  // the only rate dump1090-mutability's file input demodulates

std::string peerProgram() { return fromEnv("TAVEX_ADSB_PEER", "/usr/bin/dump1090-mutability"); }

std::vector<std::complex<float>> readRecording() {
    const std::string rec = readFile(kRecording);
    std::vector<std::complex<float>> x(rec.size() / 4);
    const int16_t* s = reinterpret_cast<const int16_t*>(rec.data());
    for (size_t k = 0; k < x.size(); k++) x[k] = {float(s[2 * k]), float(s[2 * k + 1])};
    return x;
}

// One period of the looped recording at 6/5 of its rate: interpolation by 6,
// a Kaiser-windowed (beta 5) sinc low-pass of 121 taps cut at the input's
// Nyquist frequency, decimation by 5, as scipy's resample_poly does. The
// input is read around the loop, so the period tiles without a seam.
std::vector<std::complex<float>> resampledPeriod(const std::vector<std::complex<float>>& x) {
    constexpr long kP = 6, kQ = 5, kHalf = 60;
    const long n_in = long(x.size());
    if (n_in == 0 || n_in % kQ != 0) return {};
    std::vector<double> h(2 * kHalf + 1);
    double sum = 0;
    for (long k = -kHalf; k <= kHalf; k++) {
        const double t = double(k) / kP, r = double(k) / kHalf;
        const double sinc = k == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double kaiser = std::cyl_bessel_i(0.0, 5.0 * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, 5.0);
        h[size_t(k + kHalf)] = sinc * kaiser;
        sum += sinc * kaiser;
    }
    for (double& v : h) v *= kP / sum;
    std::vector<std::complex<float>> y(size_t(n_in * kP / kQ));
    for (long m = 0; m < long(y.size()); m++) {
        const long c = m * kQ;  // the output sample's place at the interpolated rate
        std::complex<double> acc = 0;
        for (long i = (c - kHalf) / kP - 1; i * kP <= c + kHalf; i++) {
            const long k = c - i * kP;
            if (k < -kHalf || k > kHalf) continue;
            acc += h[size_t(k + kHalf)] * std::complex<double>(x[size_t((i % n_in + n_in) % n_in)]);
        }
        y[size_t(m)] = std::complex<float>(acc);
    }
    return y;
}

// `seconds` of the recording at 2.4 MS/s as 16-bit I/Q; empty on failure.
std::string writePeerSignal(const std::string& folder, int seconds) {
    const std::vector<std::complex<float>> period = resampledPeriod(readRecording());
    if (period.empty()) return std::string();
    std::vector<int16_t> pcm(2 * period.size());
    for (size_t k = 0; k < period.size(); k++) {
        pcm[2 * k] = int16_t(std::lrint(std::max(-32767.0f, std::min(32767.0f, period[k].real()))));
        pcm[2 * k + 1] = int16_t(std::lrint(std::max(-32767.0f, std::min(32767.0f, period[k].imag()))));
    }
    const std::string path = folder + "/adsb-2m4.cs16";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return std::string();
    for (uint64_t left = uint64_t(seconds) * kPeerRate; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, period.size()));
        fwrite(pcm.data(), 4, n, f);
        left -= n;
    }
    return fclose(f) == 0 ? path : std::string();
}

// The recording looped to `seconds` in the driver's 200 ms CF32 blocks, as
// the test module serves a CS16 recording to a CF32 stream.
std::vector<CpxBlock*> driverBlocks(int seconds) {
    const std::string rec = readFile(kRecording);
    const size_t have = rec.size() / 4;
    std::vector<CpxBlock*> blocks;
    if (have == 0) return blocks;
    constexpr uint32_t kBlock = 400384;
    const uint64_t total = uint64_t(seconds) * kRate;
    const int16_t* s = reinterpret_cast<const int16_t*>(rec.data());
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
    return blocks;
}

// The frames our decoder finds in `seconds` of the recording.
size_t ourFrames(int seconds) {
    std::vector<CpxBlock*> blocks = driverBlocks(seconds);
    ADSBFramer framer;
    size_t frames = 0;
    for (CpxBlock* b : blocks) {
        framer.pushData(b, 0);
        while (modesMessage* m = framer.pop()) {
            frames++;
            free(m);
        }
        CpxBlockFree(b);
    }
    return frames;
}

// The peer's --raw lines: "*<hex>;" per frame.
std::vector<std::string> rawFrames(const std::string& out) {
    std::vector<std::string> frames;
    for (size_t at = out.find('*'); at != std::string::npos; at = out.find('*', at + 1)) {
        if (at > 0 && out[at - 1] != '\n') continue;
        const size_t end = out.find(';', at);
        if (end == std::string::npos) break;
        frames.push_back(out.substr(at + 1, end - at - 1));
    }
    return frames;
}

// Addresses of all-call replies (DF11) and extended squitters (DF17, DF18),
// the frames that carry them in the clear.
size_t rawAircraft(const Run& r) {
    std::set<std::string> seen;
    for (const std::string& f : rawFrames(r.out)) {
        if (f.size() < 8) continue;
        const int df = std::stoi(f.substr(0, 2), nullptr, 16) >> 3;
        if (df == 11 || df == 17 || df == 18) seen.insert(f.substr(2, 6));
    }
    return seen.size();
}

const bool g_peer_named = namePeerPackage("dump1090-mutability");

void BM_ADSBExample(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    if (!executable(peerProgram())) {
        state.SkipWithError("dump1090-mutability is not installed");
        return;
    }
    const TempFolder folder("tavex-adsb-bench");
    const std::string signal =
        folder.path().empty() ? std::string() : writePeerSignal(folder.path(), exampleSeconds());
    if (signal.empty()) {
        state.SkipWithError("cannot write the peer's signal file");
        return;
    }
    const size_t our_frames = ourFrames(exampleSeconds());
    std::vector<Side> sides = {
        {"tavex", [] { return runExample("adsb", exampleSeconds()); },
         [](const Run& r) { return printedValues(r.out, "icao").size(); }, {}},
        {"peer",
         [&] { return runProcess({peerProgram(), "--ifile", signal, "--iformat", "SC16", "--raw"}, folder.path()); },
         rawAircraft, {}},
    };
    if (!compareSides(state, sides, "aircraft", printedValues(readFile(kSent), "icao").size(), loaded, folder.path()))
        return;
    size_t peer_frames = SIZE_MAX;
    for (const Run& r : sides[1].runs) peer_frames = std::min(peer_frames, rawFrames(r.out).size());
    state.counters["tavex_frames"] = double(our_frames);
    state.counters["peer_frames"] = double(peer_frames);
    peerDidTheJob(state, "the peer", peer_frames, "tavex's decoder", our_frames, "frames");
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_ADSBDecoderAlone(benchmark::State& state) {
    std::vector<CpxBlock*> blocks = driverBlocks(exampleSeconds());
    if (blocks.empty()) {
        state.SkipWithError("cannot read the recording");
        return;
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

BENCHMARK(BM_ADSBExample)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ADSBDecoderAlone)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
