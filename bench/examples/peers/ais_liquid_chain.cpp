// The AIS receive chain built from liquid-dsp, as a peer of the ais
// example: a CF32 recording at 48 kS/s looped to the given seconds, its
// channel mixed down by the given offset (nco_crcf), the 31-tap 8 kHz
// Blackman-windowed low-pass of tests/decoders/ais_gen.py (firfilt_crcf)
// and the FM discriminator (freqdem), full scale at four times the 2.4 kHz
// deviation, written to standard output as a 16-bit mono WAV file for
// `atest -B AIS /dev/stdin`.
//
//   ais_liquid_chain <recording.cf32> <seconds> <offset_hz>
#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr float kDeviationHz = 2400.0f;
constexpr unsigned kTaps = 31;
constexpr float kCutoffHz = 8000.0f;
constexpr size_t kBlock = 4800;

void put16(FILE* f, uint16_t v) { fwrite(&v, 2, 1, f); }
void put32(FILE* f, uint32_t v) { fwrite(&v, 4, 1, f); }

void writeHeader(FILE* f, uint32_t samples) {
    const uint32_t bytes = samples * 2;
    fwrite("RIFF", 1, 4, f);
    put32(f, 36 + bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);  // PCM
    put16(f, 1);  // mono
    put32(f, kRate);
    put32(f, kRate * 2);
    put16(f, 2);
    put16(f, 16);
    fwrite("data", 1, 4, f);
    put32(f, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <recording.cf32> <seconds> <offset_hz>\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::vector<std::complex<float>> rec;
    std::complex<float> buf[4096];
    for (size_t n; (n = fread(buf, sizeof buf[0], 4096, in)) > 0;) rec.insert(rec.end(), buf, buf + n);
    fclose(in);
    const size_t total = size_t(atof(argv[2]) * kRate);
    if (rec.empty() || total == 0) return 1;

    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, float(2 * M_PI * atof(argv[3]) / kRate));
    float h[kTaps], sum = 0;
    for (unsigned k = 0; k < kTaps; k++) {
        const float m = float(k) - float(kTaps - 1) / 2, x = 2 * kCutoffHz / kRate * m;
        const float sinc = m == 0 ? 1.0f : std::sin(float(M_PI) * x) / (float(M_PI) * x);
        const float w = 0.42f - 0.5f * std::cos(2 * float(M_PI) * k / (kTaps - 1)) +
                        0.08f * std::cos(4 * float(M_PI) * k / (kTaps - 1));
        h[k] = sinc * w;
        sum += h[k];
    }
    for (float& v : h) v /= sum;
    firfilt_crcf filter = firfilt_crcf_create(h, kTaps);
    freqdem dem = freqdem_create(4 * kDeviationHz / kRate);

    writeHeader(stdout, uint32_t(total));
    std::vector<std::complex<float>> x(kBlock), y(kBlock);
    std::vector<float> audio(kBlock);
    std::vector<int16_t> pcm(kBlock);
    size_t at = 0;
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(kBlock, total - done);
        for (size_t k = 0; k < n; k++) {
            x[k] = rec[at];
            at = at + 1 == rec.size() ? 0 : at + 1;
        }
        auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
        auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
        nco_crcf_mix_block_down(nco, lx, lx, unsigned(n));
        firfilt_crcf_execute_block(filter, lx, unsigned(n), ly);
        freqdem_demodulate_block(dem, ly, unsigned(n), audio.data());
        for (size_t k = 0; k < n; k++)
            pcm[k] = int16_t(std::lrint(std::fmax(-32767.0f, std::fmin(32767.0f, audio[k] * 32767.0f))));
        if (fwrite(pcm.data(), 2, n, stdout) != n) return 1;  // the reader went away
        done += n;
    }
    freqdem_destroy(dem);
    firfilt_crcf_destroy(filter);
    nco_crcf_destroy(nco);
    return fflush(stdout) == 0 ? 0 : 1;
}
