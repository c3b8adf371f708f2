// Writes raw samples from a file through a sample file writer, block by
// block, then an end block and a close, as a queue's draining thread does.
//   iq_write_tool FORMAT INTYPE IN OUT SAMPLES CHANNELS CHANNEL RATE [--scale=S] [--offset=O] [--attr=TEXT]...
// FORMAT: cs16 cs8 cf32 record wav; INTYPE: cf32 cs16. IN holds the blocks one
// after another, each CHANNELS x SAMPLES samples (the last may be shorter);
// block k gets the k-th --attr text (none when there are fewer).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "radio/iq_file_writers.h"

int main(int argc, char** argv) {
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
