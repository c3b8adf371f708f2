/*
 * Checks AX.25 frames as bytes and then as signals. frame() builds the reference bytes with
 * buildFrame(), whose layout, address rules and length limit are tested directly. The signal tests
 * turn audio or IQ back into one tone per bit, undo NRZI and, where used, the scrambling, and let
 * hdlcFrame() find and destuff the frame, which must equal the reference. They therefore prove the
 * line coding and lean on the byte tests for the content.
 */
#include "dsp/ax25_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dsp/line_coding.h"

namespace {

// The buffer holds the largest possible frame: header, kMaxInfo bytes and two FCS bytes.
// buildFrame() returns the length it wrote, so a refused address, with length 0, comes back as an
// empty vector.
std::vector<uint8_t> frame(const char* src, const char* dst, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out(Ax25Generator::kHeader + Ax25Generator::kMaxInfo + 2);
    out.resize(Ax25Generator::buildFrame(src, dst, payload.data(), payload.size(), out.data()));
    return out;
}

// Bits of an AFSK signal back: tone per bit period by correlation, NRZI
// decoded, flags found, destuffed; the first frame between flags.
std::vector<uint8_t> hdlcFrame(const std::vector<int>& raw) {
    std::vector<uint8_t> bytes;
    int ones = 0;
    bool in_frame = false;
    uint32_t shift = 0;
    std::vector<int> cur;
    for (size_t i = 0; i < raw.size(); i++) {
        const int b = raw[i];
        // Bits arrive least significant first, so each new one enters at bit 7 and moves down.
        // After eight bits the low byte reads as sent.
        shift = (shift >> 1) | (uint32_t(b) << 7);
        if ((shift & 0xFF) == 0x7E && i >= 7) {
            // 18 bytes is the shortest frame, 16 of header and 2 of FCS. Between two adjoining
            // flags cur holds just 7 bits, so the second flag starts a new search instead of
            // ending a frame.
            if (in_frame && cur.size() >= 8 * 18) {
                // By the time the closing flag is recognised, its first seven bits have already
                // been added to cur. They never fill a byte, so the k + 8 limit drops them.
                for (size_t k = 0; k + 8 <= cur.size(); k += 8) {
                    uint8_t v = 0;
                    for (int j = 0; j < 8; j++) v |= uint8_t(cur[k + j] << j);
                    bytes.push_back(v);
                }
                return bytes;
            }
            in_frame = true;
            cur.clear();
            ones = 0;
            continue;
        }
        if (!in_frame) continue;
        // After five ones the sender inserts a zero, which is dropped here. A sixth one can belong
        // to a flag and is kept, so that the flag can still complete in shift.
        if (ones == 5) {
            ones = 0;
            if (b == 0) continue;  // stuffed
        }
        cur.push_back(b);
        ones = b ? ones + 1 : 0;
    }
    return {};
}

std::vector<int> afskBits(const FloatBlock* b, double t1, double t2, unsigned p) {
    std::vector<int> levels;
    // Steps through whole bit periods of p samples; an incomplete period at the end is ignored.
    for (size_t s = 0; s + p <= b->length; s += p) {
        std::complex<double> a1, a2;
        for (unsigned i = 0; i < p; i++) {
            const double t = double(s + i) / b->samplerate;
            a1 += double(b->data[s + i]) * std::polar(1.0, -2 * M_PI * t1 * t);
            a2 += double(b->data[s + i]) * std::polar(1.0, -2 * M_PI * t2 * t);
        }
        // Comparing magnitudes makes the decision independent of the tone's phase at the start of
        // the bit. Tone t2 is level 1.
        levels.push_back(std::abs(a2) > std::abs(a1) ? 1 : 0);
    }
    std::vector<int> bits;
    int prev = 0;
    for (int l : levels) {
        // NRZI: an unchanged tone is a 1, a change is a 0. The starting value prev = 0 affects the
        // first bit alone.
        bits.push_back(l == prev ? 1 : 0);
        prev = l;
    }
    return bits;
}

} // namespace

TEST(Ax25Frame, AddressesControlAndFcs) {
    const auto f = frame("N0CALL-7", "APRS", {});
    ASSERT_EQ(f.size(), 18u);
    // The destination goes out first, although it is the second argument. Characters are shifted
    // left by one, so 'A' (0x41) becomes 0x82, and short calls are filled with shifted spaces,
    // 0x40. The SSID byte is 0x60 plus twice the SSID: 7 gives 0x6E, and the low bit that makes it
    // 0x6F marks the last address. 0x03 and 0xF0 are the control byte for unnumbered information
    // and the PID for no layer 3.
    const std::vector<uint8_t> head{0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0x60, 0x9C, 0x60,
                                    0x86, 0x82, 0x98, 0x98, 0x6F, 0x03, 0xF0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 16), head);
    const uint16_t crc = crc16_x25(f.data(), 16);
    // The FCS covers the 16 bytes before it and is stored low byte first.
    EXPECT_EQ(f[16], crc & 0xFF);
    EXPECT_EQ(f[17], crc >> 8);
}

TEST(Ax25Frame, CallSignRules) {
    struct Case {
        const char* call;
        std::vector<uint8_t> want;  // six characters and the SSID byte
    };
    // An empty call, a missing SSID and a bare hyphen are all accepted, with the SSID taken as 0.
    // Lower case is not converted: 'a' (0x61) becomes 0xC2. The highest SSID, 15, gives 0x60 + 30
    // = 0x7E.
    const Case cases[] = {
        {"APRS-2", {0x82, 0xA0, 0xA4, 0xA6, 0x40, 0x40, 0x64}},
        {"", {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"ABCDEF-15", {0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x7E}},
        {"ab-0", {0xC2, 0xC4, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"N0CALL-", {0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}},
    };
    for (const auto& c : cases) {
        const auto f = frame("X", c.call, {});
        ASSERT_EQ(f.size(), 18u) << c.call;
        EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 7), c.want) << c.call;
        EXPECT_EQ(Ax25Generator::addressFault(c.call), nullptr) << c.call;
    }
}

// An address the frame cannot carry whole is refused, as destination or
// source, instead of going out cut (TOOLON) or with its SSID wrapped (-99 as -3).
TEST(Ax25Frame, AddressesThatCannotGoOutWholeAreRefused) {
    // Covers calls over six characters, SSIDs over 15, trailing characters and a second hyphen.
    // 4294967299 is 2^32 + 3, which would pass as SSID 3 if the number were allowed to wrap at 32
    // bits.
    const char* const refused[] = {"TOOLONGCALL-7", "ABCDEFG", "ABCDEFG-3", "N0CALL-16", "N0CALL-99",
                                   "N0CALL-4294967299", "N0CALL-7x", "N0CALL-1-2", "ab-200"};
    const uint8_t info[] = {'>', 'h', 'i'};
    for (const char* call : refused) {
        EXPECT_NE(Ax25Generator::addressFault(call), nullptr) << call;
        EXPECT_TRUE(frame("N0CALL", call, {}).empty()) << call;
        EXPECT_TRUE(frame(call, "APRS", {}).empty()) << call;
        // Both signal paths must refuse as well, here with the bad call once as source and once as
        // destination. They return nullptr, so there is nothing to free.
        Ax25Generator g(AX25_1200, false, 48000);
        EXPECT_EQ(g.afsk_ax25_frame(call, "APRS", info, sizeof info), nullptr) << call;
        Ax25Generator h(AX25_9600, true, 48000);
        EXPECT_EQ(h.fsk_ax25_frame("N0CALL", call, info, sizeof info), nullptr) << call;
    }
}

TEST(Ax25Frame, PayloadIsLimited) {
    std::vector<uint8_t> big(3000, 0x55);
    // An overlong payload is cut to 2031 bytes and still sent, unlike a bad address, which is
    // refused.
    EXPECT_EQ(frame("A", "B", big).size(), 16u + 2031 + 2);
}

TEST(Ax25Afsk, SignalCarriesFrameWithStuffing) {
    Ax25Generator g(AX25_1200, false, 48000);
    EXPECT_EQ(g.samplesPerBit(), 40u);
    const std::vector<uint8_t> payload{0xFF};
    FloatBlock* b = g.afsk_ax25_frame("N0CALL-7", "APRS", payload.data(), payload.size());
    ASSERT_NE(b, nullptr);
    const auto want = frame("N0CALL-7", "APRS", payload);
    // Flags 35 x 8 bits, frame bits, stuffed zeros: after 0xF0's four ones the
    // payload's 0xFF needs one inserted zero after its first bit, one after the sixth.
    size_t ones = 0, stuffed = 0;
    for (uint8_t byte : want)
        for (int j = 0; j < 8; j++) {
            if ((byte >> j) & 1) {
                // The count restarts after five ones because the inserted zero breaks the run.
                if (++ones == 5) stuffed++, ones = 0;
            } else {
                ones = 0;
            }
        }
    // Two stuffed bits are certain from the payload. The other bytes, FCS included, can add more,
    // so the exact length below uses the count.
    EXPECT_GE(stuffed, 2u);
    EXPECT_EQ(b->length, 40u * (8 * (35 + want.size()) + stuffed));
    const auto line = afskBits(b, 1200, 2200, 40);
    EXPECT_EQ(hdlcFrame(line), want);
    // On the line: 0xF0 (four zeros, four ones), then 0xFF as 1 0 1 1 1 1 1 0 1 1.
    const std::vector<int> pid_then_ff{0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1};
    // Searches the line bits before destuffing, so the inserted zeros must stand in exactly these
    // places.
    EXPECT_NE(std::search(line.begin(), line.end(), pid_then_ff.begin(), pid_then_ff.end()), line.end());
    float peak = 0;
    for (uint32_t i = 0; i < b->length; i++) peak = std::max(peak, std::fabs(b->data[i]));
    EXPECT_NEAR(peak, 0.75f, 1e-3);
    FloatBlockFree(b);
}

TEST(Ax25Afsk, G3ruhFlagDoesNotChangeAudio) {
    const uint8_t data[] = {'h', 'i'};
    // The generator is a temporary that is gone after this statement. The block belongs to the
    // caller and outlives it.
    FloatBlock* a = Ax25Generator(AX25_1200, false, 48000).afsk_ax25_frame("A", "B", data, 2);
    FloatBlock* b = Ax25Generator(AX25_1200, true, 48000).afsk_ax25_frame("A", "B", data, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->length, b->length);
    EXPECT_EQ(0, memcmp(a->data, b->data, a->length * sizeof(float)));
    FloatBlockFree(a);
    FloatBlockFree(b);
}

TEST(Ax25Fsk, SilenceToneOffsetsAndScrambling) {
    struct Case {
        ax25_mode_t mode;
        bool g3ruh;
        int rate;
        double dev;
        unsigned p;
    };
    // Samples per bit are the rate divided by the baud rate, cut to an integer: 48000 / 1200 = 40,
    // 960000 / 9600 = 100, and 1000000 / 9600 = 104.17 becomes 104.
    const Case cases[] = {{AX25_1200, false, 48000, 500, 40}, {AX25_9600, true, 960000, 3000, 100},
                          {AX25_9600, false, 1000000, 3000, 104}};
    const uint8_t data[] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        Ax25Generator g(c.mode, c.g3ruh, c.rate);
        EXPECT_EQ(g.samplesPerBit(), c.p);
        CpxBlock* b = g.fsk_ax25_frame("N0CALL", "APRS", data, sizeof data);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->samplerate, c.rate);
        const auto* s = static_cast<const std::complex<float>*>(b->data);
        // The signal opens with 50 ms of silence, 2400 samples at 48 kS/s. Bit timing counts from
        // its end.
        const size_t lead = size_t(0.05 * c.rate);
        for (size_t i = 0; i < lead; i++) ASSERT_EQ(std::abs(s[i]), 0.0f) << i;
        // Instantaneous frequency of the first bit's samples: +-dev.
        const double f = std::arg(s[lead + 2] * std::conj(s[lead + 1])) * c.rate / (2 * M_PI);
        // The phase step between neighbouring samples times rate / 2 pi gives Hz. The sign is left
        // open, as it depends on the first bit.
        EXPECT_NEAR(std::fabs(f), c.dev, 1.0);
        // Levels per bit, then NRZI decoding (and descrambling) give back the HDLC stream.
        const auto want = frame("N0CALL", "APRS", std::vector<uint8_t>(data, data + sizeof data));
        std::vector<int> levels;
        for (size_t k = lead; k + c.p < b->length; k += c.p) {
            const double fr = std::arg(s[k + c.p / 2 + 1] * std::conj(s[k + c.p / 2]));
            // Zero amplitude means the closing silence has begun. Frequency is read at the middle
            // of each bit, away from the tone changes.
            if (std::abs(s[k + c.p / 2]) == 0.0f) break;
            levels.push_back(fr > 0 ? 1 : 0);
        }
        std::vector<int> nrz;
        int prev = 0;  // tone 1 (the lower one) first
        for (int l : levels) nrz.push_back(l == prev ? 1 : 0), prev = l;
        if (c.g3ruh) {
            // The tone changes on a scrambled 0: undo y[n] = x[n] ^ y[n-12] ^ y[n-17].
            std::vector<int> x;
            // The taps read received bits and not decoded ones, so the unknown history before the
            // first bit can reach no further than 17 outputs.
            for (size_t n = 0; n < nrz.size(); n++) {
                int v = nrz[n];
                if (n >= 12) v ^= nrz[n - 12];
                if (n >= 17) v ^= nrz[n - 17];
                x.push_back(v);
            }
            nrz = x;
        }
        EXPECT_EQ(b->length, uint32_t(b->capacity));
        EXPECT_EQ(hdlcFrame(nrz), want) << c.mode;
        CpxBlockFree(b);
    }
}

TEST(Ax25, Base91) {
    char buf[8];
    EXPECT_STREQ(Ax25Generator::ax25_base91enc(buf, 2, 0), "!!");
    // Two base-91 digits, high one first, each offset by '!' (33): 278 = 3 x 91 + 5 gives 33 + 3 =
    // '$' and 33 + 5 = '&'.
    EXPECT_STREQ(Ax25Generator::ax25_base91enc(buf, 2, 91 * 3 + 5), "$&");
    // A value too large for the width loses its high digits: 93 in one digit leaves 2, which is
    // '#'.
    EXPECT_STREQ(Ax25Generator::ax25_base91enc(buf, 1, 91 + 2), "#");
}
