// Opens a sample file reader on a path and dumps what it gives, for the
// Python tests to compare with what they wrote: one JSON line on standard
// output (counts and every block's header) and the samples, as stored, one
// block after another in OUT. The readers' messages go to standard error.
//
//   iq_reader_tool flat FORMAT PATH OUT [N]         nextBlock(N) until the end
//   iq_reader_tool flatall FORMAT ASKED PATH OUT    readAll(ASKED)
//   iq_reader_tool wave PATH OUT [N]                nextBlock(N) until the end
//   iq_reader_tool waveall PATH OUT
//   iq_reader_tool rf PATH OUT                      readAll, then getAllData
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "radio/iq_file_readers.h"

namespace {

using nlohmann::json;

int usage() {
    fprintf(stderr, "usage: iq_reader_tool flat|flatall|wave|waveall|rf ...\n");
    return 2;
}

json describe(const CpxBlock* b) {
    return {{"id", b->id},
            {"type", int(b->type)},
            {"from_stream", int(b->from_stream)},
            {"channels", int(b->channels)},
            {"length", b->length},
            {"capacity", b->capacity},
            {"timestamp", b->timestamp},
            {"center", b->center_freq},
            {"rate", b->samplerate},
            {"scale", b->scale},
            {"offset", b->offset},
            {"gps", int(b->gps_fix)},
            {"lat", b->latitude},
            {"lon", b->longitude},
            {"alt", b->altitude},
            {"aligned", (reinterpret_cast<uintptr_t>(b->data) % 64) == 0},
            {"attributes", b->attributes ? json(std::string(b->attributes)) : json(nullptr)}};
}

// Reads blocks until null or an empty one; writes their samples to out.
json drain(IQReader* r, int n, FILE* out) {
    json blocks = json::array();
    std::string end = "null";
    for (int guard = 0; guard < 1000000; guard++) {
        CpxBlock* b = r->nextBlock(n);
        if (!b) break;
        blocks.push_back(describe(b));
        if (b->length == 0) {
            end = "empty";
            CpxBlockFree(b);
            break;
        }
        fwrite(b->data, iqSampleWidth(b->type), size_t(b->length) * b->channels, out);
        CpxBlockFree(b);
    }
    return {{"blocks", blocks}, {"end", end}};
}

void dumpBuffer(const TYPECPX* buf, uint64_t n, FILE* out, json* res) {
    (*res)["buffer"] = buf != nullptr;
    if (buf) {
        (*res)["aligned"] = (reinterpret_cast<uintptr_t>(buf) % 64) == 0;
        fwrite(buf, sizeof(TYPECPX), size_t(n), out);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string mode = argv[1];
    const int path_arg = mode == "flatall" ? 4 : mode == "flat" ? 3 : 2;
    if (argc <= path_arg + 1) return usage();
    char* path = argv[path_arg];
    FILE* out = fopen(argv[path_arg + 1], "wb");
    if (!out) return 2;
    const int n = argc > path_arg + 2 ? atoi(argv[path_arg + 2]) : 4096;
    json res;
    if (mode == "flat") {
        FlatIQFileReader r(path, atoi(argv[2]));
        res["count"] = r.getSampleCount();
        res["reset"] = r.reset();
        res.update(drain(&r, n, out));
    } else if (mode == "flatall") {
        FlatIQFileReader r(path, atoi(argv[2]));
        res["count"] = r.getSampleCount();
        TYPECPX* buf = r.readAll(atoi(argv[3]));
        res["read"] = r.getSampleCount();
        dumpBuffer(buf, uint64_t(r.getSampleCount()), out, &res);
        res["after"] = r.nextBlock(16) == nullptr ? "null" : "block";
        free(buf);
    } else if (mode == "wave") {
        WaveIQFileReader r(path);
        res["count"] = r.getSampleCount();
        res["rate"] = r.getSampleRate();
        res["reset"] = r.reset();
        res.update(drain(&r, n, out));
    } else if (mode == "waveall") {
        WaveIQFileReader r(path);
        res["count"] = r.getSampleCount();
        TYPECPX* buf = r.readAll();
        dumpBuffer(buf, uint64_t(r.getSampleCount()), out, &res);
        free(buf);
    } else if (mode == "rf") {
        IQFileReader r(path);
        res["first"] = r.getTotalSamples();
        res["total"] = r.readAll();
        res["center"] = r.getCenterFrequency();
        res["offset"] = r.getFrequencyOffset();
        res["rate"] = r.getSampleRate();
        res["version"] = r.getHeader().version;
        TYPECPX* buf = r.getAllData();
        dumpBuffer(buf, r.getTotalSamples(), out, &res);
        free(buf);
    } else {
        fclose(out);
        return usage();
    }
    fclose(out);
    printf("%s\n", res.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return 0;
}
