// Decodes a 2 MS/s recording (raw CF32 or CS8) with the Mode S framer and
// aircraft table, printing each valid frame as "*HEX;" like dump1090 --raw.
// The peer comparison script times it against dump1090-mutability; the
// summary on standard error gives the CPU time of the decode loop alone.
//
//   bench_modes_decode_file <file> cf32|cs8 [quiet]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <cstdint>

#include "decoders/adsb_receiver.h"

namespace {
// CPU time of this process (user and system), seconds.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <file> cf32|cs8 [quiet]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[2];
    const IQSampleType type = kind == "cf32" ? CF32 : (kind == "cs8" ? CS8T : IQSampleType(-1));
    if (type != CF32 && type != CS8T) {
        fprintf(stderr, "unknown sample type %s\n", argv[2]);
        return 2;
    }
    const bool quiet = argc > 3 && std::string(argv[3]) == "quiet";

    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    const size_t width = iqSampleWidth(type);
    const size_t samples = size_t(st.st_size) / width;
    const uint8_t* data = nullptr;
    if (samples > 0) {
        // Faulted in here, so the decode loop below is timed without it.
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        data = static_cast<const uint8_t*>(map);
    }

    ADSBFramer framer;
    ModeSDecoder decoder;
    size_t frames = 0, updates = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    for (size_t k = 0; k < samples; k += ADSBReceiver::kChunkSamples) {
        const uint32_t n = uint32_t(std::min<size_t>(ADSBReceiver::kChunkSamples, samples - k));
        framer.pushSamples(data + k * width, type, n);
        while (modesMessage* m = framer.pop()) {
            frames++;
            if (!quiet) {
                char line[32];
                const int bytes = m->bitCount / 8;
                line[0] = '*';
                for (int b = 0; b < bytes; b++) snprintf(line + 1 + 2 * b, 3, "%02X", m->raw[b]);
                fputs(line, stdout);
                fputs(";\n", stdout);
            }
            decoder.processReceivedData(m);
            free(m);
        }
        while (ADSBUpdate* u = decoder.popMSG()) {
            updates++;
            free(u);
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    fflush(stdout);
    fprintf(stderr, "samples %zu frames %zu updates %zu seconds %.3f realtime_x %.1f cpu_seconds %.3f\n", samples,
            frames, updates, s, s > 0 ? double(samples) / 2e6 / s : 0.0, cpu);
    return 0;
}
