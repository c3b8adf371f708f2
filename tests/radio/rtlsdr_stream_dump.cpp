// rtlsdr_stream_dump <bytes file> <output prefix> <rate> <buffer bytes>
// Streams the file through the RTL-SDR driver over the librtlsdr seam (one
// fake device delivering the file in buffers of the given length) and writes
// what the driver produced: <prefix>.cs16 holds the int16 values of every
// block, one after another, <prefix>.json one object per block (id, length,
// timestamp, scale, offset, samplerate, center_freq). Exit status 0 when
// every buffer came through.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "radio/devices.h"
#include "radio/rtlsdr_radio.h"
#include "tests/doubles/rtlsdr_seam/rtlsdr_seam.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s <bytes file> <output prefix> <rate> <buffer bytes>\n", argv[0]);
        return 1;
    }
    const std::string prefix = argv[2];
    const int64_t rate = std::stoll(argv[3]);
    rtlseam::Device d;
    d.serial = "dump";
    d.file = argv[1];
    d.buffer_bytes = uint32_t(std::stoul(argv[4]));
    rtlseam::configure({d});

    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    const uint64_t size = uint64_t(in.tellg());
    const uint64_t buffers = (size + d.buffer_bytes - 1) / d.buffer_bytes;

    std::shared_ptr<RadioDevice> radio = openRTLSDR(nullptr, nullptr, 0);
    if (!radio) {
        fprintf(stderr, "no receiver over the seam\n");
        return 1;
    }
    // Room for every block: nothing is dropped however slow this reader is.
    CpxSampleQueue out(int(buffers) + 2);
    StreamControlQueue commands(4);
    tune_request* start = makeTuneRequest(TR_TYPE_START_RX);
    start->samplerate = rate;
    commands.add(start);
    std::thread streamer([&] { radio->streamTo(&out, &commands, 200); });

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rtlseam::buffersDelivered(0) < buffers && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool complete = rtlseam::buffersDelivered(0) >= buffers;
    commands.add(makeTuneRequest(TR_TYPE_SHUTDOWN));
    streamer.join();

    FILE* samples = fopen((prefix + ".cs16").c_str(), "wb");
    if (!samples) return 1;
    nlohmann::json blocks = nlohmann::json::array();
    while (CpxBlock* b = out.tryPop()) {
        fwrite(b->data, sizeof(CS16), b->length, samples);
        blocks.push_back({{"id", b->id},
                          {"length", b->length},
                          {"timestamp", b->timestamp},
                          {"scale", b->scale},
                          {"offset", b->offset},
                          {"samplerate", b->samplerate},
                          {"center_freq", b->center_freq}});
        CpxBlockFree(b);
    }
    fclose(samples);
    std::ofstream(prefix + ".json") << blocks.dump(1) << "\n";

    Devices::getInstance()->removeDevice(radio);
    return complete ? 0 : 2;
}
