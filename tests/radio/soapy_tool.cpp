// Opens the SoapySDR driver on a query for the Python tests:
//   soapy_tool info QUERY [--settings S] [--name N]
//       prints the key, channel count, ranges and settings as JSON
//   soapy_tool stream QUERY --blocks N --out FILE [--centre HZ] [--rate HZ]
//       [--samples N] [--retune-after K --retune-to HZ]
//       streams N blocks through a StreamHub port (retuning from another
//       thread once K blocks arrived), stops, and writes every block taken,
//       end markers included, to FILE; prints a JSON summary
//   soapy_tool capture QUERY --samples N --out FILE
//       writes capture(N) as raw CF32 and prints its metadata as JSON
// A block in FILE: int32 id, uint32 length, int64 centre, int64 rate, int64
// time stamp (ms), then length CF32 samples.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "radio/devices.h"
#include "radio/soapy_radio.h"
#include "radio/streamhub.h"

namespace {

constexpr int kStreamLimitMs = 60000;  // the whole stream, however slow the machine
constexpr int kAfterStopMs = 500;      // how long to look for anything after the end marker

std::map<std::string, std::string> g_opts;

const char* opt(const char* name, const char* fallback = nullptr) {
    auto it = g_opts.find(name);
    return it == g_opts.end() ? fallback : it->second.c_str();
}

long long optNum(const char* name, long long fallback) {
    const char* v = opt(name);
    return v ? strtoll(v, nullptr, 0) : fallback;
}

std::string rangesJson(const std::vector<DRange*>& ranges) {
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); i++) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s[%llu, %llu, %llu]", i ? ", " : "", (unsigned long long)ranges[i]->min,
                 (unsigned long long)ranges[i]->max, (unsigned long long)ranges[i]->step);
        out += buf;
    }
    return out + "]";
}

std::shared_ptr<RadioDevice> open(const char* query) {
    std::shared_ptr<RadioDevice> radio = openSoapy(query, opt("settings"), opt("name"));
    if (!radio) fprintf(stderr, "soapy_tool: cannot open %s\n", query);
    return radio;
}

int info(const char* query) {
    std::shared_ptr<RadioDevice> radio = open(query);
    if (!radio) return 2;
    SoapyRadio* soapy = dynamic_cast<SoapyRadio*>(radio.get());
    printf("{\"key\": \"%s\", \"channels\": %d, \"min_rx\": %lld, \"max_rx\": %lld, ", radio->getUKey(),
           radio->getChannelCount(), (long long)radio->getMinRx(), (long long)radio->getMaxRx());
    printf("\"freq_ranges\": %s, \"rate_ranges\": %s, \"bw_ranges\": %s, ", rangesJson(soapy->rxFrequencyRanges()).c_str(),
           rangesJson(soapy->sampleRateRanges()).c_str(), rangesJson(soapy->bandwidthRanges()).c_str());
    printf("\"gain_min\": %.17g, \"gain_max\": %.17g, \"gain\": %.17g, \"agc_mode\": %s, ", radio->getMinGain(0),
           radio->getMaxGain(0), radio->getGain(0), radio->hasAGCMode() ? "true" : "false");
    printf("\"rate\": %llu, \"centre\": %lld, \"bandwidth\": %llu, \"scale\": %.17g, \"offset\": %.17g}\n",
           (unsigned long long)radio->getRxSampleRate(), (long long)radio->getRxCenterFreq(),
           (unsigned long long)radio->getBandwidth(), double(radio->getConversionScale()),
           soapy->getConversionOffset());
    return 0;
}

bool writeBlock(FILE* f, const CpxBlock* b) {
    struct __attribute__((packed)) {
        int32_t id;
        uint32_t length;
        int64_t centre, rate, stamp;
    } h{b->id, b->length, b->center_freq, b->samplerate, b->timestamp};
    if (fwrite(&h, sizeof h, 1, f) != 1) return false;
    return b->length == 0 || fwrite(b->data, sizeof(TYPECPX), b->length, f) == b->length;
}

int stream(const char* query) {
    const char* path = opt("out");
    const long long blocks = optNum("blocks", 0);
    if (!path || blocks < 1) {
        fprintf(stderr, "soapy_tool stream: --blocks N and --out FILE are needed\n");
        return 1;
    }
    std::shared_ptr<RadioDevice> radio = open(query);
    if (!radio) return 2;
    FILE* f = fopen(path, "wb");
    if (!f) return 2;

    std::unique_ptr<StreamHub> hub(new StreamHub(radio));
    StreamHubPort* port = hub->addPort(-1);
    tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
    start->center_freq = uint64_t(optNum("centre", 0));
    start->samplerate = optNum("rate", 0);
    start->samples = optNum("samples", 0);
    port->sendCommand(start);

    const long long retune_after = optNum("retune-after", -1);
    const long long retune_to = optNum("retune-to", 0);
    std::thread retuner;
    int retune_result = -1;
    long long data_blocks = 0, after_stop = 0, markers = 0, markers_before_stop = 0;
    bool stopped = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamLimitMs);
    std::chrono::steady_clock::time_point quiet_until{};
    while (std::chrono::steady_clock::now() < end) {
        if (markers > 0 && std::chrono::steady_clock::now() >= quiet_until) break;
        CpxBlock* b = port->getOutput()->popTimed(50);
        if (!b) continue;
        writeBlock(f, b);
        if (b->length == 0) {
            if (!stopped) markers_before_stop++;
            else if (markers++ == 0)
                quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAfterStopMs);
        } else if (stopped) {
            after_stop++;
        } else if (++data_blocks == retune_after && retune_to > 0) {
            retuner = std::thread([&] { retune_result = radio->setRxCenterFreq(retune_to); });
        }
        CpxBlockFree(b);
        if (!stopped && data_blocks >= blocks) {
            if (retuner.joinable()) retuner.join();
            port->sendStopCommand();
            stopped = true;
        }
    }
    if (retuner.joinable()) retuner.join();
    fclose(f);
    hub->unplug(port->getUUID());
    delete port;
    hub.reset();
    SoapyRadio* soapy = dynamic_cast<SoapyRadio*>(radio.get());
    printf("{\"blocks\": %lld, \"blocks_after_stop\": %lld, \"markers_after_stop\": %lld, "
           "\"markers_before_stop\": %lld, \"retune_result\": %d, \"dropped\": %llu, \"block_size\": %llu, "
           "\"state\": %d}\n",
           data_blocks, after_stop, markers, markers_before_stop, retune_result,
           (unsigned long long)soapy->getDroppedBlocks(), (unsigned long long)soapy->getStreamBlockSize(),
           int(radio->getState()));
    return data_blocks >= blocks && markers > 0 ? 0 : 3;
}

int capture(const char* query) {
    const char* path = opt("out");
    const long long n = optNum("samples", 0);
    if (!path || n < 1) {
        fprintf(stderr, "soapy_tool capture: --samples N and --out FILE are needed\n");
        return 1;
    }
    std::shared_ptr<RadioDevice> radio = open(query);
    if (!radio) return 2;
    CpxBlock* b = radio->capture(unsigned(n));
    if (!b) {
        printf("{\"ok\": false}\n");
        return 3;
    }
    FILE* f = fopen(path, "wb");
    if (!f) return 2;
    fwrite(b->data, sizeof(TYPECPX), b->length, f);
    fclose(f);
    printf("{\"ok\": true, \"length\": %u, \"centre\": %lld, \"rate\": %lld, \"state\": %d}\n", b->length,
           (long long)b->center_freq, (long long)b->samplerate, int(radio->getState()));
    CpxBlockFree(b);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does: the registry exists before any device, so it
    // outlives SoapySDR's own statics at exit.
    Devices::getInstance();
    if (argc < 3) {
        fprintf(stderr, "usage: soapy_tool info|stream|capture QUERY [--option value]...\n");
        return 1;
    }
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0) {
            fprintf(stderr, "soapy_tool: unexpected %s\n", argv[i]);
            return 1;
        }
        g_opts[argv[i] + 2] = argv[i + 1];
    }
    const std::string cmd = argv[1];
    if (cmd == "info") return info(argv[2]);
    if (cmd == "stream") return stream(argv[2]);
    if (cmd == "capture") return capture(argv[2]);
    fprintf(stderr, "soapy_tool: unknown command %s\n", cmd.c_str());
    return 1;
}
