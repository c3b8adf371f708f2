// ADS-B receiver end to end: rendered pulse trains in, frames and updates out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoders/adsb_receiver.h"
#include "tests/decoders/modes_signal.h"

using namespace modes_test;

namespace {

constexpr double kAmp = 0.5;      // CF32 pulse amplitude
constexpr double kCs8Scale = 127; // CS8 counts per unit amplitude

// The callable from fn() keeps a pointer to this object, so a test moves the receiver's time
// simply by changing ms. The Clock must stay in place and alive for as long as the receiver may
// ask for the time.
struct Clock {
    int64_t ms = 1700000000000;
    ModesClock fn() {
        return [this] { return ms; };
    }
};

// A block header over borrowed samples; nothing to free.
CpxBlock view(void* data, IQSampleType type, uint32_t length, uint16_t channels = 1) {
    CpxBlock b;
    // Clearing the header leaves timestamp at 0, which means the block carries no time of its own
    // and the receiver's clock dates its frames. Tests that need sample time set the stamp after
    // this call.
    memset(&b, 0, sizeof(b));
    b.type = type;
    b.data = data;
    b.length = length;
    b.capacity = int32_t(length);
    b.channels = channels;
    b.samplerate = ADSBReceiver::kSampleRateHz;
    b.scale = 1.0f;
    return b;
}

// One rendered stream in both sample formats, with the hex text of the planned frames as the
// expected output. The pointer from data() refers into the vectors, so the Signal has to outlive
// the blocks built over it.
struct Signal {
    std::vector<std::complex<float>> cf32;
    std::vector<int8_t> cs8;
    std::vector<std::string> sent;

    void* data(IQSampleType t) { return t == CF32 ? static_cast<void*>(cf32.data()) : static_cast<void*>(cs8.data()); }
    // Bytes for one complex sample: two 4-byte floats for CF32, otherwise two signed bytes.
    // Callers multiply it by a sample index to find where a block begins.
    size_t width(IQSampleType t) const { return t == CF32 ? 8 : 2; }
};

Signal render(const TrafficMix& mix, double durationUs, double snrDb, uint64_t seed) {
    // At 2 samples per microsecond the buffer holds durationUs * 2 samples, so 300000 us gives
    // 600000.
    Renderer r(2e6, size_t(durationUs * 2), seed);
    Signal s;
    for (const Planned& p : mix.frames) {
        r.frame(p.frame, p.startUs, kAmp);
        s.sent.push_back(toHex(p.frame));
    }
    // Decibels become an amplitude ratio here: 20 dB divides 0.5 by 10 and gives a noise level of
    // 0.05. Noise goes in before the samples are taken out, so both formats carry the same noise.
    r.noise(kAmp / std::pow(10.0, snrDb / 20));
    // The CS8 copy has to be made before the next line moves the renderer's samples away.
    s.cs8 = r.cs8(kCs8Scale);
    s.cf32 = std::move(r.iq);
    return s;
}

// Frames found by a bare framer fed in blocks of `block` samples.
std::vector<std::string> framesOf(Signal& s, IQSampleType type, uint32_t block, int* phaseCorrected = nullptr) {
    // A single framer lives through the whole loop, because a frame may begin in one block and end
    // in a later one.
    ADSBFramer f;
    std::vector<std::string> out;
    const uint8_t* base = static_cast<const uint8_t*>(s.data(type));
    const size_t n = s.cf32.size();
    for (size_t k = 0; k < n; k += block) {
        // The last block is cut to what remains: 600000 samples in blocks of 4096 leave 1984 for
        // the final push.
        const uint32_t len = uint32_t(std::min<size_t>(block, n - k));
        f.pushSamples(base + k * s.width(type), type, len);
        // Popping until null empties the framer after each push. A popped message belongs to the
        // caller and is released with free(), so its bytes are turned into text first.
        while (modesMessage* m = f.pop()) {
            out.push_back(toHex(m->raw, m->bitCount / 8));
            // This adds to the caller's counter without clearing it, so the caller must start it
            // at zero.
            if (phaseCorrected) *phaseCorrected += m->phaseCorrected;
            free(m);
        }
    }
    return out;
}

// A copy of the report that owns its strings and can be compared. It leaves out timestamp_ms, so
// runs whose report times differ can still be equal. Latitude and longitude are compared exactly:
// the same frames must give identical doubles, not merely close ones.
struct Report {
    std::string icao, flight;
    int type, squawk, category, alt, speed, track;
    bool posValid;
    double lat, lon;
    bool operator==(const Report& o) const {
        return icao == o.icao && flight == o.flight && type == o.type && squawk == o.squawk &&
               category == o.category && alt == o.alt && speed == o.speed && track == o.track &&
               posValid == o.posValid && lat == o.lat && lon == o.lon;
    }
};

// Empties the update queue in order. The single ADSBReport is reused for each pop, which works
// because the text is copied into std::string before the next one.
std::vector<Report> drain(ADSBReceiver& rx) {
    std::vector<Report> out;
    ADSBReport r;
    while (rx.popUpdate(&r))
        out.push_back({r.icao, r.flight, r.update_type, r.squawk, r.aircraft_type, r.alt_ft, r.speed_kn, r.track_deg,
                       r.pos_valid, r.lat, r.lon});
    return out;
}

struct ReceiverRun {
    std::vector<Report> updates;
    uint64_t dropped = 0;
    std::vector<aircraft> table; // final records of the aircraft named by `watch`
};

// A receiver fed in blocks of `block` samples, draining after each; a moving
// clock advances with the stream (1 ms per 2000 samples) before each block.
ReceiverRun runReceiver(Signal& s, IQSampleType type, uint32_t block, bool moving = true,
                const std::vector<std::string>& watch = {}) {
    ADSBReceiver rx;
    Clock clock;
    rx.setClock(clock.fn());
    ReceiverRun run;
    uint8_t* base = static_cast<uint8_t*>(s.data(type));
    const size_t n = s.cf32.size();
    const int64_t start = clock.ms;
    for (size_t k = 0; k < n; k += block) {
        // Integer division gives whole milliseconds: with blocks of 4096 samples the second block
        // starts at 4096 / 2000 = 2 ms.
        if (moving) clock.ms = start + int64_t(k / 2000);
        const uint32_t len = uint32_t(std::min<size_t>(block, n - k));
        CpxBlock b = view(base + k * s.width(type), type, len);
        rx.process(&b, 0);
        // Draining after each block keeps the queue short, so updates are lost only when a single
        // block makes more than the queue can hold.
        for (const Report& r : drain(rx)) run.updates.push_back(r);
    }
    run.dropped = rx.decoder().droppedUpdates();
    for (const std::string& icao : watch) {
        const aircraft* a = rx.decoder().findAircraft(uint32_t(std::stoul(icao, nullptr, 16)));
        // An aircraft that is not in the table leaves an all-zero record, so the table keeps one
        // entry for each watched address and its indexes match those of watch.
        aircraft copy;
        memset(&copy, 0, sizeof(copy));
        if (a) copy = *a;
        // The copy outlives the receiver and its list, so the link is cleared rather than left
        // pointing at a destroyed node.
        copy.next = nullptr;
        run.table.push_back(copy);
    }
    return run;
}

std::vector<Report> updatesOf(Signal& s, IQSampleType type, uint32_t block) {
    return runReceiver(s, type, block).updates;
}

// Compares decoded state but not the record's times. With a standing clock a frame's time depends
// on its position in the block, so cutting the stream differently changes it. The nine call sign
// bytes are eight characters and the terminator.
bool sameRecord(const aircraft& a, const aircraft& b) {
    return a.address == b.address && memcmp(a.callSign, b.callSign, 9) == 0 && a.altitude == b.altitude &&
           a.speed == b.speed && a.track == b.track && a.messages == b.messages && a.squawk == b.squawk &&
           a.category == b.category && a.positionValid == b.positionValid && a.lat == b.lat && a.lon == b.lon &&
           a.oddCprLat == b.oddCprLat && a.evenCprLat == b.evenCprLat;
}

} // namespace

TEST(ADSBReceiver, PublishedFramesEndToEnd) {
    const Bytes ident = fromHex("8D4840D6202CC371C32CE0576098");
    const Bytes odd = fromHex("8D40621D58C386435CC412692AD6");
    const Bytes even = fromHex("8D40621D58C382D690C8AC2863A7");
    const Bytes velocity = fromHex("8D485020994409940838175B284F");
    for (IQSampleType type : {CF32, CS8T}) {
        Renderer r(2e6, 20000, 77);
        r.frame(ident, 300.0, kAmp);
        r.frame(odd, 1300.0, kAmp);
        r.frame(even, 3300.0, kAmp);
        r.frame(velocity, 5300.0, kAmp);
        r.frame(ident, 7300.0, kAmp);
        r.noise(kAmp / std::pow(10.0, 25.0 / 20));
        Signal s;
        s.cs8 = r.cs8(kCs8Scale);
        s.cf32 = r.iq;
        const std::vector<Report> u = updatesOf(s, type, 2000);
        // Five frames give four updates: the second identification repeats a known call sign and
        // changes nothing worth reporting.
        ASSERT_EQ(u.size(), 4u) << type;
        EXPECT_EQ(u[0].icao, "4840D6");
        EXPECT_EQ(u[0].type, 0);
        EXPECT_EQ(u[0].flight, "KLM1023");
        EXPECT_EQ(u[0].category, 4);
        EXPECT_EQ(u[1].icao, "40621D");
        EXPECT_EQ(u[1].type, 0);
        EXPECT_EQ(u[1].alt, 38000);
        EXPECT_EQ(u[2].icao, "40621D");
        // The odd frame alone gave no position. The even one, 2 ms later, completes the pair and
        // brings the position update.
        EXPECT_EQ(u[2].type, 1);
        EXPECT_TRUE(u[2].posValid);
        EXPECT_NEAR(u[2].lat, 52.2572, 0.00005);
        EXPECT_NEAR(u[2].lon, 3.9194, 0.00005);
        EXPECT_EQ(u[3].icao, "485020");
        EXPECT_EQ(u[3].speed, 159);
        EXPECT_EQ(u[3].track, 183);
    }
}

TEST(ADSBReceiver, OneIdentificationBlockReturnsTrue) {
    Renderer r(2e6, 1000, 3);
    r.frame(fromHex("8D4840D6202CC371C32CE0576098"), 50.0, kAmp);
    ADSBReceiver rx;
    CpxBlock b = view(r.iq.data(), CF32, 1000);
    EXPECT_TRUE(rx.process(&b));
    EXPECT_TRUE(rx.hasData());
    ADSBReport rep;
    ASSERT_TRUE(rx.popUpdate(&rep));
    EXPECT_STREQ(rep.icao, "4840D6");
    EXPECT_FALSE(rx.popUpdate(&rep));
    // The same samples are decoded again, but the result is false: the return value tells whether
    // the call produced an update, not whether it found a frame.
    EXPECT_FALSE(rx.process(&b)) << "the same call sign again";
}

// Every frame of a busy mix at 20 dB, whichever way the stream is cut.
TEST(ADSBReceiver, SameFramesForAnyBlockSize) {
    const double durationUs = 300000;
    const TrafficMix mix = TrafficMix::make(400, durationUs, 1234);
    Signal s = render(mix, durationUs, 20.0, 99);
    for (IQSampleType type : {CF32, CS8T}) {
        const std::vector<std::string> frames = framesOf(s, type, 4096);
        EXPECT_EQ(frames, s.sent) << "type " << type;
        // Blocks of 1 and 7 samples are far shorter than a frame, so they test what the framer
        // carries from one push to the next.
        for (uint32_t block : {1u, 7u, 8192u}) {
            const std::vector<std::string> got = framesOf(s, type, block);
            size_t first = 0;
            while (first < got.size() && first < frames.size() && got[first] == frames[first]) first++;
            EXPECT_EQ(got, frames) << "block " << block << ", first difference at frame " << first;
        }

        // A clock that stands still: only the cutting differs. A block of
        // 400000 samples makes more updates than the queue's 50, which then
        // loses its oldest; the table still ends the same.
        const ReceiverRun ref = runReceiver(s, type, 4096, false);
        // The reference must have lost nothing, because its number of updates serves below as the
        // full total.
        ASSERT_EQ(ref.dropped, 0u);
        ASSERT_GT(ref.updates.size(), 24u);
        std::vector<std::string> watch;
        for (const Report& r : ref.updates)
            if (r.type == 0) watch.push_back(r.icao);
        // The addresses to watch are known only from the first run, so the same stream runs again
        // to collect their final records.
        const ReceiverRun refTable = runReceiver(s, type, 4096, false, watch);
        for (uint32_t block : {1u, 7u, 4000u, 400000u}) {
            const ReceiverRun other = runReceiver(s, type, block, false, watch);
            if (other.dropped == 0) {
                EXPECT_TRUE(other.updates == ref.updates) << "block " << block << " type " << type;
            }
            // Delivered and dropped updates must add up to the reference total. If one block made
            // 60 updates, a queue of 50 would deliver 50 and count 10 as dropped.
            EXPECT_EQ(other.updates.size() + other.dropped, ref.updates.size()) << "block " << block;
            for (size_t k = 0; k < watch.size(); k++)
                EXPECT_TRUE(sameRecord(other.table[k], refTable.table[k])) << watch[k] << " block " << block;
        }
        // Makes sure the overflow case really happened; otherwise the checks above could pass
        // without reaching it.
        EXPECT_GT(runReceiver(s, type, 400000, false).dropped, 0u);
    }
}

TEST(ADSBReceiver, DecodesDownToLowSnr) {
    struct Case {
        double snrDb;
        double minFraction;
    };
    // At 2 samples per pulse a frame on the sample grid decodes down to ~10 dB.
    const Case cases[] = {{30, 1.0}, {20, 1.0}, {15, 1.0}, {12, 0.98}, {10, 0.80}, {8, 0.25}};
    const double durationUs = 600000;
    const TrafficMix mix = TrafficMix::make(800, durationUs, 555);
    for (const Case& c : cases) {
        Signal s = render(mix, durationUs, c.snrDb, 17);
        for (IQSampleType type : {CF32, CS8T}) {
            const std::vector<std::string> got = framesOf(s, type, 65536);
            // A multiset, because the same frame may be sent more than once. Each hit removes one
            // copy, so decoding a frame twice does not count as finding two sent ones.
            std::multiset<std::string> sent(s.sent.begin(), s.sent.end());
            size_t hits = 0, strangers = 0;
            for (const std::string& g : got) {
                auto it = sent.find(g);
                if (it != sent.end()) {
                    hits++;
                    sent.erase(it);
                } else {
                    strangers++;
                }
            }
            // With 800 frames sent, a fraction of 0.98 asks for at least 784 hits and 0.25 for
            // 200.
            EXPECT_GE(double(hits), c.minFraction * double(s.sent.size())) << c.snrDb << " dB type " << type;
            // A stranger is a decoded frame with no unmatched sent copy left. At most two are
            // tolerated in a run, however strong the noise.
            EXPECT_LE(strangers, 2u) << c.snrDb << " dB type " << type;
        }
    }
}

TEST(ADSBReceiver, FramesOffTheSampleGridUsePhaseCorrection) {
    const double durationUs = 300000;
    const TrafficMix mix = TrafficMix::make(400, durationUs, 4321, 0.01);
    Signal s = render(mix, durationUs, 25.0, 5);
    int corrected = 0;
    const std::vector<std::string> got = framesOf(s, CF32, 4096, &corrected);
    std::multiset<std::string> sent(s.sent.begin(), s.sent.end());
    // What is decoded must have been sent, even where correction changed the samples. Nothing is
    // erased here, so repeats are not counted.
    for (const std::string& g : got) EXPECT_GE(sent.count(g), 1u) << g;
    EXPECT_GT(corrected, 0);
    // The bound is integer arithmetic: 400 frames sent give 280, so at least 281 must be decoded.
    EXPECT_GT(got.size(), s.sent.size() * 7 / 10);
}

TEST(ADSBReceiver, RemovalRunsOnEveryCallEvenWithoutFrames) {
    Clock clock;
    ADSBReceiver rx;
    rx.setClock(clock.fn());
    Renderer r(2e6, 1000, 3);
    r.frame(df11(0x3C6586), 50.0, kAmp);
    CpxBlock b = view(r.iq.data(), CF32, 1000);
    EXPECT_TRUE(rx.process(&b));
    drain(rx);
    clock.ms += 60000;
    EXPECT_FALSE(rx.process(nullptr)) << "60 s of silence is allowed";
    // Removal needs more than 60000 ms of silence, so this one millisecond decides between keeping
    // and removing the aircraft.
    clock.ms += 1;
    CpxBlock* cs16 = CpxBlockAlloc(500, 1, CS16T);
    cs16->length = 500;
    memset(cs16->data, 0, 500 * sizeof(CS16));
    // The block holds only zeros, so the true result comes from the removal update and not from a
    // decoded frame.
    EXPECT_TRUE(rx.process(cs16));
    CpxBlockFree(cs16);
    const std::vector<Report> u = drain(rx);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].type, 99);
    EXPECT_EQ(u[0].icao, "3C6586");
}

TEST(ADSBReceiver, ChannelSelection) {
    Renderer r(2e6, 1000, 3);
    r.frame(df11(0x3C6586), 50.0, kAmp);
    std::vector<std::complex<float>> two(2000);
    // Channels lie one after the other, not interleaved: samples 0 to 999 are a silent first
    // channel and 1000 to 1999 are the second, which holds the frame. The block's length of 1000
    // counts samples per channel.
    std::copy(r.iq.begin(), r.iq.end(), two.begin() + 1000);
    CpxBlock b = view(two.data(), CF32, 1000, 2);
    ADSBReceiver first;
    EXPECT_FALSE(first.process(&b, 0));
    ADSBReceiver second;
    EXPECT_TRUE(second.process(&b, 1));
    ADSBReceiver outOfRange;
    EXPECT_FALSE(outOfRange.process(&b, 5)) << "falls back to the first channel";
}

TEST(ADSBReceiver, ReportCutsCallSignAtFirstSpace) {
    struct Case {
        const char* callSign;
        const char* flight;
    };
    // The cases include a full eight-character sign with no space to stop at, a space in the
    // middle that drops the rest, and a leading space that leaves nothing.
    const Case cases[] = {{"ABCDE   ", "ABCDE"}, {"AB CDEFG", "AB"}, {"KLM1023 ", "KLM1023"},
                          {"ABCDEFGH", "ABCDEFGH"}, {"", ""}, {" ABC    ", ""}};
    for (const Case& c : cases) {
        ADSBUpdate u;
        memset(&u, 0, sizeof(u));
        u.address = 0xABCD;
        u.updateType = 16;
        snprintf(u.snapshot.hexAddress, sizeof(u.snapshot.hexAddress), "%06X", 0xABCDu);
        // For an eight-character sign strncpy writes no terminator; the zero from the memset above
        // ends the string.
        strncpy(u.snapshot.callSign, c.callSign, 8);
        u.snapshot.seen = 1234567;
        u.snapshot.squawk = 7700;
        u.snapshot.category = 4;
        u.snapshot.altitude = 12000;
        u.snapshot.speed = 420;
        u.snapshot.track = 271;
        u.snapshot.positionValid = true;
        u.snapshot.lat = -33.5;
        u.snapshot.lon = 151.25;
        ADSBReport r;
        ADSBReceiver::fillReport(u, &r);
        EXPECT_STREQ(r.flight, c.flight) << c.callSign;
        EXPECT_STREQ(r.icao, "00ABCD");
        EXPECT_EQ(r.update_type, 16);
        EXPECT_EQ(r.timestamp_ms, 1234567);
        EXPECT_EQ(r.squawk, 7700);
        EXPECT_EQ(r.aircraft_type, 4);
        EXPECT_EQ(r.alt_ft, 12000);
        EXPECT_EQ(r.speed_kn, 420);
        EXPECT_EQ(r.track_deg, 271);
        EXPECT_TRUE(r.pos_valid);
        // Exact comparison works because -33.5 and 151.25 have exact binary representations.
        EXPECT_EQ(r.lat, -33.5);
        EXPECT_EQ(r.lon, 151.25);
    }
}

// ---------------------------------------------------------------------------
// Reply times come from the samples: block stamp plus position in the block.

namespace {

// One 2 MS/s CF32 block of `samples` holding the frames at their starts (us).
std::vector<std::complex<float>> blockOf(const std::vector<std::pair<Bytes, double>>& frames, size_t samples) {
    Renderer r(2e6, samples, 31);
    for (const auto& f : frames) r.frame(f.first, f.second, kAmp);
    r.noise(kAmp / std::pow(10.0, 25.0 / 20));
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // sample vector would be copied.
    return std::move(r.iq);
}

} // namespace

TEST(ADSBReceiverTimes, PublishedPairInOneBlockTakesTheLaterEven) {
    const Bytes odd = fromHex("8D40621D58C386435CC412692AD6");
    const Bytes even = fromHex("8D40621D58C382D690C8AC2863A7");
    struct Case {
        int64_t stampMs; // 0: no time, the clock's
        bool evenLast;
        double lat, lon;
    };
    // Newer even: 52.2572, 3.9194; newer odd: 52.2658, 3.9389.
    const Case cases[] = {{1700000000000, true, 52.2572, 3.9194},
                          {0, true, 52.2572, 3.9194},
                          {1700000000000, false, 52.2658, 3.9389}};
    for (const Case& c : cases) {
        std::vector<std::complex<float>> iq =
            blockOf({{c.evenLast ? odd : even, 100.0}, {c.evenLast ? even : odd, 900.0}}, 4000);
        CpxBlock b = view(iq.data(), CF32, uint32_t(iq.size()));
        // A stamp of 0 makes the receiver use its clock, which starts at the same value as the
        // other stamps, so both ways must give the same result.
        b.timestamp = c.stampMs;
        ADSBReceiver rx;
        Clock clock;
        rx.setClock(clock.fn());
        rx.process(&b);
        const std::vector<Report> u = drain(rx);
        ASSERT_EQ(u.size(), 2u) << c.stampMs;
        EXPECT_EQ(u[1].type, 1);
        EXPECT_NEAR(u[1].lat, c.lat, 0.0001) << c.stampMs << " " << c.evenLast;
        EXPECT_NEAR(u[1].lon, c.lon, 0.0001);
        // The last frame's time: stamp (or clock) plus 900 us.
        const aircraft* a = rx.decoder().findAircraft(0x40621D);
        ASSERT_NE(a, nullptr);
        // seen is in milliseconds, so the 900 us into the block add nothing and the value equals
        // the block's start.
        EXPECT_EQ(a->seen, (c.stampMs ? c.stampMs : clock.ms));
        // The CPR times are in microseconds: 900 - 100 = 800 when the even frame is last, and -800
        // when the order is swapped. Millisecond times would be equal here and could not tell
        // which frame is newer.
        EXPECT_EQ(a->evenCprTime - a->oddCprTime, c.evenLast ? 800 : -800);
    }
}

// Blocks stamped as a receiver stamps them, decoded once as they would come
// (the clock following the stamps) and once at full speed (the clock
// standing still): the same updates, pairs only within 1 s of sample time,
// removal after 60 s of sample time.
TEST(ADSBReceiverTimes, FullSpeedGivesTheUpdatesOfRealTime) {
    const uint32_t address = 0x40621D;
    struct Piece {
        int64_t atMs;
        int kind; // 0 odd, 1 even, 2 nothing
        double lat, lon;
    };
    const Piece pieces[] = {
        {0, 0, 52.25, 3.91},      {1500, 1, 52.26, 3.92}, // 1.5 s apart: no position
        {2100, 0, 52.27, 3.93},                           // 0.6 s after the even: a position
        {2200, 2, 0, 0},          {62200, 2, 0, 0},       // 60.0 s after the last frame: kept
        {62201, 2, 0, 0},                                 // beyond: removed
    };
    const int64_t t0 = 1750000000000;
    std::vector<std::vector<Report>> runs;
    for (bool realTime : {true, false}) {
        // Both passes start with an empty receiver and the same clock, so they differ only in
        // whether the clock follows the stamps.
        ADSBReceiver rx;
        Clock clock;
        clock.ms = t0;
        rx.setClock(clock.fn());
        std::vector<Report> all;
        for (const Piece& p : pieces) {
            std::vector<std::pair<Bytes, double>> frames;
            if (p.kind < 2) frames.push_back({df17(address, positionME(p.lat, p.lon, 30000, p.kind == 0)), 200.0});
            // The frame ends 0.2 ms + 0.12 ms into a block of 1 ms.
            std::vector<std::complex<float>> iq = blockOf(frames, 2000);
            CpxBlock b = view(iq.data(), CF32, uint32_t(iq.size()));
            b.timestamp = t0 + p.atMs - (p.kind < 2 ? 0 : 1); // empty blocks end where the stamp says
            // In the real-time pass the clock reads 1 ms past the piece's time, the length of a
            // block, as if the block arrived once complete. In the other pass it stays at t0, so
            // ageing can come only from the stamps.
            if (realTime) clock.ms = t0 + p.atMs + 1;
            rx.process(&b);
            for (const Report& r : drain(rx)) all.push_back(r);
        }
        runs.push_back(all);
    }
    for (const std::vector<Report>& u : runs) {
        // The first odd frame reports a new aircraft, the even frame 1.5 s later adds nothing, the
        // second odd frame brings a position, and the silence ends in one removal.
        ASSERT_EQ(u.size(), 3u);
        EXPECT_EQ(u[0].type, 0);
        EXPECT_FALSE(u[0].posValid);
        EXPECT_EQ(u[1].type, 1);
        // The position is that of the newer odd frame, 52.27, and not the even frame's 52.26; the
        // tolerance of 0.001 is tight enough to tell them apart.
        EXPECT_NEAR(u[1].lat, 52.27, 0.001);
        EXPECT_NEAR(u[1].lon, 3.93, 0.001);
        EXPECT_EQ(u[2].type, 99);
    }
    EXPECT_TRUE(runs[0] == runs[1]);
}
