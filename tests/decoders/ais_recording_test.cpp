// The demodulator on the bundled recording (examples/data/ais.cf32, played
// twice over as the example loops it): every sentence, the sample after
// which it comes out and its offset, bit for bit, against the list the
// decoder gave when it was written. A faster demodulator must give exactly
// this.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/ais_demod.h"
#include "dsp/ddc_chain.h"

namespace {

const char* kRecording = TAVEX_SOURCE_DIR "/examples/data/ais.cf32";
constexpr int kRate = 48000;
constexpr float kChannelHz = 10000.0f; // the channel's place in the recording

struct Heard {
    std::string sentence;
    int64_t after; // samples in when it came out
    float offset;
    bool operator==(const Heard& o) const {
        return sentence == o.sentence && after == o.after && memcmp(&offset, &o.offset, sizeof(float)) == 0;
    }
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
    char offset[32];
    snprintf(offset, sizeof(offset), "%a", double(h.offset));
    return os << "{\"" << h.sentence << "\", " << h.after << ", " << offset << "f}";
}

std::vector<TYPECPX> readRecording() {
    std::ifstream f(kRecording, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<TYPECPX> s(bytes.size() / sizeof(TYPECPX));
    memcpy(s.data(), bytes.data(), s.size() * sizeof(TYPECPX));
    return s;
}

// The channel moved to 0 Hz, twice over. 10 kHz at 48 kS/s repeats every 24
// samples: a table of plain products, the same on every machine.
std::vector<TYPECPX> channelOf(const std::vector<TYPECPX>& s) {
    TYPECPX lo[24];
    for (int k = 0; k < 24; k++) {
        const double a = -2 * M_PI * double(kChannelHz) * k / kRate;
        lo[k] = TYPECPX{float(std::cos(a)), float(std::sin(a))};
    }
    std::vector<TYPECPX> out;
    for (int play = 0; play < 2; play++)
        for (size_t n = 0; n < s.size(); n++) {
            const TYPECPX x = s[n], c = lo[n % 24];
            const float re = x.re * c.re, ri = x.im * c.im, ir = x.re * c.im, ii = x.im * c.re;
            out.push_back(TYPECPX{re - ri, ir + ii});
        }
    return out;
}

std::vector<Heard> demodulate(const std::vector<TYPECPX>& iq, size_t block) {
    AisGMSKDemod d(kRate, 9600);
    std::vector<Heard> out;
    for (size_t k = 0; k < iq.size(); k += block) {
        const size_t n = std::min(block, iq.size() - k);
        d.process(&iq[k], int(n));
        while (AISMsg* m = d.nextFrame()) {
            out.push_back(Heard{m->sentence, int64_t(k + n), m->offset});
            delete m;
        }
    }
    return out;
}

// One play's, made by the decoder of the time with blocks of one sample;
// the second play gives the same a recording's length later.
const std::vector<Heard> kOnePlay = {
    {"!AIVDM,2,1,0,A,53aEOK029E450@4:220pu8@T==@5:22222222216<PD887:80?TSm51D,0*69", 3512, 0x1.7c7822p+1f},
    {"!AIVDM,2,2,0,A,Q0CH88888888880,2*4E", 3512, 0x1.7c7822p+1f},
    {"!AIVDM,2,1,0,A,539Rb>029E44@=5S:20P4q<6222222222222221@<PD887:80?R0C@UD,0*75", 10303, 0x1.cf2d5p+1f},
    {"!AIVDM,2,2,0,A,Qp8888888888880,2*05", 10303, 0x1.cf2d5p+1f},
    {"!AIVDM,2,1,0,A,53m=JL029E44h54GN210th58U>2222222222220t<PD887:80?Slk3p8,0*6B", 17129, -0x1.70b96cp+2f},
    {"!AIVDM,2,2,0,A,888888888888880,2*24", 17129, -0x1.70b96cp+2f},
    {"!AIVDM,1,1,,A,H3P=t:@dE=A8Dj2222222222220,2*47", 23137, 0x1.93d02ep+2f},
    {"!AIVDM,1,1,,A,H3P=t:DUDFHPPPP=;CDqPP104220,0*50", 30942, -0x1.a9ff7cp-3f},
    {"!AIVDM,1,1,,A,13aEOK001tPBTCpMfS=:jH`D0bFU,0*0C", 35230, 0x1.257502p+0f},
    {"!AIVDM,1,1,,A,139Rb>000wPeVw`N`dn3u38D0bFU,0*4C", 40800, -0x1.409a24p+0f},
    {"!AIVDM,1,1,,A,13m=JL0000Pi:RhR@rE00?vD0bFU,0*22", 48890, 0x1.1bd5b8p+2f},
    {"!AIVDM,1,1,,A,B3P=t:@0=7vPkb7@ihinuO55SP06,0*6F", 53847, -0x1.e4cf3ap+1f},
    {"!AIVDM,1,1,,A,33aEOK001uPBSdPMfU5:kH``0bFU,0*24", 59771, -0x1.36d83ap-3f},
    {"!AIVDM,1,1,,A,339Rb>000uPeWfPN`fO3t38`0bFU,0*6A", 67028, 0x1.81eeaap-1f},
    {"!AIVDM,1,1,,A,33m=JL0000Pi:RhR@rE00?v`0bFU,0*04", 73667, 0x1.ec1d9cp+0f},
    {"!AIVDM,1,1,,A,B3P=t:@0=WvPmR7@i7QneO:5SP06,0*41", 79487, 0x1.5b3b6cp+0f},
};

std::vector<Heard> golden(size_t playLength) {
    std::vector<Heard> out = kOnePlay;
    for (const Heard& h : kOnePlay) out.push_back(Heard{h.sentence, h.after + int64_t(playLength), h.offset});
    return out;
}

} // namespace

TEST(AISDemod, BundledRecordingGivesTheKnownSentencesOffsetsAndTimes) {
    const std::vector<TYPECPX> rec = readRecording();
    ASSERT_FALSE(rec.empty()) << kRecording;
    const std::vector<TYPECPX> iq = channelOf(rec);
    const std::vector<Heard> want = golden(rec.size());
    const std::vector<Heard> got = demodulate(iq, 1);
    EXPECT_EQ(got, want);
    if (got != want)
        for (const Heard& h : got) std::cout << "    " << h << ",\n";
    // Larger blocks: the same sentences and offsets, each out by the end of
    // the block that holds its sample.
    for (size_t block : {size_t(7), size_t(4096), size_t(10240), iq.size()}) {
        const std::vector<Heard> b = demodulate(iq, block);
        ASSERT_EQ(b.size(), want.size()) << block;
        for (size_t k = 0; k < b.size(); k++) {
            const int64_t blocks = (want[k].after + int64_t(block) - 1) / int64_t(block);
            const int64_t end = std::min(int64_t(iq.size()), blocks * int64_t(block));
            EXPECT_EQ(b[k], (Heard{want[k].sentence, end, want[k].offset})) << block;
        }
    }
}

// The example's path: the DDC cuts the channel out of the same blocks the
// receiver delivers; its output rounds differently from the table mixer,
// so only the sentences are held to the list.
TEST(AISDemod, BundledRecordingThroughTheDDCGivesTheKnownSentences) {
    const std::vector<TYPECPX> rec = readRecording();
    ASSERT_FALSE(rec.empty()) << kRecording;
    DDCChain ddc;
    ddc.setOutBandwidth(kRate);
    ddc.setLO(kChannelHz);
    AisGMSKDemod d(kRate, 9600);
    std::vector<std::string> got;
    constexpr size_t kBlock = 10240;
    for (int play = 0; play < 2; play++)
        for (size_t k = 0; k < rec.size(); k += kBlock) {
            const int n = int(std::min(kBlock, rec.size() - k));
            CpxBlock* b = CpxBlockAlloc(n, 1, CF32);
            b->length = uint32_t(n);
            b->samplerate = kRate;
            memcpy(b->data, &rec[k], size_t(n) * sizeof(TYPECPX));
            ASSERT_TRUE(ddc.push(b, 0));
            CpxBlockFree(b);
            while (CpxBlock* o = ddc.pop()) {
                d.process(reinterpret_cast<const TYPECPX*>(o->data), int(o->length));
                CpxBlockFree(o);
                while (AISMsg* m = d.nextFrame()) {
                    got.push_back(m->sentence);
                    delete m;
                }
            }
        }
    std::vector<std::string> want;
    for (const Heard& h : golden(rec.size())) want.push_back(h.sentence);
    EXPECT_EQ(got, want);
}
