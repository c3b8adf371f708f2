// Writes the bundled Mode S recording of the adsb and two-hosts examples:
// 0.3 s at 2 MS/s, interleaved little-endian 16-bit I/Q (full scale 32767),
// six aircraft each sending identification, an odd and an even airborne
// position, velocity, an identity reply and an altitude reply, over the
// noise of an ordinary receiver. Usage: adsb_recording OUT.cs16 [SENT.json]
// (SENT.json: what each aircraft sent, for the example's test).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/decoders/modes_signal.h"

namespace {

struct Aircraft {
    uint32_t icao;
    const char* flight;
    int squawk;
    double lat, lon;
    int alt_ft;
    int east_kt, north_kt;
    double snr_db;
};

// The values the example's test expects back.
const Aircraft kAircraft[] = {
    {0x4840D6, "KLM1023", 1000, 52.3086, 4.7639, 3000, 120, 180, 24},
    {0x3C6586, "DLH4AB", 2312, 52.5312, 4.2198, 24000, -300, 250, 18},
    {0x406B90, "BAW117", 4521, 51.9811, 5.0342, 37000, 410, -60, 14},
    {0x484F6D, "TRA6612", 6205, 52.1500, 4.4500, 8500, -90, -210, 21},
    {0x4CA7E2, "RYR77QP", 7031, 52.7025, 5.3377, 31000, 15, -440, 12},
    {0x3944F1, "AFR1481", 1437, 51.7004, 4.0011, 19500, -350, -120, 27},
};

constexpr double kRate = 2e6;
constexpr double kSeconds = 0.3;
constexpr double kNoise = 0.025;  // rms, of full scale

} // namespace

int main(int argc, char** argv) {
    using namespace modes_test;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s OUT.cs16 [SENT.json]\n", argv[0]);
        return 2;
    }
    Renderer r(kRate, size_t(kSeconds * kRate), 1090);
    // Seven rounds, frames 6.5 ms apart: each round one kind of frame from
    // every aircraft, so an aircraft's two positions are 78 ms apart.
    double t = 5000.0;
    const int kinds = 7;
    for (int k = 0; k < kinds; k++) {
        for (const Aircraft& a : kAircraft) {
            Bytes f;
            switch (k) {
            case 0: f = df17(a.icao, identME(4, a.flight)); break;
            case 1: f = df17(a.icao, velocityME(a.east_kt, a.north_kt)); break;
            case 2: f = df17(a.icao, positionME(a.lat, a.lon, a.alt_ft, true)); break;
            case 3: f = surveillance(5, a.icao, id13(a.squawk)); break;
            case 4: f = df17(a.icao, positionME(a.lat, a.lon, a.alt_ft, false)); break;
            case 5: f = surveillance(4, a.icao, ac13(a.alt_ft)); break;
            default: f = df11(a.icao); break;
            }
            r.frame(f, t, kNoise * std::pow(10.0, a.snr_db / 20.0));
            t += 6500.0;
        }
    }
    r.noise(kNoise);
    std::vector<int16_t> out(r.iq.size() * 2);
    for (size_t k = 0; k < r.iq.size(); k++) {
        const double v[2] = {r.iq[k].real() * 32767.0, r.iq[k].imag() * 32767.0};
        for (int c = 0; c < 2; c++) out[2 * k + size_t(c)] = int16_t(std::lround(std::fmax(-32767.0, std::fmin(32767.0, v[c]))));
    }
    FILE* f = fopen(argv[1], "wb");
    if (!f || fwrite(out.data(), sizeof(int16_t), out.size(), f) != out.size() || fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    if (argc == 3) {
        FILE* j = fopen(argv[2], "w");
        if (!j) {
            perror(argv[2]);
            return 1;
        }
        fprintf(j, "[\n");
        const size_t n = sizeof(kAircraft) / sizeof(kAircraft[0]);
        for (size_t k = 0; k < n; k++) {
            const Aircraft& a = kAircraft[k];
            fprintf(j,
                    "  {\"icao\": \"%06X\", \"flight\": \"%s\", \"squawk\": %d, \"lat\": %.4f, \"lon\": %.4f, "
                    "\"alt_ft\": %d, \"east_kt\": %d, \"north_kt\": %d}%s\n",
                    unsigned(a.icao), a.flight, a.squawk, a.lat, a.lon, a.alt_ft, a.east_kt, a.north_kt,
                    k + 1 < n ? "," : "");
        }
        fprintf(j, "]\n");
        fclose(j);
    }
    printf("%s: %zu samples, %.0f us of frames\n", argv[1], r.iq.size(), t);
    return 0;
}
