// The serialised block record: sizes, round trips, an independent Python
// writer and reader, refusal of cut and corrupted records, and a bounded
// mutation fuzz of the reader (it parses uploads from the network).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/iq_record.h"
#include "peer_util.h"

namespace {

// Prefix of the line the reader prints on stderr when it refuses a record. The tests compare whole
// lines, built as this text, a space, the reason and a newline, so a change to the signature
// printed there must be made here too.
const char* kFn = "static CpxBlock* IQData::deserialize(char*, uint64_t, bool)";

// A record is two heap allocations, the byte buffer and the struct that points to it. The buffer
// goes first, because its address is only known through the struct.
struct RecordFree {
    void operator()(SerializedBlock* s) const {
        if (!s) return;
        free(s->data);
        free(s);
    }
};
using Record = std::unique_ptr<SerializedBlock, RecordFree>;
struct BlockFree {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using Block = std::unique_ptr<CpxBlock, BlockFree>;

// A block with recognisable samples and metadata.
Block makeBlock(IQSampleType type, int channels, int length, const char* text) {
    Block b(CpxBlockAlloc(length, channels, type));
    b->length = uint32_t(length);
    b->center_freq = 1090000000;
    b->timestamp = 1700000000123;
    b->samplerate = 2400000;
    b->scale = 127.5f;
    b->offset = -0.25f;
    b->gps_fix = 1;
    b->latitude = 48.8566;
    b->longitude = 2.3522;
    b->altitude = 35.5;
    if (text) b->attributes = strdup(text);
    unsigned char* bytes = static_cast<unsigned char*>(b->data);
    // Bytes of payload: samples per channel, times channels, times the bytes of one complex
    // sample. 1000 CF32 samples on one channel give 1000 * 1 * 8 = 8000.
    size_t n = size_t(length) * channels * iqSampleWidth(type);
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and a payload
    // read from a slightly wrong offset does not compare equal.
    for (size_t k = 0; k < n; k++) bytes[k] = (unsigned char)(k * 37 + 11);
    // Overwrites the byte pattern with steps of a quarter from -3.0, values a float holds exactly,
    // so they also survive the trip through JSON text unchanged.
    if (type == CF32)  // keep CF32 payloads finite so equality holds
        for (size_t k = 0; k < n / 4; k++) static_cast<float*>(b->data)[k] = float(k) * 0.25f - 3.0f;
    return b;
}

// Binary mode and a string sized by the content keep the zero bytes of a record. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Deserialises and returns the one stderr line written, if any.
CpxBlock* parse(const std::string& bytes, bool copy, std::string* line) {
    // The capture surrounds just this one call, so the text belongs to this record alone and is
    // empty when the reader said nothing. GoogleTest allows one stderr capture at a time, so
    // callers must not have one open. The returned block is the caller's to free.
    testing::internal::CaptureStderr();
    CpxBlock* b = deserializeBlock(bytes.data(), bytes.size(), copy);
    *line = testing::internal::GetCapturedStderr();
    return b;
}

// Gives the tests that exchange files with the Python script their `dir`. The tests that stay in
// memory use plain TEST.
class RecordFiles : public peer::TempDirTest {};

} // namespace

TEST(Record, SizesAndTextTrailer) {
    Block plain = makeBlock(CF32, 1, 1000, nullptr);
    Record r1(serializeBlock(plain.get()));
    ASSERT_TRUE(r1);
    // 72 bytes of header, 1000 * 8 of samples and 4 for the text length, which is written even
    // when there is no text. A text adds its own bytes and one zero byte: 8076 + 2 + 1 = 8079
    // below.
    EXPECT_EQ(r1->size, 8076u);
    uint32_t L;
    memcpy(&L, r1->data + 72 + 8000, 4);
    EXPECT_EQ(L, 0u);

    Block texted = makeBlock(CF32, 1, 1000, "{}");
    Record r2(serializeBlock(texted.get()));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->size, 8079u);
    memcpy(&L, r2->data + 72 + 8000, 4);
    EXPECT_EQ(L, 2u);
    // The explicit count of 3 makes the closing zero part of the comparison. The stored length of
    // 2 leaves it out.
    EXPECT_EQ(std::string(r2->data + 8076, 3), std::string("{}\0", 3));
}

TEST(Record, RoundTripKeepsEveryRecordedField) {
    Block src = makeBlock(CF32, 1, 1000, "{}");
    // Set to nonzero values so that the zeros expected after reading show that neither field
    // travels in the record.
    src->id = 77;
    src->from_stream = 1;
    Record rec(serializeBlock(src.get()));
    ASSERT_TRUE(rec);
    // Both modes must give the same header and text. With copy off the samples are stepped over,
    // not loaded, yet the text behind them is still found.
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copy" : "header only");
        Block b(deserializeBlock(rec->data, rec->size, copy));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->id, 0);
        EXPECT_EQ(b->from_stream, 0);
        EXPECT_EQ(b->reserved, 0);
        // Capacity is not a field of its own in the record: it comes back equal to the length,
        // also when no samples were copied.
        EXPECT_EQ(b->capacity, 1000);
        EXPECT_EQ(b->length, 1000u);
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(b->type, CF32);
        EXPECT_EQ(b->center_freq, src->center_freq);
        EXPECT_EQ(b->timestamp, src->timestamp);
        EXPECT_EQ(b->samplerate, src->samplerate);
        EXPECT_EQ(b->scale, src->scale);
        EXPECT_EQ(b->offset, src->offset);
        EXPECT_EQ(b->gps_fix, 1);
        EXPECT_EQ(b->latitude, src->latitude);
        EXPECT_EQ(b->longitude, src->longitude);
        EXPECT_EQ(b->altitude, src->altitude);
        ASSERT_TRUE(b->attributes);
        EXPECT_STREQ(b->attributes, "{}");
        if (copy) {
            ASSERT_TRUE(b->data);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 64, 0u);
            EXPECT_EQ(memcmp(b->data, src->data, 8000), 0);
        } else {
            EXPECT_EQ(b->data, nullptr);
        }
    }
}

TEST(Record, UnrecordableBlocksGiveNoRecord) {
    EXPECT_EQ(serializeBlock(nullptr), nullptr);
    // Starts from a valid block and spoils one field at a time, so each refusal has a single
    // cause. The channel counts 0 and 17 lie just outside the range 1 to 16.
    Block b = makeBlock(CS16T, 2, 10, nullptr);
    b->channels = 0;
    EXPECT_EQ(serializeBlock(b.get()), nullptr);
    b->channels = 17;
    EXPECT_EQ(serializeBlock(b.get()), nullptr);
    // The channel count is made valid again first, otherwise the bad type below would be refused
    // for the wrong reason.
    b->channels = 2;
    b->type = IQSampleType(5);
    EXPECT_EQ(serializeBlock(b.get()), nullptr);
    b->type = CS16T;
    // The pointer is saved and put back at the end, because the block's deleter can reach the
    // sample memory only through this field.
    void* keep = b->data;
    b->data = nullptr;  // a header without samples
    EXPECT_EQ(serializeBlock(b.get()), nullptr);
    b->data = keep;
}

// Records from an independent writer (Python struct) read back field by
// field, and write back byte for byte.
TEST_F(RecordFiles, PythonWrittenRecordsReadBack) {
    // The type is a plain number here because it goes onto the script's command line: 0 CF32, 1
    // CS16, 2 CS8. The cases include 1 and 16 channels, the ends of the range, zero samples with
    // and without text, and a text with multi-byte UTF-8.
    struct Case {
        int type, channels, length;
        const char* text;
    } cases[] = {
        {0, 1, 1000, ""}, {0, 3, 257, "{\"a\":[1,2]}"}, {1, 1, 1, ""}, {1, 16, 300, "x"},
        {2, 2, 4096, "{\"label\":\"\xc3\xa9t\xc3\xa9\"}"}, {2, 1, 0, ""}, {0, 2, 0, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ch " << c.channels << " len " << c.length);
        std::string rec = dir + "/r.sdr", exp = dir + "/r.json";
        int status;
        // The text is passed in single quotes, so an empty one still counts as an argument and
        // double quotes get through. A new case must not contain a single quote.
        std::string out = peer::runScript("record_peer.py",
                                          "write " + rec + " " + exp + " " + std::to_string(c.type) + " " +
                                              std::to_string(c.channels) + " " + std::to_string(c.length) + " '" +
                                              c.text + "'",
                                          &status);
        ASSERT_EQ(status, 0) << out;
        nlohmann::json want = nlohmann::json::parse(readFile(exp));
        std::string bytes = readFile(rec);
        ASSERT_EQ(bytes.size(), want["size"].get<size_t>());
        std::string line;
        Block b(parse(bytes, true, &line));
        ASSERT_TRUE(b) << line;
        EXPECT_EQ(line, "");
        EXPECT_EQ(b->center_freq, want["center"].get<int64_t>());
        EXPECT_EQ(b->timestamp, want["timestamp"].get<int64_t>());
        EXPECT_EQ(b->samplerate, want["rate"].get<int64_t>());
        EXPECT_EQ(b->length, want["length"].get<uint32_t>());
        EXPECT_EQ(b->capacity, want["length"].get<int32_t>());
        EXPECT_EQ(b->channels, want["channels"].get<int>());
        EXPECT_EQ(int(b->type), want["type"].get<int>());
        EXPECT_EQ(b->scale, want["scale"].get<float>());
        EXPECT_EQ(b->offset, want["offset"].get<float>());
        // The script may write a nonzero flag other than 1. The reader turns any nonzero value
        // into 1.
        EXPECT_EQ(b->gps_fix, want["gps_fix"].get<int>() != 0 ? 1 : 0);
        EXPECT_EQ(b->latitude, want["latitude"].get<double>());
        EXPECT_EQ(b->longitude, want["longitude"].get<double>());
        EXPECT_EQ(b->altitude, want["altitude"].get<double>());
        // A text length of zero reads back as a null pointer, not as an empty string.
        if (*c.text)
            EXPECT_STREQ(b->attributes, c.text);
        else
            EXPECT_EQ(b->attributes, nullptr);
        const auto& payload = want["payload"];
        ASSERT_EQ(payload.size(), size_t(2 * c.channels * c.length));
        for (size_t k = 0; k < payload.size(); k++) {
            double got = c.type == 0   ? static_cast<float*>(b->data)[k]
                         : c.type == 1 ? static_cast<int16_t*>(b->data)[k]
                                       : static_cast<int8_t*>(b->data)[k];
            ASSERT_EQ(got, payload[k].get<double>()) << "value " << k;
        }
        // Our writer gives back the same bytes (the fix flag reads back as 0 or 1).
        Record again(serializeBlock(b.get()));
        ASSERT_TRUE(again);
        std::string expected = bytes;
        // Byte 43 is the fix flag, after 4 bytes of magic, three 8-byte numbers, length (4),
        // channels (2), type (1) and two 4-byte floats: 4 + 24 + 4 + 2 + 1 + 8 = 43. It is the one
        // byte allowed to differ from the file.
        expected[43] = want["gps_fix"].get<int>() != 0 ? 1 : 0;
        EXPECT_EQ(std::string(again->data, again->size), expected);
    }
}

// Records of our writer parse field by field in the independent reader.
TEST_F(RecordFiles, SerializedRecordsParseInPython) {
    struct Case {
        IQSampleType type;
        int channels, length;
        const char* text;
    } cases[] = {{CF32, 1, 100, nullptr}, {CS16T, 2, 33, "{\"k\":1}"}, {CS8T, 16, 5, "abc"}, {CS16T, 1, 0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " ch " << c.channels);
        Block b = makeBlock(c.type, c.channels, c.length, c.text);
        Record rec(serializeBlock(b.get()));
        ASSERT_TRUE(rec);
        std::string path = dir + "/w.sdr";
        // The size is given explicitly, since a record contains zero bytes that would end a C
        // string early.
        testutil::writeFile(path, std::string(rec->data, rec->size));
        int status;
        std::string out = peer::runScript("record_peer.py", "read " + path, &status);
        ASSERT_EQ(status, 0) << out;
        nlohmann::json got = nlohmann::json::parse(out);
        EXPECT_EQ(got["magic1"], 1);
        EXPECT_EQ(got["magic2"], 2);
        EXPECT_EQ(got["center"], b->center_freq);
        EXPECT_EQ(got["timestamp"], b->timestamp);
        EXPECT_EQ(got["rate"], b->samplerate);
        EXPECT_EQ(got["length"], b->length);
        EXPECT_EQ(got["channels"], b->channels);
        EXPECT_EQ(got["type"], int(b->type));
        // JSON numbers are parsed as doubles, so the value is narrowed to float before it is
        // compared with the float field.
        EXPECT_EQ(got["scale"].get<float>(), b->scale);
        EXPECT_EQ(got["offset"].get<float>(), b->offset);
        EXPECT_EQ(got["gps_fix"], 1);
        EXPECT_EQ(got["latitude"], b->latitude);
        EXPECT_EQ(got["longitude"], b->longitude);
        EXPECT_EQ(got["altitude"], b->altitude);
        std::string text = c.text ? c.text : "";
        EXPECT_EQ(got["text_length"], text.size());
        EXPECT_EQ(got["text"], text);
        // The trailer is what follows the counted text: nothing when there is no text, otherwise
        // the single zero byte.
        EXPECT_EQ(got["trailer"], text.empty() ? nlohmann::json::array() : nlohmann::json::array({0}));
        EXPECT_EQ(got["size"], rec->size);
        const auto& payload = got["payload"];
        ASSERT_EQ(payload.size(), size_t(2 * c.channels * c.length));
        for (size_t k = 0; k < payload.size(); k++) {
            double want = c.type == CF32    ? static_cast<float*>(b->data)[k]
                          : c.type == CS16T ? static_cast<int16_t*>(b->data)[k]
                                            : static_cast<int8_t*>(b->data)[k];
            ASSERT_EQ(payload[k].get<double>(), want) << "value " << k;
        }
    }
}

// Every cut of a record is refused and names the first field that is missing.
TEST(Record, CutRecordsNameTheMissingField) {
    Block src = makeBlock(CS16T, 2, 10, "ab");
    Record rec(serializeBlock(src.get()));
    ASSERT_TRUE(rec);
    // Payload size: 2 channels * 10 samples * 4 bytes = 80, so the whole record is 72 + 80 + 4 + 2
    // + 1 = 159 bytes.
    const size_t P = 2 * 10 * 4;
    ASSERT_EQ(rec->size, 72 + P + 4 + 2 + 1);
    // Gives the message for a record cut to `size` bytes. The limits rise, and the first one above
    // `size` is the end of the first incomplete field: 30 bytes pass 4, 12, 20 and 28 but not 32,
    // so the answer is #4. The numbers are not unique: #10 also stands for the second magic, and
    // #1 for the text length.
    auto expected = [&](size_t size) -> std::string {
        const struct {
            size_t below;
            const char* what;
        } table[] = {
            {4, "data too short #1"},   {12, "data too short #1"},  {20, "data too short #2"},
            {28, "data too short #3"},  {32, "data too short #4"},  {34, "data too short #5"},
            {35, "data too short #6"},  {39, "data too short #7"},  {43, "data too short #8"},
            {44, "data too short #9"},  {52, "data too short #10"}, {60, "data too short #11"},
            {68, "data too short #12"}, {72, "data too short #10"}, {72 + P, "data too short #13"},
            {76 + P, "data too short #1"}, {78 + P, "attribute text of 2 bytes runs past the record"},
        };
        for (const auto& t : table)
            if (size < t.below) return std::string(kFn) + " " + t.what + "\n";
        return "";
    };
    for (size_t size = 0; size < rec->size; size++) {
        SCOPED_TRACE(size);
        std::string line;
        // An exact-size copy, so a read past the end is a sanitizer error.
        std::string cut(rec->data, size);
        Block b(parse(cut, true, &line));
        // At 158 of 159 bytes the counted text is complete. The comparison as a C string also
        // shows that the block's copy is terminated although the input was not.
        if (size == rec->size - 1) {  // the text is whole, only its zero byte is missing
            ASSERT_TRUE(b);
            EXPECT_STREQ(b->attributes, "ab");
            continue;
        }
        EXPECT_FALSE(b);
        EXPECT_EQ(line, expected(size));
    }
    // Exactly 76 + P bytes of a record without text read back without text.
    Block bare = makeBlock(CS16T, 2, 10, nullptr);
    // Without text the record is 72 + 80 + 4 = 156 bytes, ending with the text length. One byte
    // less cuts into that length and is refused.
    Record r2(serializeBlock(bare.get()));
    std::string line;
    Block b(parse(std::string(r2->data, 76 + P), true, &line));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->attributes, nullptr);
    EXPECT_FALSE(parse(std::string(r2->data, 75 + P), true, &line));
    EXPECT_EQ(line, std::string(kFn) + " data too short #1\n");
}

// Header values that cannot be right are refused before anything is read
// or allocated by them.
TEST(Record, CorruptedHeadersAreRefused) {
    Block src = makeBlock(CF32, 1, 8, "{}");
    Record rec(serializeBlock(src.get()));
    const std::string good(rec->data, rec->size);
    // Returns a fresh copy of the valid record with `n` bytes overwritten at `off`, so the cases
    // do not affect one another.
    auto patched = [&](size_t off, const void* v, size_t n) {
        std::string s = good;
        memcpy(&s[off], v, n);
        return s;
    };
    const int32_t two = 2, one = 1;
    const uint16_t ch0 = 0, ch17 = 17, ch16 = 16;
    const uint8_t type3 = 3, type255 = 255;
    // 0x80000000 is one more than an int32 can hold. Nine samples need 72 bytes, while only 64 + 4
    // + 2 + 1 = 71 follow the header, so the length is refused by a single byte. A longer text in
    // `src` would let that case past the payload check.
    const uint32_t huge_len = 0x80000000u, wrap_len = 1u << 29, bad_text = 0xFFFFFFFFu, len9 = 9;
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"magic 1", patched(0, &two, 4), "Version magic not valid"},
        {"magic 2", patched(68, &one, 4), "Version magic #2 not valid"},
        {"no channel", patched(32, &ch0, 2), "channel count 0 not valid (1 to 16)"},
        {"17 channels", patched(32, &ch17, 2), "channel count 17 not valid (1 to 16)"},
        {"type 3", patched(34, &type3, 1), "sample type 3 not valid (0 CF32, 1 CS16, 2 CS8)"},
        {"type 255", patched(34, &type255, 1), "sample type 255 not valid (0 CF32, 1 CS16, 2 CS8)"},
        {"length past int32", patched(28, &huge_len, 4), "length 2147483648 not valid"},
        // 2^29 samples x 16 channels x 8 bytes is 2^36: zero in 32-bit arithmetic.
        {"payload wraps 32 bits", patched(32, &ch16, 2).replace(28, 4, std::string((const char*)&wrap_len, 4)),
         "data too short #13"},
        {"more samples than bytes", patched(28, &len9, 4), "data too short #13"},
        {"text length past the end", patched(72 + 64, &bad_text, 4),
         "attribute text of 4294967295 bytes runs past the record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        // A header-only read must make the same checks, the payload size included, even though it
        // copies no samples.
        for (bool copy : {true, false}) {
            EXPECT_FALSE(parse(c.bytes, copy, &line));
            EXPECT_EQ(line, std::string(kFn) + " " + c.line + "\n");
        }
    }
    // Captured by hand, because `parse` takes a string and cannot pass a null pointer. The claimed
    // size of 100 must not lead to a read.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(deserializeBlock(nullptr, 100, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kFn) + " data too short #1\n");
}

// Bounded random mutations of valid records: the reader never reads outside
// the bytes it is given (checked by ASan) and whatever it accepts is a sane
// block that writes back and reads again to the same header.
TEST(Record, MutatedRecordsAreReadSafely) {
    std::vector<std::string> seeds;
    for (auto [type, ch, len, text] : {std::tuple{CF32, 1, 16, "{}"}, std::tuple{CS16T, 3, 7, (const char*)nullptr},
                                       std::tuple{CS8T, 16, 2, "attr"}, std::tuple{CF32, 2, 0, (const char*)nullptr}}) {
        Block b = makeBlock(type, ch, len, text);
        Record r(serializeBlock(b.get()));
        seeds.emplace_back(r->data, r->size);
    }
    // A fixed seed, so a failing round comes up again when the test is rerun.
    std::mt19937_64 rng(20240402);
    // The reader reports every refusal on stderr: silence it for the run.
    fflush(stderr);
    // Keeps a second descriptor for the real stderr, which is needed to put it back after the
    // loop.
    int saved = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    size_t accepted = 0;
    const int kRounds = 30000;
    for (int round = 0; round < kRounds; round++) {
        std::string s = seeds[rng() % seeds.size()];
        // One to four edits pile up on the same string. An earlier cut may have left it short or
        // empty, so the edits that index into it check the size first.
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 6) {
            case 0: s.resize(rng() % (s.size() + 1)); break;                              // cut
            case 1: s.append(size_t(rng() % 9), char(rng())); break;                      // extend
            case 2: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;             // any byte
            // Offsets 28 to 34 hold length, channels and type. Values of 0 to 3 keep these bytes
            // near the valid range, so more mutants get past the first checks.
            case 3: if (s.size() > 34) s[28 + rng() % 7] = char(rng() % 4); break;        // length/ch/type
            case 4: if (s.size() >= 8) s.replace(s.size() - 4 - rng() % 4, 4, "\xff\xff\x00\x00"); break;
            default: if (s.size() > 72) s[72 + rng() % (s.size() - 72)] = 0; break;       // zero in payload/text
            }
        }
        // A heap block of exactly the record's size lets ASan catch a read one byte past the end,
        // which spare capacity in the string could hide. At least 1 byte is requested, so an empty
        // record still has a valid pointer.
        char* exact = static_cast<char*>(malloc(s.size() ? s.size() : 1));
        memcpy(exact, s.data(), s.size());
        Block b(deserializeBlock(exact, s.size(), (round & 1) != 0));
        // The input is released before the block is looked at, so a block that still pointed into
        // it would show up as a use after free.
        free(exact);
        if (!b) continue;
        accepted++;
        ASSERT_GE(b->channels, 1);
        ASSERT_LE(b->channels, 16);
        ASSERT_NE(iqSampleWidth(b->type), 0u);
        ASSERT_EQ(int64_t(b->capacity), int64_t(b->length));
        // Even rounds read the header only and leave no samples. `serializeBlock` refuses such a
        // block, so the write-back applies to odd rounds.
        if (!b->data) continue;
        Record again(serializeBlock(b.get()));
        ASSERT_TRUE(again);
        Block back(deserializeBlock(again->data, again->size, true));
        ASSERT_TRUE(back);
        ASSERT_EQ(back->length, b->length);
        ASSERT_EQ(back->channels, b->channels);
        ASSERT_EQ(back->type, b->type);
        ASSERT_EQ(memcmp(back->data, b->data, size_t(b->length) * b->channels * iqSampleWidth(b->type)), 0);
        // Null attributes are compared as an empty text, since a string cannot be built from a
        // null pointer.
        ASSERT_EQ(std::string(back->attributes ? back->attributes : ""), std::string(b->attributes ? b->attributes : ""));
    }
    // Flushed while descriptor 2 still points to /dev/null, so leftover refusal lines do not
    // appear on the restored stderr.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(devnull);
    // The mutations keep enough records valid to exercise the accepting path.
    EXPECT_GT(accepted, size_t(kRounds / 50));
}
