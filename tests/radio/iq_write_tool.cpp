// Writes raw samples from a file through a sample file writer, block by
// block, then an end block and a close, as a queue's draining thread does.
//   iq_write_tool FORMAT INTYPE IN OUT SAMPLES CHANNELS CHANNEL RATE [--scale=S] [--offset=O] [--attr=TEXT]...
// FORMAT: cs16 cs8 cf32 record wav; INTYPE: cf32 cs16. IN holds the blocks one
// after another, each CHANNELS x SAMPLES samples (the last may be shorter);
// block k gets the k-th --attr text (none when there are fewer).
//   iq_write_tool ramp OUT FRAMES PER_BLOCK RATE [--pace-ms=M] [--pace-from=F] [--hold]
// writes FRAMES frames of a counter through the WAV writer in CS16 blocks:
// frame k is (k & 0xFFFF, k >> 16 & 0xFFFF) as int16, so that a lost or
// doubled block shows. --pace-ms waits M ms after each block that starts at
// frame F or later (0); --hold then says "written" on standard output and
// keeps the file open until standard input ends (for a kill meanwhile).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "radio/iq_file_writers.h"

namespace {

int ramp(int argc, char** argv) {
    if (argc < 6) return 2;
    const uint64_t frames = strtoull(argv[3], nullptr, 10);
    const uint32_t per_block = uint32_t(atol(argv[4]));
    long pace_ms = 0;
    uint64_t pace_from = 0;
    bool hold = false;
    for (int k = 6; k < argc; k++) {
        if (!strncmp(argv[k], "--pace-ms=", 10)) pace_ms = atol(argv[k] + 10);
        else if (!strncmp(argv[k], "--pace-from=", 12)) pace_from = strtoull(argv[k] + 12, nullptr, 10);
        else if (!strcmp(argv[k], "--hold")) hold = true;
    }
    WaveIQWriter w(argv[2], false);
    uint64_t k = 0;
    while (k < frames) {
        const uint32_t n = uint32_t(std::min<uint64_t>(per_block, frames - k));
        CpxBlock* b = CpxBlockAlloc(int(n), 1, CS16T);
        b->length = n;
        b->samplerate = atol(argv[5]);
        int16_t* v = static_cast<int16_t*>(b->data);
        for (uint32_t j = 0; j < n; j++, k++) {
            v[2 * j] = int16_t(uint16_t(k));
            v[2 * j + 1] = int16_t(uint16_t(k >> 16));
        }
        const bool paced = k - n >= pace_from;
        w.append(b, 0);
        if (pace_ms > 0 && paced) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
    }
    if (hold) {
        printf("written\n");
        fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    w.append(CpxBlockAlloc(0, 1, CS16T), 0);
    w.doClose();
    return w.hasFailed() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "ramp")) return ramp(argc, argv);
    if (argc < 9) {
        fprintf(stderr, "usage: %s FORMAT INTYPE IN OUT SAMPLES CHANNELS CHANNEL RATE [options]\n", argv[0]);
        return 2;
    }
    const std::string fmt = argv[1], intype = argv[2];
    const int per_block = atoi(argv[5]), channels = atoi(argv[6]), channel = atoi(argv[7]);
    const long rate = atol(argv[8]);
    float scale = 1.0f, offset = 0.0f;
    std::vector<std::string> attrs;
    for (int k = 9; k < argc; k++) {
        if (!strncmp(argv[k], "--scale=", 8)) scale = strtof(argv[k] + 8, nullptr);
        else if (!strncmp(argv[k], "--offset=", 9)) offset = strtof(argv[k] + 9, nullptr);
        else if (!strncmp(argv[k], "--attr=", 7)) attrs.push_back(argv[k] + 7);
    }
    const IQSampleType type = intype == "cs16" ? CS16T : CF32;
    const size_t width = iqSampleWidth(type);
    std::ifstream in(argv[3], std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t total = raw.size() / width / size_t(channels);  // samples per channel

    std::unique_ptr<IQWriter> w;
    if (fmt == "wav") w.reset(new WaveIQWriter(argv[4], false));
    else {
        const auto f = fmt == "cs16" ? FlatIQFileWriter::iqCS16
                       : fmt == "cs8" ? FlatIQFileWriter::iqCS8
                       : fmt == "cf32" ? FlatIQFileWriter::iqCF32 : FlatIQFileWriter::iqRecord;
        w.reset(new FlatIQFileWriter(argv[4], f, true));
    }
    size_t at = 0, index = 0;
    for (size_t done = 0; done < total; index++) {
        const size_t n = std::min<size_t>(size_t(per_block), total - done);
        CpxBlock* b = CpxBlockAlloc(int(n), channels, type);
        b->length = uint32_t(n);
        b->samplerate = rate;
        b->center_freq = 100000000 + long(index);
        b->timestamp = long(index) * 1000;
        b->scale = scale;
        b->offset = offset;
        if (index < attrs.size()) b->attributes = strdup(attrs[index].c_str());
        memcpy(b->data, raw.data() + at, n * width * size_t(channels));
        at += n * width * size_t(channels);
        done += n;
        w->append(b, channel);
    }
    w->append(CpxBlockAlloc(0, 1, type), channel);
    w->doClose();
    return 0;
}
