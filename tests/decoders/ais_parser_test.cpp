// AIS message parser against gpsdecode (gpsd-clients) on the same sentences:
// gpsd's documented sentence and sentences of our own test generator
// (tests/decoders/ais_gen.py); the expected values are what gpsdecode prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decoders/ais_parser.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

// Checks the AIS parser by feeding the same sentences to it and to the gpsdecode program, then
// comparing field by field. Reference data goes from a temporary file through gpsdecode, whose
// JSON lines become key/value maps; our data goes through assemble_vdm into an ais_state, six bits
// are read as the message type, and the parser for that type fills a record. That order matters,
// because the parsers continue from the reader position the type field leaves behind. One set of
// messages is written out as sentences, another is built bit by bit with Encoder. The remaining
// tests pin result codes, accepted lengths and the small conversion helpers without gpsdecode.
const char* kGpsdecode = "/usr/bin/gpsdecode";

// One message: its sentences.
const std::vector<std::vector<std::string>> kMessages = {
    {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C"},
    {"!AIVDM,1,1,,A,13aDo85s1sm;l51d`Bc9:GDR0bFU,0*5A"},
    {"!AIVDM,1,1,,A,239Lg00OwvPeWn0N`rc3QBmn0bFU,0*1A"},
    {"!AIVDM,1,1,,A,35M:IfQ000o?d`0E`Ah00?v60bFU,0*4F"},
    {"!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B",
     "!AIVDM,2,2,0,A,Q0CH88888888880,2*4E"},
    {"!AIVDM,1,1,,A,B52K>;h0=nc@J`5ke41hQJlUSP06,0*5E"},
    {"!AIVDM,1,1,,A,H52K>;i<D6098DE`F2222222220,2*16"},
    {"!AIVDM,1,1,,A,H52K>;lUDFHPPPPG45loii104220,0*14"},
};

using Json = std::map<std::string, std::string>;

// Flat JSON object of one line: key -> value text (strings without quotes).
Json parseLine(const std::string& line) {
    // Walks from quote to quote instead of parsing JSON properly, which is enough for flat
    // one-line objects. A repeated key keeps its last value.
    Json out;
    size_t p = 0;
    while ((p = line.find('"', p)) != std::string::npos) {
        const size_t e = line.find('"', p + 1);
        // A quoted string counts as a key when a colon directly follows its closing quote. Other
        // strings are stepped over; with no closing quote p becomes npos, so the next find fails
        // and the loop ends.
        if (e == std::string::npos || e + 1 >= line.size() || line[e + 1] != ':') {
            p = e == std::string::npos ? e : e + 1;
            continue;
        }
        const std::string key = line.substr(p + 1, e - p - 1);
        // Skips the closing quote and the colon: in {"type":5} the key's closing quote is at 6, so
        // the value starts at 8. No blank is expected after the colon.
        size_t v = e + 2;
        std::string value;
        if (line[v] == '"') {
            const size_t ve = line.find('"', v + 1);
            value = line.substr(v + 1, ve - v - 1);
            p = ve + 1;
        } else {
            // Numbers, true and false run up to the next comma or closing brace, which also keeps
            // the newline left by fgets out of the value.
            size_t ve = line.find_first_of(",}", v);
            value = line.substr(v, ve - v);
            p = ve;
        }
        out[key] = value;
    }
    return out;
}

// One JSON object per message gpsdecode prints for these sentences.
std::vector<Json> gpsdecode(const TempDir& dir, const std::vector<std::string>& sentences) {
    // The sentences pass through a file in the caller's temporary directory, so dir has to outlive
    // this call.
    const std::string in = dir.path() + "/in.txt";
    FILE* f = fopen(in.c_str(), "w");
    for (const std::string& s : sentences) fprintf(f, "%s\r\n", s.c_str());
    // Closing flushes the buffered sentences to disk; gpsdecode, started next, would otherwise
    // read an empty or cut file.
    fclose(f);
    std::vector<Json> out;
    // With -u gpsdecode prints the raw integers of the message instead of scaled values, which is
    // what lets fields be compared exactly. The timeout ends a hanging decoder after 30 seconds,
    // so the test fails on the line count instead of blocking.
    FILE* p = popen(("timeout 30 " + std::string(kGpsdecode) + " -u < " + in).c_str(), "r");
    // An empty result is enough to report the failure, as the callers assert the number of lines
    // before they index into it.
    if (!p) return out;
    // Holds one output line of up to 4095 characters; a longer one would be split into two entries
    // and upset the line count the callers check.
    char line[4096];
    while (fgets(line, sizeof(line), p)) out.push_back(parseLine(line));
    pclose(p);
    return out;
}

// Reads a value as an integer, with true and false as 1 and 0 so that flag bits compare directly.
// A missing key records a failure and returns a number no tested field holds, so the test goes on
// to the remaining fields.
long num(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) {
        ADD_FAILURE() << "gpsdecode gave no " << key;
        return -999999;
    }
    if (it->second == "true") return 1;
    if (it->second == "false") return 0;
    return strtol(it->second.c_str(), nullptr, 10);
}

// A missing key gives a marker text instead of a failure of its own; the caller's comparison then
// fails and shows the marker.
std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? std::string("<none>") : it->second;
}

// Our text field without the padding gpsdecode leaves out.
std::string trimmed(const char* s) {
    // Removes padding from the end alone, so the blank inside "SEA BREEZE" stays.
    std::string t(s);
    while (!t.empty() && (t.back() == ' ' || t.back() == '@')) t.pop_back();
    return t;
}

// Feeds the sentences of one message in order into the same state, which carries the fragments
// from call to call. The result is that of the last sentence; earlier ones are dropped, and an
// empty list gives -1.
int assemble(ais_state* st, const std::vector<std::string>& sentences) {
    int r = -1;
    for (const std::string& s : sentences) {
        // assemble_vdm gets a writable, zero-terminated copy, so the shared tables of sentences
        // stay as they are.
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        r = assemble_vdm(st, buf.data());
    }
    return r;
}

// Shared by the position reports of types 1, 2 and 3, whose records have the same member names.
// Values are compared unscaled, so a parser that converted speed or position to other units would
// fail here.
template <typename R>
void expectPosition(const R& r, const Json& j) {
    EXPECT_EQ(long(r.userid), num(j, "mmsi"));
    EXPECT_EQ(r.nav_status, num(j, "status"));
    EXPECT_EQ(r.rot, num(j, "turn"));
    EXPECT_EQ(r.sog, num(j, "speed"));
    EXPECT_EQ(r.pos_acc, num(j, "accuracy"));
    EXPECT_EQ(r.longitude, num(j, "lon"));
    EXPECT_EQ(r.latitude, num(j, "lat"));
    EXPECT_EQ(r.cog, num(j, "course"));
    EXPECT_EQ(r.true_heading, num(j, "heading"));
    EXPECT_EQ(r.utc_sec, num(j, "second"));
    EXPECT_EQ(r.raim, num(j, "raim"));
}

} // namespace

// Two counters run side by side: k steps through our messages, line through the output of
// gpsdecode. They drift apart at type 24, where two messages share one output line.
TEST(AISParser, FieldsMatchGpsdecode) {
    TempDir dir;
    // gpsdecode prints a type 24 once both parts are in: one line fewer.
    std::vector<std::string> all;
    // One gpsdecode run takes the sentences of all messages in order, so the output lines can be
    // matched by position.
    for (const auto& m : kMessages) all.insert(all.end(), m.begin(), m.end());
    const std::vector<Json> ref = gpsdecode(dir, all);
    ASSERT_EQ(ref.size() + 1, kMessages.size()) << "gpsdecode output";
    size_t line = 0;
    // Lives outside the loop because the two parts of a type 24 arrive as separate messages and
    // fill the same record. It has to start zeroed, since the parser adds to flags.
    aismsg_24 r24;
    memset(&r24, 0, sizeof(r24));
    for (size_t k = 0; k < kMessages.size(); k++) {
        SCOPED_TRACE(kMessages[k][0]);
        ASSERT_LT(line, ref.size());
        const Json& j = ref[line];
        ais_state st;
        // A cleared state per message keeps fragments or reader positions of the previous one from
        // leaking in.
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(assemble(&st, kMessages[k]), 0);
        // Takes the six type bits off the front of the payload. The parsers expect this to have
        // happened and read on from the seventh bit.
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        ASSERT_EQ(st.msgid, num(j, "type"));
        switch (st.msgid) {
        case 1:
        case 2: {
            aismsg_1 r;
            // parse_ais_2 accepts an aismsg_1 as well, so one record serves both types and msgid
            // tells which one was parsed.
            ASSERT_EQ(st.msgid == 1 ? parse_ais_1(&st, &r) : parse_ais_2(&st, &r), 0);
            EXPECT_EQ(r.msgid, st.msgid);
            expectPosition(r, j);
            break;
        }
        case 3: {
            aismsg_3 r;
            ASSERT_EQ(parse_ais_3(&st, &r), 0);
            expectPosition(r, j);
            break;
        }
        case 5: {
            aismsg_5 r;
            ASSERT_EQ(parse_ais_5(&st, &r), 0);
            EXPECT_EQ(long(r.userid), num(j, "mmsi"));
            EXPECT_EQ(long(r.imo), num(j, "imo"));
            EXPECT_EQ(r.version, num(j, "ais_version"));
            EXPECT_EQ(trimmed(r.callsign), str(j, "callsign"));
            EXPECT_EQ(trimmed(r.name), str(j, "shipname"));
            EXPECT_EQ(r.ship_type, num(j, "shiptype"));
            EXPECT_EQ(r.dim_bow, num(j, "to_bow"));
            EXPECT_EQ(r.dim_stern, num(j, "to_stern"));
            EXPECT_EQ(r.dim_port, num(j, "to_port"));
            EXPECT_EQ(r.dim_starboard, num(j, "to_starboard"));
            EXPECT_EQ(r.pos_type, num(j, "epfd"));
            EXPECT_EQ(r.draught, num(j, "draught"));
            EXPECT_EQ(trimmed(r.dest), str(j, "destination"));
            EXPECT_EQ(r.dte, num(j, "dte"));
            char eta[16];
            // eta is packed as month from bit 16, day in bits 11 to 15, hour in bits 6 to 10 and
            // minute in bits 0 to 5. 14 July 18:45 is 7<<16 | 14<<11 | 18<<6 | 45 = 488621 and
            // prints as 07-14T18:45Z.
            snprintf(eta, sizeof(eta), "%02u-%02uT%02u:%02uZ", unsigned(r.eta >> 16), unsigned((r.eta >> 11) & 31),
                     unsigned((r.eta >> 6) & 31), unsigned(r.eta & 63));
            EXPECT_EQ(std::string(eta), str(j, "eta"));
            break;
        }
        case 18: {
            aismsg_18 r;
            ASSERT_EQ(parse_ais_18(&st, &r), 0);
            EXPECT_EQ(long(r.userid), num(j, "mmsi"));
            EXPECT_EQ(r.sog, num(j, "speed"));
            EXPECT_EQ(r.pos_acc, num(j, "accuracy"));
            EXPECT_EQ(r.longitude, num(j, "lon"));
            EXPECT_EQ(r.latitude, num(j, "lat"));
            EXPECT_EQ(r.cog, num(j, "course"));
            EXPECT_EQ(r.true_heading, num(j, "heading"));
            EXPECT_EQ(r.utc_sec, num(j, "second"));
            EXPECT_EQ(r.unit_flag, num(j, "cs"));
            EXPECT_EQ(r.display_flag, num(j, "display"));
            EXPECT_EQ(r.dsc_flag, num(j, "dsc"));
            EXPECT_EQ(r.band_flag, num(j, "band"));
            EXPECT_EQ(r.msg22_flag, num(j, "msg22"));
            EXPECT_EQ(r.raim, num(j, "raim"));
            // With the selector bit at 1 the other 19 bits are read through the itdma_ members.
            // The sum below puts them back in place: sync state at bit 17, slot increment at 4,
            // number of slots at 1, keep flag at 0.
            EXPECT_EQ(r.comm_state, 1);
            // gpsd counts the selector bit into its radio field.
            EXPECT_EQ(long(r.comm_state) << 19 | long(r.itdma_sync_state) << 17 | long(r.itdma_slot_increment) << 4 | long(r.itdma_num_slots) << 1 |
                          r.itdma_keep_flag,
                      num(j, "radio"));
            break;
        }
        case 24: {
            ASSERT_EQ(parse_ais_24(&st, &r24), 0);
            EXPECT_EQ(long(r24.userid), num(j, "mmsi"));
            // Part A leaves through continue, which skips the line++ at the end of the loop; part
            // B then compares against the same JSON object.
            if (r24.part_number == 0) {
                EXPECT_EQ(trimmed(r24.name), str(j, "shipname"));
                EXPECT_EQ(r24.flags, 1);
                continue; // the same line holds part B
            } else {
                EXPECT_EQ(r24.ship_type, num(j, "shiptype"));
                // The length is given explicitly, so the comparison does not depend on a
                // terminator after the three vendor characters.
                EXPECT_EQ(std::string(r24.vendor_id, 3), str(j, "vendorid"));
                EXPECT_EQ(trimmed(r24.callsign), str(j, "callsign"));
                EXPECT_EQ(r24.dim_bow, num(j, "to_bow"));
                EXPECT_EQ(r24.dim_stern, num(j, "to_stern"));
                EXPECT_EQ(r24.dim_port, num(j, "to_port"));
                EXPECT_EQ(r24.dim_starboard, num(j, "to_starboard"));
                // Part B after part A: the name stays.
                EXPECT_EQ(r24.flags, 3);
                EXPECT_EQ(trimmed(r24.name), "SEA BREEZE");
            }
            break;
        }
        default:
            FAIL() << "unexpected type";
        }
        // Reached by the types that use up an output line of their own, and by part B of type 24.
        line++;
    }
}

// Pins the codes of assemble_vdm: 0 complete, 1 more fragments expected, 2 checksum, 3 wrong
// start, 4 missing fields, 5 fragment that does not fit the pending one. The altered fragments
// carry matching checksums, so they get as far as the sequence check: changing channel A to B
// flips two bits and turns 4E into 4D. The wrong starts expect 3 although their checksum does not
// match either, so the start is tested first.
TEST(AISParser, ResultCodes) {
    struct Case {
        const char* what;
        std::vector<std::string> sentences;
        int result;
    } cases[] = {
        {"single sentence", {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C"}, 0},
        {"VDO form", {"!AIVDO,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5E"}, 0},
        {"first of two", {"!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B"}, 1},
        {"second without first", {"!AIVDM,2,2,0,A,Q0CH88888888880,2*4E"}, 5},
        {"second of another sequence",
         {"!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B",
          "!AIVDM,2,2,1,A,Q0CH88888888880,2*4F"},
         5},
        {"second from another channel",
         {"!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B",
          "!AIVDM,2,2,0,B,Q0CH88888888880,2*4D"},
         5},
        {"next fragment 2 after a dropped one",
         {"!AIVDM,2,1,0,A,53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51D,0*3B",
          "!AIVDM,2,2,1,A,Q0CH88888888880,2*4F", "!AIVDM,2,2,0,A,Q0CH88888888880,2*4E"},
         5},
        {"checksum digits not hexadecimal", {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5G"}, 2},
        {"checksum mismatch", {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5D"}, 2},
        {"no checksum", {"!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0"}, 2},
        {"not VDM", {"$GPGGA,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C"}, 3},
        {"no start", {"AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C"}, 3},
        {"missing fields", {"!AIVDM,1,1*57"}, 4},
    };
    // Each case begins with an empty state, and its code is the one of its last sentence. In the
    // case with a dropped fragment the correct second part comes last and still gives 5, because
    // the mismatch before it discarded the first part.
    for (const Case& c : cases) {
        ais_state st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(assemble(&st, c.sentences), c.result) << c.what;
    }
}

// Pins the codes of the parsers themselves: 1 for a null argument, 2 for a wrong length, 3 for a
// type 24 part number other than 0 or 1. Types 1 and 18 need exactly 28 characters, which is 168
// bits; type 5 needs 71.
TEST(AISParser, LengthAndPartChecks) {
    struct Case {
        const char* what;
        std::string payload;
        int type, result;
    } cases[] = {
        {"type 1 with 29 characters", "177KQJ5000G?tO`K>RA1wUbN0TKH0", 1, 2},
        {"type 1 with 27 characters", "177KQJ5000G?tO`K>RA1wUbN0TK", 1, 2},
        {"type 5 with 70 characters", std::string("53aDo802;HNM0@4:220pu8@T>1=@5:2222222216?0N:<5oBeE4Sm51DQ0CH8888888888"), 5,
         2},
        {"type 24 part 2", "H52K>;pUDFHPPPPG45loii104220", 24, 3},
        {"type 18 with 27 characters", "B52K>;h0=nc@J`5ke41hQJlUSP0", 18, 2},
    };
    for (const Case& c : cases) {
        ais_state st;
        memset(&st, 0, sizeof(st));
        init_6bit(&st.six_state);
        // The payload goes straight into the reader, past sentence assembly and its checksum, so a
        // payload of the wrong length needs no sentence around it.
        strcpy(st.six_state.bits, c.payload.c_str());
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        EXPECT_EQ(st.msgid, c.type) << c.what;
        int r = -1;
        if (c.type == 1) {
            aismsg_1 m;
            r = parse_ais_1(&st, &m);
        } else if (c.type == 5) {
            aismsg_5 m;
            r = parse_ais_5(&st, &m);
        } else if (c.type == 18) {
            aismsg_18 m;
            r = parse_ais_18(&st, &m);
        } else {
            aismsg_24 m;
            // The type 24 record is cleared because its flags build up over two calls; the other
            // records here are plain outputs.
            memset(&m, 0, sizeof(m));
            r = parse_ais_24(&st, &m);
        }
        EXPECT_EQ(r, c.result) << c.what;
    }
    EXPECT_EQ(parse_ais_1(nullptr, nullptr), 1);
}

TEST(AISParser, PayloadReaderAndPositions) {
    sixbit s;
    init_6bit(&s);
    strcpy(s.bits, "1w");
    // "1w" is 000001 111111. The first read takes 000, the next crosses the character boundary
    // with 001 and 11, giving 00111 = 7, and 4 of the 12 bits remain.
    EXPECT_EQ(get_6bit(&s, 3), 0u);
    EXPECT_EQ(get_6bit(&s, 5), 7u); // 001 + 11
    EXPECT_EQ(sixbit_length(&s), 4);
    // A short read returns the remaining bits right-aligned, so 1111 gives 15 and is not shifted
    // up to the requested width.
    EXPECT_EQ(get_6bit(&s, 10), 0x0Fu); // only 4 bits were left
    EXPECT_EQ(get_6bit(&s, 0), 0u);
    // The armour alphabet has two runs: '0' to 'W' for 0 to 39 (subtract 48) and '`' to 'w' for 40
    // to 63 (subtract 56). 'X' lies in the gap between them and is refused; subtracting 48 would
    // have made it 40, the value of '`'.
    EXPECT_EQ(binfrom6bit('0'), 0);
    EXPECT_EQ(binfrom6bit('W'), 39);
    EXPECT_EQ(binfrom6bit('`'), 40);
    EXPECT_EQ(binfrom6bit('w'), 63);
    EXPECT_EQ(binfrom6bit('X'), -1);
    EXPECT_EQ(binto6bit(40), '`');
    // Six-bit text codes below 32 stand for the characters from '@' on, so 0 becomes 64; codes
    // from 32 up are their own ASCII value.
    EXPECT_EQ(ais2ascii(0), '@');
    EXPECT_EQ(ais2ascii(32), ' ');
    // ETA 07-14T18:45 in 20 bits: 0111 01110 10010 101101.
    init_6bit(&s);
    // The four characters hold 24 bits: 011101 110100 101011 010000. The time tag takes 20 of them
    // and leaves four zeros.
    strcpy(s.bits, "Mlc@");
    timetag t;
    EXPECT_EQ(get_timetag(&s, &t), 0);
    EXPECT_EQ(t.month, 7);
    EXPECT_EQ(t.day, 14);
    EXPECT_EQ(t.hours, 18);
    EXPECT_EQ(t.minutes, 45);
    // The four bits left over are too few for another 20-bit tag, hence 2; a null reader gives 1.
    EXPECT_EQ(get_timetag(&s, &t), 2);
    EXPECT_EQ(get_timetag(nullptr, &t), 1);

    double lat, lon;
    // Positions count ten-thousandths of a minute, 600000 to the degree: -20311380 / 600000 =
    // -33.8523.
    pos2ddd(-20311380, -90726240, &lat, &lon);
    EXPECT_NEAR(lat, -33.8523, 1e-9);
    EXPECT_NEAR(lon, -151.2104, 1e-9);
    // Latitude has 27 bits with its sign in bit 26, longitude 28 bits with its sign in bit 27. The
    // raw values are two's complement without sign extension, so a set sign bit counts negative:
    // the latitude becomes 5 - 67108864 = -67108859.
    long la = 0x4000000L | 5, lo = 0x8000000L | 7;
    conv_pos(&la, &lo);
    EXPECT_EQ(la, 5 - 0x4000000L);
    EXPECT_EQ(lo, 7 - 0x8000000L);
    // The short form has a 17-bit latitude in tenths of a minute. conv_pos27 extends the sign and
    // multiplies by 1000 to reach the unit of the long form: 2 - 65536 = -65534 becomes -65534000,
    // while the positive 5 just becomes 5000.
    la = 0x10000L | 2;
    lo = 5;
    conv_pos27(&la, &lo);
    EXPECT_EQ(la, (2 - 0x10000L) * 1000);
    EXPECT_EQ(lo, 5000);
    // The same sign rule for a width chosen by the caller, who passes the sign bit: 0x83 with sign
    // bit 0x80 is 3 - 128 = -125.
    int v = 0x80 | 3;
    conv_sign(0x80, &v);
    EXPECT_EQ(v, 3 - 0x80);
    char field[] = "12,34*";
    // Reading a number stops at the comma or the asterisk, and stepping on past the last field
    // ends in a null pointer instead of running beyond the text.
    EXPECT_EQ(nmea_uint(field), 12);
    EXPECT_EQ(nmea_uint(nmea_next_field(field)), 34);
    EXPECT_EQ(nmea_next_field(nmea_next_field(nmea_next_field(field))), nullptr);
}

// Sends part B before part A, the reverse of the order in FieldsMatchGpsdecode. Storing part A
// must not clear the call sign, ship type and dimensions already in the record.
TEST(AISParser, Type24PartAKeepsThePartBFields) {
    aismsg_24 r;
    memset(&r, 0, sizeof(r));
    for (const char* s : {"!AIVDM,1,1,,A,H52K>;lUDFHPPPPG45loii104220,0*14", "!AIVDM,1,1,,A,H52K>;i<D6098DE`F2222222220,2*16"}) {
        ais_state st;
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(assemble(&st, {s}), 0);
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        ASSERT_EQ(parse_ais_24(&st, &r), 0);
        if (r.part_number == 1) {
            // Bit 1 of flags marks part B as received and bit 0 part A, so both parts together
            // give 3.
            EXPECT_EQ(r.flags, 2);
            r.flags = 0; // part A must set bit 0 alone
        }
    }
    EXPECT_EQ(r.part_number, 0);
    EXPECT_EQ(r.flags, 1);
    EXPECT_EQ(trimmed(r.name), "SEA BREEZE");
    EXPECT_EQ(trimmed(r.callsign), "WDE4711");
    EXPECT_EQ(r.ship_type, 37);
    EXPECT_EQ(r.dim_bow, 8);
}

// ---------------------------------------------------------------------------
// The other message types: payloads built field by field here, read back by
// our parser and by gpsdecode.

namespace {

// Fields, most significant bit first, into armoured sentences on channel A.
struct Encoder {
    // One entry of 0 or 1 per bit, in transmission order, which lets fields cross character
    // boundaries freely.
    std::vector<int> bits;
    // Appends the low width bits of v, highest first: u(6, 5) adds 000101. Higher bits are
    // dropped, and a negative value goes in as two's complement. Returning the object allows a
    // message to be written as one chain.
    Encoder& u(int width, int64_t v) {
        for (int k = width - 1; k >= 0; k--) bits.push_back(int((uint64_t(v) >> k) & 1));
        return *this;
    }
    // Appends exactly n six-bit characters, filling up with blanks and cutting longer text. 'A'
    // (65) becomes 1 and a blank stays 32, the reverse of ais2ascii. Input has to stay within
    // ASCII 32 to 95; lower case does not fit into six bits.
    Encoder& text(const std::string& s, int n) {
        for (int k = 0; k < n; k++) {
            const int c = k < int(s.size()) ? s[size_t(k)] : ' ';
            u(6, c >= 64 ? c - 64 : c);
        }
        return *this;
    }
};

// Starts a message with the 38 bits the types share: type, repeat indicator 1 and MMSI. u()
// returns a reference to the temporary, and std::move takes its bit vector over instead of copying
// it.
Encoder head(int type, long mmsi) { return std::move(Encoder().u(6, type).u(2, 1).u(30, mmsi)); }

// Cuts the bits into six-bit characters and those into sentences of at most 56 characters. The
// type 21 case with a name extension has 356 bits: 60 characters with 4 fill bits, sent as 56 and
// 4 characters.
std::vector<std::string> toSentences(const std::vector<int>& bits) {
    const size_t chars = (bits.size() + 5) / 6;
    std::string payload;
    for (size_t k = 0; k < chars; k++) {
        int v = 0;
        // Bits past the end count as 0, which pads the last character on its right.
        for (size_t b = 6 * k; b < 6 * k + 6; b++) v = 2 * v + (b < bits.size() ? bits[b] : 0);
        // The reverse of binfrom6bit: the step from 48 to 56 jumps over the characters unused
        // between 'W' and '`'.
        payload.push_back(char(v < 40 ? v + 48 : v + 56));
    }
    const size_t n = (chars + 55) / 56;
    std::vector<std::string> out;
    for (size_t k = 0; k < n; k++) {
        // The padding is declared in the last sentence alone; earlier ones are full and say 0.
        const int fill = k + 1 == n ? int(6 * chars - bits.size()) : 0;
        // The sequence number, which ties fragments together, is left empty for a single sentence.
        // The leading '!' is added later, as the checksum does not cover it.
        std::string body = "AIVDM," + std::to_string(n) + "," + std::to_string(k + 1) + "," + (n > 1 ? "3" : "") + ",A," +
                           payload.substr(56 * k, 56) + "," + std::to_string(fill);
        int x = 0;
        for (char c : body) x ^= static_cast<unsigned char>(c);
        char tail[8];
        snprintf(tail, sizeof(tail), "*%02X", x);
        out.push_back("!" + body + tail);
    }
    return out;
}

// Gives the bit pattern of a signed value in a field of that width: -1234 in 18 bits is 262144 -
// 1234 = 260910.
int64_t twosField(int64_t v, int width) { return v & ((int64_t(1) << width) - 1); }

// Our value of one gpsdecode key; numbers compare as ours == gpsdecode x scale.
struct Field {
    // Name of the value in the JSON of gpsdecode. The key "#count" is no such name; it marks a
    // value to hold against ParseCase::count.
    std::string key;
    long value = 0;
    // Bridges the units of the short position fields. For -1234 tenths of a minute gpsdecode
    // prints -1234 while our record holds -1234000, so those fields carry 1000.
    long scale = 1;
    std::string text;
    // Chooses which member is compared: text if set, otherwise value.
    bool isText = false;
};
Field N(const char* key, long value, long scale = 1) { return Field{key, value, scale, "", false}; }
// Trims our text as gpsdecode does, so a comparison through T cannot notice surplus padding at the
// end.
Field T(const char* key, const std::string& s) { return Field{key, 0, 1, trimmed(s.c_str()), true}; }
// The count of repeated groups, checked against what the case encoded.
Field Count(long value) { return N("#count", value); }

// Bits of the fields as gpsdecode prints binary data: "<bits>:<hex>".
std::string hexData(const std::vector<std::pair<int, uint64_t>>& fields) {
    // Joins the fields before cutting hex digits, because fields such as 6 or 13 bits wide do not
    // end on a digit boundary. One 24-bit field of 0xABCDEF gives "24:abcdef". The total should be
    // a multiple of 4, as leftover bits get no digit.
    Encoder e;
    for (const auto& f : fields) e.u(f.first, int64_t(f.second));
    std::string out = std::to_string(e.bits.size()) + ":";
    for (size_t k = 0; k + 4 <= e.bits.size(); k += 4) {
        const int v = e.bits[k] * 8 + e.bits[k + 1] * 4 + e.bits[k + 2] * 2 + e.bits[k + 3];
        out.push_back("0123456789abcdef"[v]);
    }
    return out;
}

// Rebuilds the radio value from its parts: sync state from bit 17, a above the lowest aBits bits,
// b in those. For types 4 and 11 that is 1<<17 | 2<<14 | 1234 = 165074. b has to fit into aBits
// bits, or it runs into a.
long radio(long sync, long a, int aBits, long b) { return sync << 17 | a << aBits | b; }

// One encoded message with the way to read it back. parse returns the fields to compare and may be
// null, in which case readByType picks the reader by message type.
struct ParseCase {
    const char* what;
    std::vector<int> bits;
    int count; // repeated groups encoded, -1 for none
    std::function<std::vector<Field>(ais_state*)> parse;
};

const long kMmsi = 244123456;

// Builds the table of messages. The lambdas at the top encode or read the types that occur in
// several cases; the rest is written in place.
std::vector<ParseCase> parseCases() {
    // Types 4 and 11 share one layout of 168 bits, exactly 28 characters, so the type number is
    // the sole difference. The southern and western position exercises the sign handling.
    const auto base = [](int type) {
        return std::move(head(type, kMmsi).u(14, 2026).u(4, 12).u(5, 14).u(5, 17).u(6, 38).u(6, 5).u(1, 1)
                             .u(28, twosField(-1000000, 28)).u(27, twosField(-2000000, 27)).u(4, 1).u(10, 0).u(1, 1)
                             .u(2, 1).u(3, 2).u(14, 1234));
    };
    // Takes the parser as an argument, since both types fill an aismsg_4. Date and time are put
    // together as text because gpsdecode prints them as one timestamp.
    const auto readBase = [](ais_state* st, int (*f)(ais_state*, aismsg_4*)) {
        aismsg_4 r;
        EXPECT_EQ(f(st, &r), 0);
        char ts[32];
        snprintf(ts, sizeof(ts), "%04d-%02d-%02dT%02d:%02d:%02dZ", r.utc_year, r.utc_month, r.utc_day, r.utc_hour,
                 r.utc_minute, r.utc_second);
        return std::vector<Field>{N("type", r.msgid), N("repeat", r.repeat), N("mmsi", long(r.userid)), T("timestamp", ts),
                                  N("accuracy", r.pos_acc), N("lon", long(r.longitude)), N("lat", long(r.latitude)),
                                  N("epfd", r.pos_type), N("raim", r.raim),
                                  N("radio", radio(r.sync_state, r.slot_timeout, 14, r.sub_message))};
    };
    // Each acknowledgement adds 32 bits to the 40 in front: one makes 72 bits or 12 characters,
    // four make 168 bits or 28 characters. Numbers and sequence values differ per group, so
    // swapped groups show up.
    const auto acks = [](int type, int n) {
        Encoder e = head(type, kMmsi).u(2, 0);
        for (int k = 0; k < n; k++) e.u(30, 300000001 + k).u(2, k);
        return e.bits;
    };
    const auto readAcks = [](ais_state* st, int (*f)(ais_state*, aismsg_7*)) {
        aismsg_7 r;
        EXPECT_EQ(f(st, &r), 0);
        // The four destinations are compared whatever number was sent, and r is not cleared here.
        // The parser therefore has to set the unused ones itself.
        return std::vector<Field>{N("type", r.msgid), N("mmsi", long(r.userid)), N("mmsi1", long(r.destid_1)),
                                  N("mmsi2", long(r.destid_2)), N("mmsi3", long(r.destid_3)), N("mmsi4", long(r.destid_4)),
                                  Count(r.num_acks)};
    };
    // Grows with n: 88 bits for one request, 108 when the same station is asked for a second
    // message, 160 when a second station follows. These fill 15, 18 and 27 characters.
    const auto requests = [](int n) {
        Encoder e = head(15, kMmsi).u(2, 0).u(30, 444555666).u(6, 5).u(12, 100);
        if (n >= 2) e.u(2, 0).u(6, 3).u(12, 200);
        if (n >= 3) e.u(2, 0).u(30, 555666777).u(6, 1).u(12, 300).u(2, 0);
        return e.bits;
    };
    const auto reservations = [](int n) {
        Encoder e = head(20, kMmsi).u(2, 0);
        // A reservation is 30 bits: offset, number of slots, timeout, increment. The values depend
        // on k, so a parser that mixes up groups or members is caught.
        for (int k = 0; k < n; k++) e.u(12, 100 + k).u(4, k + 1).u(3, k).u(11, 50 + k);
        if (n == 1) e.u(2, 0); // to the octet boundary
        return e.bits;
    };
    // One command gives 92 bits and needs 4 spare bits to reach 96, or 16 characters. Two give 144
    // bits without padding, or 24 characters.
    const auto commands = [](int n) {
        Encoder e = head(16, kMmsi).u(2, 0).u(30, 666777888).u(12, 1000).u(10, 20);
        if (n == 2) e.u(30, 777888999).u(12, 2000).u(10, 30);
        else e.u(4, 0);
        return e.bits;
    };
    const auto aton = [](const std::string& name, const std::string& ext) {
        // The name always takes 20 characters in the fixed part of 272 bits. Longer names continue
        // in ext, which goes behind that part.
        Encoder e = head(21, kMmsi).u(5, 14).text(name, 20).u(1, 1).u(28, 1000000).u(27, twosField(-200000, 27));
        e.u(9, 1).u(9, 2).u(6, 3).u(6, 4).u(4, 7).u(6, 59).u(1, 1).u(8, 0).u(1, 0).u(1, 1).u(1, 0).u(1, 0);
        if (!ext.empty()) e.text(ext, int(ext.size()));
        return e.bits;
    };
    const auto channels = [](bool addressed) {
        Encoder e = head(22, kMmsi).u(2, 0).u(12, 2087).u(12, 2088).u(4, 1).u(1, 1);
        // The same 70 bits hold either two corners or two station numbers. A 30-bit number is
        // split: its upper 18 bits fill the longitude field, its lower 12 the top of the 17-bit
        // latitude field, with 5 spare bits below. 123456789 becomes 30140 and 3349<<5.
        if (addressed)
            e.u(18, 123456789 >> 12).u(17, (123456789 & 4095) << 5).u(18, 987654321 >> 12).u(17, (987654321 & 4095) << 5);
        else
            e.u(18, twosField(-1234, 18)).u(17, 4567).u(18, twosField(-1000, 18)).u(17, twosField(-2000, 17));
        // The flag that tells corners from station numbers comes after them, so a parser has to
        // read the 70 bits before it knows what they mean.
        return e.u(1, addressed).u(1, 1).u(1, 0).u(3, 4).u(23, 0).bits;
    };

    // The order of this table is the order in which gpsdecode sees the messages, and its output
    // lines are matched to the cases by position.
    return {
        {"type 4", base(4).bits, -1, [=](ais_state* st) { return readBase(st, parse_ais_4); }},
        {"type 11", base(11).bits, -1, [=](ais_state* st) { return readBase(st, parse_ais_11); }},
        {"type 6",
         head(6, kMmsi).u(2, 3).u(30, 987654321).u(1, 1).u(1, 0).u(16, 366 << 6 | 56).u(24, 0xABCDEF).bits, -1,
         [](ais_state* st) {
             aismsg_6 r;
             EXPECT_EQ(parse_ais_6(st, &r), 0);
             // app_id holds the area code above a 6-bit function number: 366<<6 | 56 = 23480,
             // which splits into 366 and 56 again. r.data is a reader of its own, standing at the
             // first bit of the binary data.
             return std::vector<Field>{N("mmsi", long(r.userid)), N("seqno", r.sequence), N("dest_mmsi", long(r.destination)),
                                       N("retransmit", r.retransmit), N("dac", r.app_id >> 6), N("fid", r.app_id & 63),
                                       T("data", hexData({{24, get_6bit(&r.data, 24)}}))};
         }},
        {"type 7, one", acks(7, 1), 1, [=](ais_state* st) { return readAcks(st, parse_ais_7); }},
        {"type 7, two", acks(7, 2), 2, [=](ais_state* st) { return readAcks(st, parse_ais_7); }},
        {"type 7, three", acks(7, 3), 3, [=](ais_state* st) { return readAcks(st, parse_ais_7); }},
        {"type 13, four", acks(13, 4), 4, [=](ais_state* st) { return readAcks(st, parse_ais_13); }},
        {"type 8", head(8, kMmsi).u(2, 0).u(16, 500 << 6 | 1).u(24, 0x123456).bits, -1,
         [](ais_state* st) {
             aismsg_8 r;
             EXPECT_EQ(parse_ais_8(st, &r), 0);
             return std::vector<Field>{N("mmsi", long(r.userid)), N("dac", r.app_id >> 6), N("fid", r.app_id & 63),
                                       T("data", hexData({{24, get_6bit(&r.data, 24)}}))};
         }},
        {"type 9",
         head(9, kMmsi).u(12, 300).u(10, 123).u(1, 1).u(28, twosField(-5000000, 28)).u(27, 3000000).u(12, 900).u(6, 33)
             .u(8, 0).u(1, 1).u(3, 0).u(1, 0).u(1, 1).u(1, 1).u(2, 3).u(13, 100).u(3, 5).u(1, 1).bits,
         -1,
         [](ais_state* st) {
             aismsg_9 r;
             EXPECT_EQ(parse_ais_9(st, &r), 0);
             // The radio value expected below is worked out from the encoded parts: 1<<19 | 3<<17
             // | 100<<4 | 5<<1 | 1 = 919115.
             EXPECT_EQ(r.comm_state, 1);
             return std::vector<Field>{
                 N("mmsi", long(r.userid)), N("alt", r.altitude), N("speed", r.sog), N("accuracy", r.pos_acc),
                 N("lon", long(r.longitude)), N("lat", long(r.latitude)), N("course", r.cog), N("second", r.utc_sec),
                 N("regional", r.regional), N("dte", r.dte), N("raim", r.raim),
                 // gpsd counts the selector bit into its radio field.
                 N("radio", long(r.comm_state) << 19 | long(r.itdma_sync_state) << 17 | long(r.itdma_slot_increment) << 4 |
                                long(r.itdma_num_slots) << 1 | r.itdma_keep_flag)};
         }},
        {"type 10", head(10, kMmsi).u(2, 0).u(30, 222333444).u(2, 0).bits, -1,
         [](ais_state* st) {
             aismsg_10 r;
             EXPECT_EQ(parse_ais_10(st, &r), 0);
             return std::vector<Field>{N("mmsi", long(r.userid)), N("dest_mmsi", long(r.destination))};
         }},
        {"type 12", head(12, kMmsi).u(2, 1).u(30, 333444555).u(1, 1).u(1, 0).text("HELLO WORLD", 11).bits, -1,
         [](ais_state* st) {
             aismsg_12 r;
             EXPECT_EQ(parse_ais_12(st, &r), 0);
             // Checks the length separately, since T() trims the text and would hide extra blanks
             // or '@' at the end.
             EXPECT_EQ(strlen(r.message), 11u);
             return std::vector<Field>{N("mmsi", long(r.userid)), N("seqno", r.sequence), N("dest_mmsi", long(r.destination)),
                                       N("retransmit", r.retransmit), T("text", r.message)};
         }},
        {"type 14", head(14, kMmsi).u(2, 0).text("SECURITE SECURITE", 17).bits, -1,
         [](ais_state* st) {
             aismsg_14 r;
             EXPECT_EQ(parse_ais_14(st, &r), 0);
             // 142 bits travel in 24 characters, or 144 bits. After the 40 header bits 104 remain:
             // 17 whole characters and 2 fill bits, which must not turn into an 18th.
             EXPECT_EQ(strlen(r.message), 17u);
             return std::vector<Field>{N("mmsi", long(r.userid)), T("text", r.message)};
         }},
        {"type 15, one", requests(1), 1, nullptr},
        {"type 15, two", requests(2), 2, nullptr},
        {"type 15, three", requests(3), 3, nullptr},
        {"type 16, one", commands(1), 1, nullptr},
        {"type 16, two", commands(2), 2, nullptr},
        {"type 17",
         head(17, kMmsi).u(2, 0).u(18, twosField(-1234, 18)).u(17, 4567).u(5, 0).u(6, 9).u(10, 100).u(13, 1000).u(3, 2)
             .u(5, 2).u(3, 1).u(24, 0x55AA55).u(24, 0x123456).bits,
         -1,
         [](ais_state* st) {
             aismsg_17 r;
             EXPECT_EQ(parse_ais_17(st, &r), 0);
             // gpsdecode prints the correction header and words as one run of data, so the parsed
             // members are joined again at their original widths, 88 bits in total. The two reads
             // of r.data return successive words, as a braced list is evaluated from left to
             // right.
             return std::vector<Field>{
                 N("mmsi", long(r.userid)), N("lon", long(r.longitude), 1000), N("lat", long(r.latitude), 1000),
                 T("data", hexData({{6, r.msg_type}, {10, r.station_id}, {13, r.z_count}, {3, r.seq_num}, {5, r.num_words},
                                    {3, r.health}, {24, get_6bit(&r.data, 24)}, {24, get_6bit(&r.data, 24)}}))};
         }},
        {"type 19",
         head(19, kMmsi).u(8, 0).u(10, 55).u(1, 1).u(28, 1000000).u(27, twosField(-200000, 27)).u(12, 1234).u(9, 300)
             .u(6, 20).u(4, 0).text("NORDIC STAR", 20).u(8, 36).u(9, 10).u(9, 20).u(6, 3).u(6, 4).u(4, 1).u(1, 1).u(1, 1)
             .u(5, 0).bits,
         -1,
         [](ais_state* st) {
             aismsg_19 r;
             EXPECT_EQ(parse_ais_19(st, &r), 0);
             return std::vector<Field>{
                 N("mmsi", long(r.userid)), N("speed", r.sog), N("accuracy", r.pos_acc), N("lon", long(r.longitude)),
                 N("lat", long(r.latitude)), N("course", r.cog), N("heading", r.true_heading), N("second", r.utc_sec),
                 T("shipname", r.name), N("shiptype", r.ship_type), N("to_bow", r.dim_bow), N("to_stern", r.dim_stern),
                 N("to_port", r.dim_port), N("to_starboard", r.dim_starboard), N("epfd", r.pos_type), N("raim", r.raim),
                 N("dte", r.dte)};
         }},
        {"type 20, one", reservations(1), 1, nullptr},
        {"type 20, two", reservations(2), 2, nullptr},
        {"type 20, four", reservations(4), 4, nullptr},
        {"type 21", aton("BUOY", ""), -1, nullptr},
        {"type 21, name extension", aton("CHANNEL MARKER NUMBE", "R 12 WEST SIDE"), -1, nullptr},
        {"type 22, corners", channels(false), -1, nullptr},
        {"type 22, addressed", channels(true), -1, nullptr},
        {"type 23",
         head(23, kMmsi).u(2, 0).u(18, 1234).u(17, twosField(-4567, 17)).u(18, twosField(-1000, 18)).u(17, 2000).u(4, 6)
             .u(8, 70).u(22, 0).u(2, 1).u(4, 9).u(4, 5).u(6, 0).bits,
         -1,
         [](ais_state* st) {
             aismsg_23 r;
             EXPECT_EQ(parse_ais_23(st, &r), 0);
             // The corners come as 18 and 17 bits in tenths of a minute, so 1234 has to turn up as
             // 1234000 in our record.
             return std::vector<Field>{
                 N("mmsi", long(r.userid)), N("ne_lon", long(r.NE_longitude), 1000), N("ne_lat", long(r.NE_latitude), 1000),
                 N("sw_lon", long(r.SW_longitude), 1000), N("sw_lat", long(r.SW_latitude), 1000),
                 N("stationtype", r.station_type), N("shiptype", r.ship_type),
                 N("interval", r.report_interval), N("quiet", r.quiet_time)};
         }},
        {"type 27",
         head(27, kMmsi).u(1, 1).u(1, 0).u(4, 5).u(18, twosField(-1234, 18)).u(17, twosField(-4567, 17)).u(6, 12).u(9, 270)
             .u(1, 1).u(1, 0).bits,
         -1,
         [](ais_state* st) {
             aismsg_27 r;
             EXPECT_EQ(parse_ais_27(st, &r), 0);
             // Position alone is scaled; speed and course are compared as they were sent.
             return std::vector<Field>{N("mmsi", long(r.userid)), N("accuracy", r.pos_acc), N("raim", r.raim),
                                       N("status", r.nav_status), N("lon", long(r.longitude), 1000),
                                       N("lat", long(r.latitude), 1000), N("speed", r.sog), N("course", r.cog),
                                       N("gnss", r.gnss_status)};
         }},
    };
}

// Readers of the types whose cases differ only in their bits.
std::vector<Field> readByType(int type, ais_state* st) {
    // Holds the readers for the cases with a null parse. They can be shared since the expected
    // values come from gpsdecode and the number of groups from the case.
    switch (type) {
    case 15: {
        aismsg_15 r;
        EXPECT_EQ(parse_ais_15(st, &r), 0);
        // Covers the second message and the second station even when the case encoded just one
        // request, so the parser has to give the absent ones a value.
        return {N("mmsi", long(r.userid)), N("mmsi1", long(r.destid1)), N("type1_1", r.msgid1_1),
                N("offset1_1", r.offset1_1), N("type1_2", r.msgid1_2), N("offset1_2", r.offset1_2),
                N("mmsi2", long(r.destid2)), N("type2_1", r.msgid2_1), N("offset2_1", r.offset2_1), Count(r.num_reqs)};
    }
    case 16: {
        aismsg_16 r;
        EXPECT_EQ(parse_ais_16(st, &r), 0);
        return {N("mmsi", long(r.userid)), N("mmsi1", long(r.destid_a)), N("offset1", r.offset_a),
                N("increment1", r.increment_a), N("mmsi2", long(r.destid_b)), N("offset2", r.offset_b),
                N("increment2", r.increment_b), Count(r.num_cmds)};
    }
    case 20: {
        aismsg_20 r;
        EXPECT_EQ(parse_ais_20(st, &r), 0);
        return {N("mmsi", long(r.userid)), N("offset1", r.offset1), N("number1", r.slots1), N("timeout1", r.timeout1),
                N("increment1", r.increment1), N("offset2", r.offset2), N("number2", r.slots2), N("timeout2", r.timeout2),
                N("increment2", r.increment2), N("offset3", r.offset3), N("number3", r.slots3), N("timeout3", r.timeout3),
                N("increment3", r.increment3), N("offset4", r.offset4), N("number4", r.slots4), N("timeout4", r.timeout4),
                N("increment4", r.increment4), Count(r.num_reservations)};
    }
    case 21: {
        aismsg_21 r;
        EXPECT_EQ(parse_ais_21(st, &r), 0);
        // gpsdecode joins name and extension: "CHANNEL MARKER NUMBE" and "R 12 WEST SIDE" give one
        // name. Our record keeps them apart, so they are joined here before comparing.
        return {N("mmsi", long(r.userid)), N("aid_type", r.aton_type), T("name", trimmed(r.name) + r.name_ext),
                N("accuracy", r.pos_acc), N("lon", long(r.longitude)), N("lat", long(r.latitude)), N("to_bow", r.dim_bow),
                N("to_stern", r.dim_stern), N("to_port", r.dim_port), N("to_starboard", r.dim_starboard),
                N("epfd", r.pos_type), N("second", r.utc_sec), N("off_position", r.off_position), N("raim", r.raim),
                N("virtual_aid", r.virtual_aton)};
    }
    case 22: {
        aismsg_22 r;
        EXPECT_EQ(parse_ais_22(st, &r), 0);
        std::vector<Field> f = {N("mmsi", long(r.userid)), N("channel_a", r.channel_a), N("channel_b", r.channel_b),
                                N("txrx", r.txrx_mode), N("power", r.power), N("addressed", r.addressed),
                                N("band_a", r.bw_a), N("band_b", r.bw_b), N("zonesize", r.tz_size)};
        // The flag decides which members hold the 70 shared bits; the others must be 0, so a
        // caller cannot take half a station number for a position.
        if (r.addressed) {
            f.push_back(N("dest1", long(r.addressed_1)));
            f.push_back(N("dest2", long(r.addressed_2)));
            EXPECT_EQ(r.NE_longitude, 0); // the corners hold no position
        } else {
            for (auto p : {N("ne_lon", long(r.NE_longitude), 1000), N("ne_lat", long(r.NE_latitude), 1000),
                           N("sw_lon", long(r.SW_longitude), 1000), N("sw_lat", long(r.SW_latitude), 1000)})
                f.push_back(p);
            EXPECT_EQ(r.addressed_1, 0u);
        }
        return f;
    }
    }
    // The empty list makes the caller's ASSERT_FALSE stop the test, so a new type without a reader
    // cannot pass unnoticed.
    ADD_FAILURE() << "no reader for type " << type;
    return {};
}

} // namespace

// Encodes the cases, lets gpsdecode decode them in one run, then parses each one and compares the
// fields its reader returns.
TEST(AISParser, OtherTypesMatchGpsdecode) {
    const std::vector<ParseCase> cases = parseCases();
    std::vector<std::string> all;
    for (const ParseCase& c : cases)
        for (const std::string& s : toSentences(c.bits)) all.push_back(s);
    TempDir dir;
    const std::vector<Json> ref = gpsdecode(dir, all);
    // Comparison goes by index, so a single message dropped by gpsdecode would set the following
    // cases against the wrong lines. The test stops here instead.
    ASSERT_EQ(ref.size(), cases.size()) << "gpsdecode output";
    for (size_t k = 0; k < cases.size(); k++) {
        const ParseCase& c = cases[k];
        SCOPED_TRACE(c.what);
        const Json& j = ref[k];
        ais_state st;
        memset(&st, 0, sizeof(st));
        // toSentences gives the same sentences for the same bits, so our parser sees exactly what
        // gpsdecode was given.
        ASSERT_EQ(assemble(&st, toSentences(c.bits)), 0);
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        ASSERT_EQ(st.msgid, num(j, "type"));
        const std::vector<Field> fields = c.parse ? c.parse(&st) : readByType(st.msgid, &st);
        ASSERT_FALSE(fields.empty());
        for (const Field& f : fields) {
            // The number of groups is held against what was encoded, not against gpsdecode: "type
            // 7, two" has to report 2.
            if (f.key == "#count")
                EXPECT_EQ(f.value, c.count) << "count of groups";
            else if (f.isText)
                EXPECT_EQ(f.text, str(j, f.key.c_str())) << f.key;
            else
                EXPECT_EQ(f.value, num(j, f.key.c_str()) * f.scale) << f.key;
        }
    }
}

namespace {

// Gives parsers with different record types one common signature by taking the record type and the
// parser as template arguments. That is what lets them sit in one table of function pointers.
template <typename R, int (*F)(ais_state*, R*)>
int callParse(ais_state* st, bool nullRecord) {
    R r;
    // Cleared so that a parser which adds to its record, as type 24 does with flags, starts from a
    // known state.
    memset(&r, 0, sizeof(r));
    return F(st, nullRecord ? nullptr : &r);
}

} // namespace

// Tests the length limits from both sides: the shortest and longest payload pass, one character
// less or more gives 2. It also pins 1 for a null record or state.
TEST(AISParser, AcceptedPayloadLengths) {
    // Lengths in payload characters (6 bits each).
    struct Case {
        int type;
        int (*parse)(ais_state*, bool);
        // Both limits are themselves accepted lengths.
        int shortest, longest;
        // Lengths inside the limits that are still refused. Type 16 fits one command in 16
        // characters or two in 24, and 17 and 23 match neither.
        std::vector<int> refusedBetween;
    } cases[] = {
        {1, callParse<aismsg_1, parse_ais_1>, 28, 28, {}},
        {2, callParse<aismsg_2, parse_ais_2>, 28, 28, {}},
        {3, callParse<aismsg_3, parse_ais_3>, 28, 28, {}},
        {4, callParse<aismsg_4, parse_ais_4>, 28, 28, {}},
        {5, callParse<aismsg_5, parse_ais_5>, 71, 71, {}},
        {6, callParse<aismsg_6, parse_ais_6>, 15, 168, {}},
        {7, callParse<aismsg_7, parse_ais_7>, 12, 28, {}},
        {8, callParse<aismsg_8, parse_ais_8>, 10, 168, {}},
        {9, callParse<aismsg_9, parse_ais_9>, 28, 28, {}},
        {10, callParse<aismsg_10, parse_ais_10>, 12, 12, {}},
        {11, callParse<aismsg_11, parse_ais_11>, 28, 28, {}},
        {12, callParse<aismsg_12, parse_ais_12>, 12, 168, {}},
        {13, callParse<aismsg_13, parse_ais_13>, 12, 28, {}},
        {14, callParse<aismsg_14, parse_ais_14>, 7, 168, {}},
        {15, callParse<aismsg_15, parse_ais_15>, 15, 27, {}},
        {16, callParse<aismsg_16, parse_ais_16>, 16, 24, {17, 23}},
        {17, callParse<aismsg_17, parse_ais_17>, 14, 136, {}},
        {18, callParse<aismsg_18, parse_ais_18>, 28, 28, {}},
        {19, callParse<aismsg_19, parse_ais_19>, 52, 52, {}},
        {20, callParse<aismsg_20, parse_ais_20>, 12, 27, {}},
        {21, callParse<aismsg_21, parse_ais_21>, 46, 60, {}},
        {22, callParse<aismsg_22, parse_ais_22>, 28, 28, {}},
        {23, callParse<aismsg_23, parse_ais_23>, 27, 28, {}},
        {24, callParse<aismsg_24, parse_ais_24>, 27, 28, {}},
        {27, callParse<aismsg_27, parse_ais_27>, 16, 28, {}},
    };
    const auto run = [](const Case& c, int chars, bool nullRecord) {
        ais_state st;
        memset(&st, 0, sizeof(st));
        init_6bit(&st.six_state);
        // A payload of '0' characters sets the fields to zero, which also makes the type 24
        // message a part A. The first character is then replaced by the type: 24 becomes 'H'.
        std::string payload(size_t(chars), '0');
        payload[0] = char(binto6bit(char(c.type)));
        // The longest payload tried is 169 characters, so the bits buffer has to take 170 bytes
        // with the terminator.
        strcpy(st.six_state.bits, payload.c_str());
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        return c.parse(&st, nullRecord);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(run(c, c.shortest, false), 0);
        EXPECT_EQ(run(c, c.longest, false), 0);
        EXPECT_EQ(run(c, c.shortest - 1, false), 2);
        EXPECT_EQ(run(c, c.longest + 1, false), 2);
        for (int n : c.refusedBetween) EXPECT_EQ(run(c, n, false), 2) << n << " characters";
        // The length is valid here, so the 1 comes from the null record and not from the length
        // check.
        EXPECT_EQ(run(c, c.shortest, true), 1);
        EXPECT_EQ(c.parse(nullptr, false), 1);
    }
}
