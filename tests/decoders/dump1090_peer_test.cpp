// The same frames for dump1090-mutability (2.4 MS/s UC8 from a file) and for
// our framer (2 MS/s), at every SNR from 30 dB down to where dump1090 stops
// decoding: we find the sent frames it finds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

} // namespace

TEST(Dump1090Peer, WeFindEverySentFrameItFinds) {
    if (access(kPeer, X_OK) != 0) GTEST_SKIP() << "dump1090-mutability is not installed";
    char dir[] = "/tmp/tavex_modes_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/peer.u8";

    const double durationUs = 0.6e6;
    const double amp = 0.5;
    const TrafficMix mix = TrafficMix::make(600, durationUs, 2024);
    std::set<std::string> sent;
    for (const Planned& p : mix.frames) sent.insert(toHex(p.frame));

    int stepsWithPeerFrames = 0;
    for (double snr = 30; snr >= 0; snr -= 3) {
        // One antenna signal at 12 MS/s, integrated down to each converter's
        // rate: the same noise, in a 2.4 MHz band for the peer and a 2 MHz
        // band for us. The SNR is the 2 MHz one.
        const double sigma12 = amp / std::pow(10.0, snr / 20) * std::sqrt(6.0);
        Renderer antenna(12e6, size_t(durationUs * 12), 100 + uint64_t(snr));
        for (const Planned& p : mix.frames) antenna.frame(p.frame, p.startUs, amp);
        antenna.noise(sigma12);
        const std::vector<std::complex<float>> ours = antenna.decimate(6);
        const std::vector<uint8_t> u8 = Renderer::toUC8(antenna.decimate(5), 127.0);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(u8.data(), 1, u8.size(), f), u8.size());
        fclose(f);

        const std::set<std::string> theirs = runPeer(path);
        const std::set<std::string> mine = runOurs(ours);
        size_t theirsSent = 0, mineSent = 0;
        std::vector<std::string> missed;
        for (const std::string& h : theirs) {
            if (!sent.count(h)) continue; // a false decode of the peer's
            theirsSent++;
            if (!mine.count(h)) missed.push_back(h);
        }
        for (const std::string& h : mine) mineSent += sent.count(h);
        std::cout << "SNR " << snr << " dB: sent " << sent.size() << ", dump1090 " << theirsSent << " (+"
                  << theirs.size() - theirsSent << " not sent), tavex " << mineSent << " (+" << mine.size() - mineSent
                  << " not sent)\n";
        // Where the peer is sure of itself we find all it finds. Near its
        // threshold a frame it samples luckily (an address/parity reply with
        // one noise-flipped bit for us, which nothing may repair) can be
        // ours to lose; those stay a small share of what we find beyond it.
        if (theirsSent >= sent.size() * 9 / 10)
            EXPECT_TRUE(missed.empty()) << snr << " dB: " << missed.size() << " frames only dump1090 found, e.g. "
                                        << (missed.empty() ? "" : missed[0]);
        else
            EXPECT_LE(missed.size() * 50, mineSent - (theirsSent - missed.size())) << snr << " dB";
        EXPECT_GE(mineSent, theirsSent) << snr << " dB";
        if (theirsSent == 0) break; // the peer has stopped decoding
        stepsWithPeerFrames++;
    }
    EXPECT_GE(stepsWithPeerFrames, 4);
    unlink(path.c_str());
    rmdir(dir);
}
