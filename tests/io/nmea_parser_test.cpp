/*
 * Checks how a byte stream becomes NMEA sentences and errors, and that the result does not depend
 * on how the bytes are split between calls. Each entry of cases() goes through run(), which feeds
 * it to a new parser in one of three ways and collects the sentences announced by onSentence and
 * the messages thrown by readBuffer. The main test compares both lists with the entry. The
 * remaining tests call parseText, readLine, Event and the number conversions directly, for the
 * checksum values, the handler table and the limits of the conversions.
 */
#include "io/nmea_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// "$" body "*" XOR of the body in two hex digits, CR LF.
const char* kGGA = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
const char* kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

// Filled by position in run() and in cases(), so the order of the fields here is part of both.
struct Seen {
    std::string name, text, checksum;
    std::vector<std::string> params;
    // read tells that the line carried a checksum that could be read, ok that it also matches the
    // text. "$GPXXX,,b*1F" has read true and ok false.
    bool read = false, ok = false;
};

struct Outcome {
    std::vector<Seen> sentences;
    std::vector<std::string> errors;
};

// Chunk passes the whole input in one call, Bytes one byte per call, and Random pieces of 1 to 40
// bytes.
enum class Feed { Chunk, Bytes, Random };

Outcome run(const std::string& input, Feed mode, unsigned seed = 1) {
    nmea::NMEAParser p;
    Outcome out;
    // The values are copied into Seen while the handler runs, so nothing refers to the parser's
    // sentence after the call.
    p.onSentence += [&](const nmea::NMEASentence& s) {
        out.sentences.push_back({s.name, s.text, s.checksum, s.parameters, s.checksumIsCalculated, s.checksumOK()});
    };
    auto feed = [&](size_t from, size_t n) {
        // Caught for each call, so feeding goes on after a bad line. With Chunk there is no
        // further call: a good sentence behind the bad line must have been delivered before the
        // error left readBuffer.
        try {
            p.readBuffer(reinterpret_cast<const uint8_t*>(input.data()) + from, uint32_t(n));
        } catch (nmea::NMEAParseError& e) {
            out.errors.push_back(e.message);
        }
    };
    if (mode == Feed::Chunk) {
        feed(0, input.size());
    } else if (mode == Feed::Bytes) {
        for (size_t i = 0; i < input.size(); i++) feed(i, 1);
    } else {
        // A fixed seed gives the same pieces in each run, so a failure can be repeated from the
        // seed in its trace.
        std::mt19937 rng(seed);
        size_t i = 0;
        while (i < input.size()) {
            // The first operand caps the piece at what is left, so the last call does not read
            // past the end of the input.
            size_t n = std::min<size_t>(input.size() - i, 1 + rng() % 40);
            feed(i, n);
            i += n;
        }
    }
    return out;
}

struct Case {
    const char* what;
    std::string input;
    std::vector<Seen> expect;  // name, text (checked when not empty), checksum, params, read, ok
    std::string error;         // "" when none
};

std::vector<Case> cases() {
    // The limit counts the CR but not the LF: 7 bytes of "$GPXXX,", 1992 letters and the CR make
    // 2000. The next line has one letter more and is dropped without an error.
    std::string long2000 = "$GPXXX," + std::string(2000 - 8, 'A') + "\r\n";
    std::string long2001 = "$GPXXX," + std::string(2001 - 8, 'A') + "\r\n";
    // The comma behind the checksum makes this line invalid, and it is long enough for the error
    // to quote only its first 35 characters, followed by dots.
    std::string longInvalid = "$GPXXX,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa*11,\r\n";
    // A missing or wrong checksum is no parse error here: the sentence still arrives and its flags
    // tell the state. Of a longer checksum the low byte counts, so *147 is compared as 0x147 &
    // 0xFF = 0x47 and matches the GGA line.
    return {
        {"published GGA", kGGA,
         {{"GPGGA", "", "47",
           {"123519", "4807.038", "N", "01131.000", "E", "1", "08", "0.9", "545.4", "M", "46.9", "M", "", ""},
           true, true}},
         ""},
        {"garbage before dollar", std::string("xx,12*\r\ngarbage") + kRMC,
         {{"GPRMC", "", "6A", {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"},
           true, true}},
         ""},
        {"name after last dollar", std::string("$GP") + kRMC,
         {{"GPRMC", std::string("$GP") + std::string(kRMC).substr(0, std::string(kRMC).size() - 2), "6A",
           {"123519", "A", "4807.038", "N", "01131.000", "E", "022.4", "084.4", "230394", "003.1", "W"}, true, true}},
         ""},
        {"line of 2000 bytes", long2000, {{"GPXXX", "", "", {std::string(2000 - 8, 'A')}, false, false}}, ""},
        {"line of 2001 bytes dropped", long2001 + "$GPTXT\r\n", {{"GPTXT", "", "", {}, false, false}}, ""},
        {"LF without CR", "$GPXXX,a,b\n", {{"GPXXX", "$GPXXX,a,b", "", {"a", "b"}, false, false}}, ""},
        {"blanks inside fields", "$GPXXX,1 .5,\tb\r\n", {{"GPXXX", "$GPXXX,1.5,b", "", {"1.5", "b"}, false, false}},
         ""},
        {"lower-case checksum", std::string(kRMC).replace(std::string(kRMC).find("*6A"), 3, "*6a"),
         {{"GPRMC", "", "6a", {}, true, true}}, ""},
        {"three-digit checksum by low byte", std::string(kGGA).replace(std::string(kGGA).find("*47"), 3, "*147"),
         {{"GPGGA", "", "147", {}, true, true}}, ""},
        {"trailing comma without checksum", "$GPXXX,a,b,\r\n", {{"GPXXX", "", "", {"a", "b", ""}, false, false}}, ""},
        {"trailing comma after checksum", "$GPXXX,a,b*00,\r\n", {}, "[ERROR] Invalid text. (\"$GPXXX,a,b*00,\")"},
        {"empty first parameter", "$GPXXX,,b*1F\r\n", {{"GPXXX", "", "1F", {"", "b"}, true, false}}, ""},
        {"nothing after the name's comma", "$GPXXX,\r\n", {{"GPXXX", "", "", {""}, false, false}}, ""},
        {"TXT without checksum", "$GPTXT\r\n", {{"GPTXT", "", "", {}, false, false}}, ""},
        {"TXT name with checksum", "$GPTXT*4B\r\n", {}, "[ERROR] Invalid text. (\"$GPTXT*4B\")"},
        {"long invalid text is cut", longInvalid, {},
         "[ERROR] Invalid text. (\"" + longInvalid.substr(0, 35) + "...\")"},
        {"colon in a parameter", "$GPTXT,01,a:b\r\n", {},
         "[ERROR] Invalid character (non-alpha-num) in parameter 1 (from 0): \"a:b\""},
        {"star without digits", "$GPXXX,a*\r\n", {}, "[ERROR] Checksum '*' character at end, but no data."},
        {"non-hex checksum", "$GPXXX,a*G1\r\n", {},
         "[ERROR] parseInt() error. Parsed checksum string was not readable as hex. (\"G1\")"},
        {"comma first", "$,a,b\r\n", {}, "[ERROR] Invalid text. (\"$,a,b\")"},
        // A bad line costs only itself: the good ones around it still arrive.
        {"bad line among good ones", std::string(kGGA) + "$GPTXT,a=b\r\n" + kRMC,
         {{"GPGGA", "", "47", {}, true, true}, {"GPRMC", "", "6A", {}, true, true}},
         "[ERROR] Invalid character (non-alpha-num) in parameter 0 (from 0): \"a=b\""},
    };
}

TEST(NMEAParser, SentencesAndErrorsWhateverTheSplit) {
    for (const Case& c : cases()) {
        for (Feed mode : {Feed::Chunk, Feed::Bytes, Feed::Random}) {
            // Only the random split depends on the seed, so the other two modes run once.
            for (unsigned seed = 1; seed <= (mode == Feed::Random ? 5u : 1u); seed++) {
                SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(int(mode)) + " seed " +
                             std::to_string(seed));
                Outcome o = run(c.input, mode, seed);
                // Must be an ASSERT: the loop below indexes o.sentences by the length of the
                // expected list.
                ASSERT_EQ(o.sentences.size(), c.expect.size());
                for (size_t i = 0; i < c.expect.size(); i++) {
                    const Seen& e = c.expect[i];
                    const Seen& g = o.sentences[i];
                    EXPECT_EQ(g.name, e.name);
                    if (!e.text.empty()) {
                        EXPECT_EQ(g.text, e.text);
                    }
                    EXPECT_EQ(g.checksum, e.checksum);
                    // Empty params in an entry mean "not compared", except for GPTXT, where the
                    // sentence really has none and the empty list is the expected result.
                    if (!e.params.empty() || e.name == "GPTXT") {
                        EXPECT_EQ(g.params, e.params);
                    }
                    EXPECT_EQ(g.read, e.read);
                    EXPECT_EQ(g.ok, e.ok);
                }
                if (c.error.empty()) {
                    // The message after << is evaluated only when the check fails, and then there
                    // is at least one error for front() to return.
                    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
                } else {
                    // Compares the whole list, so a line split over many calls must still report
                    // its error exactly once.
                    EXPECT_EQ(o.errors, std::vector<std::string>{c.error});
                }
            }
        }
    }
}

TEST(NMEAParser, ChecksumValuesAndHandlerTable) {
    nmea::NMEAParser p;
    nmea::NMEASentence s;
    p.parseText(s, "$GPXXX,,b*1F");
    // valid() does not include the checksum match. The XOR of "GPXXX,,b" is 0x2D: G and P give
    // 0x17, the three X 0x4F, the two commas cancel out, and b gives 0x2D. The line says 0x1F and
    // is valid all the same.
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(s.parsedChecksum, 0x1F);
    EXPECT_EQ(s.calculatedChecksum, nmea::NMEAParser::calculateChecksum("GPXXX,,b"));
    EXPECT_EQ(nmea::NMEAParser::calculateChecksum(""), 0);

    int calls = 0;
    std::string got;
    p.setSentenceHandler("GPAAA", [&](const nmea::NMEASentence& x) {
        calls++;
        got = x.parameters.at(0);
    });
    // The line has no checksum and still reaches its handler; whether to refuse such a sentence is
    // left to the handler.
    p.readLine("$GPAAA,7");
    p.readLine("$GPZZZ,1");  // no handler: not an error
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, "7");
    std::string csv = p.getRegisteredSentenceHandlersCSV();
    // Reading an unknown name leaves an entry in the table, listed as not callable. The list
    // therefore also shows names that were merely seen.
    EXPECT_NE(csv.find("GPZZZ(not callable)"), std::string::npos) << csv;
    EXPECT_NE(csv.find("GPAAA"), std::string::npos);
    EXPECT_EQ(csv.find("GPAAA("), std::string::npos);

    // A handler's own error leaves the feeding call.
    p.setSentenceHandler("GPAAA", [](const nmea::NMEASentence&) { throw nmea::NMEAParseError("refused"); });
    try {
        p.readLine("$GPAAA,1");
        FAIL() << "no error";
    } catch (nmea::NMEAParseError& e) {
        EXPECT_EQ(e.message, "refused");
    }
}

TEST(NMEAParser, EventsCallInOrderOnlyWhenEnabled) {
    nmea::Event<void(int)> ev;
    std::vector<int> order;
    ev += [&](int v) { order.push_back(v); };
    ev += [&](int v) { order.push_back(v * 10); };
    ev(2);
    ev.enabled = false;
    ev(3);
    // 2 and 20 show that the handlers run in the order they were added. The 3 is missing because a
    // disabled event calls none of them.
    EXPECT_EQ(order, (std::vector<int>{2, 20}));
    nmea::Event<void(int)> empty;
    // A null handler is accepted when it is added and fails only when the event is called, with
    // the exception of an empty std::function.
    empty += nullptr;
    EXPECT_THROW(empty(1), std::bad_function_call);
}

TEST(NMEAParser, NumberConversions) {
    struct {
        std::string text;
        double value;
        std::string error;
    } doubles[] = {
        {"", 0.0, ""},
        {"545.4", 545.4, ""},
        {"12x", 0, "NumberConversionError: parseDouble() error in argument \"12x\", 'x' is not a number."},
        {"a", 0, "NumberConversionError: parseDouble() error in argument \"a\", 'a' is not a number."},
    };
    // An empty text is 0 and not an error, which is what lets empty NMEA fields through. In any
    // other text the message names the first character that does not belong to a number.
    for (auto& c : doubles) {
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_DOUBLE_EQ(nmea::parseDouble(c.text), c.value);
        } else {
            try {
                nmea::parseDouble(c.text);
                ADD_FAILURE() << "no error";
            } catch (nmea::NumberConversionError& e) {
                EXPECT_EQ(e.message, c.error);
            }
        }
    }
    EXPECT_EQ(nmea::parseInt(""), 0);
    // The base is given by the caller; without one the text is read as decimal.
    EXPECT_EQ(nmea::parseInt("1F", 16), 31);
    EXPECT_EQ(nmea::parseInt("-42"), -42);
    try {
        // The message names z and not 8, so a leading zero does not switch the reading to octal,
        // where 8 would already be wrong.
        nmea::parseInt("08z");
        ADD_FAILURE() << "no error";
    } catch (nmea::NumberConversionError& e) {
        EXPECT_STREQ(e.what(), "NumberConversionError: parseInt() error in argument \"08z\", 'z' is not a number.");
    }
}

}  // namespace
