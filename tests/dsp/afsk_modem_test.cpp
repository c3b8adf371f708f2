/*
 * Checks the modem in both directions: modulate turns bits, one per byte, into a block of float
 * samples, and demodulate turns samples back into bits. The tests pin lengths, tones and rates,
 * scan the emitted signal for its frequency, then send random bits through both directions.
 * Settings go in through the setters, with finishConfigure called before the derived tones and
 * rate are read. A block from modulate belongs to the test, which releases it with FloatBlockFree.
 */
#include "dsp/afsk_modem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// Strongest frequency of x by a fine DFT scan between lo and hi.
double peakFrequency(const float* x, size_t n, double fs, double lo, double hi) {
    // Strict comparison from zero: silence or n = 0 returns 0, and a tie keeps the lower
    // frequency.
    double best = 0, bestf = 0;
    for (double f = lo; f <= hi; f += 5) {
        std::complex<double> a;
        for (size_t i = 0; i < n; i++) a += double(x[i]) * std::polar(1.0, -2 * M_PI * f * i / fs);
        if (std::abs(a) > best) best = std::abs(a), bestf = f;
    }
    return bestf;
}

} // namespace

TEST(AfskModem, CountsPresetsAndRate) {
    AfskModem m;
    const std::vector<uint8_t> three(3, 1), eight(8, 0);
    FloatBlock* b = m.modulate(three.data(), 3);
    ASSERT_NE(b, nullptr);
    // 8000 / 300 gives 26 whole samples per bit, and 3 * 26 + 1 = 79.
    EXPECT_EQ(b->length, 79u);
    EXPECT_EQ(b->samplerate, 8000);
    FloatBlockFree(b);

    struct Case {
        int rate;
        float low, high, fs;
    };
    for (const Case& c : {Case{300, 1600, 1800, 48000}, Case{1200, 1200, 2200, 48000},
                          Case{2400, 2400, 4400, 48000}, Case{9600, 3000, 9000, 48000}}) {
        AfskModem p;
        p.setBitRate(c.rate);
        p.finishConfigure();
        EXPECT_EQ(p.lowTone(), c.low);
        EXPECT_EQ(p.highTone(), c.high);
        EXPECT_EQ(p.sampleRate(), c.fs);
    }
    m.setBitRate(1200);
    m.finishConfigure();
    b = m.modulate(eight.data(), 8);
    EXPECT_EQ(b->length, 321u);
    FloatBlockFree(b);

    AfskModem s;
    s.setLowTone(2200);
    s.setHighTone(1200);
    s.finishConfigure();
    EXPECT_EQ(s.lowTone(), 1200);
    EXPECT_EQ(s.highTone(), 2200);
    // Three times the higher tone, 3 * 20000 = 60000, exceeds the 48000 expected for the lower
    // tones above.
    s.setHighTone(20000);
    s.finishConfigure();
    EXPECT_EQ(s.sampleRate(), 60000);
}

TEST(AfskModem, ToneFrequencies) {
    AfskModem m;
    m.setBitRate(1200);
    m.finishConfigure();
    std::vector<uint8_t> ones(40, 1), zeros(40, 0);
    for (auto [bits, want] : {std::pair{&ones, 2200.0}, std::pair{&zeros, 1200.0}}) {
        FloatBlock* b = m.modulate(bits->data(), bits->size());
        EXPECT_NEAR(peakFrequency(b->data, b->length, b->samplerate, 500, 4000), want, 10);
        FloatBlockFree(b);
    }
}

TEST(AfskModem, LoopbackInPieces) {
    std::mt19937 g(7);
    for (int rate : {300, 1200, 2400}) {
        AfskModem m;
        m.setBitRate(rate);
        m.finishConfigure();
        std::vector<uint8_t> bits(200);
        for (auto& b : bits) b = g() & 1;
        FloatBlock* b = m.modulate(bits.data(), bits.size());
        std::vector<uint8_t> got;
        // Uneven pieces: samples short of a bit wait for the next call.
        for (uint32_t i = 0; i < b->length;) {
            // Pieces run from 37 to 137 samples, while a bit at 300 bit/s and 48000 Hz takes 160,
            // so one bit can span several calls. The min keeps the last piece inside the block.
            const uint32_t n = std::min<uint32_t>(b->length - i, 37 + i % 101);
            auto part = m.demodulate(b->data + i, n, b->samplerate);
            got.insert(got.end(), part.begin(), part.end());
            i += n;
        }
        EXPECT_EQ(got, bits) << rate;
        FloatBlockFree(b);
    }
}

TEST(AfskModem, SamplesPerBitRule) {
    AfskModem m;  // 300 bit/s
    std::vector<float> x(100, 0.5f);
    EXPECT_EQ(m.demodulate(x.data(), 26, 8000).size(), 1u);   // p = 26
    EXPECT_TRUE(m.demodulate(x.data(), 100, 8000 / 300.0 * 1.9).empty());  // p = 1
    m.setBitRate(9600);
    EXPECT_TRUE(m.demodulate(x.data(), 100, 8000).empty());
    m.setBitRate(1200);
    // The new bit rate applies without finishConfigure: 2400 / 1200 = 2 samples per bit, so 10
    // samples give 5 bits, with nothing carried over from the earlier calls.
    EXPECT_EQ(m.demodulate(x.data(), 10, 2400).size(), 5u);  // p = 2
    m.setBitRate(0);
    EXPECT_TRUE(m.demodulate(x.data(), 100, 8000).empty());
    EXPECT_EQ(m.modulate(nullptr, 0), nullptr);
}
