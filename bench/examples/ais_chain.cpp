// The ais example against two peers on the same signal.
//
// BM_AISExample: the example as its users run it (tavex -f boot.js --args 10
// in examples/ais: the SoapySDR test module plays the bundled recording,
// 48 kHz with the channel at +10 kHz, in real time; a named queue, a DDC
// and the AIS decoder in the script) against
// - peer_chain, the same job built from liquid-dsp and direwolf: the
//   recording looped to 10 s, mixed down by 10 kHz (nco_crcf), the 31-tap
//   8 kHz low-pass of tests/decoders/ais_gen.py (firfilt_crcf) and the FM
//   discriminator (freqdem) in peers/ais_liquid_chain, piped as WAV into
//   `atest -B AIS /dev/stdin`; the CPU of both processes;
// - peer_ready, `atest -B AIS` alone on discriminator audio of the same 10 s
//   made in the set-up (by ais_gen.py's discriminator, as bench/decoders'
//   comparison feeds it): atest's share of the job, not the job.
// Three rounds, one run of each per round in turn; loaded:1 runs one busy
// loop per processor beside them. Before any ratio, what each found:
// tavex_frames the vessel reports the example printed (one per frame),
// peer_*_frames the packets atest decoded, each side's worst run; the run
// fails when a peer found none or under half of ours, or when the example
// missed one of the 4 vessels sent. Counters (compareSides in
// example_process.h): CPU of each whole process from wait4, least of the
// rounds, its system time and switches; <peer>_over_tavex the peer's CPU
// over ours (the aim: 1.5 or more); start_cpu_s what tavex costs on a
// script that ends at once. Needs the program and the test module built
// with the tests; skipped without atest.
//
// In process, for the breakdown: BM_AISDDCAndDecoder, the recording in
// blocks of 10240 samples as the driver delivers them at that rate, each
// copied as a fresh receiver block, through the DDC into the AIS receiver;
// BM_AISDecoderAlone the receiver alone on the DDC's output. Items are
// input samples; x_realtime is input samples over 48 kS/s per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <algorithm>
#include <cstdint>
#include <system_error>

#include "bench/examples/example_process.h"
#include "decoders/ais_receiver.h"
#include "dsp/ddc_chain.h"

namespace {

const char* kRecording = TAVEX_SOURCE_DIR "/examples/data/ais.cf32";
constexpr int kRate = 48000;
constexpr int kBlock = 10240;
constexpr float kOffsetHz = 10000.0f;

std::vector<CpxBlock*> blocksOf(const std::vector<TYPECPX>& s) {
    std::vector<CpxBlock*> out;
    for (size_t k = 0; k < s.size(); k += kBlock) {
        const int n = int(std::min<size_t>(kBlock, s.size() - k));
        CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
        b->length = uint32_t(n);
        b->samplerate = kRate;
        memcpy(b->data, s.data() + k, size_t(n) * sizeof(TYPECPX));
        out.push_back(b);
    }
    return out;
}

struct Recording {
    std::vector<CpxBlock*> input;   // the receiver's blocks
    std::vector<CpxBlock*> channel; // the DDC's output for them
    uint64_t samples = 0;
    bool ok = false;

    Recording() {
        std::ifstream f(kRecording, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return;
        std::vector<TYPECPX> s(bytes.size() / sizeof(TYPECPX));
        memcpy(s.data(), bytes.data(), s.size() * sizeof(TYPECPX));
        samples = s.size();
        input = blocksOf(s);
        DDCChain ddc;
        ddc.setOutBandwidth(kRate);
        ddc.setLO(kOffsetHz);
        for (const CpxBlock* b : input) {
            CpxBlock* c = CpxBlockCopy(b);
            ddc.push(c, 0);
            CpxBlockFree(c);
            while (CpxBlock* o = ddc.pop()) channel.push_back(o);
        }
        ok = true;
    }
    ~Recording() {
        for (CpxBlock* b : input) CpxBlockFree(b);
        for (CpxBlock* b : channel) CpxBlockFree(b);
    }
};

const Recording& recording() {
    static Recording r;
    return r;
}

void report(benchmark::State& state, uint64_t samples, uint64_t updates) {
    state.SetItemsProcessed(int64_t(samples));
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / kRate, benchmark::Counter::kIsRate);
    state.counters["updates_per_play"] = double(updates);
}

// The discriminator audio of `seconds` of the recording as the module plays
// it, written by the generator's own discriminator; empty on failure.
std::string writeAudio(const std::string& folder, int seconds) {
    const std::string path = folder + "/ais.wav";
    const std::string code =
        "import sys, numpy as np\n"
        "sys.path.insert(0, sys.argv[1] + '/tests/decoders')\n"
        "import ais_gen\n"
        "x = np.fromfile(sys.argv[1] + '/examples/data/ais.cf32', dtype=np.complex64)\n"
        "x = x * np.exp(-2j * np.pi * float(sys.argv[4]) * np.arange(len(x)) / ais_gen.RATE)\n"
        "n = int(sys.argv[3]) * ais_gen.RATE\n"
        "x = np.tile(x, -(-n // len(x)))[:n]\n"
        "ais_gen.write_wav(sys.argv[2], ais_gen.discriminator_audio(x))\n";
    const examplebench::Run r = examplebench::runProcess(
        {"/usr/bin/python3", "-c", code, TAVEX_SOURCE_DIR, path, std::to_string(seconds), std::to_string(kOffsetHz)},
        folder);
    return r.status == 0 ? path : std::string();
}

const bool g_peer_named = examplebench::namePeerPackage("direwolf");

std::string atest() { return examplebench::fromEnv("TAVEX_ATEST", "/usr/bin/atest"); }

// The liquid-dsp half of the peer chain, built beside this program.
std::string liquidChain() {
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "ais_liquid_chain").string();
}

// atest's "N packets decoded in ..."; 0 when it said nothing of the kind.
size_t atestPackets(const examplebench::Run& r) {
    const size_t at = r.out.rfind(" packets decoded");
    if (at == std::string::npos || at == 0) return 0;
    return size_t(atol(r.out.c_str() + r.out.find_last_not_of("0123456789", at - 1) + 1));
}

// The example prints one vessel report per frame.
size_t reports(const examplebench::Run& r) {
    size_t n = 0;
    for (size_t at = r.out.find("\"mmsi\":"); at != std::string::npos; at = r.out.find("\"mmsi\":", at + 1)) n++;
    return n;
}

void BM_AISExample(benchmark::State& state) {
    using examplebench::Run;
    const bool loaded = state.range(0) != 0;
    if (!examplebench::executable(atest())) {
        state.SkipWithError("atest (direwolf) is not installed");
        return;
    }
    if (!examplebench::executable(liquidChain())) {
        state.SkipWithError("ais_liquid_chain is not built beside this program");
        return;
    }
    const examplebench::TempFolder folder("tavex-ais-bench");
    const int seconds = examplebench::exampleSeconds();
    const std::string audio = folder.path().empty() ? std::string() : writeAudio(folder.path(), seconds);
    if (audio.empty()) {
        state.SkipWithError("cannot write the peer's audio file");
        return;
    }
    const std::string dir = folder.path();
    std::vector<examplebench::Side> sides = {
        {"tavex", [seconds] { return examplebench::runExample("ais", seconds); }, reports, {}},
        {"peer_chain",
         [&] {
             return examplebench::runPipeline(
                 {liquidChain(), kRecording, std::to_string(seconds), std::to_string(kOffsetHz)},
                 {atest(), "-B", "AIS", "/dev/stdin"}, dir);
         },
         atestPackets, {}},
        {"peer_ready", [&] { return examplebench::runProcess({atest(), "-B", "AIS", audio}, dir); }, atestPackets, {}},
    };
    if (!examplebench::compareSides(state, sides, "frames", 1, loaded, dir)) return;
    size_t vessels = 4;
    for (const Run& r : sides[0].runs) vessels = std::min(vessels, examplebench::printedValues(r.out, "mmsi").size());
    state.counters["tavex_vessels"] = double(vessels);
    if (vessels < 4) state.SkipWithError(("the example missed vessels: " + std::to_string(vessels) + " of 4").c_str());
}

void BM_AISDDCAndDecoder(benchmark::State& state) {
    const Recording& rec = recording();
    if (!rec.ok) {
        state.SkipWithError("cannot read the recording");
        return;
    }
    uint64_t updates = 0, plays = 0;
    for (auto _ : state) {
        DDCChain ddc;
        ddc.setOutBandwidth(kRate);
        ddc.setLO(kOffsetHz);
        AISReceiver rx;
        updates = 0;
        for (const CpxBlock* in : rec.input) {
            CpxBlock* b = CpxBlockCopy(in);
            ddc.push(b, 0);
            CpxBlockFree(b);
            while (CpxBlock* o = ddc.pop()) {
                rx.push(o, 0);
                CpxBlockFree(o);
            }
            MarineObject m;
            while (rx.popUpdate(&m)) updates++;
        }
        plays++;
    }
    report(state, plays * rec.samples, updates);
}

void BM_AISDecoderAlone(benchmark::State& state) {
    const Recording& rec = recording();
    if (!rec.ok) {
        state.SkipWithError("cannot read the recording");
        return;
    }
    uint64_t updates = 0, plays = 0;
    for (auto _ : state) {
        AISReceiver rx;
        updates = 0;
        for (const CpxBlock* b : rec.channel) {
            rx.push(b, 0);
            MarineObject m;
            while (rx.popUpdate(&m)) updates++;
        }
        plays++;
    }
    report(state, plays * rec.samples, updates);
}

}  // namespace

BENCHMARK(BM_AISExample)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AISDDCAndDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AISDecoderAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
