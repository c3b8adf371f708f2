// Decodes a 48 kHz CF32 recording (interleaved float32 I/Q) with the AIS
// receiver, printing each sentence built from a received frame, one a line.
// The peer comparison script counts and times it against the audio decoders.
//
//   bench_ais_decode_file <file> [quiet]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/ais_receiver.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <file.cf32> [quiet]\n", argv[0]);
        return 2;
    }
    const bool quiet = argc > 2 && std::string(argv[2]) == "quiet";
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    std::vector<TYPECPX> buf(8192);
    AisGMSKDemod demod(48000, 9600);
    size_t total = 0, frames = 0;
    double seconds = 0;
    for (;;) {
        const size_t n = fread(buf.data(), sizeof(TYPECPX), buf.size(), f);
        if (n == 0) break;
        const auto t0 = std::chrono::steady_clock::now();
        demod.process(buf.data(), int(n));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += n;
        while (AISMsg* m = demod.nextFrame()) {
            frames++;
            if (!quiet) printf("%s\n", m->sentence.c_str());
            delete m;
        }
    }
    fclose(f);
    fprintf(stderr, "%zu sentences, %.3f s of signal in %.4f s: %.0fx real time\n", frames, total / 48000.0, seconds,
            seconds > 0 ? total / 48000.0 / seconds : 0.0);
    return 0;
}
