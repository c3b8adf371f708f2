// Replies arrive at any time, not on our 0.5 us sample grid. One antenna
// signal is rendered at 12 MS/s and averaged down to 2 MS/s, as an
// integrating converter sees it, with frames starting anywhere in a sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decoders/modes_framer.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

constexpr double kAmp = 0.5;      // CF32 pulse amplitude
constexpr double kCs8Scale = 127; // CS8 counts per unit amplitude
constexpr int kOversample = 6;    // 12 MS/s antenna signal

struct Antenna {
    std::vector<std::complex<float>> cf32; // 2 MS/s
    std::vector<int8_t> cs8;
};

// Frames at their exact start times plus noise, both at 12 MS/s, then
// averaged to 2 MS/s. The SNR is that of a 2 MS/s sample: pulse power over
// noise power.
Antenna render(const std::vector<Planned>& frames, double durationUs, double snrDb, uint64_t seed) {
    Renderer r(2e6 * kOversample, size_t(durationUs * 2 * kOversample), seed);
    for (const Planned& p : frames) r.frame(p.frame, p.startUs, kAmp);
    r.noise(kAmp / std::pow(10.0, snrDb / 20) * std::sqrt(double(kOversample)));
    Antenna a;
    a.cf32 = r.decimate(kOversample);
    a.cs8 = Renderer::toCS8(a.cf32, kCs8Scale);
    return a;
}

struct Found {
    std::string hex;
    int repairedBits, phaseCorrected;
};

std::vector<Found> framesOf(const Antenna& a, IQSampleType type, uint32_t block = 65536) {
    ADSBFramer f;
    std::vector<Found> out;
    const size_t n = a.cf32.size();
    for (size_t k = 0; k < n; k += block) {
        const uint32_t len = uint32_t(std::min<size_t>(block, n - k));
        if (type == CF32)
            f.pushSamples(&a.cf32[k], CF32, len);
        else
            f.pushSamples(&a.cs8[2 * k], CS8T, len);
        while (modesMessage* m = f.pop()) {
            out.push_back({toHex(m->raw, m->bitCount / 8), m->repairedBits, m->phaseCorrected});
            free(m);
        }
    }
    return out;
}

std::vector<std::string> hexes(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const Found& f : found) out.push_back(f.hex);
    return out;
}

// Start of a frame within its 2 MS/s sample, 0..1.
double phaseOf(const Planned& p) {
    const double s = p.startUs * 2;
    return s - std::floor(s);
}

} // namespace

// The fault: at a start half a sample off the grid each half-bit pulse lands
// in two samples alike, so comparing a bit's two samples decides nothing.
// The pair comparisons of the grid look are done here by hand on the same
// power values the framer sees; the framer finds every frame regardless.
TEST(ModesOffGrid, PairComparisonsFailMidSampleTheFramerDoesNot) {
    const Bytes frame = df17(0x4840D6, identME(4, "KLM1023"));
    struct Case {
        double phase;
        int pairDecisionsRight; // of 40 frames, at least (or, mid-sample, at most)
    };
    const Case cases[] = {{0.0, 40}, {0.25, 40}, {0.5, 4}, {0.75, 40}};
    for (const Case& c : cases) {
        int pairsRight = 0, found = 0;
        for (int n = 0; n < 40; n++) {
            std::vector<Planned> one{{frame, 30.0 + c.phase / 2}};
            const Antenna a = render(one, 200.0, 30.0, 1000 + uint64_t(n));
            std::vector<uint16_t> m(a.cf32.size());
            modesPower(a.cf32.data(), CF32, m.data(), uint32_t(m.size()), 65535.0f);
            // First bit sample: the one the first pulse mostly falls in.
            const size_t j = size_t(std::lround(30.0 * 2 + c.phase)) + 16;
            int errors = 0;
            for (int i = 0; i < 112; i++) {
                const int bit = (frame[size_t(i / 8)] >> (7 - i % 8)) & 1;
                errors += (m[j + 2 * size_t(i)] > m[j + 2 * size_t(i) + 1]) != (bit == 1);
            }
            pairsRight += errors == 0;
            const std::vector<Found> got = framesOf(a, CF32);
            found += got.size() == 1 && got[0].hex == toHex(frame) && got[0].repairedBits == -1;
        }
        if (c.phase == 0.5)
            EXPECT_LE(pairsRight, c.pairDecisionsRight) << "pair decisions at phase " << c.phase;
        else
            EXPECT_GE(pairsRight, c.pairDecisionsRight) << "pair decisions at phase " << c.phase;
        EXPECT_EQ(found, 40) << "framer at phase " << c.phase;
    }
}

// A busy mix of squitters and address/parity replies at random starts. Down
// to 20 dB a frame is found wherever it starts. Below that a reply starting
// near mid-sample is weaker than the same reply on the grid: the averaging
// keeps half its pulse energy in each of two samples and a bit's pulses
// overlap in one sample, which costs up to 6 dB at a half-sample start. The
// frames within a fifth of a sample of the grid stay found at 15 dB (those
// lost there are mostly address/parity replies of aircraft whose clean
// squitter was lost).
TEST(ModesOffGrid, RandomStartsDownToLowSnr) {
    struct Case {
        double snrDb;
        double all, nearGrid; // minimum fractions found
    };
    const Case cases[] = {{30, 0.99, 1.0}, {25, 0.99, 1.0}, {20, 0.99, 0.99}, {17, 0.97, 0.99}, {15, 0.8, 0.97}};
    const double durationUs = 400000;
    const TrafficMix mix = TrafficMix::make(520, durationUs, 555, 0.0);
    for (const Case& c : cases) {
        const Antenna a = render(mix.frames, durationUs, c.snrDb, 17);
        for (IQSampleType type : {CF32, CS8T}) {
            std::multiset<std::string> got;
            for (const Found& f : framesOf(a, type)) got.insert(f.hex);
            size_t hits = 0, near = 0, nearHits = 0;
            for (const Planned& p : mix.frames) {
                const std::string h = toHex(p.frame);
                const bool hit = got.count(h) > 0;
                if (hit) got.erase(got.find(h));
                hits += hit;
                const double ph = phaseOf(p);
                if (ph < 0.2 || ph > 0.8) {
                    near++;
                    nearHits += hit;
                }
            }
            const size_t sent = mix.frames.size();
            EXPECT_GE(double(hits), c.all * double(sent)) << c.snrDb << " dB type " << type;
            EXPECT_GE(double(nearHits), c.nearGrid * double(near)) << c.snrDb << " dB type " << type;
            EXPECT_LE(got.size(), 2u) << c.snrDb << " dB type " << type << ": frames never sent";
        }
    }
}

// The carry between blocks holds for frames anywhere in a sample.
TEST(ModesOffGrid, SameFramesForAnyBlockSize) {
    const double durationUs = 150000;
    const TrafficMix mix = TrafficMix::make(200, durationUs, 77, 0.0);
    const Antenna a = render(mix.frames, durationUs, 22.0, 3);
    for (IQSampleType type : {CF32, CS8T}) {
        const std::vector<std::string> ref = hexes(framesOf(a, type, 65536));
        std::vector<std::string> sent;
        for (const Planned& p : mix.frames) sent.push_back(toHex(p.frame));
        EXPECT_EQ(ref, sent) << "type " << type;
        for (uint32_t block : {1u, 7u, 240u, 241u, 4096u})
            EXPECT_EQ(hexes(framesOf(a, type, block)), ref) << "block " << block << " type " << type;
    }
}

// Squitters starting 0.35..0.5 sample late decide with an error or two on
// the grid, which the repair fixes; but only a frame received as sent vouches
// for its address. The framer keeps looking and takes the clean decision, so
// each aircraft's surveillance reply that follows is accepted.
TEST(ModesOffGrid, SquitterDecidedCleanlyVouchesForItsAddress) {
    std::vector<Planned> frames;
    std::vector<std::string> replies;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> late(0.35, 0.5);
    for (int k = 0; k < 60; k++) {
        const uint32_t address = 0x300000 + uint32_t(k) * 0x111;
        const double t = 100.0 + 700.0 * k;
        frames.push_back({df17(address, identME(4, "OFFGRID")), t + late(rng) / 2});
        const Bytes reply = surveillance(4, address, ac13(10000 + 100 * k));
        frames.push_back({reply, t + 300.0 + late(rng) / 2});
        replies.push_back(toHex(reply));
    }
    const Antenna a = render(frames, 700.0 * 60 + 200, 25.0, 11);
    for (IQSampleType type : {CF32, CS8T}) {
        const std::vector<Found> got = framesOf(a, type);
        std::set<std::string> hex;
        for (const Found& f : got) {
            hex.insert(f.hex);
            EXPECT_EQ(f.repairedBits, -1) << f.hex;
        }
        for (const std::string& r : replies) EXPECT_EQ(hex.count(r), 1u) << r << " type " << type;
    }
}

// Weak squitters near mid-sample are often found only by changing bits (a
// repair, or runs of bits the sequence was unsure of). Those vouch for no
// address: the strong surveillance reply that follows is accepted exactly
// when its aircraft's squitter was found as received.
TEST(ModesOffGrid, OnlySquittersFoundAsReceivedVouchForTheirAddress) {
    std::vector<Planned> frames;
    std::vector<std::string> squitters, replies;
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> mid(0.3, 0.7);
    const int aircraft = 80;
    for (int k = 0; k < aircraft; k++) {
        const uint32_t address = 0x500000 + uint32_t(k) * 0x123;
        const double t = 100.0 + 700.0 * k;
        const Bytes squitter = df17(address, identME(4, "WEAKSQ"));
        frames.push_back({squitter, t + mid(rng) / 2});
        squitters.push_back(toHex(squitter));
        const Bytes reply = surveillance(4, address, ac13(10000 + 100 * k));
        frames.push_back({reply, t + 300.0});
        replies.push_back(toHex(reply));
    }
    // Squitters at 14 dB, replies 20 dB stronger and on the grid.
    const double amp = 0.08, durationUs = 700.0 * aircraft + 200;
    Renderer r(2e6 * kOversample, size_t(durationUs * 2 * kOversample), 31);
    for (size_t k = 0; k < frames.size(); k++) r.frame(frames[k].frame, frames[k].startUs, k % 2 ? amp * 10 : amp);
    r.noise(amp / std::pow(10.0, 14.0 / 20) * std::sqrt(double(kOversample)));
    Antenna a;
    a.cf32 = r.decimate(kOversample);
    a.cs8 = Renderer::toCS8(a.cf32, kCs8Scale);
    for (IQSampleType type : {CF32, CS8T}) {
        std::map<std::string, int> repaired;
        for (const Found& f : framesOf(a, type)) repaired[f.hex] = f.repairedBits;
        int changed = 0, clean = 0;
        for (int k = 0; k < aircraft; k++) {
            auto it = repaired.find(squitters[size_t(k)]);
            const bool vouched = it != repaired.end() && it->second == -1;
            changed += it != repaired.end() && it->second != -1;
            clean += vouched;
            EXPECT_EQ(repaired.count(replies[size_t(k)]), vouched ? 1u : 0u) << replies[size_t(k)] << " type " << type;
        }
        EXPECT_GT(changed, 0) << "type " << type;
        EXPECT_GT(clean, 0) << "type " << type;
    }
}

// Frames on the grid still go the grid way: found at their own start on the
// first look, not by the sequence look a sample earlier.
TEST(ModesOffGrid, FramesOnTheGridKeepTheFirstLook) {
    const double durationUs = 150000;
    const TrafficMix mix = TrafficMix::make(200, durationUs, 31, 0.5);
    const Antenna a = render(mix.frames, durationUs, 25.0, 8);
    for (IQSampleType type : {CF32, CS8T}) {
        const std::vector<Found> got = framesOf(a, type);
        EXPECT_EQ(got.size(), mix.frames.size()) << type;
        for (const Found& f : got) EXPECT_EQ(f.phaseCorrected, 0) << f.hex << " type " << type;
    }
}
