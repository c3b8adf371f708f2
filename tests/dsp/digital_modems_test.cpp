#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "dsp/fsk_modem.h"
#include "dsp/gmsk_modem.h"
#include "dsp/linear_modem.h"

namespace {

const TYPECPX* samples(const CpxBlock* b) { return static_cast<const TYPECPX*>(b->data); }

} // namespace

TEST(FskModem, CountsAndSymbolOrder) {
    FskModem m;
    const uint8_t two[] = {0xA5, 0x3C};
    CpxBlock* b = m.modulate(two, 2);
    EXPECT_EQ(b->length, 0u);  // unconfigured
    CpxBlockFree(b);
    ASSERT_TRUE(m.configure(4, 1, 0.45f));
    b = m.modulate(two, 2);
    EXPECT_EQ(b->length, 64u);
    CpxBlockFree(b);
    b = m.modulateBits(two, 2);
    EXPECT_EQ(b->length, 8u);
    CpxBlockFree(b);

    // bps 2 raises k to 4; 0b11100100 sends 0, 1, 2, 3.
    ASSERT_TRUE(m.configure(2, 2, 0.45f));
    EXPECT_EQ(m.samplesPerSymbol(), 4);
    const uint8_t byte[] = {0xE4};
    b = m.modulate(byte, 1);
    ASSERT_EQ(b->length, 16u);
    FskModem r;
    ASSERT_TRUE(r.configure(2, 2, 0.45f));
    EXPECT_EQ(r.demodulate(samples(b), b->length), (std::vector<uint8_t>{0, 1, 2, 3}));
    CpxBlockFree(b);

    // bps 3: three symbols per byte, the last padded with a zero bit.
    ASSERT_TRUE(m.configure(8, 3, 0.45f));
    const uint8_t ff[] = {0xFF};
    b = m.modulate(ff, 1);
    ASSERT_EQ(b->length, 24u);
    FskModem r3;
    ASSERT_TRUE(r3.configure(8, 3, 0.45f));
    EXPECT_EQ(r3.demodulate(samples(b), b->length), (std::vector<uint8_t>{7, 7, 3}));
    CpxBlockFree(b);
    ASSERT_TRUE(m.configure(4, 12, 0.45f));
    EXPECT_EQ(m.bitsPerSymbol(), 8);
}

TEST(FskModem, RefusedConfigurationsChangeNothing) {
    FskModem m;
    ASSERT_TRUE(m.configure(4, 1, 0.45f));
    for (auto [k, bps, sp] : {std::tuple{4, 0, 0.45f}, std::tuple{4096, 1, 0.45f}, std::tuple{4, 1, 0.0f},
                              std::tuple{4, 1, 0.5f}, std::tuple{4, 1, -1.0f}}) {
        EXPECT_FALSE(m.configure(k, bps, sp)) << k << " " << bps << " " << sp;
        EXPECT_EQ(m.samplesPerSymbol(), 4);
    }
}

TEST(FskModem, PiecesKeepLeftovers) {
    FskModem m;
    ASSERT_TRUE(m.configure(4, 1, 0.45f));
    std::vector<TYPECPX> x(8, TYPECPX{1, 0});
    EXPECT_EQ(m.demodulate(x.data(), 7).size(), 1u);
    EXPECT_EQ(m.demodulate(x.data(), 1).size(), 1u);
    EXPECT_EQ(m.demodulate(x.data(), 3).size(), 0u);
}

TEST(GmskModem, CountsAndLoopback) {
    GmskModem m;
    std::vector<uint8_t> ten(10, 0x5A);
    ASSERT_TRUE(m.configure(4, 3, 0.3f, 0.1f));
    CpxBlock* b = m.modulateBits(ten.data(), 10);
    EXPECT_EQ(b->length, 40u);
    CpxBlockFree(b);
    b = m.modulate(ten.data(), 10);
    EXPECT_EQ(b->length, 320u);
    CpxBlockFree(b);

    std::mt19937 g(5);
    std::vector<uint8_t> bits(400);
    for (auto& v : bits) v = g() & 1;
    GmskModem tx, rx;
    ASSERT_TRUE(tx.configure(4, 3, 0.3f, 0.1f));
    ASSERT_TRUE(rx.configure(4, 3, 0.3f, 0.1f));
    b = tx.modulateBits(bits.data(), bits.size());
    const auto got = rx.demodulate(samples(b), b->length);
    ASSERT_EQ(got.size(), bits.size());
    // The receive filter delays by 2m symbols.
    size_t errors = 0;
    for (size_t i = 6; i < bits.size(); i++) errors += got[i] != bits[i - 6];
    EXPECT_LE(errors, 2u);
    CpxBlockFree(b);
}

TEST(GmskModem, RefusedConfigurationsChangeNothing) {
    GmskModem m;
    ASSERT_TRUE(m.configure(8, 3, 0.3f, 0.1f));
    for (auto [k, d, bt] : {std::tuple{1, 3, 0.3f}, std::tuple{4, 0, 0.3f}, std::tuple{4, -2, 0.3f},
                            std::tuple{4, 3, 0.0f}, std::tuple{4, 3, 1.0f}}) {
        EXPECT_FALSE(m.configure(k, d, bt, 0.1f));
        EXPECT_EQ(m.samplesPerSymbol(), 8);
    }
    const uint8_t one[] = {1};
    CpxBlock* b = m.modulateBits(one, 1);
    EXPECT_EQ(b->length, 8u);
    CpxBlockFree(b);
}

TEST(LinearModem, CountsPeakAndPieces) {
    for (auto scheme : {LinearModem::kQPSK, LinearModem::kBPSK}) {
        for (float bt : {0.2f, 0.0f, 0.35f}) {
            LinearModem m(scheme);
            const uint8_t one[] = {0x5A};
            CpxBlock* b = m.modulate(one, 1);
            EXPECT_EQ(b->length, 0u);  // unconfigured
            CpxBlockFree(b);
            ASSERT_TRUE(m.configure(4, 3, bt, 0.5f, 0.01f));
            b = m.modulate(one, 1);
            ASSERT_EQ(b->length, 32u);
            float peak = 0;
            for (uint32_t i = 0; i < b->length; i++) peak = std::max(peak, std::abs(std::complex<float>(samples(b)[i].re, samples(b)[i].im)));
            EXPECT_NEAR(peak, 1.0f, 1e-5);
            CpxBlockFree(b);
            b = m.modulateBits(one, 1);
            EXPECT_EQ(b->length, 4u);
            CpxBlockFree(b);
            std::vector<TYPECPX> x(8, TYPECPX{1, 0});
            EXPECT_EQ(m.demodulate(x.data(), 3).size(), 0u);
            EXPECT_EQ(m.demodulate(x.data(), 5).size(), 2u);
        }
    }
}

TEST(LinearModem, RefusedConfigurationsChangeNothing) {
    LinearModem m(LinearModem::kQPSK);
    ASSERT_TRUE(m.configure(4, 3, 0.2f, 0.5f, 0.01f));
    EXPECT_FALSE(m.configure(0, 3, 0.2f, 0.5f, 0.01f));
    EXPECT_FALSE(m.configure(-3, 3, 0.2f, 0.5f, 0.01f));
    EXPECT_FALSE(m.configure(4, 3, 1.5f, 0.5f, 0.01f));
    EXPECT_EQ(m.samplesPerSymbol(), 4);
    EXPECT_TRUE(m.configure(4, -5, 0.2f, 0.5f, 0.01f));  // taken as 1
    const uint8_t one[] = {1};
    CpxBlock* b = m.modulate(one, 1);
    EXPECT_EQ(b->length, 32u);
    CpxBlockFree(b);
}

TEST(LinearModem, BpskLoopbackBitErrorRateNearTheory) {
    // Eb/N0 4 dB: theory Q(sqrt(2 Eb/N0)) = 0.0125.
    std::mt19937 g(11);
    std::normal_distribution<float> noise(0, 1);
    LinearModem tx(LinearModem::kBPSK), rx(LinearModem::kBPSK);
    ASSERT_TRUE(tx.configure(4, 3, 0.35f, 0.5f, 0.01f));
    ASSERT_TRUE(rx.configure(4, 3, 0.35f, 0.5f, 0.01f));
    std::vector<uint8_t> bits(20000);
    for (auto& v : bits) v = g() & 1;
    CpxBlock* b = tx.modulateBits(bits.data(), bits.size());
    auto* s = static_cast<std::complex<float>*>(b->data);
    double es = 0;
    for (uint32_t i = 0; i < b->length; i++) es += std::norm(s[i]);
    const double eb = es / bits.size();  // energy per bit over k samples
    const double n0 = eb / std::pow(10.0, 0.4);
    const float sigma = float(std::sqrt(n0 / 2));
    const float w = 0.002f;  // small frequency offset, rad/sample
    for (uint32_t i = 0; i < b->length; i++)
        s[i] = s[i] * std::polar(1.0f, w * float(i)) + std::complex<float>(sigma * noise(g), sigma * noise(g));
    const auto got = rx.demodulate(samples(b), b->length);
    CpxBlockFree(b);
    // Best alignment and polarity (the loop settles at 0 or pi).
    double best = 1;
    for (int d = 0; d < 12; d++)
        for (int inv = 0; inv < 2; inv++) {
            size_t errors = 0, n = 0;
            for (size_t i = 2000; i + d < got.size(); i++, n++) errors += (got[i + d] ^ inv) != bits[i];
            best = std::min(best, double(errors) / n);
        }
    EXPECT_NEAR(best, 0.0125, 0.01);
}
