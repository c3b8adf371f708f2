// HDLC deframer and AIS frame: line coding, flags, stuffing, frame lengths,
// check sequence, sentence building.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/ais_frame.h"

namespace {

using Bits = std::vector<int>;

// Check sequence written from the HDLC definition, bit by bit (reflected 0x1021).
uint16_t fcs(const std::vector<uint8_t>& octets) {
    uint16_t crc = 0xFFFF;
    for (uint8_t o : octets)
        for (int k = 0; k < 8; k++) {
            const bool x = ((crc ^ (o >> k)) & 1) != 0;
            crc = uint16_t(crc >> 1);
            if (x) crc ^= 0x8408;
        }
    return uint16_t(~crc);
}

// Message bits (first = most significant of the first octet) to octets.
std::vector<uint8_t> octetsOf(const Bits& msg) {
    std::vector<uint8_t> out((msg.size() + 7) / 8, 0);
    for (size_t k = 0; k < msg.size(); k++)
        if (msg[k]) out[k / 8] |= uint8_t(0x80 >> (k % 8));
    return out;
}

// Octets plus check sequence, each least significant bit first, stuffed.
Bits frameBits(std::vector<uint8_t> octets, bool goodFcs = true) {
    uint16_t c = fcs(octets);
    if (!goodFcs) c ^= 0x0100;
    octets.push_back(uint8_t(c & 0xFF));
    octets.push_back(uint8_t(c >> 8));
    Bits out;
    int ones = 0;
    for (uint8_t o : octets)
        for (int k = 0; k < 8; k++) {
            const int b = (o >> k) & 1;
            out.push_back(b);
            ones = b ? ones + 1 : 0;
            if (ones == 5) {
                out.push_back(0);
                ones = 0;
            }
        }
    return out;
}

const Bits kFlag = {0, 1, 1, 1, 1, 1, 1, 0};

Bits messageBits(int type, int nbits, uint32_t seed = 1) {
    Bits b;
    for (int k = 5; k >= 0; k--) b.push_back((type >> k) & 1);
    uint32_t x = seed;
    while (int(b.size()) < nbits) {
        x = x * 1103515245u + 12345u;
        b.push_back((x >> 16) & 1);
    }
    return b;
}

// Decoded bits to line bits (NRZI: 0 is a change), fed to d; returns how
// many newBit calls answered true.
int feed(HDLCDeframer& d, const Bits& decoded, int& level) {
    int good = 0;
    for (int b : decoded) {
        if (!b) level ^= 1;
        if (d.newBit(uint8_t(level), 1.5f)) good++;
    }
    return good;
}

std::vector<AISMsg*> drain(HDLCDeframer& d) {
    std::vector<AISMsg*> out;
    while (AISMsg* m = d.nextFrame()) out.push_back(m);
    return out;
}

Bits cat(std::initializer_list<Bits> parts) {
    Bits out;
    for (const Bits& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bits kTraining = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};

} // namespace

TEST(AISFrame, BitsAreStoredInReceptionOrderAndFieldsReadMostSignificantFirst) {
    AISFrame f;
    // Octet 0 as sent: 1,0,0,0,0,1,0,0 (LSB first) = 0x21 -> type 8, repeat 1.
    const int sent[8] = {1, 0, 0, 0, 0, 1, 0, 0};
    for (int k = 0; k < 8; k++) f.setBit(k, sent[k] != 0);
    EXPECT_EQ(f.octet(0), 0x21);
    EXPECT_EQ(f.getBit(5), 1);
    EXPECT_EQ(f.getUint(0, 6), 8u);
    EXPECT_EQ(f.getUint(6, 2), 1u);
    EXPECT_EQ(f.getInt(0, 3), 1);
    f.setBit(8 + 7, true); // message bit 8 set
    EXPECT_EQ(f.getInt(8, 4), -8);
}

TEST(AISFrame, BuildsTheSentenceOfAKnownPayload) {
    const std::string payload = "177KQJ5000G?tO`K>RA1wUbN0TKH";
    AISFrame f;
    for (size_t i = 0; i < payload.size(); i++) f.setLetter(int(i), payload[i]);
    EXPECT_EQ(f.bitLength(), 168);
    for (size_t i = 0; i < payload.size(); i++) EXPECT_EQ(f.getLetter(int(i)), payload[i]);
    f.setChannel('B');
    f.buildNMEA(0);
    ASSERT_EQ(f.sentences().size(), 1u);
    EXPECT_EQ(f.sentences()[0], "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C");
    f.setChannel('?');
    f.buildNMEA(0);
    EXPECT_EQ(f.sentences()[0].substr(0, 14), "!AIVDM,1,1,,,1");
    EXPECT_EQ(AISFrame::NMEAchecksum("!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0"), 0x5C);
    EXPECT_EQ(AISFrame::NMEAchecksum("!"), 0);
}

TEST(AISFrame, LongFrameGivesTwoSentencesWithFillBitsInTheLast) {
    AISFrame f;
    const Bits m = messageBits(5, 424);
    for (size_t k = 0; k < m.size(); k++) f.setBit(int(k), false);
    const std::vector<uint8_t> o = octetsOf(m);
    for (size_t k = 0; k < o.size() * 8; k++) f.setBit(int(k), (o[k / 8] >> (k % 8)) & 1);
    f.setBitLength(424);
    f.buildNMEA(3);
    ASSERT_EQ(f.sentences().size(), 2u);
    EXPECT_EQ(f.sentences()[0].substr(0, 15), "!AIVDM,2,1,3,A,");
    EXPECT_EQ(f.sentences()[1].substr(0, 15), "!AIVDM,2,2,3,A,");
    const std::string& last = f.sentences()[1];
    EXPECT_EQ(last.substr(last.size() - 5, 2), ",2");
    // 71 characters: 56 in the first sentence, 15 in the second.
    EXPECT_EQ(f.sentences()[0].size(), 15 + 56 + 5u);
    EXPECT_EQ(last.size(), 15 + 15 + 5u);
    // The sequential identifier moves on for the next multi-sentence build.
    f.buildNMEA(-1);
    EXPECT_EQ(f.sentences()[0].substr(0, 15), "!AIVDM,2,1,4,A,");
}

TEST(AISFrame, GetLetterClearsBitsBeyondTheLength) {
    AISFrame f;
    for (int k = 0; k < 16; k++) f.setBit(k, true);
    f.setBitLength(8); // groups: 111111, 11 + 0000
    EXPECT_EQ(f.getLetter(0), 'w');            // 63
    EXPECT_EQ(f.getLetter(1), char(48 + 48 - 40 + 40 + 8)); // 110000 = 48 -> 'h'
    f.buildNMEA(0);
    EXPECT_NE(f.sentences()[0].find(",wh,4*"), std::string::npos) << f.sentences()[0];
}

// Every letter of frames of every length, and of positions outside the
// frame, against the definition one message bit at a time.
TEST(AISFrame, GetLetterIsTheSixMessageBitsWithinTheLength) {
    AISFrame f;
    uint32_t seed = 12345;
    for (int k = 0; k < AISFrame::kMaxBits; k++) {
        seed = seed * 1103515245u + 12345u;
        f.setBit(k, (seed >> 16) & 1);
    }
    for (int len = 0; len <= AISFrame::kMaxBits; len++) {
        f.setBitLength(len);
        for (int i = -2; i <= AISFrame::kMaxBits / 6 + 2; i++) {
            int v = 0;
            for (int k = 6 * i; k < 6 * i + 6; k++) v = v << 1 | int(k >= 0 && k < len ? f.getUint(k, 1) : 0);
            ASSERT_EQ(f.getLetter(i), char(v < 40 ? v + 48 : v + 56)) << len << " " << i;
        }
    }
}

TEST(AISFrame, ValidateChecksTypeAndPerTypeMinimum) {
    struct Case {
        int type, bits;
        bool valid;
    } cases[] = {{0, 168, false}, {1, 168, true}, {1, 144, false}, {5, 424, true}, {5, 416, false},
                 {24, 160, true}, {27, 96, true}, {28, 168, false}, {63, 168, false}, {14, 40, true}};
    for (const Case& c : cases) {
        AISFrame f;
        for (int k = 0; k < 6; k++) f.setBit(7 - k, (c.type >> (5 - k)) & 1);
        f.setBitLength(c.bits);
        EXPECT_EQ(f.validate(), c.valid) << c.type << "/" << c.bits;
    }
}

TEST(HDLCDeframer, StuffedZeroIsDroppedAndSevenOnesMakeAFlag) {
    // Five 1s and a 0 store five 1s; the frame still checks out.
    const Bits m = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    HDLCDeframer d;
    int level = 0;
    // Type 1 from a 40-bit message fails validate: the check sequence alone decides the result.
    EXPECT_EQ(feed(d, cat({kTraining, kFlag, frameBits(octetsOf(m)), kFlag}), level), 1);
    EXPECT_TRUE(drain(d).empty());
    // Seven 1s then a 0 count as a flag: what came before is given up, what
    // follows is a frame.
    const Bits m2 = messageBits(14, 40, 9);
    EXPECT_EQ(feed(d, cat({kFlag, frameBits(octetsOf(m2)), {0, 1, 1, 1, 1, 1, 1, 1, 0}}), level), 0);
    EXPECT_EQ(feed(d, cat({frameBits(octetsOf(m2)), kFlag}), level), 1);
    auto got = drain(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->type, 14);
    EXPECT_FLOAT_EQ(got[0]->offset, 1.5f);
    for (AISMsg* x : got) delete x;
}

TEST(HDLCDeframer, FrameLengthsAndSharedFlags) {
    struct Case {
        const char* what;
        int type, bits, extra;
        bool good;
        int frames;
    } cases[] = {
        {"one slot", 1, 168, 0, true, 1},
        {"one bit short", 1, 168, -1, true, 0},
        {"one bit over", 1, 168, 1, true, 0},
        {"type 5 over two slots", 5, 424, 0, true, 1},
        {"type 24 part A", 24, 160, 0, true, 1},
        {"bad check sequence", 1, 168, 0, false, 0},
        {"longest frame", 8, 1008, 0, true, 1},
    };
    for (const Case& c : cases) {
        const Bits m = messageBits(c.type, c.bits);
        Bits body = frameBits(octetsOf(m), c.good);
        if (c.extra < 0) body.pop_back();
        if (c.extra > 0) body.push_back(0);
        HDLCDeframer d;
        int level = 0;
        const int ok = feed(d, cat({kTraining, kFlag, body, kFlag, kTraining}), level);
        auto got = drain(d);
        int frames = 0;
        for (AISMsg* x : got) {
            if (x->sentence.compare(8, 3, ",1,") == 0) frames++; // fragment 1 of any count
            EXPECT_EQ(x->type, c.type);
            delete x;
        }
        EXPECT_EQ(frames, c.frames) << c.what;
        EXPECT_EQ(ok, c.frames) << c.what;
    }
    // Two frames with one flag between them.
    const Bits a = messageBits(1, 168, 3), b = messageBits(3, 168, 4);
    HDLCDeframer d;
    int level = 1;
    EXPECT_EQ(feed(d, cat({kFlag, frameBits(octetsOf(a)), kFlag, frameBits(octetsOf(b)), kFlag}), level), 2);
    auto got = drain(d);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->type, 1);
    EXPECT_EQ(got[1]->type, 3);
    for (AISMsg* x : got) delete x;
}

TEST(HDLCDeframer, GoodFrameOfUnknownTypeIsTrueWithoutSentence) {
    for (int type : {0, 28}) {
        HDLCDeframer d;
        int level = 0;
        EXPECT_EQ(feed(d, cat({kFlag, frameBits(octetsOf(messageBits(type, 168))), kFlag}), level), 1) << type;
        EXPECT_EQ(d.nextFrame(), nullptr);
    }
}

TEST(HDLCDeframer, LongRunsWithoutFlagsAreBoundedAndForgotten) {
    HDLCDeframer d;
    int level = 0;
    Bits noise;
    uint32_t x = 7;
    for (int k = 0; k < 5000; k++) {
        x = x * 1103515245u + 12345u;
        noise.push_back((x >> 16) & 1 ? 1 : ((x >> 17) & 1));
    }
    // Make sure no flag hides in it: stuff it.
    Bits stuffed;
    int ones = 0;
    for (int b : noise) {
        stuffed.push_back(b);
        ones = b ? ones + 1 : 0;
        if (ones == 5) {
            stuffed.push_back(0);
            ones = 0;
        }
    }
    // A good frame after a long run and a single opening flag is still found.
    const Bits m = messageBits(1, 168, 11);
    EXPECT_EQ(feed(d, cat({stuffed, kFlag, frameBits(octetsOf(m)), kFlag}), level), 1);
    auto got = drain(d);
    EXPECT_EQ(got.size(), 1u);
    for (AISMsg* y : got) delete y;
    // A frame-length tail with a good check sequence but no opening flag is not.
    HDLCDeframer e;
    level = 0;
    EXPECT_EQ(feed(e, cat({stuffed, frameBits(octetsOf(m)), kFlag}), level), 0);
    EXPECT_EQ(e.bitCount(), stuffed.size() + frameBits(octetsOf(m)).size() + 8);
    // Reset counts from 0 again, buffered bits or not.
    for (int k = 0; k < 100; k++) e.newBit(uint8_t(k % 3 == 0), 0.0f);
    e.reset();
    EXPECT_EQ(e.bitCount(), 0u);
    for (int k = 0; k < 3; k++) e.newBit(1, 0.0f);
    EXPECT_EQ(e.bitCount(), 3u);
}

TEST(HDLCDeframer, CheckSequenceMatchesTheBitSerialDefinition) {
    const std::vector<uint8_t> data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // CRC-16/X.25 check value of "123456789".
    EXPECT_EQ(uint16_t(~HDLCDeframer::ax25crc16(data.data(), data.size())), 0x906E);
    EXPECT_EQ(fcs(data), 0x906E);
    EXPECT_EQ(HDLCDeframer::reverseBits(0x01), 0x80);
    EXPECT_EQ(HDLCDeframer::reverseBits(0x3C), 0x3C);
    EXPECT_EQ(HDLCDeframer::reverseBits(0xA0), 0x05);
}
