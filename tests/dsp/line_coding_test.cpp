/*
 * Exercises bit-level line coding: NRZI, the G3RUH scrambler and the X.25 CRC. Expected results
 * come from fixed bytes, from round trips and from a slow model that shares no code with the
 * scrambler under test. NRZI and the CRC are called on whole buffers, while the scrambler carries
 * its shift history in a g3ruh struct, so consecutive calls on one struct form a single stream.
 */
#include "dsp/line_coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> enc(std::vector<uint8_t> in) {
    std::vector<uint8_t> out(in.size());
    nrzi_encode(in.data(), out.data(), in.size());
    return out;
}
std::vector<uint8_t> dec(std::vector<uint8_t> in) {
    std::vector<uint8_t> out(in.size());
    nrzi_decode(in.data(), out.data(), in.size());
    return out;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

// A plain bit-list LFSR: y[n] = x[n] ^ y[n-12] ^ y[n-17].
std::vector<uint8_t> referenceScramble(const std::vector<uint8_t>& in) {
    // One int per output bit, with the full history kept so a delay is plain indexing. Bits go
    // through LSB first, and taps reaching before the first bit are skipped, which equals a
    // history of zeros.
    std::vector<int> y;
    std::vector<uint8_t> out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        for (int j = 0; j < 8; j++) {
            const size_t n = y.size();
            int v = (in[i] >> j) & 1;
            if (n >= 12) v ^= y[n - 12];
            if (n >= 17) v ^= y[n - 17];
            y.push_back(v);
            out[i] |= uint8_t(v << j);
        }
    return out;
}

} // namespace

TEST(Nrzi, KnownBuffers) {
    // A 0 bit toggles the level and a 1 keeps it, starting from level 0 and LSB first: eight zeros
    // give 1,0,1,0,..., which is 0x55.
    EXPECT_EQ(enc({0x00}), std::vector<uint8_t>{0x55});
    EXPECT_EQ(enc({0xFF}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(dec({0x00}), std::vector<uint8_t>{0xFF});
    // Only the first bit differs from the initial level 0, so it alone decodes to 0.
    EXPECT_EQ(dec({0xFF}), std::vector<uint8_t>{0xFE});
}

TEST(Nrzi, DecodeInvertsEncodeOverLongBuffers) {
    // Beyond a 16-bit length: the whole buffer is processed.
    const auto in = randomBytes(70000, 1);
    EXPECT_EQ(dec(enc(in)), in);
}

TEST(G3ruh, ScramblerMatchesPlainLfsrAcrossCalls) {
    const auto in = randomBytes(500, 2);
    // 135168 = 2^17 + 2^12, so the set bits name the two delays.
    g3ruh s = g3ruh_scrambler_init(135168);
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.taps[0], 12);
    EXPECT_EQ(s.taps[1], 17);
    std::vector<uint8_t> out(in.size());
    // Two calls continue one bit stream.
    g3ruh_scrambler(&s, in.data(), out.data(), 123);
    g3ruh_scrambler(&s, in.data() + 123, out.data() + 123, in.size() - 123);
    EXPECT_EQ(out, referenceScramble(in));

    // Descrambling needs a fresh state, because s has already advanced by 500 bytes.
    g3ruh d = g3ruh_scrambler_init(135168);
    std::vector<uint8_t> back(in.size());
    g3ruh_descrambler(&d, out.data(), back.data(), out.size());
    EXPECT_EQ(back, in);
}

TEST(G3ruh, NoTapsAndBitZeroLeaveInputAlone) {
    const auto in = randomBytes(64, 3);
    for (uint32_t mask : {0u, 1u}) {
        g3ruh s = g3ruh_scrambler_init(mask);
        std::vector<uint8_t> out(in.size());
        g3ruh_scrambler(&s, in.data(), out.data(), in.size());
        EXPECT_EQ(out, in) << mask;
    }
}

TEST(G3ruh, HostileStateStaysInBounds) {
    g3ruh s = g3ruh_scrambler_init(135168);
    s.count = 1000;
    s.taps[0] = -5;
    s.taps[1] = 999;
    const auto in = randomBytes(16, 4);
    std::vector<uint8_t> out(in.size());
    g3ruh_scrambler(&s, in.data(), out.data(), in.size());
    SUCCEED();
}

TEST(Crc16X25, CheckValue) {
    const char* digits = "123456789";
    EXPECT_EQ(crc16_x25(reinterpret_cast<const uint8_t*>(digits), 9), 0x906E);
}
