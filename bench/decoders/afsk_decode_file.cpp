// Decodes 1200 Bd AFSK packets from 48 kHz audio (raw signed 16-bit mono):
// AfskModem's bit decisions, then NRZI, bit unstuffing and the AX.25 check
// sequence in the HDLC deframer. Prints the number of frames whose check
// sequence matched. The demodulator has no clock recovery: it keeps the bit
// phase of the file's first sample. afsk_realtime.py times it beside
// multimon-ng and direwolf's atest, which do the same job.
//
//   bench_afsk_decode_file <file.s16>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "decoders/ais_frame.h"
#include "dsp/afsk_modem.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <file.s16>\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    AfskModem modem;
    modem.setBitRate(1200);
    modem.finishConfigure();
    HDLCDeframer deframer;
    // 100 ms blocks, as a receiver hands them on.
    std::vector<int16_t> pcm(4800);
    std::vector<float> x(pcm.size());
    size_t frames = 0;
    for (;;) {
        const size_t n = fread(pcm.data(), sizeof(int16_t), pcm.size(), f);
        if (n == 0) break;
        for (size_t i = 0; i < n; i++) x[i] = float(pcm[i]) * (1.0f / 32768.0f);
        for (uint8_t bit : modem.demodulate(x.data(), n, 48000)) {
            if (deframer.newBit(bit, 0.0f)) frames++;
            // Frames that also read as AIS messages are queued: not wanted here.
            while (AISMsg* m = deframer.nextFrame()) delete m;
        }
    }
    fclose(f);
    printf("frames %zu\n", frames);
    return 0;
}
