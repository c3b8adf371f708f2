/*
 * Tests the FSK, GMSK, linear and GFSK modems from the bits put in to the bits that come out. The
 * modulators take whole bytes or one symbol per element and return a CpxBlock the caller frees;
 * the demodulators take samples in pieces and keep what is left of a symbol for the next call.
 * Sample counts and refused settings are checked, samples are compared with the same liquid-dsp
 * objects called directly, and bit error rates in noise with theory. Bits and noise come from
 * seeded generators, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <complex>  // before liquid.h, so its complex type is std::complex
#include <limits>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "dsp/costas_loop.h"
#include "tests/dsp/ref/pyref.h"
#include "dsp/fsk_modem.h"
#include "dsp/gfsk_modem.h"
#include "dsp/gmsk_modem.h"
#include "dsp/linear_modem.h"

namespace {

const TYPECPX* samples(const CpxBlock* b) { return static_cast<const TYPECPX*>(b->data); }

} // namespace

TEST(FskModem, CountsAndSymbolOrder) {
    FskModem m;
    const uint8_t two[] = {0xA5, 0x3C};
    // Without configure() the modem still returns a block, only an empty one, so it has to be
    // freed like any other.
    CpxBlock* b = m.modulate(two, 2);
    EXPECT_EQ(b->length, 0u);  // unconfigured
    CpxBlockFree(b);
    ASSERT_TRUE(m.configure(4, 1, 0.45f));
    b = m.modulate(two, 2);
    // Two bytes are 16 one-bit symbols of 4 samples, 64 in all. modulateBits counts each array
    // element as one symbol, so the same two bytes give 8 samples there.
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
    // 0xFF is cut from the low end into 111, 111 and the last two bits 11, which make 011 with the
    // zero above them: 7, 7, 3.
    EXPECT_EQ(r3.demodulate(samples(b), b->length), (std::vector<uint8_t>{7, 7, 3}));
    CpxBlockFree(b);
    // A bps of 12 is accepted but lowered to 8, while a bps of 0 is refused in the next test.
    ASSERT_TRUE(m.configure(4, 12, 0.45f));
    EXPECT_EQ(m.bitsPerSymbol(), 8);
}

TEST(FskModem, RefusedConfigurationsChangeNothing) {
    FskModem m;
    ASSERT_TRUE(m.configure(4, 1, 0.45f));
    // Both ends of the spacing range are excluded: 0 and 0.5 are refused, while the 0.45 used
    // elsewhere is accepted. The last working setting has to survive each refusal.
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
    // Seven samples hold one symbol of 4 and leave 3 behind; one more sample completes the second
    // symbol, and the next 3 wait again.
    EXPECT_EQ(m.demodulate(x.data(), 7).size(), 1u);
    EXPECT_EQ(m.demodulate(x.data(), 1).size(), 1u);
    EXPECT_EQ(m.demodulate(x.data(), 3).size(), 0u);
}

TEST(GmskModem, CountsAndLoopback) {
    GmskModem m;
    std::vector<uint8_t> ten(10, 0x5A);
    ASSERT_TRUE(m.configure(4, 3, 0.3f, 0.1f));
    // modulateBits makes 10 * 4 = 40 samples from ten elements; modulate sends all eight bits of
    // each byte, 80 * 4 = 320.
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
    // With m = 3 the delay is 6 symbols, so bit i comes out as got[i + 6]; the first six outputs
    // stem from the filter filling up and are not counted.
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
            // One byte gives eight symbols of 4 samples in both schemes, so modulate sends one
            // symbol per bit for QPSK as well.
            ASSERT_EQ(b->length, 32u);
            float peak = 0;
            for (uint32_t i = 0; i < b->length; i++) peak = std::max(peak, std::abs(std::complex<float>(samples(b)[i].re, samples(b)[i].im)));
            EXPECT_NEAR(peak, 1.0f, 1e-5);
            CpxBlockFree(b);
            b = m.modulateBits(one, 1);
            EXPECT_EQ(b->length, 4u);
            CpxBlockFree(b);
            std::vector<TYPECPX> x(8, TYPECPX{1, 0});
            // Three samples are less than a symbol; with the next five, 8 samples make exactly
            // two.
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
    // es is taken before noise is added. 4 dB is a factor of 10^0.4 = 2.51, and the noise splits
    // evenly over real and imaginary part, hence n0 / 2 as the variance of each.
    const double n0 = eb / std::pow(10.0, 0.4);
    const float sigma = float(std::sqrt(n0 / 2));
    const float w = 0.002f;  // small frequency offset, rad/sample
    for (uint32_t i = 0; i < b->length; i++)
        s[i] = s[i] * std::polar(1.0f, w * float(i)) + std::complex<float>(sigma * noise(g), sigma * noise(g));
    const auto got = rx.demodulate(samples(b), b->length);
    CpxBlockFree(b);
    // Best alignment and polarity (the loop settles at 0 or pi).
    double best = 1;
    // The delay through both filters is not assumed but searched for, up to 11 symbols, and inv =
    // 1 counts a stream with all bits flipped as correct. The first 2000 bits are left to the loop
    // for settling.
    for (int d = 0; d < 12; d++)
        for (int inv = 0; inv < 2; inv++) {
            size_t errors = 0, n = 0;
            for (size_t i = 2000; i + d < got.size(); i++, n++) errors += (got[i + d] ^ inv) != bits[i];
            best = std::min(best, double(errors) / n);
        }
    EXPECT_NEAR(best, 0.0125, 0.01);
}

TEST(Gfsk, FastAtan2) {
    EXPECT_EQ(fast_atan2f(0, -1), 3.1415927f);
    EXPECT_EQ(fast_atan2f(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(fast_atan2f(1, 1), float(M_PI / 4));
    double worst = 0;
    for (int i = -200; i <= 200; i++)
        for (int j = -200; j <= 200; j++) {
            const float y = i * 0.013f, x = j * 0.017f;
            if (i == 0 && j == 0) continue;
            worst = std::max(worst, std::fabs(double(fast_atan2f(y, x)) - std::atan2(double(y), double(x))));
        }
    EXPECT_LT(worst, 1e-5);
    // A ratio that is no number has no angle: 0, never a table index.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(fast_atan2f(nan, 1), 0.0f);
    EXPECT_EQ(fast_atan2f(1, nan), 0.0f);
    // inf / -inf is NaN and gives 0. The next two have usable ratios: inf / 1 is infinite, a
    // quarter turn, and -1e20 / -inf is 0 with both signs negative, which is -pi.
    EXPECT_EQ(fast_atan2f(inf, -inf), 0.0f);
    EXPECT_EQ(fast_atan2f(inf, 1), 1.5707964f);
    EXPECT_EQ(fast_atan2f(-1e20f, -inf), -3.1415927f);
}

// The many-at-once form gives the single form's bits, whatever the quadrant,
// the edge values and where a pair falls in the vector lanes.
TEST(Gfsk, FastAtan2ManyMatchesOneBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1e-30f, -1e-30f, 1e-45f, 3e38f,
                           -3e38f, inf, -inf, nan, 0.003921569f, 0.0039f, 255.0f, 1.0000001f};
    std::vector<float> y, x;
    for (float a : edges)
        for (float b : edges) y.push_back(a), x.push_back(b);
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int k = 0; k < 5003; k++) y.push_back(g(rng)), x.push_back(g(rng));
    for (int k = 0; k < 255; k++) y.push_back(float(k) / 255.0f), x.push_back(k % 2 ? 1.0f : -1.0f);
    // Starting 1 or 3 pairs in shifts each pair to another lane and changes how many are left over
    // at the end; 5582, 5581 and 5579 pairs are run.
    for (size_t start : {size_t(0), size_t(1), size_t(3)}) {
        const int n = int(y.size() - start);
        // 7 lies outside the range of any angle, so an element that was not written cannot pass
        // for a result.
        std::vector<float> out(size_t(n), 7.0f);
        fast_atan2f_n(y.data() + start, x.data() + start, out.data(), n);
        for (int k = 0; k < n; k++) {
            const float want = fast_atan2f(y[start + size_t(k)], x[start + size_t(k)]);
            // 0.0f == -0.0f holds, so equality alone would miss a wrong sign of zero.
            ASSERT_EQ(std::signbit(out[size_t(k)]), std::signbit(want)) << k;
            ASSERT_EQ(out[size_t(k)], want) << y[start + size_t(k)] << ", " << x[start + size_t(k)];
        }
    }
    float one = 7.0f;
    fast_atan2f_n(y.data(), x.data(), &one, 0);  // nothing written
    EXPECT_EQ(one, 7.0f);
}

// Samples that are no number or too large to multiply reach the clock
// recovery as values it can take, on both receive paths, and the modem
// still demodulates a clean signal afterwards.
TEST(Gfsk, SamplesThatAreNoNumberPassThrough) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (int decim : {0, 2}) {
        GfskModem m;
        GfskModem::Options o;
        o.sps = 10, o.has_bit_rate = true, o.bit_rate = 9600, o.has_sample_rate = true, o.sample_rate = 96000;
        // rx_decim and rx_clock_mm have to multiply to sps: 2 * 5 = 10. With decim 0 both keep
        // their defaults, which takes the other receive path.
        if (decim) o.rx_decim = 2, o.rx_clock_mm = 5;
        ASSERT_EQ(m.configure(o), GfskModem::Config::Ok);
        for (float v : {nan, inf, -inf, 1e20f, 3e38f}) {
            // The same modem takes all five bad inputs in a row and then the clean signal, so a
            // NaN stuck in its filters or clock could show in the count below. Squaring 1e20
            // already overflows a float.
            std::vector<TYPECPX> x(960, TYPECPX{v, v});
            EXPECT_FALSE(m.demodulate(x.data(), x.size()).empty()) << v;
        }
        std::vector<uint8_t> bits(400);
        for (size_t i = 0; i < bits.size(); i++) bits[i] = uint8_t((i * 7 + i / 3) & 1);
        CpxBlock* b = m.modulateBits(bits.data(), bits.size());
        ASSERT_NE(b, nullptr);
        const std::vector<uint8_t> got = m.demodulate(static_cast<TYPECPX*>(b->data), size_t(b->length));
        CpxBlockFree(b);
        EXPECT_GT(got.size(), 300u) << decim;
    }
}

TEST(Gfsk, ModulatorDeviationAndRefusals) {
    GfskModem m;
    GfskModem::Options o;
    o.sps = 10, o.has_bit_rate = true, o.bit_rate = 9600, o.has_sample_rate = true, o.sample_rate = 96000;
    ASSERT_EQ(m.configure(o), GfskModem::Config::Ok);
    std::vector<uint8_t> bits(40);
    for (size_t i = 0; i < bits.size(); i++) bits[i] = (i / 5) & 1;
    CpxBlock* b = m.modulateBits(bits.data(), 3);
    EXPECT_EQ(b->length, 30u);
    EXPECT_EQ(b->samplerate, 96000);
    CpxBlockFree(b);
    b = m.modulateBits(bits.data(), bits.size());
    const auto* s = static_cast<const std::complex<float>*>(b->data);
    double fmax = 0;
    for (uint32_t i = 1; i < b->length; i++) {
        EXPECT_NEAR(std::abs(s[i]), 0.8f, 1e-5);
        // The angle between neighbouring samples is the phase step; times 96000 / (2 pi) it is a
        // frequency in Hz. Runs of five equal bits give the filtered frequency time to reach its
        // full value.
        fmax = std::max(fmax, std::fabs(std::arg(s[i] * std::conj(s[i - 1]))) * 96000 / (2 * M_PI));
    }
    // 2400 Hz is a quarter of the bit rate, the deviation that goes with a modulation index of
    // 0.5.
    EXPECT_NEAR(fmax, 2400, 30);
    CpxBlockFree(b);

    GfskModem::Options bad = o;
    bad.modulation_index = 1.0001;
    EXPECT_EQ(m.configure(bad), GfskModem::Config::BadIndex);
    bad = o, bad.modulation_index = -0.1;
    EXPECT_EQ(m.configure(bad), GfskModem::Config::BadIndex);
    bad = o, bad.beta = 1;
    EXPECT_EQ(m.configure(bad), GfskModem::Config::BadBeta);
    EXPECT_EQ(m.samplesPerSymbol(), 10);
    // 2 * 4 = 8 does not match 10 samples per symbol; setting sps to 8 makes the same pair valid.
    bad = o, bad.rx_decim = 2, bad.rx_clock_mm = 4;
    EXPECT_EQ(m.configure(bad), GfskModem::Config::BadPair);
    bad.sps = 8;
    EXPECT_EQ(m.configure(bad), GfskModem::Config::Ok);
}

TEST(Gfsk, HoldsFrequencyWithoutInterpolator) {
    GfskModem m;
    GfskModem::Options o;
    o.sps = 4, o.beta = 0, o.has_bit_rate = true, o.bit_rate = 1200, o.has_sample_rate = true, o.sample_rate = 48000;
    // With beta 0 there is no pulse shaping and the frequency jumps. It follows bit_rate and not
    // the sample count: 1200 / 4 = 300 Hz, although 4 samples at 48000 make 12000 symbols per
    // second.
    ASSERT_EQ(m.configure(o), GfskModem::Config::Ok);
    const uint8_t bits[] = {1, 0};
    CpxBlock* b = m.modulateBits(bits, 2);
    ASSERT_EQ(b->length, 8u);
    const auto* s = static_cast<const std::complex<float>*>(b->data);
    for (int i = 1; i < 8; i++) {
        const double f = std::arg(s[i] * std::conj(s[i - 1])) * 48000 / (2 * M_PI);
        // The step from sample 3 to sample 4 still belongs to the first bit, because the phase
        // moves on after a sample is put out; hence i <= 4.
        EXPECT_NEAR(f, i <= 4 ? 300 : -300, 1e-2) << i;
    }
    CpxBlockFree(b);
}

TEST(Gfsk, LoopbackDirectAndDecimating) {
    std::mt19937 g(9);
    std::vector<uint8_t> bits(600);
    for (auto& v : bits) v = g() & 1;
    for (int decim : {0, 2}) {
        GfskModem tx, rx;
        GfskModem::Options o;
        o.sps = 8, o.has_bit_rate = true, o.bit_rate = 9600, o.has_sample_rate = true, o.sample_rate = 76800;
        o.modulation_index = 0.5;
        ASSERT_EQ(tx.configure(o), GfskModem::Config::Ok);
        // The decimating path, with 2 * 4 = 8 samples per symbol, is set for the receiver; the
        // transmitter was configured before and is the same in both rounds.
        if (decim) o.rx_decim = 2, o.rx_clock_mm = 4;
        ASSERT_EQ(rx.configure(o), GfskModem::Config::Ok);
        CpxBlock* b = tx.modulateBits(bits.data(), bits.size());
        std::vector<uint8_t> got;
        // 100 samples are 12.5 bits, so every other border cuts a bit in half.
        for (uint32_t i = 0; i < b->length; i += 100) {
            const auto part = rx.demodulate(static_cast<const TYPECPX*>(b->data) + i, std::min<uint32_t>(100, b->length - i));
            got.insert(got.end(), part.begin(), part.end());
        }
        CpxBlockFree(b);
        ASSERT_GT(got.size(), 500u) << decim;
        // Best alignment of the received bits with the sent ones.
        size_t best = got.size();
        // The receiver's delay is not known here, so shifts to both sides are tried. Fifty bits at
        // each end are left out, and an index outside the sent bits is skipped, not counted as an
        // error.
        for (int d = -12; d <= 12; d++) {
            size_t errors = 0;
            for (size_t i = 50; i + 50 < got.size(); i++) {
                const long j = long(i) + d;
                if (j >= 0 && size_t(j) < bits.size()) errors += got[i] != bits[size_t(j)];
            }
            best = std::min(best, errors);
        }
        EXPECT_LE(best, 5u) << decim;
    }
}

// The same liquid-dsp objects with the same settings, called directly.
TEST(DigitalModems, BlocksEqualLiquidDirectly) {
    using cf = std::complex<float>;
    const uint8_t bytes[] = {0x5A, 0xC3, 0x01};
    std::vector<unsigned> bitsLsb;
    for (uint8_t b : bytes)
        for (int j = 0; j < 8; j++) bitsLsb.push_back((b >> j) & 1);

    GmskModem gm;
    ASSERT_TRUE(gm.configure(4, 3, 0.3f, 0.1f));
    CpxBlock* b = gm.modulate(bytes, sizeof bytes);
    gmskmod lg = gmskmod_create(4, 3, 0.3f);
    std::vector<cf> ref(bitsLsb.size() * 4);
    // The modem sends each byte from the lowest bit up, and bitsLsb mirrors that order. With the
    // same kind of object and the same settings, the samples have to be equal, without tolerance.
    for (size_t i = 0; i < bitsLsb.size(); i++) gmskmod_modulate(lg, bitsLsb[i], &ref[i * 4]);
    gmskmod_destroy(lg);
    ASSERT_EQ(b->length, ref.size());
    for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(static_cast<cf*>(b->data)[i], ref[i]) << i;
    CpxBlockFree(b);

    FskModem fm;
    ASSERT_TRUE(fm.configure(8, 2, 0.3f));
    b = fm.modulate(bytes, sizeof bytes);
    // fskmod_create takes bits per symbol first and samples second, the reverse of configure(8, 2,
    // ...).
    fskmod lf = fskmod_create(2, 8, 0.3f);
    ref.assign(sizeof bytes * 4 * 8, 0);
    // Four 2-bit symbols come from each byte, lowest pair first: for i = 5 that is bits 2 and 3 of
    // bytes[1], which is 0xC3, so symbol 0.
    for (size_t i = 0; i < sizeof bytes * 4; i++) fskmod_modulate(lf, (bytes[i / 4] >> (2 * (i % 4))) & 3, &ref[i * 8]);
    fskmod_destroy(lf);
    ASSERT_EQ(b->length, ref.size());
    for (size_t i = 0; i < ref.size(); i++) EXPECT_EQ(static_cast<cf*>(b->data)[i], ref[i]) << i;
    CpxBlockFree(b);

    for (float beta : {0.2f, 0.0f}) {
        LinearModem qm(LinearModem::kQPSK);
        ASSERT_TRUE(qm.configure(4, 3, beta, 0.5f, 0.01f));
        // Long enough for several runs of the peak search; index 4 is no
        // QPSK point and repeats the previous one.
        std::vector<uint8_t> syms = {0, 1, 2, 3, 3, 1};
        std::mt19937 g(3);
        for (int i = 0; i < 1000; i++) syms.push_back(uint8_t(g() % 5));
        b = qm.modulateBits(syms.data(), syms.size());
        firinterp_crcf in;
        if (beta > 0) {
            // 25 coefficients are 2 * 4 * 3 + 1: three symbols to each side at 4 samples per
            // symbol, plus the centre.
            std::vector<float> h(25);
            liquid_firdes_rrcos(4, 3, beta, 0.5f, h.data());
            in = firinterp_crcf_create(4, h.data(), 25);
        } else {
            in = firinterp_crcf_create_kaiser(4, 3, 60.0f);
        }
        firinterp_crcf_set_scale(in, 0.25f);
        modemcf mq = modemcf_create(LIQUID_MODEM_QPSK);
        ref.assign(syms.size() * 4, 0);
        float peak = 0;
        cf s = 0;
        for (size_t i = 0; i < syms.size(); i++) {
            // s keeps its value for index 4, so the previous point is sent again; this is why it
            // lives outside the loop.
            if (syms[i] < 4) modemcf_modulate(mq, syms[i], &s);
            firinterp_crcf_execute(in, s, &ref[i * 4]);
        }
        for (cf v : ref) peak = std::max(peak, std::norm(v));
        // peak holds the squared magnitude, which avoids a root per sample; one root here turns it
        // into the scale.
        for (cf& v : ref) v /= std::sqrt(peak);
        firinterp_crcf_destroy(in);
        modemcf_destroy(mq);
        ASSERT_EQ(b->length, ref.size());
        for (size_t i = 0; i < ref.size(); i++) {
            // The scaling may be rounded in another order than in the modem, so a small tolerance
            // replaces the exact comparison above.
            EXPECT_NEAR(static_cast<cf*>(b->data)[i].real(), ref[i].real(), 1e-6) << i;
            EXPECT_NEAR(static_cast<cf*>(b->data)[i].imag(), ref[i].imag(), 1e-6) << i;
        }
        CpxBlockFree(b);
    }
}

namespace {

using cf = std::complex<float>;

// Adds white noise at ebn0Db (energy per bit measured on the clean samples)
// after turning the signal by w rad/sample.
void impair(cf* s, size_t n, size_t bits, double ebn0Db, float w, std::mt19937& g) {
    // The energy has to be summed before the loop below overwrites s. n0 is split evenly, so the
    // real and the imaginary part each get n0 / 2 as variance.
    double energy = 0;
    for (size_t i = 0; i < n; i++) energy += std::norm(s[i]);
    const double n0 = energy / double(bits) / std::pow(10.0, ebn0Db / 10);
    std::normal_distribution<float> noise(0, float(std::sqrt(n0 / 2)));
    for (size_t i = 0; i < n; i++) s[i] = s[i] * std::polar(1.0f, w * float(i)) + cf(noise(g), noise(g));
}

// This is Q(sqrt(2 Eb/N0)) written with erfc; 4 dB gives 0.0125.
double theoryBpsk(double ebn0Db) { return 0.5 * std::erfc(std::sqrt(std::pow(10.0, ebn0Db / 10))); }

// Feeds x to the modem in pieces of 1 to 300 samples.
template <typename M>
std::vector<uint8_t> inPieces(M& m, const std::vector<cf>& x, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> got, part;
    for (size_t i = 0; i < x.size();) {
        const size_t n = std::min<size_t>(1 + g() % 300, x.size() - i);
        // part has to hold only this call's symbols afterwards, since it is reused and appended in
        // full.
        m.demodulate(reinterpret_cast<const TYPECPX*>(x.data() + i), n, part);
        got.insert(got.end(), part.begin(), part.end());
        i += n;
    }
    return got;
}

// The linear receive chain one sample at a time through each stage, built
// from the same liquid-dsp objects: pre-filter, carrier loop, AGC, matched
// decimator once per period, soft decision.
std::vector<uint8_t> linearReference(LinearModem::Scheme scheme, unsigned k, float beta, const std::vector<cf>& x) {
    const unsigned m = 3, len = 2 * k * m + 1;
    firdecim_crcf decim;
    firfilt_crcf pre = nullptr;
    if (beta > 0) {
        std::vector<float> h(len), hr(len);
        liquid_firdes_rrcos(k, m, beta, 0.5f, h.data());
        for (unsigned i = 0; i < len; i++) hr[i] = h[len - 1 - i];
        decim = firdecim_crcf_create(k, hr.data(), len);
    } else {
        decim = firdecim_crcf_create_kaiser(k, m, 60.0f);
        // With beta 0 an extra low-pass runs ahead of the loop. Its length grows with k and is
        // forced odd: k = 4 gives t = 10 and 11 taps, k = 3 gives 8 and 9, k = 2 gives 5 and 7.
        const unsigned t = unsigned(60.0 / (22.0 / k));
        pre = firfilt_crcf_create_kaiser(2 * ((t + 1) / 2) + 1, 1.0f / float(k), 60.0f, 0.0f);
    }
    firdecim_crcf_set_scale(decim, 1.0f / float(k));
    modemcf rx = modemcf_create(modulation_scheme(scheme));
    agc_crcf agc = agc_crcf_create();
    agc_crcf_set_bandwidth(agc, 0.01f);
    // The order follows the number of carrier phases the scheme leaves open: 4 for QPSK, 2 for
    // BPSK.
    CostasLoop loop(0.01f, scheme == LinearModem::kQPSK ? 4 : 2, 1.0f, -1.0f);
    std::vector<uint8_t> out;
    std::vector<cf> chunk(k);
    for (size_t p = 0; p + k <= x.size(); p += k) {
        for (unsigned i = 0; i < k; i++) {
            cf s = x[p + i];
            if (pre) {
                firfilt_crcf_push(pre, s);
                firfilt_crcf_execute(pre, &s);
            }
            // The loop has to come before the AGC here: both keep state from sample to sample, so
            // swapping them would change what each one sees and this would no longer be a
            // reference for the modem.
            loop.process(reinterpret_cast<TYPECPX*>(&s), reinterpret_cast<TYPECPX*>(&s), 1);
            agc_crcf_execute(agc, s, &s);
            chunk[i] = s;
        }
        cf y;
        firdecim_crcf_execute(decim, chunk.data(), &y);
        unsigned hard, v;
        unsigned char soft[8];
        modemcf_demodulate_soft(rx, y, &hard, soft);
        // The symbol comes from the soft bits, packed back together, and not from hard.
        liquid_pack_soft_bits(soft, modemcf_get_bps(rx), &v);
        out.push_back(uint8_t(v));
    }
    firdecim_crcf_destroy(decim);
    if (pre) firfilt_crcf_destroy(pre);
    modemcf_destroy(rx);
    agc_crcf_destroy(agc);
    return out;
}

std::vector<uint8_t> gmskReference(unsigned k, const std::vector<cf>& x) {
    gmskdem d = gmskdem_create(k, 3, 0.3f);
    agc_crcf agc = agc_crcf_create();
    agc_crcf_set_bandwidth(agc, 0.1f);
    CostasLoop loop(0.01f, 2, 1.0f, -1.0f);
    std::vector<uint8_t> out;
    std::vector<cf> chunk(k);
    for (size_t p = 0; p + k <= x.size(); p += k) {
        loop.process(reinterpret_cast<const TYPECPX*>(&x[p]), reinterpret_cast<TYPECPX*>(chunk.data()), int(k));
        for (cf& s : chunk) agc_crcf_execute(agc, s, &s);
        unsigned bit;
        gmskdem_demodulate(d, chunk.data(), &bit);
        out.push_back(uint8_t(bit));
    }
    gmskdem_destroy(d);
    agc_crcf_destroy(agc);
    return out;
}

std::vector<uint8_t> randomSymbols(size_t n, unsigned mod, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& s : v) s = uint8_t(g() % mod);
    return v;
}

// Frees b, so the caller must not touch the block afterwards; the copy is what lives on.
std::vector<cf> samplesOf(CpxBlock* b) {
    const auto* s = static_cast<const cf*>(b->data);
    std::vector<cf> v(s, s + b->length);
    CpxBlockFree(b);
    return v;
}

} // namespace

// Stages run over whole runs of symbol periods must give what the chain gives
// sample by sample, whatever the piece sizes the stream arrives in.
TEST(DigitalModems, ReceiveChainsEqualSampleBySampleReference) {
    struct Case {
        LinearModem::Scheme scheme;
        int k;
        float beta;
    };
    for (const Case& c : {Case{LinearModem::kQPSK, 4, 0.2f}, Case{LinearModem::kBPSK, 4, 0.0f},
                          Case{LinearModem::kBPSK, 2, 0.35f}, Case{LinearModem::kQPSK, 3, 0.0f}}) {
        LinearModem tx(c.scheme), rx(c.scheme);
        ASSERT_TRUE(tx.configure(c.k, 3, c.beta, 0.5f, 0.01f));
        ASSERT_TRUE(rx.configure(c.k, 3, c.beta, 0.5f, 0.01f));
        const auto syms = randomSymbols(3000, c.scheme == LinearModem::kQPSK ? 4 : 2, 21);
        auto x = samplesOf(tx.modulateBits(syms.data(), syms.size()));
        std::mt19937 g(22);
        impair(x.data(), x.size(), syms.size(), 5.0, 0.003f, g);
        // 2999 symbols remain, and the leftover k - 1 samples must give no output, in the
        // reference through the p + k test and in the modem by waiting for more.
        x.resize(x.size() - 1);  // the last period stays incomplete
        const auto want = linearReference(c.scheme, unsigned(c.k), c.beta, x);
        EXPECT_EQ(inPieces(rx, x, 23), want) << c.scheme << " k " << c.k << " beta " << c.beta;
    }
    GmskModem tx, rx;
    ASSERT_TRUE(tx.configure(4, 3, 0.3f, 0.1f));
    ASSERT_TRUE(rx.configure(4, 3, 0.3f, 0.1f));
    const auto bits = randomSymbols(3000, 2, 24);
    auto x = samplesOf(tx.modulateBits(bits.data(), bits.size()));
    std::mt19937 g(25);
    impair(x.data(), x.size(), bits.size(), 6.0, 0.003f, g);
    EXPECT_EQ(inPieces(rx, x, 26), gmskReference(4, x));
}

namespace {

// Bit errors of got against sent at the best delay. For symbols of bps bits
// each window of 1000 symbols takes its best relabelling of the symbols: a
// carrier loop may settle at any of its stable phases and, after a slip, at
// another one, which a receiver resolves per frame.
double bestBitErrorRate(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& got, unsigned bps, size_t skip) {
    std::vector<std::vector<unsigned>> perms;
    std::vector<unsigned> perm(1u << bps);
    for (unsigned i = 0; i < perm.size(); i++) perm[i] = i;
    // Two symbols have 2 relabellings and four have 24; perm starts sorted, which next_permutation
    // needs to visit them all.
    do perms.push_back(perm);
    while (std::next_permutation(perm.begin(), perm.end()));
    double best = 1;
    for (size_t d = 0; d < 16; d++) {
        size_t errors = 0, n = 0;
        for (size_t w = skip; w + d < got.size() && w < sent.size(); w += 1000) {
            // end keeps i + d inside got and i inside sent, and the last window may be shorter
            // than 1000.
            const size_t end = std::min({w + 1000, sent.size(), got.size() - d});
            size_t least = SIZE_MAX;
            for (const auto& p : perms) {
                size_t e = 0;
                // The XOR leaves a bit set for each wrong bit, so one QPSK symbol can count for
                // two errors, as with 0 against 3.
                for (size_t i = w; i < end; i++) e += size_t(__builtin_popcount(p[got[i + d]] ^ sent[i]));
                least = std::min(least, e);
            }
            errors += least;
            n += end - w;
        }
        // A delay with nothing to compare is passed over; if that holds for all of them, the
        // result stays at 1.
        if (n) best = std::min(best, double(errors) / double(n * bps));
    }
    return best;
}

} // namespace

// Loopback through noise and a small frequency offset: BPSK and Gray-coded
// QPSK lose bits at Q(sqrt(2 Eb/N0)); the carrier loop and AGC may cost up to
// 1 dB (BPSK) or 2 dB (QPSK), and no receiver beats theory by more than the
// count's spread. The fourth-order loop, running on unfiltered samples,
// slips cycles more and more often below about 9 dB, so QPSK is held to
// theory from 10 dB.
TEST(LinearModem, BitErrorRatesFollowTheory) {
    struct Case {
        LinearModem::Scheme scheme;
        double ebn0, lossDb;
    };
    for (const Case& c : {Case{LinearModem::kBPSK, 2, 1}, Case{LinearModem::kBPSK, 4, 1}, Case{LinearModem::kBPSK, 6, 1},
                          Case{LinearModem::kQPSK, 10, 2}, Case{LinearModem::kQPSK, 12, 2}}) {
        const unsigned bps = c.scheme == LinearModem::kQPSK ? 2 : 1;
        LinearModem tx(c.scheme), rx(c.scheme);
        const float beta = c.scheme == LinearModem::kQPSK ? 0.2f : 0.35f;
        ASSERT_TRUE(tx.configure(4, 3, beta, 0.5f, 0.01f));
        ASSERT_TRUE(rx.configure(4, 3, beta, 0.5f, 0.01f));
        const size_t n = 80000 / bps;
        const auto syms = randomSymbols(n, 1u << bps, 31);
        auto x = samplesOf(tx.modulateBits(syms.data(), syms.size()));
        std::mt19937 g(32 + unsigned(c.ebn0));
        impair(x.data(), x.size(), n * bps, c.ebn0, 0.002f, g);
        const auto got = rx.demodulate(reinterpret_cast<const TYPECPX*>(x.data()), x.size());
        const double ber = bestBitErrorRate(syms, got, bps, 2000), theory = theoryBpsk(c.ebn0);
        // The allowed loss is applied by moving along the theory curve: BPSK at 4 dB may be as bad
        // as theory at 3 dB, 0.023 instead of 0.0125.
        EXPECT_LE(ber, theoryBpsk(c.ebn0 - c.lossDb)) << c.scheme << " at " << c.ebn0 << " dB";
        // Below theory only by the spread of a count of some 50 errors or more.
        if (theory * double(n * bps) >= 50) {
            // The BPSK cases get here; at 6 dB about 190 errors are expected. QPSK at 10 dB
            // expects less than one, where a ratio would mean nothing.
            EXPECT_GE(ber, 0.8 * theory) << c.scheme << " at " << c.ebn0 << " dB";
        }
    }
}

// GMSK and FSK beside liquid-dsp's own demodulators on the same noisy samples
// (gmskdem alone, without carrier loop and AGC; fskdem on the same periods).
TEST(DigitalModems, GmskAndFskBitErrorRatesMatchLiquidOnTheSameNoise) {
    for (double ebn0 : {4.0, 7.0, 10.0}) {
        GmskModem tx, rx;
        ASSERT_TRUE(tx.configure(4, 3, 0.3f, 0.1f));
        ASSERT_TRUE(rx.configure(4, 3, 0.3f, 0.1f));
        const auto bits = randomSymbols(40000, 2, 41);
        auto x = samplesOf(tx.modulateBits(bits.data(), bits.size()));
        std::mt19937 g(42 + unsigned(ebn0));
        impair(x.data(), x.size(), bits.size(), ebn0, 0.002f, g);
        const auto got = rx.demodulate(reinterpret_cast<const TYPECPX*>(x.data()), x.size());
        gmskdem d = gmskdem_create(4, 3, 0.3f);
        std::vector<uint8_t> ref;
        for (size_t p = 0; p + 4 <= x.size(); p += 4) {
            unsigned b;
            gmskdem_demodulate(d, &x[p], &b);
            ref.push_back(uint8_t(b));
        }
        gmskdem_destroy(d);
        const double ours = bestBitErrorRate(bits, got, 1, 1000), theirs = bestBitErrorRate(bits, ref, 1, 1000);
        // The factor covers the cost of loop and AGC, and the added 0.001 takes over at high
        // Eb/N0, where both rates are near zero and the ratio of a few errors is mostly chance.
        EXPECT_LE(ours, 1.3 * theirs + 0.001) << ebn0 << " dB";
        EXPECT_GE(ours, 0.7 * theirs - 0.001) << ebn0 << " dB";
        if (ebn0 == 4.0) {
            EXPECT_GT(theirs, 0.01);  // the noise is really there
        }
    }
    double previous = 1;
    for (double ebn0 : {6.0, 9.0, 12.0}) {
        FskModem tx, rx;
        ASSERT_TRUE(tx.configure(4, 1, 0.45f));
        ASSERT_TRUE(rx.configure(4, 1, 0.45f));
        const auto bits = randomSymbols(40000, 2, 51);
        auto x = samplesOf(tx.modulateBits(bits.data(), bits.size()));
        std::mt19937 g(52 + unsigned(ebn0));
        impair(x.data(), x.size(), bits.size(), ebn0, 0.002f, g);
        fskdem d = fskdem_create(1, 4, 0.45f);
        std::vector<uint8_t> ref;
        for (size_t p = 0; p + 4 <= x.size(); p += 4) ref.push_back(uint8_t(fskdem_demodulate(d, &x[p])));
        fskdem_destroy(d);
        // The modem gets random pieces and fskdem whole periods; equal results show that leftovers
        // are joined up in the right order.
        const auto got = inPieces(rx, x, 53);
        EXPECT_EQ(got, ref) << ebn0 << " dB";
        // Tones 0.45 of the rate apart at 4 samples per symbol are not
        // orthogonal, so the rate is above 0.5 exp(-Eb/2N0) but falls with it.
        const double ber = bestBitErrorRate(bits, got, 1, 0);
        // The first round compares with 1, so it only has to stay below 0.6; after that each 3 dB
        // has to bring the rate down by more than 40 percent.
        EXPECT_LT(ber, 0.6 * previous) << ebn0 << " dB";
        EXPECT_GT(ber, 0.5 * std::exp(-std::pow(10.0, ebn0 / 10) / 2)) << ebn0 << " dB";
        previous = ber;
    }
}

// The example of 9600 bit/s at 96000 Hz, 10 samples per bit, BT 0.5: numpy's
// instantaneous frequency settles at +2400 Hz inside runs of ones and -2400 Hz
// inside runs of zeros, never swings beyond, and every sample has magnitude 0.8.
TEST(Gfsk, InstantaneousFrequencyByNumpy) {
    GfskModem m;
    GfskModem::Options o;
    o.sps = 10, o.beta = 0.5, o.has_bit_rate = true, o.bit_rate = 9600, o.has_sample_rate = true, o.sample_rate = 96000;
    ASSERT_EQ(m.configure(o), GfskModem::Config::Ok);
    std::vector<uint8_t> bits;
    uint8_t v = 1;
    // The runs alternate, starting with ones; lone bits give the filtered frequency no time to
    // settle, and the runs of 5 and more do.
    for (int run : {6, 1, 5, 2, 7, 1, 1, 6, 3, 6}) {
        bits.insert(bits.end(), size_t(run), v);
        v ^= 1;
    }
    CpxBlock* b = m.modulateBits(bits.data(), bits.size());
    ASSERT_EQ(b->length, bits.size() * 10);
    const auto x = samplesOf(b);
    const auto ref = pyref::run<double>("gfsk_frequency_ref.py", "", x, "96000");
    ASSERT_EQ(ref.size(), 2 * x.size() - 1);
    const double* f = ref.data();          // f[i]: from sample i to i + 1
    // The script returns x.size() - 1 frequencies followed by x.size() magnitudes: 379 and 380 for
    // the 38 bits, 759 together.
    const double* mag = ref.data() + x.size() - 1;
    for (size_t i = 0; i < x.size(); i++) EXPECT_NEAR(mag[i], 0.8, 1e-5) << i;
    double top = 0;
    for (size_t i = 0; i + 1 < x.size(); i++) top = std::max(top, std::fabs(f[i]));
    EXPECT_NEAR(top, 2400, 12);
    // The pulse reaches 3 bits to each side, so bit j shows around sample
    // (j + 3) * 10 + 5; in the third bit of a run of at least five it has settled.
    size_t checked = 0;
    for (size_t start = 0; start < bits.size();) {
        size_t end = start;
        while (end < bits.size() && bits[end] == bits[start]) end++;
        if (end - start >= 5) {
            // start + 2 is the third bit of the run. For the first run i is (0 + 2 + 3) * 10 + 5 =
            // 55; for the last, which starts at bit 32, it is 375, still inside the 379
            // frequencies.
            const size_t i = (start + 2 + 3) * 10 + 5;
            EXPECT_NEAR(f[i], bits[start] ? 2400 : -2400, 12) << "run at bit " << start;
            checked++;
        }
        start = end;
    }
    // Five runs are long enough, so this guards against a loop that checks nothing.
    EXPECT_GE(checked, 4u);
}
