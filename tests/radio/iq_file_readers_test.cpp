// Sample file readers from inside: positions, ids, stamps and resets,
// headers cut at every byte, files that shrink or lie about their sizes, and
// bounded mutation fuzzes of the record and block-header readers (they parse
// files of any origin).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/iq_record.h"
#include "radio/iq_file_readers.h"
#include "tests/testutil.h"

namespace {

// Builds sample files byte by byte, runs them through the flat, wave and block-recording readers
// and the two functions that read a block header and its samples, and compares the blocks, counts
// and error lines that come back. Small helpers produce the bytes and the fixture puts them in a
// temporary directory. Block and Owned release what a reader hands over: blocks through
// CpxBlockFree, plain arrays and headers through free. The two fuzz tests mutate files made by the
// same helpers, with fixed random seeds so that a failing round can be repeated.
struct BlockFree {
    void operator()(CpxBlock* b) const { CpxBlockFree(b); }
};
using Block = std::unique_ptr<CpxBlock, BlockFree>;
// For memory that has to go back through free, such as the arrays of readAll and getAllData; the
// default deleter of unique_ptr would call delete on it.
struct FreeDel {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDel>;

class Readers : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes its files to an
    // empty path.
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    std::string write(const std::string& name, const std::string& bytes) { return tmp.write(name, bytes); }
    testutil::TempDir tmp;
};

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The argument's type sets the width of the field, so callers cast: le(uint16_t(17)) gives two
// bytes, le(int32_t(7)) four.
template <typename T>
std::string le(T v) {
    return bytesOf(&v, sizeof v);
}

// One 54-byte block header.
std::string rfHeader(uint32_t version, double centre, float offset, float rate, uint32_t format, int32_t count) {
    // Appending field by field leaves no padding. The offsets are version 0, centre 4, offset 12,
    // rate 16, a marker word 20, format 24, four words from 28, six bytes from 44 and the count at
    // 50, which ends the header at 54.
    std::string h = le(version) + le(centre) + le(offset) + le(rate) + le(uint32_t(0xAABBCCDD)) + le(format);
    for (uint32_t k = 0; k < 4; k++) h += le(k + 10);
    h += std::string("\x01\x02\x03\x04\x05\x06", 6);
    return h + le(count);
}

// Sample k is (base + k, -(base + k)) in 8 bytes, so a value tells its position and a swap of real
// and imaginary parts shows.
std::string cf32(size_t n, float base) {
    std::vector<TYPECPX> s(n);
    for (size_t k = 0; k < n; k++) s[k] = {base + float(k), -base - float(k)};
    return bytesOf(s.data(), n * sizeof(TYPECPX));
}

// Lets serializeBlock lay out the record, then copies it to a string and frees both the data and
// the struct that held it. A null text leaves the block without attributes.
std::string recordOf(IQSampleType type, int channels, int length, const char* text) {
    Block b(CpxBlockAlloc(length, channels, type));
    b->length = uint32_t(length);
    b->timestamp = 1234;
    b->center_freq = 868000000;
    b->samplerate = 1000000;
    auto* bytes = static_cast<unsigned char*>(b->data);
    // The width is that of one sample of one channel: 3 samples of 2 CF32 channels fill 3 * 2 * 8
    // = 48 bytes. The pattern repeats only after 256 bytes, so shifted data is noticed.
    for (size_t k = 0; k < size_t(length) * channels * iqSampleWidth(type); k++) bytes[k] = (unsigned char)(k * 7 + 1);
    if (text) b->attributes = strdup(text);
    SerializedBlock* r = serializeBlock(b.get());
    std::string s(r->data, r->size);
    free(r->data);
    free(r);
    return s;
}

// Runs f with standard error captured; returns what was written.
template <typename F>
std::string stderrOf(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Sends standard error to /dev/null for a scope (fuzz runs refuse a lot).
class QuietStderr {
public:
    // Works on descriptor 2 itself. Flushing first sends text that is still buffered to the old
    // target, and the /dev/null descriptor can be closed at once because descriptor 2 keeps it
    // open.
    QuietStderr() {
        fflush(stderr);
        saved_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    // The flush has to come before dup2, or text buffered within the scope would appear on the
    // restored standard error.
    ~QuietStderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

} // namespace

TEST_F(Readers, RawBlocksAreStampedByPositionAndRestartAfterReset) {
    std::string path = write("r.cf32", cf32(10, 1.0f));
    FlatIQFileReader r(&path[0], 0);
    EXPECT_EQ(r.getSampleCount(), 10);
    // Counts of zero or less give no block and do not move the position: the first step below
    // still starts at stamp 0.
    EXPECT_EQ(r.nextBlock(0), nullptr);
    EXPECT_EQ(r.nextBlock(-5), nullptr);
    // The file holds ten samples. Two reads of 4 leave 2, so the INT32_MAX request gives length
    // and capacity 2 at position 8, where the first value is 1 + 8 = 9.
    struct Step {
        int n;
        int64_t stamp;
        uint32_t length;
        float first;
    } steps[] = {{4, 0, 4, 1.0f}, {4, 4, 4, 5.0f}, {INT32_MAX, 8, 2, 9.0f}};
    // The second pass expects the same stamps, so reset must rewind the sample position along with
    // the file.
    for (int pass = 0; pass < 2; pass++) {
        for (const Step& s : steps) {
            Block b(r.nextBlock(s.n));
            ASSERT_TRUE(b);
            EXPECT_EQ(b->id, 0);
            EXPECT_EQ(b->timestamp, s.stamp);
            EXPECT_EQ(b->length, s.length);
            EXPECT_EQ(b->capacity, int32_t(s.length));
            EXPECT_EQ(static_cast<TYPECPX*>(b->data)[0].re, s.first);
            EXPECT_EQ(static_cast<TYPECPX*>(b->data)[0].im, -s.first);
        }
        EXPECT_EQ(r.nextBlock(4), nullptr);
        EXPECT_TRUE(r.reset());
    }
}

TEST_F(Readers, ReadersWithoutFileGiveNothing) {
    std::string absent = tmp.file("absent");
    char dir[] = "/";
    // A missing name, a directory and a null path. The directory differs from the missing name in
    // that fopen for reading succeeds on it under Linux and only the reads fail.
    for (char* p : {&absent[0], dir, static_cast<char*>(nullptr)}) {
        for (int format : {0, 1, 2}) {
            FlatIQFileReader r(p, format);
            EXPECT_EQ(r.getSampleCount(), 0);
            EXPECT_EQ(r.nextBlock(16), nullptr);
            EXPECT_FALSE(r.reset());
            EXPECT_EQ(r.readAll(0), nullptr);
            EXPECT_EQ(r.readRaw(), nullptr);
        }
        WaveIQFileReader w(p);
        EXPECT_EQ(w.getSampleCount(), 0);
        EXPECT_EQ(w.getSampleRate(), 0.0f);
        EXPECT_EQ(w.nextBlock(16), nullptr);
        EXPECT_FALSE(w.reset());
        EXPECT_EQ(w.readAll(), nullptr);
        IQFileReader f(p);
        EXPECT_EQ(f.readAll(), 0u);
        EXPECT_EQ(f.getAllData(), nullptr);
    }
}

// A file that shrinks after it was counted: what is there is delivered, in
// either headerless format.
TEST_F(Readers, RawFileShorterThanCountedIsReported) {
    // Pair n is (n, -n). With 20000 pairs n stays within int16 and the modulo does not wrap;
    // sample 6199 divided by 32767 is the expected last value.
    std::vector<int16_t> pairs(2 * 20000);
    for (size_t k = 0; k < pairs.size(); k++) pairs[k] = int16_t(k % 2 ? -int(k / 2 % 30000) : int(k / 2 % 30000));
    struct Case {
        const char* what;
        int format;
        std::string bytes;
        // Ends inside sample 6200: 5 of its 8 bytes remain for CF32 and 3 of 4 for CS16. The
        // partial sample must not be counted.
        off_t cut;
        TYPECPX last;  // sample 6199
    };
    // Larger than stdio's buffer, so that the cut is seen.
    const Case cases[] = {
        {"CF32", 0, cf32(20000, 0.5f), 6200 * 8 + 5, {6199.5f, -6199.5f}},
        {"CS16", 1, bytesOf(pairs.data(), pairs.size() * 2), 6200 * 4 + 3, {6199 / 32767.0f, -6199 / 32767.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(std::string("shrinks.") + c.what, c.bytes);
        FlatIQFileReader r(&path[0], c.format);
        ASSERT_EQ(r.getSampleCount(), 20000);
        // Must follow the constructor, which took the count of 20000 from the full file.
        ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
        Owned<TYPECPX> all;
        EXPECT_EQ(stderrOf([&] { all.reset(r.readAll(c.format)); }), "Only 6200 over 20000 samples where read.\n");
        ASSERT_TRUE(all);
        // readAll lowers the count to what it found, so later callers do not index past the 6200
        // samples.
        EXPECT_EQ(r.getSampleCount(), 6200);
        EXPECT_FLOAT_EQ(all.get()[6199].re, c.last.re);
        EXPECT_FLOAT_EQ(all.get()[6199].im, c.last.im);
        EXPECT_EQ(r.nextBlock(8), nullptr);  // read whole once: the file is closed
        EXPECT_FALSE(r.reset());
    }
}

TEST_F(Readers, HeaderCutAtEveryByteGivesNoHeader) {
    const std::string full = rfHeader(7, 1e9, 12.5f, 2.4e6f, 2, 99);
    // Lengths 0 to 53, so every field is once the one that is cut and the last byte of the count
    // is once missing.
    for (size_t cut = 0; cut < full.size(); cut++) {
        std::string path = write("h", full.substr(0, cut));
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_EQ(read_header(f), nullptr) << cut;
        fclose(f);
    }
    std::string path = write("h", full);
    FILE* f = fopen(path.c_str(), "rb");
    Owned<rf_file_block> h(read_header(f));
    ASSERT_TRUE(h);
    // The reader consumes exactly the packed 54 bytes, so the payload starts at the file position
    // it leaves.
    EXPECT_EQ(ftell(f), 54);
    fclose(f);
    EXPECT_EQ(h->version, 7u);
    EXPECT_EQ(h->center_freq, 1e9);
    EXPECT_EQ(h->freq_offset, 12.5f);
    EXPECT_EQ(h->samplerate, 2.4e6f);
    EXPECT_EQ(h->field20, 0xAABBCCDDu);
    EXPECT_EQ(h->format, 2u);
    EXPECT_EQ(h->fields28[3], 13u);
    EXPECT_EQ(h->bytes44[5], 6);
    EXPECT_EQ(h->count, 99);
}

// Each block gets a fresh id from the process-wide counter and the header's
// centre, offset and rate as whole Hz; it holds no more samples than the
// rest of the file fills, whatever the header's count claims.
TEST_F(Readers, SampleBlocksOfTheBlockFormat) {
    // Centre and offset are added and then cut to whole Hz: 100e6 + 250.75 gives 100000250, and a
    // rate of 48000.5 gives 48000. Negative results become 0, as 10 - 20 does. A count of zero or
    // less, or a format other than 2, gives an empty block with centre and rate 0. No block comes
    // back when samples are promised but none are left.
    struct Case {
        const char* name;
        double centre;
        float offset, rate;
        uint32_t format;
        int32_t count;
        size_t present;  // samples in the file
        int64_t want_centre, want_rate;
        uint32_t want_length;
        bool want_block;
    } cases[] = {
        {"whole", 100e6, 250.75f, 1e6f, 2, 4, 4, 100000250, 1000000, 4, true},
        {"cut short", 100e6, 0.0f, 48000.5f, 2, 6, 2, 100000000, 48000, 2, true},
        {"below zero", 10.0, -20.0f, -1.0f, 2, 1, 1, 0, 0, 1, true},
        {"no samples", 1.0, 0.0f, 1.0f, 2, 0, 0, 0, 0, 0, true},
        {"negative count", 1.0, 0.0f, 1.0f, 2, -3, 1, 0, 0, 0, true},
        {"other format", 1e6, 0.0f, 1.0f, 1, 3, 3, 0, 0, 0, true},
        {"nothing left", 1e6, 0.0f, 1.0f, 2, 3, 0, 0, 0, 0, false},
        {"count past memory", 1e6, 0.0f, 1.0f, 2, INT32_MAX, 1, 1000000, 1, 1, true},
    };
    // Drawn before the loop as a lower bound. The ids are only required to grow, not to follow
    // each other without gaps.
    int32_t last_id = nextBlockId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is passed in memory, so the file holds only the payload and reading starts at
        // position 0.
        rf_file_block h{};
        h.center_freq = c.centre;
        h.freq_offset = c.offset;
        h.samplerate = c.rate;
        h.format = c.format;
        h.count = c.count;
        std::string path = write("b", cf32(c.present, 3.0f));
        FILE* f = fopen(path.c_str(), "rb");
        Block b(read_sample_block(f, &h));
        const long at = ftell(f);
        fclose(f);
        ASSERT_EQ(bool(b), c.want_block);
        if (!b) continue;
        EXPECT_GT(b->id, last_id);
        last_id = b->id;
        EXPECT_EQ(b->type, CF32);
        EXPECT_EQ(b->from_stream, 1);
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(b->length, c.want_length);
        EXPECT_EQ(b->center_freq, c.want_centre);
        EXPECT_EQ(b->samplerate, c.want_rate);
        EXPECT_EQ(b->timestamp, 0);
        if (c.format != 2) {
            EXPECT_EQ(at, 0);  // the payload is not read
        }
        for (uint32_t k = 0; k < b->length; k++) {
            const TYPECPX s = static_cast<TYPECPX*>(b->data)[k];
            const float want = k < c.present ? 3.0f + float(k) : 0.0f;
            EXPECT_EQ(s.re, want) << k;
        }
    }
}

TEST_F(Readers, BlockRecordingKeepsBlocksUntilCollected) {
    // Format 0 marks metadata, and its count is a length in bytes: the 3 here covers "xyz", which
    // the reader skips.
    std::string meta = rfHeader(1, 0, 0, 0, 0, 3) + "xyz";
    std::string path = write("rec", meta + rfHeader(0, 5e6, 0.5f, 8000, 2, 2) + cf32(2, 1.0f) +
                                        rfHeader(9, 0, 0, 0, 2, 3) + cf32(3, 10.0f));
    IQFileReader r(&path[0]);
    // The constructor has already passed the metadata and read the first sample block, so 2
    // samples and that block's header (version 0, not 1) are there before readAll.
    EXPECT_EQ(r.getTotalSamples(), 2u);
    // The reader's own centre keeps the fraction, unlike the center_freq of a block, which is
    // whole Hz.
    EXPECT_EQ(r.getCenterFrequency(), 5e6 + 0.5);
    EXPECT_EQ(r.getSampleRate(), 8000.0f);
    EXPECT_EQ(r.getHeader().version, 0u);
    // Returns the running total, not what this call added: 2 samples from the constructor plus 3
    // from the second block.
    EXPECT_EQ(r.readAll(), 5u);
    EXPECT_EQ(r.readAll(), 5u);  // the file is closed: nothing more
    Owned<TYPECPX> all(r.getAllData());
    ASSERT_TRUE(all);
    const float want[] = {1, 2, 10, 11, 12};
    for (int k = 0; k < 5; k++) EXPECT_EQ(all.get()[k].re, want[k]);
    EXPECT_EQ(r.getAllData(), nullptr);  // the blocks went with the first call
    // Metadata longer than the file, or a count that cannot be metadata.
    for (int32_t count : {1000, -1}) {
        // A valid one-sample block follows the text, so the total would be 1 if the reader went on
        // past the bad length.
        std::string p = write("meta", rfHeader(1, 0, 0, 0, 0, count) + "abc" + rfHeader(0, 1, 0, 1, 2, 1) + cf32(1, 1));
        IQFileReader m(&p[0]);
        EXPECT_EQ(m.readAll(), 0u) << count;
    }
    // A block claiming more than memory holds gives the samples that are there.
    std::string huge = write("huge", rfHeader(0, 1, 0, 1, 2, 1) + cf32(1, 1) + rfHeader(0, 1, 0, 1, 2, INT32_MAX) + cf32(4, 1));
    // The first block gives 1 sample and the second, which claims INT32_MAX, gives the 4 in the
    // file: 5 together.
    IQFileReader h(&huge[0]);
    EXPECT_EQ(h.readAll(), 5u);
}

TEST_F(Readers, RecordReaderRefusesWithOneLineAndNothingAllocatedFromTheFile) {
    const std::string fn = "CpxBlock* FlatIQFileReader::readRaw()";
    // Offsets the patches rely on: length 28, channel count 32, type 34, second magic 68, payload
    // 72. The payload takes 3 * 2 * 8 = 48 bytes, so the text length stands at 120.
    std::string good = recordOf(CF32, 2, 3, "t");
    // Replaces as many bytes as it inserts, in a copy, so the offsets of the other fields hold and
    // good stays intact for the next row.
    auto patched = [&](size_t off, const std::string& v) { return std::string(good).replace(off, v.size(), v); };
    // The three length rows fail at different limits. 0x80000000 does not fit an int32; 0x7FFFFFFF
    // fits but needs about 32 GiB at 16 bytes a sample; 1 << 24 needs 256 MiB, passes the length
    // check and fails on the data that is not there.
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"magic 7", patched(0, le(int32_t(7))), "Version magic not valid"},
        {"magic 2", patched(68, le(int32_t(0))), "Version magic #2 not valid"},
        {"no channel", patched(32, le(uint16_t(0))), "channel count 0 not valid (1 to 16)"},
        {"17 channels", patched(32, le(uint16_t(17))), "channel count 17 not valid (1 to 16)"},
        {"type 3", patched(34, le(uint8_t(3))), "sample type 3 not valid (0 CF32, 1 CS16, 2 CS8)"},
        {"length past int32", patched(28, le(uint32_t(0x80000000u))), "length 2147483648 not valid"},
        {"payload past memory", patched(28, le(uint32_t(0x7FFFFFFFu))), "length 2147483647 not valid"},
        {"payload past the file", patched(28, le(uint32_t(1u << 24))), "data too short #14"},
        {"text past the file", patched(72 + 48, le(uint32_t(0xFFFFFFF0u))), "data too short #18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good record in front shows that the reader gets as far as the bad one, and that what
        // it delivered earlier stays valid after the refusal.
        std::string path = write("bad.sdr", good + c.bytes + good);
        FlatIQFileReader r(&path[0], 2);
        EXPECT_EQ(r.getSampleCount(), 1);
        Block first(r.nextBlock(1));
        ASSERT_TRUE(first);
        EXPECT_STREQ(first->attributes, "t");
        EXPECT_EQ(stderrOf([&] { EXPECT_EQ(r.readRaw(), nullptr); }), fn + " " + c.line + "\n");
    }
    // After reset the same records come again.
    std::string path = write("two.sdr", good + recordOf(CS8T, 16, 1, nullptr));
    FlatIQFileReader r(&path[0], 2);
    for (int pass = 0; pass < 2; pass++) {
        // The two declarators are evaluated in order, so a is the first record in the file and b
        // the second.
        Block a(r.readRaw()), b(r.readRaw());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b->channels, 16);
        EXPECT_EQ(b->type, CS8T);
        EXPECT_EQ(b->attributes, nullptr);
        EXPECT_EQ(r.readRaw(), nullptr);
        EXPECT_TRUE(r.reset());
    }
}

// Bounded random mutations of record files: every record the reader accepts
// is sane and records again to the same bytes; the reader never reads or
// writes outside its buffers (checked by ASan) and always comes to an end.
TEST_F(Readers, MutatedRecordFilesAreReadSafely) {
    // Together the seeds hold the three sample types, records with and without text, several
    // channels and one record of length 0.
    const std::string seeds[] = {recordOf(CF32, 1, 5, "{}") + recordOf(CS16T, 3, 2, nullptr),
                                 recordOf(CS8T, 2, 4, "attr") + recordOf(CF32, 1, 0, nullptr) + recordOf(CS16T, 1, 1, "x")};
    std::mt19937_64 rng(8675309);
    const std::string path = tmp.file("fuzz.sdr");
    size_t accepted = 0;
    QuietStderr quiet;
    const int kRounds = 4000;
    for (int round = 0; round < kRounds; round++) {
        std::string s = seeds[rng() % 2];
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 6) {
            case 0: s.resize(rng() % (s.size() + 1)); break;                                  // cut
            case 1: s.append(size_t(rng() % 9), char(rng())); break;                          // extend
            case 2: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;                 // any byte
            // Offsets 28 to 34 are the first record's length, channel count and type. Values from
            // 0 to 3 often leave a plausible header, so that more rounds get past the first
            // checks.
            case 3: if (s.size() > 34) s[28 + rng() % 7] = char(rng() % 4); break;            // length/ch/type
            case 4: if (s.size() >= 8) s.replace(s.size() - 4 - rng() % 4, 4, "\xff\xff\x00\x00"); break;
            // One extra byte at or after the start of the first payload shifts everything behind
            // it, including the headers of later records.
            default: if (s.size() > 72) s.insert(72 + rng() % (s.size() - 72), 1, char(rng())); break;
            }
        }
        testutil::writeFile(path, s);
        FlatIQFileReader r(const_cast<char*>(path.c_str()), 2);
        // Bounds the round; the seeds hold at most three records.
        for (int k = 0; k < 64; k++) {
            Block b(r.nextBlock(1));
            if (!b) break;
            accepted++;
            ASSERT_GE(b->channels, 1);
            ASSERT_LE(b->channels, 16);
            ASSERT_NE(iqSampleWidth(b->type), 0u);
            ASSERT_EQ(int64_t(b->capacity), int64_t(b->length));
            ASSERT_TRUE(b->data || b->length == 0);
            SerializedBlock* again = serializeBlock(b.get());
            ASSERT_TRUE(again);
            Block back(deserializeBlock(again->data, again->size, true));
            free(again->data);
            free(again);
            ASSERT_TRUE(back);
            ASSERT_EQ(back->length, b->length);
            // An empty record may have null data, which memcmp must not be given even for zero
            // bytes.
            if (b->length) {
                ASSERT_EQ(memcmp(back->data, b->data, size_t(b->length) * b->channels * iqSampleWidth(b->type)), 0);
            }
        }
    }
    // Without this the test would also pass if the reader refused everything: more than 400
    // records have to be accepted in the 4000 rounds.
    EXPECT_GT(accepted, size_t(kRounds / 10));
}

// The same for the block-header format. Counts are kept small so that a
// mutated count does not make every round allocate gigabytes (huge counts
// have their own case above).
TEST_F(Readers, MutatedBlockRecordingsAreReadSafely) {
    // The counts stand at fixed places. In the first seed they are at 50, at 54 + 5 + 50 = 109
    // and, after 3 samples of 8 bytes, at 137 + 50 = 187. In the second they are at 50 and, after
    // 7 samples, at 110 + 50 = 160. A change to the seeds must be carried over to the list of
    // places below.
    const std::string seeds[] = {
        rfHeader(1, 0, 0, 0, 0, 5) + "meta!" + rfHeader(0, 1e8, 1, 1e6f, 2, 3) + cf32(3, 1) + rfHeader(0, 2e8, 0, 1, 2, 2) + cf32(2, 4),
        rfHeader(0, 4e8, -5, 2e6f, 2, 7) + cf32(7, 0) + rfHeader(3, 0, 0, 0, 1, 2) + cf32(2, 9)};
    std::mt19937_64 rng(1989);
    const std::string path = tmp.file("fuzz.rf");
    QuietStderr quiet;
    size_t samples = 0;
    for (int round = 0; round < 4000; round++) {
        std::string s = seeds[rng() % 2];
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 5) {
            case 0: s.resize(rng() % (s.size() + 1)); break;
            case 1: s.append(size_t(rng() % 17), char(rng())); break;
            case 2: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;
            case 3: if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 8); break;
            // Writes a number from -5 to 34 anywhere, so counts that are negative, zero or
            // slightly wrong come up often.
            default: if (s.size() >= 4) s.replace(rng() % (s.size() - 3), 4, le(int32_t(rng() % 40) - 5)); break;
            }
        }
        // Counts (and metadata lengths) at the known header places stay small.
        for (size_t at : {50, 109, 160, 187})
            if (s.size() >= at + 4) {
                int32_t c;
                // The places are not all multiples of 4, so the value is copied out instead of
                // read through an int32_t pointer.
                memcpy(&c, &s[at], 4);
                // The remainder keeps its sign, so negative counts are still tried: 5000 becomes
                // 904 and -4097 becomes -1.
                if (c > 4096 || c < -4096) s.replace(at, 4, le(int32_t(c % 4096)));
            }
        testutil::writeFile(path, s);
        IQFileReader r(const_cast<char*>(path.c_str()));
        const uint64_t first = r.getTotalSamples();
        const uint64_t total = r.readAll();
        // The total includes the samples the constructor read, so it cannot fall below the first
        // figure.
        ASSERT_GE(total, first);
        Owned<TYPECPX> all(r.getAllData());
        // No array comes back exactly when no samples were collected.
        ASSERT_EQ(bool(all), total > 0);
        samples += total;
    }
    EXPECT_GT(samples, 0u);
}
