// Runs fft_accumulator_ref.py (numpy) on a sample vector and reads its
// spectra back; data passes through raw files in a private scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "radio/cpxblock.h"

namespace spectrum_ref {

inline std::vector<float> run(const std::string& mode, const std::vector<TYPECPX>& x, int n, int frames) {
    static int counter = 0;
    char tmpl[] = "/tmp/dspd-ref-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    if (!dir) return {};
    const std::string base = std::string(dir) + "/" + mode + std::to_string(++counter);
    const std::string in = base + ".c64", out = base + ".f32";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(TYPECPX)));
    }
    const std::string cmd = "timeout 120 /usr/bin/python3 " + std::string(TAVEX_SOURCE_DIR) +
                            "/tests/dsp/ref/fft_accumulator_ref.py " + mode + " " + in + " " + out + " " +
                            std::to_string(n) + " " + std::to_string(frames);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<float> y;
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    if (f) {
        y.resize(size_t(f.tellg()) / sizeof(float));
        f.seekg(0);
        f.read(reinterpret_cast<char*>(y.data()), std::streamsize(y.size() * sizeof(float)));
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return y;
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
