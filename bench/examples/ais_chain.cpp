// The ais example against direwolf's atest on the same signal.
//
// BM_AISExample: the example as its users run it (tavex -f boot.js --args 10
// in examples/ais: the SoapySDR test module plays the bundled recording,
// 48 kHz with the channel at +10 kHz, in real time; a named queue, a DDC
// and the AIS decoder in the script) against `atest -B AIS` on the FM
// discriminator audio of the same 10 s (the channel moved to 0 Hz, then the
// discriminator of tests/decoders/ais_gen.py, as bench/decoders'
// comparison feeds it), three rounds, one run of each per round in turn.
// Counters: CPU seconds of each whole process from wait4 (every thread,
// start and end included), best of the three; peer_over_tavex the peer's
// over ours (the aim: 1.5 or more); start_cpu_s what tavex costs on a
// script that ends at once; vessels the distinct vessels the example
// printed in its worst run (4 sent); peer_packets what atest decoded.
// Needs the program and the test module built with the tests; skipped
// without atest.
//
// In process, for the breakdown: BM_AISDDCAndDecoder, the recording in
// blocks of 10240 samples as the driver delivers them at that rate, each
// copied as a fresh receiver block, through the DDC into the AIS receiver;
// BM_AISDecoderAlone the receiver alone on the DDC's output. Items are
// input samples; x_realtime is input samples over 48 kS/s per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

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

void BM_AISExample(benchmark::State& state) {
    constexpr const char* kPeer = "/usr/bin/atest";
    if (!examplebench::executable(kPeer)) {
        state.SkipWithError("atest (direwolf) is not installed");
        return;
    }
    const examplebench::TempFolder folder("tavex-ais-bench");
    const std::string audio =
        folder.path().empty() ? std::string() : writeAudio(folder.path(), examplebench::exampleSeconds());
    if (audio.empty()) {
        state.SkipWithError("cannot write the peer's audio file");
        return;
    }
    examplebench::Compared c;
    if (!examplebench::compareWithPeer(state, "ais", {kPeer, "-B", "AIS", audio}, folder.path(), "mmsi", "vessels", 4,
                                       &c))
        return;
    // "N packets decoded in ..." of the last run.
    const std::string& said = c.peer.back().out;
    const size_t at = said.rfind(" packets decoded");
    if (at != std::string::npos && at > 0)
        state.counters["peer_packets"] = atof(said.c_str() + said.find_last_not_of("0123456789", at - 1) + 1);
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

BENCHMARK(BM_AISExample)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AISDDCAndDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AISDecoderAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
