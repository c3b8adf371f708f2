// Mode S framer: parity, repair, address recovery, field decoding, scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoders/modes_framer.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

// Published frames with known decodes.
const char* kIdentKLM = "8D4840D6202CC371C32CE0576098";     // 4840D6 "KLM1023"
const char* kPosEven = "8D40621D58C382D690C8AC2863A7";      // 40621D 38000 ft, even
const char* kPosOdd = "8D40621D58C386435CC412692AD6";       // 40621D 38000 ft, odd
const char* kVelocity = "8D485020994409940838175B284F";     // 485020 159 kt, 182.88 deg

// Hand-driven time for the framer, which lets the tests age its address cache without waiting. The
// returned function points at this object, so the Clock must outlive the framer and must not be
// moved.
struct Clock {
    int64_t ms = 1700000000000;
    ModesClock fn() {
        return [this] { return ms; };
    }
};

// Decodes one frame without going through samples. The call also updates the framer's address
// cache, so the order of calls matters: several tests decode a squitter and ignore the result,
// just to make its address known.
modesMessage decode(ADSBFramer& f, const Bytes& b) {
    uint8_t raw[14] = {0};
    memcpy(raw, b.data(), b.size());
    modesMessage m;
    f.decodeModesMessage(&m, raw);
    return m;
}

uint32_t addressOf(const modesMessage& m) {
    return uint32_t(m.address1) << 16 | uint32_t(m.address2) << 8 | uint32_t(m.address3);
}

// Bits count from the top of the first byte, as they are transmitted: bit 10 is mask 0x20 in byte
// 1. A second flip of the same bit restores the frame.
void flip(Bytes& b, int bit) { b[size_t(bit / 8)] ^= uint8_t(0x80 >> (bit % 8)); }

// Power values of a noise-free rendering, amplitude 1 giving power 65535.
std::vector<uint16_t> cleanPower(const std::vector<std::pair<Bytes, double>>& frames, size_t samples, double amp) {
    // At 2 MS/s a sample lasts 0.5 us, so a start time in microseconds is doubled to get the
    // sample index.
    Renderer r(2e6, samples, 5);
    for (auto& f : frames) r.frame(f.first, f.second, amp);
    std::vector<uint16_t> p(samples);
    // With this gain an amplitude of 0.5 gives 0.25 x 65535, cut to 16383, on each pulse sample.
    modesPower(r.iq.data(), CF32, p.data(), uint32_t(samples), 65535.0f);
    return p;
}

// Takes all queued frames in order and frees them, since pop hands over ownership. The text has 14
// digits for a short frame and 28 for a long one.
std::vector<std::string> drain(ADSBFramer& f) {
    std::vector<std::string> out;
    while (modesMessage* m = f.pop()) {
        out.push_back(toHex(m->raw, m->bitCount / 8));
        free(m);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Parity

TEST(ModesParity, TableAnchorsAndBitSerialDivisionAgree) {
    EXPECT_EQ(modesParityCoefficient(0), 0x3935EAu);
    EXPECT_EQ(modesParityCoefficient(87), 0xFFF409u);
    // The last 24 bits are the parity field itself, which must add nothing to the checksum
    // computed over the data bits.
    for (int k = 88; k < 112; k++) EXPECT_EQ(modesParityCoefficient(k), 0u) << k;

    std::mt19937 rng(11);
    // Random bytes seldom carry a valid parity, and need not: the table and the bit-by-bit
    // division only have to agree on the same input. Odd rounds use 56 bits and even rounds 112.
    for (int n = 0; n < 400; n++) {
        const int bits = n % 2 ? 56 : 112;
        Bytes b(size_t(bits / 8));
        for (auto& v : b) v = uint8_t(rng());
        ASSERT_EQ(modesChecksum(b.data(), bits), crc24(b, bits)) << toHex(b);
    }
    // These DF17 frames carry the plain checksum in their last three bytes, with no address mixed
    // in.
    for (const char* hex : {kIdentKLM, kPosEven, kPosOdd, kVelocity}) {
        const Bytes b = fromHex(hex);
        EXPECT_EQ(modesChecksum(b.data(), 112), uint32_t(b[11]) << 16 | uint32_t(b[12]) << 8 | b[13]) << hex;
    }
}

// The first bit of the format field decides the length: 15 is still short and 16 is already long.
TEST(ModesParity, FrameLengthByFormat) {
    for (int df = 0; df < 32; df++) EXPECT_EQ(modesMessageLenByType(df), df >= 16 ? 112 : 56) << df;
}

// The repair tables assume every one- and two-bit error has its own syndrome;
// then the first match of flipping bits in order is the only match.
TEST(ModesRepair, EveryOneAndTwoBitSyndromeIsDistinct) {
    for (int bits : {56, 112}) {
        std::set<uint32_t> seen;
        // The checksum is linear, so the syndrome of a damaged frame depends on the flipped bits
        // alone. Testing error patterns on an all-zero frame therefore covers all frames of that
        // length.
        auto syndrome = [&](const Bytes& e) {
            const int n = bits / 8;
            return crc24(e, bits) ^ (uint32_t(e[size_t(n - 3)]) << 16 | uint32_t(e[size_t(n - 2)]) << 8 | e[size_t(n - 1)]);
        };
        size_t patterns = 0;
        for (int j = 0; j < bits; j++) {
            Bytes e(size_t(bits / 8), 0);
            flip(e, j);
            seen.insert(syndrome(e));
            patterns++;
            for (int i = j + 1; i < bits; i++) {
                Bytes e2 = e;
                flip(e2, i);
                seen.insert(syndrome(e2));
                patterns++;
            }
        }
        // The set drops duplicates, so equal sizes mean no collisions. There are 56 + 1540 = 1596
        // patterns for short frames and 112 + 6216 = 6328 for long ones.
        EXPECT_EQ(seen.size(), patterns) << bits;
        // A zero syndrome would let a damaged frame pass as intact.
        EXPECT_EQ(seen.count(0u), 0u);
    }
}

// The format field decides which repair applies, so a flip in its five bits
// makes another format and is not repaired; any other bit is.
TEST(ModesRepair, SingleBitAnywhereInDF17AndDF11) {
    ADSBFramer f;
    for (const Bytes& good : {fromHex(kIdentKLM), df11(0x3C6586, 5)}) {
        const int bits = int(good.size()) * 8;
        for (int k = 0; k < 5; k++) {
            Bytes bad = good;
            flip(bad, k);
            EXPECT_EQ(decode(f, bad).crcValid, 0) << bits << " format bit " << k;
        }
        // The range includes the last 24 bits, so damage to the parity field itself must be
        // repaired too.
        for (int k = 5; k < bits; k++) {
            Bytes bad = good;
            flip(bad, k);
            const modesMessage m = decode(f, bad);
            ASSERT_EQ(m.crcValid, 1) << bits << " bit " << k;
            // repairedBits holds the index of the flipped bit, while raw and parity are those of
            // the frame after the repair.
            EXPECT_EQ(m.repairedBits, k);
            EXPECT_EQ(toHex(m.raw, bits / 8), toHex(good));
            EXPECT_EQ(m.parity, crc24(good, bits));
        }
    }
}

TEST(ModesRepair, TwoBitsInDF17AreRepairedInDF11Refused) {
    ADSBFramer f;
    const Bytes good17 = fromHex(kPosOdd);
    // Starts at bit 5 because the format bits cannot be repaired; the remaining 107 bits make 5671
    // pairs.
    for (int j = 5; j < 111; j++)
        for (int i = j + 1; i < 112; i++) {
            Bytes bad = good17;
            flip(bad, j);
            flip(bad, i);
            const modesMessage m = decode(f, bad);
            ASSERT_EQ(m.crcValid, 1) << j << "," << i;
            // The lower index is in the low byte and the higher one above it: bits 5 and 111 give
            // 5 + 111 x 256 = 28421.
            ASSERT_EQ(m.repairedBits, j | i << 8);
            ASSERT_EQ(toHex(m.raw, 14), toHex(good17));
        }
    const Bytes good11 = df11(0xABCDEF, 5);
    // All pairs must be refused here, so the format bits are included. DF11 gets single-bit repair
    // only.
    for (int j = 0; j < 55; j++)
        for (int i = j + 1; i < 56; i++) {
            Bytes bad = good11;
            flip(bad, j);
            flip(bad, i);
            ASSERT_EQ(decode(f, bad).crcValid, 0) << j << "," << i;
        }
}

TEST(ModesRepair, OtherFormatsAreNotRepaired) {
    Clock clock;
    ADSBFramer f;
    f.setClock(clock.fn());
    // Makes the address known. Without it the DF4 reply would be refused for an unknown address,
    // and the test would say nothing about repair.
    decode(f, df17(0x40621D, identME(4, "ABC")));
    Bytes df4 = surveillance(4, 0x40621D, ac13(30000));
    ASSERT_EQ(decode(f, df4).crcValid, 1);
    // The address is recovered from the parity, so a flipped data bit turns it into a different
    // address, one that has not been heard.
    flip(df4, 20);
    EXPECT_EQ(decode(f, df4).crcValid, 0);

    Bytes df18 = df17(0x40621D, identME(4, "ABC"));
    putBits(df18, 0, 5, 18);
    // The parity covers the format field and has to be computed again after the change. The flip
    // that follows is then the frame's only error.
    setParity(df18);
    flip(df18, 40);
    EXPECT_EQ(decode(f, df18).crcValid, 0);
}

// ---------------------------------------------------------------------------
// Field decoding

TEST(ModesDecode, PublishedIdentification) {
    ADSBFramer f;
    const modesMessage m = decode(f, fromHex(kIdentKLM));
    EXPECT_EQ(m.crcValid, 1);
    EXPECT_EQ(m.repairedBits, -1);
    EXPECT_EQ(m.downlinkFormat, 17);
    EXPECT_EQ(m.bitCount, 112);
    EXPECT_EQ(m.capability, 5);
    EXPECT_EQ(addressOf(m), 0x4840D6u);
    EXPECT_EQ(m.esType, 4);
    // The category is the type code less one.
    EXPECT_EQ(m.category, 3);
    // The call sign keeps its eighth character, a space.
    EXPECT_STREQ(m.callSign, "KLM1023 ");
}

TEST(ModesDecode, PublishedAirbornePositions) {
    ADSBFramer f;
    const modesMessage even = decode(f, fromHex(kPosEven));
    const modesMessage odd = decode(f, fromHex(kPosOdd));
    for (const modesMessage* m : {&even, &odd}) {
        EXPECT_EQ(m->crcValid, 1);
        EXPECT_EQ(addressOf(*m), 0x40621Du);
        EXPECT_EQ(m->esType, 11);
        EXPECT_EQ(m->altitude, 38000);
        EXPECT_EQ(m->altitudeMetric, 0);
    }
    // cprOdd holds the masked bit, so an odd frame gives 4 and not 1; test it for zero or
    // non-zero.
    EXPECT_EQ(even.cprOdd, 0);
    // Latitude and longitude are raw 17-bit fractions of a zone, not degrees: 93000 of 131072 is
    // about 0.71 of one.
    EXPECT_EQ(even.cprLat, 93000);
    EXPECT_EQ(even.cprLon, 51372);
    EXPECT_EQ(odd.cprOdd, 4);
    EXPECT_EQ(odd.cprLat, 74158);
    EXPECT_EQ(odd.cprLon, 50194);
}

TEST(ModesDecode, PublishedVelocity) {
    ADSBFramer f;
    const modesMessage m = decode(f, fromHex(kVelocity));
    EXPECT_EQ(m.crcValid, 1);
    EXPECT_EQ(addressOf(m), 0x485020u);
    EXPECT_EQ(m.esType, 19);
    EXPECT_EQ(m.esSubtype, 1);
    EXPECT_EQ(m.ewSign, 1);
    // The raw component is 9. The velocity fields hold knots, with the offset of 1 removed, while
    // verticalRate below keeps its raw value.
    EXPECT_EQ(m.ewVelocity, 8);
    EXPECT_EQ(m.nsSign, 1);
    EXPECT_EQ(m.nsVelocity, 159);
    // The root of 8 x 8 + 159 x 159 is 159.2, which is cut to whole knots.
    EXPECT_EQ(m.groundSpeed, 159);
    EXPECT_EQ(m.heading, 183); // -177.12 truncated toward zero, then + 360
    EXPECT_EQ(m.vrSign, 1);
    EXPECT_EQ(m.verticalRate, 14); // (14 - 1) x 64 ft/min down
}

TEST(ModesDecode, GroundVelocityComponents) {
    struct Case {
        uint64_t me;
        int speed, heading;
    };
    // Raw 0 in a component means "not available"; raw 1 is 0 kt.
    const uint64_t notAvailable = uint64_t(19) << 51 | uint64_t(1) << 48;
    // East-west is given as raw 51 and north-south is missing. One component is not enough for a
    // speed, so the result is -1, as with none.
    const uint64_t ewOnly = notAvailable | uint64_t(51) << 32;
    // Speed and heading are cut, not rounded. For -300 and 400 kt the angle is -36.87 degrees, cut
    // to -36, and adding 360 gives 324. For -100 and -100 kt the speed 141.4 becomes 141.
    const Case cases[] = {
        {notAvailable, -1, 0},
        {ewOnly, -1, 0},
        {velocityME(0, 0), 0, 0},
        {velocityME(0, 100), 100, 0},
        {velocityME(100, 0), 100, 90},
        {velocityME(-100, -100), 141, 225},
        {velocityME(-300, 400), 500, 324},
        {velocityME(1200, 0, 2), 1200, 90}, // supersonic: 4 kt steps
    };
    ADSBFramer f;
    for (const Case& c : cases) {
        const modesMessage m = decode(f, df17(0x123456, c.me));
        ASSERT_EQ(m.crcValid, 1);
        EXPECT_EQ(m.groundSpeed, c.speed) << std::hex << c.me;
        EXPECT_EQ(m.heading, c.heading) << std::hex << c.me;
    }
}

TEST(ModesDecode, AirspeedHeading) {
    // Subtype 3, heading available, 10-bit heading 512/1024 of a turn.
    uint64_t me = uint64_t(19) << 51 | uint64_t(3) << 48;
    me |= uint64_t(1) << 42;   // heading status
    me |= uint64_t(512) << 32; // heading
    ADSBFramer f;
    const modesMessage m = decode(f, df17(0x123456, me));
    // The masked status bit again, so any non-zero value means that the heading is valid.
    EXPECT_EQ(m.headingValid, 4);
    EXPECT_EQ(m.heading, 180);
}

TEST(ModesDecode, CallSignCharacterTable) {
    // Codes 1 and 26 are A and Z, 48 and 57 are 0 and 9, and 32 is the space. Codes 0, 27 and 63
    // have no character and become question marks.
    const int codes[8] = {0, 32, 1, 26, 48, 57, 27, 63};
    uint64_t me = uint64_t(2) << 51;
    // Eight characters of six bits, the first in bits 42 to 47 and the last in bits 0 to 5.
    for (int k = 0; k < 8; k++) me |= uint64_t(codes[k]) << (42 - 6 * k);
    ADSBFramer f;
    const modesMessage m = decode(f, df17(0x123456, me));
    EXPECT_STREQ(m.callSign, "? AZ09??");
    EXPECT_EQ(m.category, 1);
}

TEST(ModesDecode, AltitudeFields) {
    ADSBFramer f;
    // The field counts steps of 25 ft from -1000 ft, so the ends of the list are code 0 and code
    // 2047: 2047 x 25 - 1000 = 50175.
    for (int alt : {-1000, 0, 25, 38000, 50175}) {
        EXPECT_EQ(decode(f, df17(0x123456, positionME(52, 4, alt, false))).altitude, alt) << alt;
    }
    // Q bit clear: the 100 ft Gillham code is not decoded.
    uint64_t me = positionME(52, 4, 38000, false);
    me &= ~(uint64_t(1) << 40);
    // An altitude that is not decoded reads as 0, the same as a real 0 ft.
    EXPECT_EQ(decode(f, df17(0x123456, me)).altitude, 0);

    struct Case {
        uint32_t field;
        int alt, metric;
    };
    // Mask 0x10 is the Q bit of the 13-bit field and 0x40 the metric bit. Either a cleared Q or a
    // set metric bit gives altitude 0, and the metric flag tells the two apart.
    const Case ac[] = {{ac13(-1000), -1000, 0}, {ac13(35000), 35000, 0}, {ac13(2025), 2025, 0},
                       {ac13(35000) & ~0x10u, 0, 0}, {ac13(35000) | 0x40u, 0, 1}};
    for (const Case& c : ac) {
        uint8_t b[7] = {0};
        b[2] = uint8_t(c.field >> 8);
        b[3] = uint8_t(c.field);
        // Starts at a value that is neither result, so the test also notices if the function
        // leaves it unwritten.
        int metric = -1;
        EXPECT_EQ(decodeAC13Field(b, &metric), c.alt) << std::hex << c.field;
        EXPECT_EQ(metric, c.metric);
    }
}

TEST(ModesDecode, SquawkDigits) {
    Clock clock;
    ADSBFramer f;
    f.setClock(clock.fn());
    // DF5 and DF21 carry the address inside their parity, so it must be heard once before they can
    // be accepted.
    decode(f, df11(0x3C6586));
    // The squawk is four octal digits written as a decimal number. 0 and 7777 clear and set all
    // the digit bits, while 1234 and 4321 would expose swapped digits.
    for (int squawk : {7700, 7500, 7600, 1200, 0, 1234, 4321, 7777, 2000}) {
        const modesMessage m = decode(f, surveillance(5, 0x3C6586, id13(squawk)));
        ASSERT_EQ(m.crcValid, 1);
        EXPECT_EQ(m.squawk, squawk);
        const modesMessage l = decode(f, surveillance(21, 0x3C6586, id13(squawk), 0x123456789ABCDull));
        ASSERT_EQ(l.crcValid, 1);
        EXPECT_EQ(l.squawk, squawk);
    }
}

TEST(ModesDecode, DF18IsLongAndCheckedDirectly) {
    Bytes b = df17(0xA1B2C3, identME(4, "TISB"));
    putBits(b, 0, 5, 18);
    putBits(b, 5, 3, 2);
    // Both changes above fall under the parity, so it is set last.
    setParity(b);
    ADSBFramer f;
    const modesMessage m = decode(f, b);
    EXPECT_EQ(m.bitCount, 112);
    EXPECT_EQ(m.downlinkFormat, 18);
    EXPECT_EQ(m.crcValid, 1);
    EXPECT_EQ(addressOf(m), 0xA1B2C3u);
    // DF18 addresses may be anonymous: they never vouch for address recovery.
    EXPECT_EQ(f.ICAOAddressWasRecentlySeen(0xA1B2C3), 0);
}

// ---------------------------------------------------------------------------
// Address cache

TEST(ModesAddressCache, RecoveryOnlyWithin60Seconds) {
    Clock clock;
    ADSBFramer f;
    f.setClock(clock.fn());
    const uint32_t a = 0x4840D6;
    // These are the six formats whose parity hides the address. Nothing else in such a reply shows
    // whether the recovered address is right, so it has to match one heard recently.
    const Bytes replies[] = {surveillance(0, a, ac13(3000)), surveillance(4, a, ac13(3000)),
                             surveillance(5, a, id13(1200)), surveillance(16, a, ac13(3000), 0x1122),
                             surveillance(20, a, ac13(3000), 0x3344), surveillance(21, a, id13(1200), 0x5566)};
    for (const Bytes& r : replies) EXPECT_EQ(decode(f, r).crcValid, 0) << "never heard";

    decode(f, fromHex(kIdentKLM));
    EXPECT_EQ(f.ICAOAddressWasRecentlySeen(a), 1);
    // An age of exactly 60 s is still accepted.
    clock.ms += 60000;
    for (const Bytes& r : replies) {
        const modesMessage m = decode(f, r);
        EXPECT_EQ(m.crcValid, 1) << toHex(r);
        EXPECT_EQ(addressOf(m), a);
    }
    EXPECT_EQ(decode(f, surveillance(4, a, ac13(3000))).altitude, 3000);
    clock.ms += 1000;
    // The replies accepted a second ago have not renewed the entry; otherwise these would pass as
    // well. Only squitters keep an address alive.
    for (const Bytes& r : replies) EXPECT_EQ(decode(f, r).crcValid, 0) << "61 s";
}

TEST(ModesAddressCache, OnlyCleanSquittersVouch) {
    Clock clock;
    ADSBFramer f;
    f.setClock(clock.fn());
    Bytes repaired = df11(0x3C6586);
    // Bit 30 lies in the address field, so the address of this frame is itself the product of the
    // repair.
    flip(repaired, 30);
    ASSERT_EQ(decode(f, repaired).crcValid, 1);
    // The repaired frame is delivered as valid, but its address must not help to accept replies.
    EXPECT_EQ(f.ICAOAddressWasRecentlySeen(0x3C6586), 0);
    EXPECT_EQ(decode(f, surveillance(4, 0x3C6586, ac13(1000))).crcValid, 0);
    decode(f, df11(0x3C6586));
    EXPECT_EQ(decode(f, surveillance(4, 0x3C6586, ac13(1000))).crcValid, 1);
}

// Aircraft whose addresses share a home slot must not evict each other; when
// all nearby slots are taken the stalest entry gives way.
TEST(ModesAddressCache, AddressesSharingASlotAreAllKept) {
    Clock clock;
    ADSBFramer f;
    f.setClock(clock.fn());
    const uint32_t first = 0x000001;
    const uint32_t home = ADSBFramer::ICAOCacheHashAddress(first);
    EXPECT_LT(home, 1024u);
    std::vector<uint32_t> same{first};
    // Collects six addresses with the same hash; the seventh and later ones are not needed.
    for (uint32_t a = first + 1; same.size() < 6; a++)
        if (ADSBFramer::ICAOCacheHashAddress(a) == home) same.push_back(a);
    // One second between the entries gives them different ages, so that the stalest is well
    // defined below.
    for (size_t k = 0; k < 4; k++) {
        f.addRecentlySeenICAOAddr(same[k]);
        clock.ms += 1000;
    }
    for (size_t k = 0; k < 4; k++) EXPECT_EQ(f.ICAOAddressWasRecentlySeen(same[k]), 1) << k;
    f.addRecentlySeenICAOAddr(same[0]); // refreshed: now the newest
    f.addRecentlySeenICAOAddr(same[4]); // evicts same[1], the stalest
    // Entry 0 was renewed just before, which leaves entry 1 as the oldest when the fifth address
    // needs a place.
    EXPECT_EQ(f.ICAOAddressWasRecentlySeen(same[1]), 0);
    for (size_t k : {0u, 2u, 3u, 4u}) EXPECT_EQ(f.ICAOAddressWasRecentlySeen(same[k]), 1) << k;

    // Replies of two aircraft in one slot are both recovered.
    ADSBFramer g;
    g.setClock(clock.fn());
    decode(g, df11(same[0]));
    decode(g, df11(same[5]));
    EXPECT_EQ(decode(g, surveillance(4, same[0], ac13(1000))).crcValid, 1);
    EXPECT_EQ(decode(g, surveillance(4, same[5], ac13(1000))).crcValid, 1);
    // Address 0 was never added, so an unused slot must not count as a match for it.
    EXPECT_EQ(f.ICAOAddressWasRecentlySeen(0), 0);
}

// ---------------------------------------------------------------------------
// Power values and scan

TEST(ModesPower, GainTimesSquareSumSaturatingForEveryType) {
    // Covers the edges of the range: full scale on either axis, values just above and far above
    // it, and values too small to reach 1. The 0.5 sample gives 16383.75, which is cut and not
    // rounded.
    const TYPECPX cf[] = {{1.0f, 0.0f}, {0.0f, -1.0f}, {0.5f, 0.0f}, {0.6f, 0.8f}, {1.0001f, 0.0f},
                          {1.2f, 0.9f}, {2.0f, 0.0f}, {0.0f, 0.0f}, {0.001f, 0.001f}};
    const uint16_t want[] = {65535, 65535, 16383, 65535, 65535, 65535, 65535, 0, 0};
    std::vector<uint16_t> out(9);
    modesPower(cf, CF32, out.data(), 9, 65535.0f);
    for (int k = 0; k < 9; k++) EXPECT_EQ(out[size_t(k)], want[k]) << k;

    // The vector paths and the tail agree with the plain formula, for each
    // type and for gains that saturate some samples and none.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.1f, 1.1f);
    // 37 is odd, so whatever width the vector code works in, some samples are left over for the
    // scalar tail.
    std::vector<TYPECPX> many(37);
    for (auto& s : many) s = {u(rng), u(rng)};
    std::vector<CS8b> cs8(37);
    for (size_t k = 0; k < cs8.size(); k++) cs8[k] = {int8_t(int(k) * 13 - 128), int8_t(127 - int(k) * 11)};
    // The largest 8-bit square sum, 32768, is one more than a signed 16-bit value can hold.
    cs8[0] = {-128, -128};
    std::vector<CS16> cs16(37);
    for (size_t k = 0; k < cs16.size(); k++)
        cs16[k] = {int16_t(int(k) * 1777 - 32768), int16_t(32767 - int(k) * 1511)};
    cs16[0] = {-32768, -32768}; // 2^31: the largest square sum
    auto square = [](double i, double q) { return i * i + q * q; };
    // The gains suit different types: 65535 spreads CF32 samples over the range, while 1e-5 brings
    // the largest CS16 sum down to about 21475.
    for (float gain : {1.0f, 65535.0f, 1e-5f, 3e-8f}) {
        std::vector<uint16_t> p(37);
        auto expectPlain = [&](const char* type, auto squareAt) {
            for (size_t k = 0; k < p.size(); k++) {
                const double v = double(gain) * squareAt(k);
                // The reference is computed in double, so a product close to a whole number may be
                // cut to its neighbour in float; one unit of difference is allowed.
                EXPECT_NEAR(p[k], v >= 65535 ? 65535 : std::floor(v), 1.0) << type << " gain " << gain << " " << k;
            }
        };
        modesPower(many.data(), CF32, p.data(), 37, gain);
        expectPlain("CF32", [&](size_t k) { return square(many[k].re, many[k].im); });
        modesPower(cs8.data(), CS8T, p.data(), 37, gain);
        expectPlain("CS8", [&](size_t k) { return square(cs8[k].i, cs8[k].q); });
        modesPower(cs16.data(), CS16T, p.data(), 37, gain);
        expectPlain("CS16", [&](size_t k) { return square(cs16[k].i, cs16[k].q); });
    }
}

TEST(ModesScan, BlockOf240FindsNothingBlockOf241TestsOnlyStartZero) {
    const Bytes f17 = fromHex(kIdentKLM);
    // A long frame takes 16 samples of preamble and 112 x 2 of data, 240 in all. The scan needs
    // one more, so 241 samples leave exactly one start position.
    std::vector<uint16_t> p = cleanPower({{f17, 0.0}}, 241, 0.5);
    ADSBFramer f;
    std::vector<uint16_t> p240(p.begin(), p.begin() + 240);
    f.detectModeS(p240.data(), 240);
    EXPECT_TRUE(drain(f).empty());
    f.detectModeS(p.data(), 241);
    EXPECT_EQ(drain(f), std::vector<std::string>{kIdentKLM});
    // One sample later the frame no longer fits a 241-sample block.
    std::vector<uint16_t> late = cleanPower({{f17, 0.5}}, 241, 0.5);
    // The start is now sample 1, which is not tested in a block of this size.
    f.detectModeS(late.data(), 241);
    EXPECT_TRUE(drain(f).empty());
}

TEST(ModesScan, FrameSplitAtAnySampleOfTwoPushes) {
    const Bytes f17 = fromHex(kPosEven);
    Renderer r(2e6, 700, 9);
    r.frame(f17, 100.0, 0.5); // samples 200..439
    // The cuts fall before the frame, around its first sample, at the end of the preamble, in the
    // data and around its end. The framer has to carry the tail of the first push over to the
    // second, and must not deliver the frame twice.
    for (uint32_t cut : {1u, 8u, 199u, 200u, 201u, 216u, 300u, 439u, 440u, 441u, 699u}) {
        ADSBFramer f;
        f.pushSamples(r.iq.data(), CF32, cut);
        f.pushSamples(r.iq.data() + cut, CF32, uint32_t(r.iq.size()) - cut);
        EXPECT_EQ(drain(f), std::vector<std::string>{kPosEven}) << cut;
    }
}

TEST(ModesScan, NoiseFloorDropsWeakFrames) {
    // Power values are relative to the noise: the mean bit contrast (twice
    // the pulse power of a clean frame) must reach kModesNoiseLevel.
    const Bytes f17 = fromHex(kIdentKLM);
    // The contrast is twice the pulse power, so the floor is reached at a power of
    // kModesNoiseLevel / 2. Dividing by the gain and taking the root gives the amplitude. The 5%
    // steps below change the power by about 10%.
    const double edge = std::sqrt(kModesNoiseLevel / 2.0 / 65535.0); // amplitude at the floor
    for (double amp : {edge * 0.95, edge * 1.05}) {
        std::vector<uint16_t> p = cleanPower({{f17, 10.0}}, 400, amp);
        ADSBFramer f;
        // The power values go straight to the scan, without the scaling to the measured noise that
        // pushSamples does.
        f.detectModeS(p.data(), 400);
        EXPECT_EQ(drain(f).size(), amp > edge ? 1u : 0u) << amp / edge;
    }
}

TEST(ModesScan, StrongFramesSaturateInsteadOfWrapping) {
    // Near full scale the noise pushes |s|^2 over 1.0 on many pulses.
    Renderer r(2e6, 50 * 300, 21);
    // One frame starts every 300 samples and takes 240, so neighbours do not overlap.
    for (int k = 0; k < 50; k++) r.frame(df17(0x100000 + uint32_t(k), identME(4, "STRONG")), 150.0 * k + 10, 1.0);
    r.noise(1.0 / std::pow(10.0, 25.0 / 20));
    ADSBFramer f;
    f.pushSamples(r.iq.data(), CF32, uint32_t(r.iq.size()));
    EXPECT_EQ(drain(f).size(), 50u);
}

// Samples that are not numbers, or too large to square, count for neither
// the noise nor the level: the frames around them are found.
TEST(ModesScan, NonFiniteSamplesLeaveTheNoiseEstimateAlone) {
    Renderer r(2e6, 40000, 12);
    for (int k = 0; k < 8; k++) r.frame(df17(0x300000 + uint32_t(k), identME(4, "ODD")), 2400.0 * k + 100, 0.05);
    r.noise(0.05 / std::pow(10.0, 20.0 / 20));
    // Between the frames (samples 200 + 4800 k .. + 242 hold one).
    for (size_t k = 0; k < r.iq.size(); k += 97) {
        // Skips samples 198 to 443 of each 4800, which hold the frame at 200 to 439 and a small
        // margin on both sides.
        if ((k + 4800 - 198) % 4800 < 246) continue;
        // 3e30 is itself a finite number, but its square overflows a float to infinity.
        const float bad[3] = {std::nanf(""), INFINITY, 3e30f};
        r.iq[k] = {bad[k % 3], -bad[(k + 1) % 3]};
    }
    ADSBFramer f;
    f.pushSamples(r.iq.data(), CF32, uint32_t(r.iq.size()));
    EXPECT_EQ(drain(f).size(), 8u);
    // A single NaN taken into a running average would stay there and spoil the levels of
    // everything that follows.
    EXPECT_TRUE(std::isfinite(f.noisePower()));
    EXPECT_GT(f.noisePower(), 0.0);
}

TEST(ModesScan, QueueHoldsAtMost100Frames) {
    std::vector<std::pair<Bytes, double>> frames;
    // A short frame takes 16 + 112 = 128 samples and the starts are 140 apart, so all 120 fit
    // without overlap.
    for (int k = 0; k < 120; k++) frames.push_back({df11(0x200000 + uint32_t(k)), 70.0 * k + 5});
    std::vector<uint16_t> p = cleanPower(frames, 120 * 140 + 400, 0.5);
    ADSBFramer f;
    f.detectModeS(p.data(), uint32_t(p.size()));
    const std::vector<std::string> got = drain(f);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), toHex(df11(0x200000)));
    // The first 100 frames are kept and later ones are refused. This differs from the update queue
    // of ModeSDecoder, which drops its oldest entry.
    EXPECT_EQ(got.back(), toHex(df11(0x200000 + 99)));
}

// Two-channel blocks of each sample type whose second channel alone holds a
// frame: the requested channel is read, one the block lacks gives nothing.
TEST(ModesScan, ReadsTheRequestedChannelOfEveryType) {
    Renderer r(2e6, 600, 4);
    r.frame(fromHex(kVelocity), 20.0, 0.5);
    r.noise(0.5 / std::pow(10.0, 25.0 / 20));
    for (IQSampleType type : {CF32, CS16T, CS8T}) {
        CpxBlock* b = CpxBlockAlloc(600, 2, type);
        ASSERT_NE(b, nullptr);
        b->length = 600;
        void* second = channelData(b, 1);
        if (type == CF32) {
            memcpy(second, r.iq.data(), 600 * sizeof(TYPECPX));
        } else if (type == CS8T) {
            // The scale turns amplitude 0.5 into 100 counts, which leaves room for the noise below
            // the limit of 127. The 16-bit case uses 15000 counts, so detection must not depend on
            // the absolute level.
            const std::vector<int8_t> v = Renderer::toCS8(r.iq, 200.0);
            memcpy(second, v.data(), v.size());
        } else {
            CS16* out = static_cast<CS16*>(second);
            for (size_t k = 0; k < 600; k++)
                out[k] = {int16_t(std::lround(r.iq[k].real() * 30000)), int16_t(std::lround(r.iq[k].imag() * 30000))};
        }
        // Channel 0 exists but holds no frame; 2 and -1 are outside the block and must be turned
        // away without reading.
        for (int channel : {0, 1, 2, -1}) {
            ADSBFramer f;
            f.pushData(b, channel);
            EXPECT_EQ(drain(f), channel == 1 ? std::vector<std::string>{kVelocity} : std::vector<std::string>{})
                << "type " << type << " channel " << channel;
        }
        CpxBlockFree(b);
    }
}

TEST(ModesScan, PhaseCheckAndCorrection) {
    // Preamble on the grid: nothing leaks.
    uint16_t onGrid[20] = {0, 9000, 0, 9000, 0, 0, 0, 0, 9000, 0, 9000, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The pointer is moved by one because the function also looks at the sample before the
    // preamble. Seen from there, the pulses are samples 0, 2, 7 and 9.
    EXPECT_EQ(detectOutOfPhase(onGrid + 1), 0);
    uint16_t late[20];
    memcpy(late, onGrid, sizeof(late));
    late[4] = 4000; // sample 3 holds part of pulse 2
    EXPECT_EQ(detectOutOfPhase(late + 1), 1);
    uint16_t early[20];
    memcpy(early, onGrid, sizeof(early));
    early[0] = 4000; // sample -1 holds part of pulse 0
    EXPECT_EQ(detectOutOfPhase(early + 1), -1);

    // Each bit's first half is scaled by 5/4 after a "1" and by 4/5 after a
    // "0", in order, so a corrected value feeds the next decision.
    std::vector<uint16_t> m(240, 0);
    // The first 16 values are the preamble, so bit 0 is at 16 and 17 and the first half of bit 1
    // at 18.
    m[16] = 1000, m[17] = 10, m[18] = 800; // 1000 > 10: 800 -> 1000
    m[19] = 700, m[20] = 600;              // 1000 > 700: 600 -> 750
    // 75000 does not fit in 16 bits. Wrapped, it would become 9464 and make a strong pulse look
    // weak.
    m[236] = 10, m[237] = 0, m[238] = 60000; // 60000 x 5/4 saturates
    applyPhaseCorrection(m.data());
    EXPECT_EQ(m[18], 1000);
    EXPECT_EQ(m[20], 750);
    EXPECT_EQ(m[238], 65535);
}
