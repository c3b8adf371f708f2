// Aircraft table: updates, CPR pairs, removal, queue limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoders/modes_decoder.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

// Hand-driven time for the decoder: a test changes ms and the decoder sees the new value when it
// next asks. The function returned by fn() holds a pointer to this object, so a Clock must stay in
// place and outlive the decoder that uses it. The tests declare it before the decoder, so it is
// destroyed after it.
struct Clock {
    int64_t ms = 1700000000000;
    ModesClock fn() {
        return [this] { return ms; };
    }
};

// Frames decoded by the framer, as the receiver hands them over.
modesMessage frame(const Bytes& b) {
    // One framer serves all tests here and keeps its address cache between them. That does not
    // affect the results, since the frames passed in are DF11 and DF17, which are checked by their
    // own parity and not against addresses heard before.
    static ADSBFramer framer;
    uint8_t raw[14] = {0};
    // A short frame fills 7 of the 14 bytes and the rest stay zero; b must not be longer than 14
    // bytes.
    memcpy(raw, b.data(), b.size());
    modesMessage m;
    framer.decodeModesMessage(&m, raw);
    return m;
}

// A valid reply of an address/parity format, as recovered by the framer.
modesMessage reply(int df, uint32_t address, int altitude, int squawk) {
    // Sets the result fields directly instead of encoding a frame, because the framer accepts an
    // address/parity reply only after hearing its address elsewhere. Callers pass 0 for the field
    // that the format does not carry, altitude for DF5 and squawk for DF4.
    modesMessage m;
    memset(&m, 0, sizeof(m));
    m.downlinkFormat = df;
    m.bitCount = df >= 16 ? 112 : 56;
    m.crcValid = 1;
    // -1 stands for no repair, as 0 would name bit 0.
    m.repairedBits = -1;
    // The address is split from the top byte down: 0xABCDEF gives 0xAB, 0xCD and 0xEF.
    m.address1 = int(address >> 16);
    m.address2 = int((address >> 8) & 0xFF);
    m.address3 = int(address & 0xFF);
    m.altitude = altitude;
    m.squawk = squawk;
    return m;
}

struct Update {
    uint32_t address;
    int type;
    aircraft snapshot;
};

// Empties the queue, oldest update first, until popMSG returns null. Tests also call it between
// steps, so that the next result holds just what the next step queued.
std::vector<Update> drain(ModeSDecoder& d) {
    std::vector<Update> out;
    while (ADSBUpdate* u = d.popMSG()) {
        out.push_back({u->address, u->updateType, u->snapshot});
        // A popped update belongs to the caller, so it is released here once its fields have been
        // copied.
        free(u);
    }
    return out;
}

// Both frames carry 38000 ft, so the second of the pair can change the position but not the
// altitude.
const Bytes kPosEven = fromHex("8D40621D58C382D690C8AC2863A7");
const Bytes kPosOdd = fromHex("8D40621D58C386435CC412692AD6");

} // namespace

// Whatever kind of message is heard first (squawk, altitude, call sign or all-call), the aircraft
// enters the table with a single update marked new, not with the flags of the fields that were
// filled.
TEST(ModeSDecoder, FirstFrameGivesOneNewUpdate) {
    for (const modesMessage& m : {reply(5, 0xABCDEF, 0, 7700), reply(4, 0xABCDEF, 35000, 0),
                                  frame(fromHex("8D4840D6202CC371C32CE0576098")), frame(df11(0xABCDEF))}) {
        // Each message needs an empty table: three of the four share one address, which would
        // otherwise be known already.
        Clock clock;
        ModeSDecoder d;
        d.setClock(clock.fn());
        ASSERT_NE(d.processReceivedData(&m), nullptr);
        const std::vector<Update> u = drain(d);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].type, kUpdateNew);
        EXPECT_EQ(u[0].snapshot.seen, clock.ms);
        EXPECT_EQ(u[0].snapshot.messages, 1);
    }
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    // The leading zeros check that hexAddress keeps all six digits.
    const modesMessage m = reply(5, 0x00A1B2, 0, 1200);
    d.processReceivedData(&m);
    const std::vector<Update> u = drain(d);
    EXPECT_STREQ(u[0].snapshot.hexAddress, "00A1B2");
    EXPECT_EQ(u[0].snapshot.squawk, 1200);
}

// A message with crcValid 0 must leave no trace: null is returned, nothing is queued and no
// aircraft is created, although its address and squawk are filled in.
TEST(ModeSDecoder, InvalidFramesAreIgnored) {
    ModeSDecoder d;
    modesMessage m = reply(5, 0xABCDEF, 0, 7700);
    m.crcValid = 0;
    EXPECT_EQ(d.processReceivedData(&m), nullptr);
    EXPECT_FALSE(d.hasMSG());
    EXPECT_EQ(d.findAircraft(0xABCDEF), nullptr);
}

TEST(ModeSDecoder, ChangeFlagsByField) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const uint32_t a = 0x3C6586;
    auto take = [&](const modesMessage& m) {
        clock.ms += 100;
        d.processReceivedData(&m);
        return drain(d);
    };
    // This creates the aircraft. Its update, marked new, is dropped so that the checks below see
    // changes alone.
    take(reply(4, a, 30000, 0));
    EXPECT_TRUE(take(reply(4, a, 30000, 0)).empty()) << "same altitude";
    std::vector<Update> u = take(reply(4, a, 30100, 0));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateAltitude);
    // The reply holds altitude 0 while the table holds 30100. The type must be the squawk flag
    // alone, so the altitude of a DF5 message has to be ignored.
    u = take(reply(5, a, 0, 7700));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateSquawk);
    EXPECT_EQ(u[0].snapshot.squawk, 7700);
    // DF21 repeats the squawk that DF5 brought. The value is compared whatever format carries it,
    // so nothing is reported.
    EXPECT_TRUE(take(reply(21, a, 0, 7700)).empty());
    EXPECT_TRUE(take(frame(df11(a))).empty()) << "all-call changes nothing reported";

    const Bytes ident = df17(a, identME(3, "DLH4AB"));
    u = take(frame(ident));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateCallSign);
    EXPECT_STREQ(u[0].snapshot.callSign, "DLH4AB  ");
    EXPECT_EQ(u[0].snapshot.category, 3);
    EXPECT_TRUE(take(frame(ident)).empty()) << "same call sign";
    u = take(frame(df17(a, identME(3, "DLH4AC"))));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateCallSign);
}

// The pair is exactly 1000 ms apart, the longest gap that still gives a position; the next test
// adds one millisecond. The even frame is the newer one, so the position is the one worked out
// from its zones.
TEST(ModeSDecoder, PublishedPositionPair) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage odd = frame(kPosOdd), even = frame(kPosEven);
    d.processReceivedData(&odd);
    drain(d);
    clock.ms += 1000;
    d.processReceivedData(&even);
    const std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdatePosition);
    EXPECT_TRUE(u[0].snapshot.positionValid);
    // Half a unit of the fourth decimal, to which the expected degrees are written.
    EXPECT_NEAR(u[0].snapshot.lat, 52.2572, 0.00005);
    EXPECT_NEAR(u[0].snapshot.lon, 3.9194, 0.00005);
    EXPECT_EQ(u[0].snapshot.altitude, 38000);
}

TEST(ModeSDecoder, PairsMoreThan1000msApartGiveNoPosition) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage even = frame(kPosEven);
    // The same place as the even frame, so time alone prevents a position. The altitude differs by
    // 25 ft to make the message queue an update, which proves that it was processed.
    const modesMessage odd = frame(df17(0x40621D, positionME(52.2572, 3.9194, 38025, true)));
    d.processReceivedData(&even);
    drain(d);
    clock.ms += 1001;
    d.processReceivedData(&odd);
    std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateAltitude);
    EXPECT_FALSE(u[0].snapshot.positionValid);
    // One lone message of the other kind never pairs with the empty slot.
    Clock c2;
    // At 500 ms a slot whose time is still 0 would seem only 500 ms old and so fit for pairing.
    // With the usual start time its age would be huge, and the 1000 ms limit would hide the
    // mistake.
    c2.ms = 500;
    ModeSDecoder d2;
    d2.setClock(c2.fn());
    d2.processReceivedData(&odd);
    EXPECT_FALSE(drain(d2)[0].snapshot.positionValid);
}

// Round trip against the test encoder, which computes zones by the closed
// formula, over both hemispheres and near zone edges.
TEST(ModeSDecoder, GlobalDecodingMatchesEncodedPositions) {
    struct Case {
        double lat, lon;
    };
    // The latitudes 10.4704 and 10.4706 lie on either side of the zone edge near 10.47047. Both
    // are further from it than half a latitude step (about 0.000023 degrees), so the even and odd
    // messages still agree on the zone count. The longitudes of 179.9 and -179.9 test the wrap at
    // 180 degrees.
    const Case cases[] = {{52.2572, 3.9194},  {-33.9425, 151.1750}, {40.6413, -73.7781}, {-54.8, -68.3},
                          {0.01, 0.01},       {10.4704, 20.0},      {10.4706, -20.0},    {86.5, 179.9},
                          {-86.6, -179.9},    {69.44, 18.9},        {1.3644, 103.9915},  {-0.5, -0.5}};
    for (const Case& c : cases) {
        // The newer message decides which zones the result is computed from, so both orders are
        // needed to cover the even and the odd calculation.
        for (bool evenLast : {true, false}) {
            Clock clock;
            ModeSDecoder d;
            d.setClock(clock.fn());
            const modesMessage e = frame(df17(0x111111, positionME(c.lat, c.lon, 10000, false)));
            const modesMessage o = frame(df17(0x111111, positionME(c.lat, c.lon, 10000, true)));
            d.processReceivedData(evenLast ? &o : &e);
            clock.ms += 400;
            d.processReceivedData(evenLast ? &e : &o);
            const aircraft* a = d.findAircraft(0x111111);
            ASSERT_NE(a, nullptr);
            ASSERT_TRUE(a->positionValid) << c.lat << "," << c.lon;
            // Within half an encoding step of the newer message's zones.
            const double latStep = 360.0 / (evenLast ? 60 : 59) / 131072;
            // An even message divides the circle into NL longitude zones and an odd one into NL -
            // 1. At 52.2572 degrees, with NL 36, that is 36 or 35. The lower bound of 1 keeps the
            // next line from dividing by zero.
            const int zones = std::max(cprNL(c.lat) - (evenLast ? 0 : 1), 1);
            const double lonStep = 360.0 / zones / 131072;
            EXPECT_NEAR(a->lat, c.lat, latStep / 2 + 1e-9) << c.lat << "," << c.lon << " even last " << evenLast;
            // Brings the difference into -180 to 180 degrees, so that two notations of one
            // meridian compare equal: 359.9999 + 540 leaves 179.9999 after fmod, and the result is
            // -0.0001.
            double dlon = std::fmod(a->lon - c.lon + 540.0, 360.0) - 180.0;
            EXPECT_NEAR(dlon, 0.0, lonStep / 2 + 1e-9) << c.lat << "," << c.lon << " even last " << evenLast;
        }
    }
}

// A pair that decodes to an impossible latitude must neither queue an update nor disturb the valid
// position found before it.
TEST(ModeSDecoder, PairBeyondThePoleKeepsLastPosition) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage odd = frame(kPosOdd), even = frame(kPosEven);
    d.processReceivedData(&odd);
    clock.ms += 500;
    d.processReceivedData(&even);
    drain(d);
    // Even latitude 0 and odd 87381 give j = -40: 120 degrees on both.
    uint64_t bad = positionME(0, 0, 38000, true);
    // Clears the 17-bit latitude field, which sits just above the 17 bits of longitude. Altitude
    // and the odd flag stay as encoded, so the unchanged 38000 ft causes no update of its own.
    bad &= ~(uint64_t(0x1FFFF) << 17);
    // (59 x 0 - 60 x 87381) / 131072 is -39.9999, which rounds to j = -40. The even zone is then
    // -40 mod 60 = 20, and 20 x 6 = 120 degrees.
    bad |= uint64_t(87381) << 17;
    uint64_t badEven = positionME(0, 0, 38000, false);
    badEven &= ~(uint64_t(0x1FFFF) << 17);
    clock.ms += 500;
    // This frame already pairs with kPosOdd, sent exactly 1000 ms earlier. With the odd latitude
    // 74158, j is -34 and the even zone 26, which gives 156 degrees, so this pair is refused as
    // well.
    const modesMessage b1 = frame(df17(0x40621D, badEven));
    d.processReceivedData(&b1);
    clock.ms += 500;
    const modesMessage b2 = frame(df17(0x40621D, bad));
    d.processReceivedData(&b2);
    EXPECT_TRUE(drain(d).empty());
    const aircraft* a = d.findAircraft(0x40621D);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->positionValid);
    EXPECT_NEAR(a->lat, 52.2572, 0.00005);
    EXPECT_NEAR(a->lon, 3.9194, 0.00005);
}

// One message that changes two fields queues one update with both flags joined by OR. The first of
// the two updates here is the one for the new aircraft.
TEST(ModeSDecoder, PositionAndAltitudeTogetherGiveFive) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage e = frame(df17(0x222222, positionME(48.0, 11.0, 20000, false)));
    d.processReceivedData(&e);
    clock.ms += 200;
    const modesMessage o = frame(df17(0x222222, positionME(48.0, 11.0, 20500, true)));
    d.processReceivedData(&o);
    const std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[1].type, kUpdatePosition | kUpdateAltitude);
}

// Speed and track have no change flag: a velocity message is stored silently and shows up in the
// snapshot of the next update that something else causes.
TEST(ModeSDecoder, VelocityIsCarriedByTheNextUpdate) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage v = frame(fromHex("8D485020994409940838175B284F"));
    const modesMessage first = reply(4, 0x485020, 30000, 0);
    d.processReceivedData(&first);
    drain(d);
    d.processReceivedData(&v);
    EXPECT_TRUE(drain(d).empty());
    // A velocity message without data keeps the last values.
    const modesMessage none = frame(df17(0x485020, uint64_t(19) << 51 | uint64_t(1) << 48));
    // The framer decodes this message to ground speed -1 and heading 0. Copied blindly, they would
    // replace the 159 kt and 183 degrees expected below.
    d.processReceivedData(&none);
    // The 100 ft climb serves just to trigger an update.
    const modesMessage climb = reply(4, 0x485020, 30100, 0);
    d.processReceivedData(&climb);
    const std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateAltitude);
    EXPECT_EQ(u[0].snapshot.speed, 159);
    EXPECT_EQ(u[0].snapshot.track, 183);
}

TEST(ModeSDecoder, RemovalAfterMoreThan60Seconds) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage a = reply(5, 0xAAAAAA, 0, 1000), b = reply(5, 0xBBBBBB, 0, 2000),
                       c = reply(5, 0xCCCCCC, 0, 3000);
    // Counted from here, b is last heard at 0 ms, c at 10 ms and a again at 20 ms. That leaves the
    // table in the order a, c, b.
    d.processReceivedData(&a);
    d.processReceivedData(&b);
    clock.ms += 10;
    d.processReceivedData(&c);
    clock.ms += 10;
    d.processReceivedData(&a); // moves AAAAAA to the head
    drain(d);

    clock.ms += 60000 - 20; // b is now exactly 60000 ms old
    d.removeStaleAircrafts();
    EXPECT_TRUE(drain(d).empty());
    // The limit is exceeded only now: an age of exactly 60000 ms was still kept above.
    clock.ms += 1; // b 60001 ms
    d.removeStaleAircrafts();
    std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, kUpdateRemoved);
    EXPECT_EQ(u[0].address, 0xBBBBBBu);
    EXPECT_EQ(d.findAircraft(0xBBBBBB), nullptr);

    // a is now 60081 ms old and c 60091 ms.
    clock.ms += 100; // a and c stale in one pass: most recently moved first
    d.removeStaleAircrafts();
    u = drain(d);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].address, 0xAAAAAAu);
    EXPECT_EQ(u[1].address, 0xCCCCCCu);
    EXPECT_EQ(u[0].type, kUpdateRemoved);
    // The update for a removed aircraft still carries its last known data.
    EXPECT_EQ(u[1].snapshot.squawk, 3000);
}

// The age becomes -5000 ms here. It has to be treated as a signed value: as an unsigned one it
// would be enormous and the aircraft would be removed.
TEST(ModeSDecoder, ClockSteppingBackRemovesNothing) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    const modesMessage a = reply(5, 0xAAAAAA, 0, 1000);
    d.processReceivedData(&a);
    drain(d);
    clock.ms -= 5000;
    d.removeStaleAircrafts();
    EXPECT_TRUE(drain(d).empty());
    EXPECT_NE(d.findAircraft(0xAAAAAA), nullptr);
}

// Sixty new aircraft give sixty updates for a queue of 50. The first ten are lost, so the queue
// starts at 0x100000 + 10 and ends at 0x100000 + 59.
TEST(ModeSDecoder, FullQueueDropsOldestAndCounts) {
    Clock clock;
    ModeSDecoder d;
    d.setClock(clock.fn());
    for (uint32_t k = 0; k < 60; k++) {
        const modesMessage m = reply(5, 0x100000 + k, 0, 1200);
        d.processReceivedData(&m);
    }
    EXPECT_EQ(d.droppedUpdates(), 10u);
    const std::vector<Update> u = drain(d);
    ASSERT_EQ(u.size(), 50u);
    EXPECT_EQ(u.front().address, 0x10000Au);
    EXPECT_EQ(u.back().address, 0x10003Bu);
}

TEST(ModeSDecoder, ZoneCountFunction) {
    struct Case {
        double lat;
        int nl;
    };
    // Pairs such as 10.47047129 and 10.47047130 pin a transition to the eighth decimal, and the
    // negative latitudes check that the count depends on the absolute value.
    const Case cases[] = {{0.0, 59},         {10.47047129, 59}, {10.47047130, 58}, {-10.47047130, 58},
                          {14.82817437, 57}, {18.18626356, 57}, {18.18626357, 56}, {52.2572, 36},
                          {85.75541621, 3},  {86.53536998, 2},  {86.99999, 2},     {87.0, 1},
                          {-90.0, 1}};
    for (const Case& c : cases) EXPECT_EQ(cprNLFunction(c.lat), c.nl) << c.lat;
    // The count is 1 here, and an odd message would get 1 - 1 = 0 zones; the result is held at 1
    // so that it can be used as a divisor.
    EXPECT_EQ(cprNFunction(87.5, 1), 1);
    EXPECT_EQ(cprNFunction(52.2572, 1), 35);
    // 360 degrees over 36 even zones.
    EXPECT_DOUBLE_EQ(cprDlonFunction(52.2572, 0), 10.0);
    // The remainder must not be negative, whereas the % operator of C++ gives -40 here. Zone
    // indices south of the equator depend on this.
    EXPECT_EQ(cprModFunction(-40, 60), 20);
    EXPECT_EQ(cprModFunction(59, 59), 0);
    // The encoder's closed formula agrees away from the transitions.
    for (double lat = -89.95; lat < 90; lat += 0.1) EXPECT_EQ(cprNLFunction(lat), cprNL(lat)) << lat;
}

TEST(ModeSDecoder, MessageDescriptions) {
    struct Case {
        int type, subtype;
        const char* text;
    };
    // The subtype counts for some types only: 4/7 reads like any identification, while type 19 is
    // known for subtypes 1 to 4, tested here at both ends. Unlisted pairs give the text "Unknown"
    // and not a null pointer.
    const Case cases[] = {{1, 0, "Aircraft Identification and Category"},
                          {4, 7, "Aircraft Identification and Category"},
                          {5, 0, "Surface Position"},
                          {18, 3, "Airborne Position (Baro Altitude)"},
                          {19, 0, "Unknown"},
                          {19, 1, "Airborne Velocity"},
                          {19, 4, "Airborne Velocity"},
                          {19, 5, "Unknown"},
                          {22, 0, "Airborne Position (GNSS Height)"},
                          {23, 0, "Test Message"},
                          {23, 1, "Unknown"},
                          {24, 1, "Surface System Status"},
                          {28, 1, "Extended Squitter Aircraft Status (Emergency)"},
                          {28, 2, "Extended Squitter Aircraft Status (1090ES TCAS RA)"},
                          {29, 1, "Target State and Status Message"},
                          {31, 0, "Aircraft Operational Status Message"},
                          {31, 2, "Unknown"},
                          {0, 0, "Unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(getMEDescription(c.type, c.subtype), c.text) << c.type << "/" << c.subtype;
}
