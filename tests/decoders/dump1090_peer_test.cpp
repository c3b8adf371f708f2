// The same frames for dump1090-mutability (2.4 MS/s UC8 from a file) and for
// our framer (2 MS/s), at every SNR from 30 dB down to where dump1090 stops
// decoding: we find the sent frames it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decoders/modes_framer.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

const char* kPeer = "/usr/bin/dump1090-mutability";

std::set<std::string> runPeer(const std::string& path) {
    std::set<std::string> out;
    const std::string cmd = "timeout 120 " + std::string(kPeer) + " --ifile " + path + " --raw 2>/dev/null";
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

std::set<std::string> runOurs(const std::vector<std::complex<float>>& iq) {
    ADSBFramer f;
    std::set<std::string> out;
    for (size_t k = 0; k < iq.size(); k += 8192) {
        const uint32_t n = uint32_t(std::min<size_t>(8192, iq.size() - k));
        f.pushSamples(&iq[k], CF32, n);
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
        const std::set<std::string> mine = runOurs(ours);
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
