// The same frames for dump1090-mutability (2.4 MS/s UC8 from a file) and for
// our framer (2 MS/s), at every SNR from 30 dB down to where dump1090 stops
// decoding: we find the sent frames it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decoders/modes_framer.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

const char* kPeer = "/usr/bin/dump1090-mutability";

std::set<std::string> runPeer(const std::string& path, bool fix = false) {
    std::set<std::string> out;
    const std::string cmd =
        "timeout 120 " + std::string(kPeer) + (fix ? " --fix" : "") + " --ifile " + path + " --raw 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        if (s.empty() || s[0] != '*') continue;
        const size_t end = s.find(';');
        if (end == std::string::npos) continue;
        std::string hex = s.substr(1, end - 1);
        for (char& c : hex) c = char(toupper(static_cast<unsigned char>(c)));
        out.insert(hex);
    }
    pclose(p);
    return out;
}

std::set<std::string> runOurs(const void* iq, IQSampleType type, size_t samples) {
    ADSBFramer f;
    std::set<std::string> out;
    const size_t width = iqSampleWidth(type);
    for (size_t k = 0; k < samples; k += 8192) {
        const uint32_t n = uint32_t(std::min<size_t>(8192, samples - k));
        f.pushSamples(static_cast<const uint8_t*>(iq) + k * width, type, n);
        while (modesMessage* m = f.pop()) {
            out.insert(toHex(m->raw, m->bitCount / 8));
            free(m);
        }
    }
    return out;
}

struct Step {
    double snr;
    size_t theirsSent, mineSent;
    std::vector<std::string> missed; // sent frames only dump1090 found
};

// 600 frames from 30 dB down in 3 dB steps until dump1090 decodes nothing.
// One antenna signal at 12 MS/s is averaged down to each converter's rate:
// the same noise, in a 2.4 MHz band for the peer and a 2 MHz band for us.
// The SNR is the 2 MHz one.
std::vector<Step> sweep(const TrafficMix& mix, const std::string& path) {
    const double durationUs = 0.6e6;
    const double amp = 0.5;
    std::set<std::string> sent;
    for (const Planned& p : mix.frames) sent.insert(toHex(p.frame));
    std::vector<Step> steps;
    for (double snr = 30; snr >= 0; snr -= 3) {
        const double sigma12 = amp / std::pow(10.0, snr / 20) * std::sqrt(6.0);
        Renderer antenna(12e6, size_t(durationUs * 12), 100 + uint64_t(snr));
        for (const Planned& p : mix.frames) antenna.frame(p.frame, p.startUs, amp);
        antenna.noise(sigma12);
        const std::vector<std::complex<float>> ours = antenna.decimate(6);
        const std::vector<uint8_t> u8 = Renderer::toUC8(antenna.decimate(5), 127.0);
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) break;
        const bool written = fwrite(u8.data(), 1, u8.size(), f) == u8.size();
        fclose(f);
        if (!written) break;

        const std::set<std::string> theirs = runPeer(path);
        const std::set<std::string> mine = runOurs(ours.data(), CF32, ours.size());
        Step s{snr, 0, 0, {}};
        for (const std::string& h : theirs) {
            if (!sent.count(h)) continue; // a false decode of the peer's
            s.theirsSent++;
            if (!mine.count(h)) s.missed.push_back(h);
        }
        for (const std::string& h : mine) s.mineSent += sent.count(h);
        std::cout << "SNR " << snr << " dB: sent " << sent.size() << ", dump1090 " << s.theirsSent << " (+"
                  << theirs.size() - s.theirsSent << " not sent), tavex " << s.mineSent << " (+"
                  << mine.size() - s.mineSent << " not sent), " << s.missed.size() << " only dump1090\n";
        steps.push_back(s);
        if (s.theirsSent == 0) break; // the peer has stopped decoding
    }
    unlink(path.c_str());
    return steps;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    fclose(f);
    return written;
}

struct PeerDir {
    char dir[32] = "/tmp/tavex_modes_XXXXXX";
    bool ok = mkdtemp(dir) != nullptr;
    std::string file() const { return std::string(dir) + "/peer.u8"; }
    ~PeerDir() {
        if (ok) rmdir(dir);
    }
};

} // namespace

// Frames on the 0.5 us grid, where 2 MS/s samples see every pulse whole.
TEST(Dump1090Peer, WeFindEverySentFrameItFindsOnTheGrid) {
    if (access(kPeer, X_OK) != 0) GTEST_SKIP() << "dump1090-mutability is not installed";
    PeerDir dir;
    ASSERT_TRUE(dir.ok);
    const TrafficMix mix = TrafficMix::make(600, 0.6e6, 2024);
    const size_t sent = std::set<std::string>([&] {
                            std::set<std::string> s;
                            for (const Planned& p : mix.frames) s.insert(toHex(p.frame));
                            return s;
                        }()).size();
    const std::vector<Step> steps = sweep(mix, dir.file());
    int stepsWithPeerFrames = 0;
    for (const Step& s : steps) {
        // Where the peer is sure of itself we find all it finds. Near its
        // threshold a frame it samples luckily (an address/parity reply with
        // one noise-flipped bit for us, which nothing may repair) can be
        // ours to lose; those stay a small share of what we find beyond it.
        if (s.theirsSent >= sent * 9 / 10)
            EXPECT_TRUE(s.missed.empty()) << s.snr << " dB: " << s.missed.size() << " frames only dump1090 found, e.g. "
                                          << (s.missed.empty() ? "" : s.missed[0]);
        else
            EXPECT_LE(s.missed.size() * 50, s.mineSent - (s.theirsSent - s.missed.size())) << s.snr << " dB";
        EXPECT_GE(s.mineSent, s.theirsSent) << s.snr << " dB";
        stepsWithPeerFrames += s.theirsSent > 0;
    }
    EXPECT_GE(stepsWithPeerFrames, 4);
}

// Replies at any start time, as they arrive. A reply starting mid-sample
// keeps half of each pulse in each of two of our samples (dump1090's 2.4 MS/s
// samples split pulses differently), so near its threshold each finds some
// the other loses. Where dump1090 finds 90% we find every frame it finds,
// save at most 1% starting within a tenth of a sample of mid-sample below
// 21 dB; where it finds less we find at least as many.
TEST(Dump1090Peer, WeFindEverySentFrameItFindsAtAnyStart) {
    if (access(kPeer, X_OK) != 0) GTEST_SKIP() << "dump1090-mutability is not installed";
    PeerDir dir;
    ASSERT_TRUE(dir.ok);
    const TrafficMix mix = TrafficMix::make(600, 0.6e6, 2024, 0.0);
    std::map<std::string, double> phase; // start within our 2 MS/s sample
    for (const Planned& p : mix.frames) phase[toHex(p.frame)] = p.startUs * 2 - std::floor(p.startUs * 2);
    const std::vector<Step> steps = sweep(mix, dir.file());
    int stepsWithPeerFrames = 0;
    for (const Step& s : steps) {
        if (s.theirsSent >= phase.size() * 9 / 10) {
            if (s.snr >= 21) {
                EXPECT_TRUE(s.missed.empty()) << s.snr << " dB, e.g. " << (s.missed.empty() ? "" : s.missed[0]);
            }
            EXPECT_LE(s.missed.size() * 100, s.theirsSent) << s.snr << " dB";
            for (const std::string& h : s.missed)
                EXPECT_LT(std::fabs(phase[h] - 0.5), 0.1) << s.snr << " dB: " << h << " starts at " << phase[h];
        } else {
            EXPECT_GE(s.mineSent, s.theirsSent) << s.snr << " dB";
        }
        stepsWithPeerFrames += s.theirsSent > 0;
    }
    EXPECT_GE(stepsWithPeerFrames, 4);
}

// Recordings at the levels of ordinary receivers: noise of 0.01, 0.025 and
// 0.05 of full scale, replies at any start with SNR from 30 dB down to 6 dB
// in 3 dB steps, decoded from CF32 and from 8-bit samples. At 12 and 9 dB
// we find more sent frames than dump1090 (with and without --fix), at the
// other steps at least as many;
// frames that were never sent are no more than dump1090's.
TEST(Dump1090Peer, RealisticLevelsEveryStepAtLeastAsManyFrames) {
    if (access(kPeer, X_OK) != 0) GTEST_SKIP() << "dump1090-mutability is not installed";
    PeerDir dir;
    ASSERT_TRUE(dir.ok);
    const int kSteps = 9; // 30, 27, ..., 6 dB
    const int kPerStep = 110;
    const int kAircraft = 90;
    const double durationUs = 0.6e6;
    const TrafficMix mix = TrafficMix::make(kSteps * kPerStep, durationUs, 77, 0.0, 130.0, kAircraft);
    std::map<std::string, int> stepOf;
    std::vector<int> step(mix.frames.size());
    std::mt19937 pick(5);
    for (size_t k = 0; k < step.size(); k++) step[k] = int(k % kSteps);
    std::shuffle(step.begin() + kAircraft, step.end(), pick);
    // The first squitter of each aircraft is strong, so both decoders know
    // every address: replies that hide it in their parity then count alike.
    std::fill(step.begin(), step.begin() + kAircraft, 0);
    for (size_t k = 0; k < step.size(); k++) stepOf[toHex(mix.frames[k].frame)] = step[k];

    for (double noise : {0.01, 0.025, 0.05}) {
        Renderer antenna(12e6, size_t(durationUs * 12), 300 + uint64_t(noise * 1000));
        for (size_t k = 0; k < mix.frames.size(); k++) {
            const double snr = 30.0 - 3.0 * step[k];
            antenna.frame(mix.frames[k].frame, mix.frames[k].startUs, noise * std::pow(10.0, snr / 20));
        }
        antenna.noise(noise * std::sqrt(6.0));
        ASSERT_TRUE(writeFile(dir.file(), Renderer::toUC8(antenna.decimate(5), 127.5)));
        const std::set<std::string> peer[2] = {runPeer(dir.file(), false), runPeer(dir.file(), true)};
        unlink(dir.file().c_str());
        const std::vector<std::complex<float>> cf = antenna.decimate(6);
        const std::vector<int8_t> cs8 = Renderer::toCS8(cf, 127.5);
        const std::set<std::string> ours[2] = {runOurs(cf.data(), CF32, cf.size()),
                                               runOurs(cs8.data(), CS8T, cf.size())};
        // Per step: sent frames found by peer, peer --fix, ours CF32, ours 8-bit.
        std::vector<std::array<int, 4>> found(kSteps, std::array<int, 4>{0, 0, 0, 0});
        int notSent[4] = {0, 0, 0, 0};
        int total[4] = {0, 0, 0, 0};
        const std::set<std::string>* sets[4] = {&peer[0], &peer[1], &ours[0], &ours[1]};
        for (int w = 0; w < 4; w++)
            for (const std::string& h : *sets[w]) {
                auto it = stepOf.find(h);
                if (it == stepOf.end())
                    notSent[w]++;
                else
                    found[size_t(it->second)][size_t(w)]++;
            }
        std::cout << "noise " << noise << ": SNR dB, dump1090, dump1090 --fix, tavex CF32, tavex 8-bit (of "
                  << kPerStep << " per step)\n";
        for (int k = 0; k < kSteps; k++) {
            const auto& f = found[size_t(k)];
            std::cout << "  " << 30 - 3 * k << "\t" << f[0] << "\t" << f[1] << "\t" << f[2] << "\t" << f[3] << "\n";
            for (int w = 2; w < 4; w++)
                EXPECT_GE(f[size_t(w)], std::max(f[0], f[1]))
                    << "noise " << noise << ", " << 30 - 3 * k << " dB, input " << w;
            for (int w = 0; w < 4; w++) total[w] += f[size_t(w)];
            if (k == 6 || k == 7) { // 12 and 9 dB
                for (int w = 2; w < 4; w++) EXPECT_GT(f[size_t(w)], std::max(f[0], f[1])) << 30 - 3 * k << " dB";
            }
        }
        for (int w = 2; w < 4; w++) EXPECT_GT(total[w], std::max(total[0], total[1])) << "noise " << noise;
        std::cout << "  never sent\t" << notSent[0] << "\t" << notSent[1] << "\t" << notSent[2] << "\t"
                  << notSent[3] << "\n";
        for (int w = 2; w < 4; w++) EXPECT_LE(notSent[w], std::max(notSent[0], notSent[1])) << "noise " << noise;
    }
}
