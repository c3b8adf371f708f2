// AIS receiver: vessel table and update queue from sentences, and the whole
// chain on recordings of the numpy test generator (tests/decoders/ais_gen.py),
// whose sent sentences are the expected ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoders/ais_parser.h"
#include "decoders/ais_receiver.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

// Type 1, MMSI 244660000: status 5, turn -20, speed 123, 33.8523 S 151.2104 W, course 2345, heading 234.
const char* kType1 = "!AIVDM,1,1,,A,13aDo85s1sm;l51d`Bc9:GDR0bFU,0*5A";
// Type 18, the same vessel: speed 77, 33.9 S 151.3 W, course 900, heading 12.
const char* kType18 = "!AIVDM,1,1,,A,B3aDo800CEBnM@K9`f0p@62USP06,0*22";
// Type 5, the same vessel: "PDAB", "NORDIC STAR", type 70, "ROTTERDAM".
const char* kType5a = "!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B";
const char* kType5b = "!AIVDM,2,2,0,A,Q0CH88888888880,2*4E";
// Type 5 of a vessel not heard before, 211000111: "DABC", "KIEL EXPRESS", 60, "OSLO HARBOUR".
const char* kNew5a = "!AIVDM,2,1,0,A,539>K;h00000@48>220dTDj0EQ18E=>22222220t0000040Ht03lk3p2,0*00";
const char* kNew5b = "!AIVDM,2,2,0,A,0DPSmD`88888880,2*22";
// Type 1 with latitude 91 and longitude 181 ("not available"), and with longitude 181 only.
const char* kNoPosition = "!AIVDM,1,1,,A,13aDo8@000dtSF0l4Q@00?wp0bFU,0*23";
const char* kNoLongitude = "!AIVDM,1,1,,A,13aDo8P000dtSF05f=P00?wp0bFU,0*44";
// Types 24 A and B of 338087471: "SEA BREEZE"; type 37, "WDE4711".
const char* kType24a = "!AIVDM,1,1,,A,H52K>;i<D6098DE`F2222222220,2*16";
const char* kType24b = "!AIVDM,1,1,,A,H52K>;lUDFHPPPPG45loii104220,0*14";

// Files one group of sentences the way a block does (one parser state).
void file(AISReceiver& r, std::initializer_list<const char*> sentences, float offset = 0.0f, int64_t ts = 1000) {
    ais_state st;
    memset(&st, 0, sizeof(st));
    for (const char* s : sentences) r.fileSentence(&st, s, offset, ts);
}

std::vector<MarineObject> all(AISReceiver& r) {
    std::vector<MarineObject> out;
    MarineObject v;
    while (r.popUpdate(&v)) out.push_back(v);
    return out;
}

std::string trimmed(const char* s) {
    std::string t(s);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// Runs the generator into dir; returns the recording's samples and the
// sentences it sent (one line each, in order).
struct Recording {
    std::vector<TYPECPX> iq;
    std::vector<std::string> sent;
};

Recording generate(const TempDir& dir, const std::string& args) {
    Recording rec;
    const std::string prefix = dir.path() + "/rec";
    const std::string cmd = "/usr/bin/python3 " TAVEX_SOURCE_DIR "/tests/decoders/ais_gen.py " + prefix + " " + args;
    if (system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "generator failed: " << cmd;
        return rec;
    }
    std::ifstream f(prefix + ".cf32", std::ios::binary);
    f.seekg(0, std::ios::end);
    rec.iq.resize(size_t(f.tellg()) / sizeof(TYPECPX));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(rec.iq.data()), std::streamsize(rec.iq.size() * sizeof(TYPECPX)));
    // The JSON is a list of lists of sentences; sentences hold no quotes.
    std::ifstream j(prefix + ".json");
    std::stringstream ss;
    ss << j.rdbuf();
    const std::string text = ss.str();
    for (size_t p = text.find('"'); p != std::string::npos; p = text.find('"', p)) {
        const size_t e = text.find('"', p + 1);
        rec.sent.push_back(text.substr(p + 1, e - p - 1));
        p = e + 1;
    }
    return rec;
}

// Sentences from the samples fed in blocks of `block` samples.
std::vector<std::string> demodulate(const std::vector<TYPECPX>& iq, size_t block, std::vector<float>* offsets = nullptr) {
    AisGMSKDemod d(48000, 9600);
    std::vector<std::string> out;
    for (size_t k = 0; k < iq.size(); k += block) {
        d.process(&iq[k], int(std::min(block, iq.size() - k)));
        while (AISMsg* m = d.nextFrame()) {
            out.push_back(m->sentence);
            if (offsets) offsets->push_back(m->offset);
            delete m;
        }
    }
    return out;
}

} // namespace

TEST(AISReceiver, VesselRecords) {
    AISReceiver r;
    EXPECT_FALSE(r.hasData());
    MarineObject v;
    EXPECT_FALSE(r.popUpdate(&v));

    // Static data of a vessel not heard before: no position, status 15.
    file(r, {kNew5a, kNew5b}, -12.37f, 77);
    auto u = all(r);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].mmsi, 211000111u);
    EXPECT_EQ(u[0].msg_type, 5);
    EXPECT_FALSE(u[0].pos_valid);
    EXPECT_EQ(u[0].lat, 0.0);
    EXPECT_EQ(u[0].lon, 0.0);
    EXPECT_EQ(u[0].nav_status, 15);
    EXPECT_EQ(u[0].ship_type, 60);
    EXPECT_EQ(trimmed(u[0].callsign), "DABC");
    EXPECT_EQ(trimmed(u[0].name), "KIEL EXPRESS");
    EXPECT_EQ(trimmed(u[0].destination), "OSLO HARBOUR");
    EXPECT_EQ(u[0].timestamp, 77);
    EXPECT_FLOAT_EQ(u[0].offset_hz, -12.37f);
    EXPECT_DOUBLE_EQ(AISReceiver::reportedOffset(-12.37f), -12.3);
    EXPECT_DOUBLE_EQ(AISReceiver::reportedOffset(12.37f), 12.3);

    // Position report, then a class B report: heading and status stay.
    file(r, {kType1});
    file(r, {kType18});
    u = all(r);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].mmsi, 244660000u);
    EXPECT_EQ(u[0].nav_status, 5);
    EXPECT_EQ(u[0].rot, -20);
    EXPECT_EQ(u[0].sog, 123);
    EXPECT_EQ(u[0].cog, 2345);
    EXPECT_EQ(u[0].heading, 234);
    EXPECT_TRUE(u[0].pos_valid);
    EXPECT_NEAR(u[0].lat, -33.8523, 1e-9);
    EXPECT_NEAR(u[0].lon, -151.2104, 1e-9);
    EXPECT_EQ(u[1].msg_type, 18);
    EXPECT_EQ(u[1].nav_status, 5);
    EXPECT_EQ(u[1].heading, 234);
    EXPECT_EQ(u[1].sog, 77);
    EXPECT_EQ(u[1].cog, 900);
    EXPECT_NEAR(u[1].lat, -33.9, 1e-9);
    EXPECT_NEAR(u[1].lon, -151.3, 1e-9);

    // Two messages for one vessel at once: two copies, the second with both.
    file(r, {kType5a, kType5b, kType1});
    u = all(r);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].msg_type, 5);
    EXPECT_EQ(trimmed(u[0].name), "NORDIC STAR");
    EXPECT_NEAR(u[0].lat, -33.9, 1e-9); // still the class B position
    EXPECT_EQ(u[1].msg_type, 1);
    EXPECT_EQ(trimmed(u[1].name), "NORDIC STAR");
    EXPECT_EQ(trimmed(u[1].callsign), "PDAB");
    EXPECT_EQ(trimmed(u[1].destination), "ROTTERDAM");
    EXPECT_EQ(u[1].ship_type, 70);
    EXPECT_NEAR(u[1].lat, -33.8523, 1e-9);

    // Type 24: part B keeps the name of part A.
    file(r, {kType24a});
    file(r, {kType24b});
    u = all(r);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(trimmed(u[1].name), "SEA BREEZE");
    EXPECT_EQ(trimmed(u[1].callsign), "WDE4711");
    EXPECT_EQ(u[1].ship_type, 37);
    EXPECT_EQ(u[1].msg_type, 24);

    // "Not available" positions are kept with position valid false.
    file(r, {kNoPosition});
    file(r, {kNoLongitude});
    u = all(r);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_FALSE(u[0].pos_valid);
    EXPECT_DOUBLE_EQ(u[0].lat, 91.0);
    EXPECT_DOUBLE_EQ(u[0].lon, 181.0);
    EXPECT_FALSE(u[1].pos_valid);
    EXPECT_DOUBLE_EQ(u[1].lat, 10.0);

    // A fragment alone, a bad checksum and an unparsed type update nothing.
    file(r, {kType5b});
    file(r, {"!AIVDM,1,1,,A,13aDo85s1sm;l51d`Bc9:GDR0bFU,0*5B"});
    file(r, {"!AIVDM,1,1,,B,E>kb9O9aS@7PUh10dh19@;0Tah2cWrfP:l?M`00003vP100,0*49"});
    EXPECT_FALSE(r.hasData());
    EXPECT_EQ(r.vesselCount(), 5u);
}

TEST(AISReceiver, FullQueueDropsTheOldestAndCounts) {
    AISReceiver r;
    for (int k = 0; k < 105; k++) file(r, {kType1}, 0.0f, k);
    EXPECT_EQ(r.dropped(), 5u);
    auto u = all(r);
    ASSERT_EQ(u.size(), AISReceiver::kQueueMax);
    EXPECT_EQ(u.front().timestamp, 5);
    EXPECT_EQ(u.back().timestamp, 104);
}

TEST(AISDemod, CleanBurstsGiveEverySentSentenceWhateverTheBlockSize) {
    TempDir dir;
    const Recording rec = generate(dir, "--count 21 --seed 5");
    ASSERT_FALSE(rec.iq.empty());
    const std::vector<std::string> whole = demodulate(rec.iq, rec.iq.size());
    EXPECT_EQ(whole, rec.sent);
    for (size_t block : {size_t(1), size_t(7), size_t(4096)}) EXPECT_EQ(demodulate(rec.iq, block), whole) << block;
}

TEST(AISDemod, ReportsTheCarrierOffset) {
    TempDir dir;
    for (float hz : {-700.0f, 0.0f, 1200.0f}) {
        const Recording rec = generate(dir, "--count 7 --seed 6 --fixed-offset " + std::to_string(hz));
        std::vector<float> offsets;
        const std::vector<std::string> got = demodulate(rec.iq, 4096, &offsets);
        EXPECT_EQ(got, rec.sent) << hz;
        for (float o : offsets) EXPECT_NEAR(o, hz, 30.0f);
    }
}

// Blocks of samples that are no number, or so large their products
// overflow, pass without harm: the sentences sent after them are all found.
TEST(AISDemod, SamplesThatAreNoNumberLeaveTheDemodulatorWorking) {
    TempDir dir;
    const Recording rec = generate(dir, "--count 5 --seed 8");
    ASSERT_FALSE(rec.iq.empty());
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e20f, -3e38f}) {
        std::vector<TYPECPX> iq(4800, TYPECPX{v, v});
        for (size_t i = 0; i < 4800; i += 3) iq[i] = TYPECPX{0.5f, -0.5f};
        iq.insert(iq.end(), rec.iq.begin(), rec.iq.end());
        EXPECT_EQ(demodulate(iq, 4096), rec.sent) << v;
    }
}

TEST(AISDemod, NoiseAloneGivesNoFrame) {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.5f);
    std::vector<TYPECPX> iq(48000 * 20);
    for (TYPECPX& s : iq) s = TYPECPX{n(rng), n(rng)};
    AisGMSKDemod d(48000, 9600);
    EXPECT_EQ(d.process(iq.data(), 4), 0); // less than a symbol waits
    EXPECT_EQ(d.process(iq.data() + 4, int(iq.size() - 4)), 1);
    EXPECT_EQ(d.nextFrame(), nullptr);
    EXPECT_EQ(d.frames(), 0u);
}

TEST(AISDemod, PhaseDifferenceTableFollowsTheArctangent) {
    for (int k = 0; k < 3600; k++) {
        const double a = -M_PI + (k + 0.5) * (2 * M_PI / 3600);
        const float r = k % 3 == 0 ? 1e-3f : 7.0f;
        EXPECT_NEAR(AisGMSKDemod::phaseOf(r * float(std::cos(a)), r * float(std::sin(a))), a, 2e-5) << a;
    }
    EXPECT_EQ(AisGMSKDemod::phaseOf(0.0f, 0.0f), 0.0f);
}

TEST(AISDemod, MovingAveragerCoversTheLastNValues) {
    moving_averager_c m(3);
    EXPECT_FLOAT_EQ(m.filter(3), 1);
    EXPECT_FLOAT_EQ(m.filter(6), 3);
    EXPECT_FLOAT_EQ(m.filter(9), 6);
    EXPECT_FLOAT_EQ(m.filter(0), 5);
    m.reset();
    EXPECT_FLOAT_EQ(m.filter(3), 1);
}
