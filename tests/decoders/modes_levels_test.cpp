// The framer decides by signal to noise, not by level: one recording scaled
// from 1/8 to 4 gives the same frames, for CF32, CS16 and CS8 samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "decoders/modes_framer.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

// Replies at any start, SNR 30 dB down to 6 dB in 3 dB steps, over noise of
// rms 1 (complex).
std::vector<std::complex<float>> unitRecording() {
    const double durationUs = 400000;
    const int steps = 9;
    const TrafficMix mix = TrafficMix::make(steps * 90, durationUs, 4242, 0.0, 130.0, 60);
    Renderer r(2e6, size_t(durationUs * 2), 8);
    for (size_t k = 0; k < mix.frames.size(); k++) {
        // The first round of squitters strong, so every address is known.
        const double snr = k < 60 ? 30.0 : 30.0 - 3.0 * double(k % steps);
        r.frame(mix.frames[k].frame, mix.frames[k].startUs, std::pow(10.0, snr / 20));
    }
    r.noise(1.0);
    return std::move(r.iq);
}

std::set<std::string> framesOf(const void* samples, IQSampleType type, size_t n) {
    ADSBFramer f;
    std::set<std::string> out;
    const size_t width = iqSampleWidth(type);
    for (size_t k = 0; k < n; k += 65536) {
        f.pushSamples(static_cast<const uint8_t*>(samples) + k * width, type,
                      uint32_t(std::min<size_t>(65536, n - k)));
        while (modesMessage* m = f.pop()) {
            out.insert(toHex(m->raw, m->bitCount / 8));
            free(m);
        }
    }
    return out;
}

// Integer samples rounded to nearest; empty when a sample would clip.
template <typename T>
std::vector<T> quantised(const std::vector<std::complex<float>>& x, double gain, double limit) {
    std::vector<T> out(2 * x.size());
    for (size_t k = 0; k < x.size(); k++) {
        const double v[2] = {std::round(x[k].real() * gain), std::round(x[k].imag() * gain)};
        for (int c = 0; c < 2; c++) {
            if (std::fabs(v[c]) > limit) return {};
            out[2 * k + size_t(c)] = T(v[c]);
        }
    }
    return out;
}

size_t differences(const std::set<std::string>& a, const std::set<std::string>& b) {
    size_t d = 0;
    for (const std::string& h : a) d += !b.count(h);
    for (const std::string& h : b) d += !a.count(h);
    return d;
}

} // namespace

TEST(ModesLevels, SameFramesAtEveryScaleForEveryType) {
    const std::vector<std::complex<float>> unit = unitRecording();
    const size_t n = unit.size();
    // Noise rms of the recording at scale 1: CF32 of full scale 1.0, integer
    // types in counts. 8-bit samples are used from 1.5 counts of noise up
    // (below it rounding adds noise of its own) to the scale before clipping.
    struct Type {
        IQSampleType type;
        double noise;
    };
    const Type types[] = {{CF32, 0.005}, {CS16T, 100.0}, {CS8T, 1.6}};
    const double scales[] = {1.0, 0.125, 0.25, 0.5, 2.0, 4.0};
    for (const Type& t : types) {
        std::set<std::string> ref;
        int used = 0;
        for (double scale : scales) {
            const double gain = t.noise * scale;
            std::set<std::string> got;
            if (t.type == CF32) {
                std::vector<std::complex<float>> x(n);
                float peak = 0;
                for (size_t k = 0; k < n; k++) {
                    x[k] = unit[k] * float(gain);
                    peak = std::max({peak, std::fabs(x[k].real()), std::fabs(x[k].imag())});
                }
                if (peak > 1.0f) continue;
                got = framesOf(x.data(), CF32, n);
            } else if (t.type == CS16T) {
                const std::vector<int16_t> x = quantised<int16_t>(unit, gain, 32767);
                if (x.empty()) continue;
                got = framesOf(x.data(), CS16T, n);
            } else {
                if (gain < 1.5) continue;
                const std::vector<int8_t> x = quantised<int8_t>(unit, gain, 127);
                if (x.empty()) continue;
                got = framesOf(x.data(), CS8T, n);
            }
            used++;
            if (scale == 1.0) {
                ref = got;
                ASSERT_GT(ref.size(), 500u) << "type " << t.type;
                continue;
            }
            // Rounding to 8 bits adds noise of its own (1/6 count^2, 0.27 dB
            // at 1.6 counts) that changes which of the weakest replies
            // survive, both ways: 3.5 % there, 1 % elsewhere.
            const size_t percent = t.type == CS8T ? 35 : 10;
            EXPECT_LE(differences(got, ref) * 1000, percent * ref.size())
                << "type " << t.type << " scale " << scale << ": " << got.size() << " frames, " << ref.size()
                << " at scale 1";
        }
        EXPECT_GE(used, t.type == CS8T ? 2 : 6) << "type " << t.type;
    }
}
