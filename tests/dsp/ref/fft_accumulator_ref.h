// Runs fft_accumulator_ref.py (numpy) on a sample vector and reads its
// spectra back, and makes the deterministic test signals it is checked on.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cpxblock.h"
#include "tests/dsp/ref/pyref.h"

namespace spectrum_ref {

inline std::vector<float> run(const std::string& mode, const std::vector<TYPECPX>& x, int n, int frames) {
    return pyref::run<float>("fft_accumulator_ref.py", mode, x, std::to_string(n) + " " + std::to_string(frames));
}

// Deterministic complex test signal: tones (cycles per sample, amplitude)
// plus uniform noise of the given amplitude from a fixed LCG.
struct Tone {
    double cycles;
    double amplitude;
};

inline std::vector<TYPECPX> makeSignal(size_t n, const std::vector<Tone>& tones, float noise, uint32_t seed = 1,
                                       size_t first = 0) {
    std::vector<TYPECPX> x(n);
    uint32_t s = seed;
    auto uni = [&s] {
        s = s * 1664525u + 1013904223u;
        return float(s >> 8) / float(1u << 24) * 2.0f - 1.0f;
    };
    for (size_t i = 0; i < n; i++) {
        double re = 0, im = 0;
        for (const Tone& t : tones) {
            const double ph = 2.0 * M_PI * t.cycles * double(first + i);
            re += t.amplitude * std::cos(ph);
            im += t.amplitude * std::sin(ph);
        }
        x[i].re = float(re) + noise * uni();
        x[i].im = float(im) + noise * uni();
    }
    return x;
}

}  // namespace spectrum_ref
