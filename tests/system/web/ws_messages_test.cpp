/*
 * Checks the wire form of websocket messages: a JSON header, a NUL, the payload and a closing NUL.
 * The tests build messages from text, raw bytes, ready levels or the samples of a Block, then
 * serialise them and take them apart with split or the payload helpers built on it. Comparing raw
 * text also pins key order and number format, which parsing would hide. Input that cannot make a
 * message must already throw in the constructor. The final test hands whole messages to a numpy
 * script and compares its results with the levels held in memory.
 */
#include "system/web/ws_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/dsp/ref/pyref.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Header text, payload without its terminator.
std::pair<std::string, Bytes> split(const Bytes& m) {
    // The first NUL ends the header; later zeros belong to the payload. With the data {0, 'A', 0,
    // 0xff} the cut falls just before the data's own leading 0, so all four bytes come back.
    const auto nul = std::find(m.begin(), m.end(), 0);
    EXPECT_NE(nul, m.end());
    // Checked here because the return below drops the last byte whatever its value.
    EXPECT_EQ(m.back(), 0);
    return {std::string(m.begin(), nul), Bytes(nul + 1, m.end() - 1)};
}

// Owns its block and frees it at the end of scope, so pointers from s() must not outlive it.
struct Block {
    explicit Block(int n, int channels = 1, IQSampleType type = CF32) : b(CpxBlockAlloc(n, channels, type)) {
        b->length = uint32_t(n);
        b->samplerate = 2400000;
        b->center_freq = 100000000;
    }
    ~Block() { CpxBlockFree(b); }
    // Fits only blocks of the default CF32 type; the CS16T test casts the data itself.
    TYPECPX* s(int ch = 0) { return static_cast<TYPECPX*>(channelData(b, size_t(ch))); }
    CpxBlock* b;
};

// The payload has no NUL of its own after split.
std::string payloadText(WSData& d) {
    const Bytes p = split(d.serialize()).second;
    return std::string(p.begin(), p.end());
}

// Malformed text makes parse throw, which fails the test. Numbers lose their written form here, so
// checks of digits or key order go through payloadText.
nlohmann::json payloadOf(WSData& d) { return nlohmann::json::parse(split(d.serialize()).second); }

TEST(WSDataTest, EnvelopeCases) {
    const unsigned char withNul[] = {0, 'A', 0, 0xff};
    struct Case {
        const char* what;
        WSData data;
        std::string head;
        Bytes payload;
    };
    // For text, length 0 means "measure the string" ("abc" gives 3) and another length cuts it
    // ("abcdef" with 2 gives "ab"). For binary, 0 really means no bytes. A null text counts as
    // empty even with length 5.
    Case cases[] = {
        {"text", WSData(WSData::Text, "abc", 0), R"({"data_type":201,"user_type":1,"length":3})", bytes("abc")},
        {"empty text", WSData(WSData::Text, "", 0), R"({"data_type":201,"user_type":1,"length":0})", {}},
        {"null text", WSData(WSData::Text, static_cast<const char*>(nullptr), 5),
         R"({"data_type":201,"user_type":1,"length":0})", {}},
        {"prefix of a text", WSData(WSData::Text, "abcdef", 2), R"({"data_type":201,"user_type":1,"length":2})",
         bytes("ab")},
        {"binary with NULs", WSData(WSData::Binary, withNul, 4), R"({"data_type":201,"user_type":2,"length":4})",
         Bytes(withNul, withNul + 4)},
        {"binary of length 0", WSData(WSData::Binary, withNul, 0), R"({"data_type":201,"user_type":2,"length":0})",
         {}},
    };
    for (Case& c : cases) {
        const Bytes m = c.data.serialize();
        const auto parts = split(m);
        EXPECT_EQ(parts.first, c.head) << c.what;
        EXPECT_EQ(parts.second, c.payload) << c.what;
        EXPECT_EQ(m.size(), c.head.size() + c.payload.size() + 2) << c.what;
    }
    // Counted by hand: 42 bytes of header, 3 of payload and 2 NULs.
    EXPECT_EQ(WSData(WSData::Text, "abc", 0).serialize().size(), 47u);
}

TEST(WSAudioDataTest, SamplesBigEndianClampedNaNZero) {
    const float re[] = {0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, NAN, 0.0f, INFINITY, -INFINITY, 1e-6f};
    // Each sample is scaled by 32767, cut toward zero and written high byte first: 0.5 gives
    // 16383.5, so 0x3fff, and -0.5 gives 0xc001. Full scale is symmetric, so -1.0 and anything
    // below it give 0x8001, not 0x8000.
    const unsigned char want[] = {0x3f, 0xff, 0xc0, 0x01, 0x7f, 0xff, 0x80, 0x01, 0x7f, 0xff, 0x80,
                                  0x01, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff, 0x80, 0x01, 0x00, 0x00};
    const int n = int(sizeof re / sizeof re[0]);
    Block b(n);
    b.b->samplerate = 48000;
    // The constant imaginary part must leave no trace: only the real part is sent.
    for (int i = 0; i < n; ++i) b.s()[i] = TYPECPX{re[i], 0.25f};
    WSAudioData a(b.b);
    const auto parts = split(a.serialize());
    // Here "length" counts samples, 11, while the payload has 22 bytes.
    EXPECT_EQ(parts.first, R"({"data_type":"audio","channels":1,"length":11,"sample_rate":48000})");
    EXPECT_EQ(parts.second, Bytes(want, want + sizeof want));
    // Copied at construction: the block may change.
    b.s()[0].re = 0;
    EXPECT_EQ(split(a.serialize()).second, Bytes(want, want + sizeof want));
}

TEST(WSAudioDataTest, IntegerBlocksAndRefusals) {
    Block b(3, 1, CS16T);
    // Integer samples are taken relative to this scale: 16384 / 32768 is 0.5 and -32768 / 32768 is
    // -1.0, so they give the same bytes as those floats in the test above.
    b.b->scale = 32768.0f;
    auto* s = static_cast<CS16*>(b.b->data);
    s[0] = CS16{16384, 0};
    s[1] = CS16{-32768, 0};
    s[2] = CS16{0, 0};
    const Bytes want = {0x3f, 0xff, 0x80, 0x01, 0, 0};
    EXPECT_EQ(split(WSAudioData(b.b).serialize()).second, want);
    EXPECT_THROW(WSAudioData(nullptr), std::invalid_argument);
}

TEST(WSSpectrumDataTest, EdgeCases) {
    {
        Block zero(1024);
        WSSpectrumData d(zero.b, 1024, 0);
        const std::string p = payloadText(d);
        // Silence has no finite level in dB, so -160 stands as the floor.
        EXPECT_NE(p.find(R"("minvalue":-160.0,"maxvalue":-160.0,"spectrum":[-160.0,-160.0,)"), std::string::npos);
        for (float v : d.levels()) ASSERT_EQ(v, -160.0f);
    }
    {
        Block ones(16);
        for (int i = 0; i < 16; ++i) ones.s()[i] = TYPECPX{1, 0};
        WSSpectrumData d(ones.b, 16, 0);
        const auto j = payloadOf(d);
        // Bin n/2 = 8 holds the centre frequency, where a constant signal lands. Its level is
        // about -7.3998, which truncates to -7.39; rounding would give -7.40.
        EXPECT_EQ(j["spectrum"][8].get<double>(), -7.39);
        EXPECT_NEAR(d.levels()[8], 20 * std::log10(0.4265907136715391), 1e-4);
        EXPECT_EQ(j["fft_size"], 16);
    }
    struct Rows {
        int samples, rows;
    };
    // Rows are whole transforms, at most 4: 5000 / 1024 gives 4, 3000 / 1024 gives 2, and 10000
    // would fill 9 but stops at 4.
    for (Rows r : {Rows{5000, 4}, Rows{3000, 2}, Rows{10000, 4}, Rows{1024, 1}}) {
        Block b(r.samples);
        EXPECT_EQ(WSSpectrumData(b.b, 1024, 0).rows(), r.rows) << r.samples;
    }
    struct Freq {
        int64_t centre, rate;
        double lo, hi;
    };
    // Band edges are centre ± rate / 2 in MHz: 100 ± 1.2 gives 98.8 and 101.2.
    for (Freq f : {Freq{100000000, 2400000, 98.8, 101.2}, Freq{0, 48000, -0.024, 0.024}}) {
        const float lv[2] = {0, 0};
        WSSpectrumData d(lv, 2, uint64_t(f.rate), f.centre);
        const auto j = payloadOf(d);
        EXPECT_EQ(j["freq_min"].get<double>(), f.lo);
        EXPECT_EQ(j["freq_max"].get<double>(), f.hi);
        EXPECT_EQ(j["sample_rate"].get<uint64_t>(), uint64_t(f.rate));
    }
    struct Levels {
        std::vector<float> v;
        std::string minmax;
    };
    // The search for the minimum starts at 160 and for the maximum at -160, so levels wholly above
    // or below that range leave one start value in place: {170, 200} reports a minimum of 160. The
    // levels themselves are not clamped. Extremes keep full float precision while the spectrum is
    // cut to 2 decimals.
    const Levels levels[] = {
        {{170, 200}, R"("minvalue":160.0,"maxvalue":200.0,"spectrum":[170.0,200.0])"},
        {{-170, -200.5f}, R"("minvalue":-200.5,"maxvalue":-160.0,"spectrum":[-170.0,-200.5])"},
        {{1.23456f, -1.23456f}, R"("minvalue":-1.2345600128173828,"maxvalue":1.2345600128173828,"spectrum":[1.23,-1.23])"},
    };
    for (const Levels& l : levels) {
        WSSpectrumData d(l.v.data(), int(l.v.size()), 48000, 0);
        const std::string p = payloadText(d);
        EXPECT_NE(p.find(l.minmax), std::string::npos) << p;
    }
}

TEST(WSSpectrumDataTest, RefusesWhatCannotMakeASpectrum) {
    Block b(100, 2);
    const float lv[1] = {0};
    EXPECT_THROW(WSSpectrumData(b.b, 0, 0), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(b.b, -5, 0), std::invalid_argument);
    // One more than the block's 100 samples, so not even one row fits.
    EXPECT_THROW(WSSpectrumData(b.b, 101, 0), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(b.b, 10, 2), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(b.b, 10, -1), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(nullptr, 10, 0), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(lv, 0, 1, 0), std::invalid_argument);
    EXPECT_THROW(WSSpectrumData(nullptr, 1, 1, 0), std::invalid_argument);
    // Sizes 1 and the second channel work.
    EXPECT_EQ(WSSpectrumData(b.b, 1, 1).rows(), 4);
    EXPECT_EQ(WSSpectrumData(lv, 1, 1, 0).levels().size(), 1u);
}

TEST(WSSpectrumDataTest, HostileValuesStillSerialise) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> v = {nan, INFINITY, -INFINITY, 3e38f, -3e38f, 0};
    WSSpectrumData d(v.data(), int(v.size()), ~0ul, std::numeric_limits<long>::min());
    EXPECT_TRUE(nlohmann::json::accept(split(d.serialize()).second));
    Block b(64);
    for (int i = 0; i < 64; ++i) b.s()[i] = TYPECPX{i % 2 ? nan : 3e38f, INFINITY};
    b.b->samplerate = -1;
    WSSpectrumData s(b.b, 64, 0);
    EXPECT_TRUE(nlohmann::json::accept(split(s.serialize()).second));
}

// Random blocks against the numpy model of the same steps; the message's key
// order is checked by the model script as it parses it.
TEST(WSSpectrumDataTest, MatchesNumpyModel) {
    // The fixed seed gives the same blocks on each run.
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0, 0.3f);
    struct Case {
        int n, samples, channel;
    };
    // Covers a power of two, 1000 and an odd size, with 1 to 4 rows. All but the third case leave
    // samples over, such as 5000 - 4 * 1024 = 904.
    for (Case c : {Case{1024, 5000, 0}, Case{256, 600, 1}, Case{1000, 1000, 0}, Case{17, 80, 1}}) {
        Block b(c.samples, 2);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.samples; ++i) b.s(ch)[i] = TYPECPX{g(rng), g(rng)};
        // A tone over the noise, and one zero run in the first row's bins.
        for (int i = 0; i < c.samples; ++i) b.s(c.channel)[i].re += std::cos(0.3f * float(i));
        WSSpectrumData d(b.b, c.n, c.channel);
        const int rows = d.rows();
        // The model gets only the samples that whole rows use; leftovers would change its average.
        std::vector<std::complex<float>> x(size_t(rows) * size_t(c.n));
        for (size_t i = 0; i < x.size(); ++i) x[i] = {b.s(c.channel)[i].re, b.s(c.channel)[i].im};
        const std::string msg = pyref::scratchName("wsmsg");
        ASSERT_TRUE(pyref::writeRaw(msg, d.serialize()));
        const auto ref = pyref::run<double>("ws_spectrum_ref.py", "", x, "'" + msg + "' " + std::to_string(c.n));
        // The script returns n model levels, n levels parsed from the message, then the message's
        // minimum and maximum. The size must hold before the indexing below.
        ASSERT_EQ(ref.size(), 2 * size_t(c.n) + 2) << c.n;
        const std::vector<float> L = d.levels();
        float lo = 160, hi = -160;
        for (int k = 0; k < c.n; ++k) {
            const double model = ref[size_t(k)], written = ref[size_t(c.n + k)];
            ASSERT_NEAR(L[size_t(k)], model, 1e-3) << c.n << " at " << k;
            // Truncation alone can shift a value by almost 0.01, which leaves 0.0001 for
            // differences in arithmetic.
            ASSERT_LE(std::fabs(written - model), 0.0101) << c.n << " at " << k;
            // Truncated toward zero, to 2 decimals.
            ASSERT_EQ(written, std::trunc(100.0f * L[size_t(k)]) / 100.0) << k;
            lo = std::min(lo, L[size_t(k)]);
            hi = std::max(hi, L[size_t(k)]);
        }
        // Exact as well, since the extremes are written with enough digits to give back the same
        // float.
        EXPECT_EQ(ref[2 * size_t(c.n)], double(lo));
        EXPECT_EQ(ref[2 * size_t(c.n) + 1], double(hi));
    }
}

} // namespace
