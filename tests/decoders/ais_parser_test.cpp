// AIS message parser against gpsdecode (gpsd-clients) on the same sentences:
// gpsd's documented sentence and sentences of our own test generator
// (tests/decoders/ais_gen.py); the expected values are what gpsdecode prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decoders/ais_parser.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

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
    Json out;
    size_t p = 0;
    while ((p = line.find('"', p)) != std::string::npos) {
        const size_t e = line.find('"', p + 1);
        if (e == std::string::npos || e + 1 >= line.size() || line[e + 1] != ':') {
            p = e == std::string::npos ? e : e + 1;
            continue;
        }
        const std::string key = line.substr(p + 1, e - p - 1);
        size_t v = e + 2;
        std::string value;
        if (line[v] == '"') {
            const size_t ve = line.find('"', v + 1);
            value = line.substr(v + 1, ve - v - 1);
            p = ve + 1;
        } else {
            size_t ve = line.find_first_of(",}", v);
            value = line.substr(v, ve - v);
            p = ve;
        }
        out[key] = value;
    }
    return out;
}

std::vector<Json> gpsdecode(const TempDir& dir) {
    const std::string in = dir.path() + "/in.txt";
    FILE* f = fopen(in.c_str(), "w");
    for (const auto& m : kMessages)
        for (const std::string& s : m) fprintf(f, "%s\r\n", s.c_str());
    fclose(f);
    std::vector<Json> out;
    FILE* p = popen(("timeout 30 " + std::string(kGpsdecode) + " -u < " + in).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (fgets(line, sizeof(line), p)) out.push_back(parseLine(line));
    pclose(p);
    return out;
}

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

std::string str(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? std::string("<none>") : it->second;
}

// Our text field without the padding gpsdecode leaves out.
std::string trimmed(const char* s) {
    std::string t(s);
    while (!t.empty() && (t.back() == ' ' || t.back() == '@')) t.pop_back();
    return t;
}

int assemble(ais_state* st, const std::vector<std::string>& sentences) {
    int r = -1;
    for (const std::string& s : sentences) {
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        r = assemble_vdm(st, buf.data());
    }
    return r;
}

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

TEST(AISParser, FieldsMatchGpsdecode) {
    TempDir dir;
    // gpsdecode prints a type 24 once both parts are in: one line fewer.
    const std::vector<Json> ref = gpsdecode(dir);
    ASSERT_EQ(ref.size() + 1, kMessages.size()) << "gpsdecode output";
    size_t line = 0;
    aismsg_24 r24;
    memset(&r24, 0, sizeof(r24));
    for (size_t k = 0; k < kMessages.size(); k++) {
        SCOPED_TRACE(kMessages[k][0]);
        ASSERT_LT(line, ref.size());
        const Json& j = ref[line];
        ais_state st;
        memset(&st, 0, sizeof(st));
        ASSERT_EQ(assemble(&st, kMessages[k]), 0);
        st.msgid = uint8_t(get_6bit(&st.six_state, 6));
        ASSERT_EQ(st.msgid, num(j, "type"));
        switch (st.msgid) {
        case 1:
        case 2: {
            aismsg_1 r;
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
            if (r24.part_number == 0) {
                EXPECT_EQ(trimmed(r24.name), str(j, "shipname"));
                EXPECT_EQ(r24.flags, 1);
                continue; // the same line holds part B
            } else {
                EXPECT_EQ(r24.ship_type, num(j, "shiptype"));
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
        line++;
    }
}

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
    for (const Case& c : cases) {
        ais_state st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(assemble(&st, c.sentences), c.result) << c.what;
    }
}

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
    EXPECT_EQ(get_6bit(&s, 3), 0u);
    EXPECT_EQ(get_6bit(&s, 5), 7u); // 001 + 11
    EXPECT_EQ(sixbit_length(&s), 4);
    EXPECT_EQ(get_6bit(&s, 10), 0x0Fu); // only 4 bits were left
    EXPECT_EQ(get_6bit(&s, 0), 0u);
    EXPECT_EQ(binfrom6bit('0'), 0);
    EXPECT_EQ(binfrom6bit('W'), 39);
    EXPECT_EQ(binfrom6bit('`'), 40);
    EXPECT_EQ(binfrom6bit('w'), 63);
    EXPECT_EQ(binfrom6bit('X'), -1);
    EXPECT_EQ(binto6bit(40), '`');
    EXPECT_EQ(ais2ascii(0), '@');
    EXPECT_EQ(ais2ascii(32), ' ');
    // ETA 07-14T18:45 in 20 bits: 0111 01110 10010 101101.
    init_6bit(&s);
    strcpy(s.bits, "Mlc@");
    timetag t;
    EXPECT_EQ(get_timetag(&s, &t), 0);
    EXPECT_EQ(t.month, 7);
    EXPECT_EQ(t.day, 14);
    EXPECT_EQ(t.hours, 18);
    EXPECT_EQ(t.minutes, 45);
    EXPECT_EQ(get_timetag(&s, &t), 2);
    EXPECT_EQ(get_timetag(nullptr, &t), 1);

    double lat, lon;
    pos2ddd(-20311380, -90726240, &lat, &lon);
    EXPECT_NEAR(lat, -33.8523, 1e-9);
    EXPECT_NEAR(lon, -151.2104, 1e-9);
    long la = 0x4000000L | 5, lo = 0x8000000L | 7;
    conv_pos(&la, &lo);
    EXPECT_EQ(la, 5 - 0x4000000L);
    EXPECT_EQ(lo, 7 - 0x8000000L);
    la = 0x10000L | 2;
    lo = 5;
    conv_pos27(&la, &lo);
    EXPECT_EQ(la, (2 - 0x10000L) * 1000);
    EXPECT_EQ(lo, 5000);
    int v = 0x80 | 3;
    conv_sign(0x80, &v);
    EXPECT_EQ(v, 3 - 0x80);
    char field[] = "12,34*";
    EXPECT_EQ(nmea_uint(field), 12);
    EXPECT_EQ(nmea_uint(nmea_next_field(field)), 34);
    EXPECT_EQ(nmea_next_field(nmea_next_field(nmea_next_field(field))), nullptr);
}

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
