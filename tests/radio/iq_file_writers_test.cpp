/*
 * Feeds blocks to FlatIQFileWriter and WaveIQWriter and checks the resulting bytes, file modes and
 * messages on standard error. makeBlock builds the input, and append takes the block over, so the
 * tests neither free nor touch it afterwards; appendFloat leaves its block with the caller. For
 * regular files doClose comes before the content is read back through readAll and valuesOf, or
 * through readWav. The pipe tests read through Fifo while the writer is still open. SeamWriter
 * replaces the write call where a test needs short writes, errors or a record of the calls.
 */
#include "radio/iq_file_writers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/iq_block_ops.h"
#include "base/iq_record.h"
#include "radio/iq_file_readers.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

// Gives an empty string for a missing file as well as for an empty one. A test that must tell them
// apart calls stat first.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A block of `channels` channels from interleaved I/Q values, channels one
// after another, in the given type.
CpxBlock* makeBlock(IQSampleType type, int channels, const std::vector<double>& iq) {
    // Two values per sample: 12 values over 3 channels give 2 samples per channel.
    const int len = int(iq.size() / 2 / size_t(channels));
    CpxBlock* b = CpxBlockAlloc(len, channels, type);
    b->length = uint32_t(len);
    // The rate of every block from here unless a test overrides it. The WAV tests rely on it.
    b->samplerate = 48000;
    // The values go in flat, so sample i of channel c starts at index 2 * (c * len + i). They must
    // fit the sample type, as the casts do not clip.
    for (size_t k = 0; k < iq.size(); k++) {
        if (type == CF32) static_cast<float*>(b->data)[k] = float(iq[k]);
        if (type == CS16T) static_cast<int16_t*>(b->data)[k] = int16_t(iq[k]);
        if (type == CS8T) static_cast<int8_t*>(b->data)[k] = int8_t(iq[k]);
    }
    return b;
}

// The file's values in the writer's output format.
std::vector<double> valuesOf(const std::string& bytes, FlatIQFileWriter::iqFormat f) {
    std::vector<double> v;
    // The argument serves just to pass a type: its value is not used.
    auto take = [&](auto zero) {
        using T = decltype(zero);
        // A value cut off at the end of the file is left out, so tests that care about the length
        // compare the number of values too.
        for (size_t o = 0; o + sizeof(T) <= bytes.size(); o += sizeof(T)) {
            T x;
            // Copied rather than cast, since the string's bytes need not be aligned for T.
            memcpy(&x, bytes.data() + o, sizeof x);
            v.push_back(double(x));
        }
    };
    // The record format matches none of these and would give an empty list.
    if (f == FlatIQFileWriter::iqCS16) take(int16_t());
    if (f == FlatIQFileWriter::iqCS8) take(int8_t());
    if (f == FlatIQFileWriter::iqCF32) take(float());
    return v;
}

// Writes one block through a new writer and returns the file's bytes.
std::string writeOne(const TempDir& dir, FlatIQFileWriter::iqFormat f, CpxBlock* b, int channel = 0) {
    // The same name each time and a truncating open, so a second call in one folder replaces the
    // first result. The block belongs to the writer after append.
    const std::string path = dir.file("out.raw");
    FlatIQFileWriter w(path.c_str(), f, true);
    w.append(b, channel);
    w.doClose();
    return readAll(path);
}

// The writer with its write call replaceable and a short stall limit.
class SeamWriter : public FlatIQFileWriter {
public:
    using FlatIQFileWriter::FlatIQFileWriter;
    // Must behave like write(2): return the count of bytes taken, which may be short, or -1 with
    // errno set. While it is empty the real write runs.
    std::function<long(int, const char*, size_t)> hook;
    // Shortens the wait for a pipe reader, so that the stall test need not sit through the normal
    // limit.
    void setStallLimit(int ms) { stall_limit_ms_ = ms; }

protected:
    long rawWrite(int fd, const char* data, size_t bytes) override {
        return hook ? hook(fd, data, bytes) : FlatIQFileWriter::rawWrite(fd, data, bytes);
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One conversion: interleaved I/Q of a single channel in input units, and the exact values wanted
// in the file in output units.
struct ConvCase {
    const char* name;
    IQSampleType in;
    FlatIQFileWriter::iqFormat out;
    std::vector<double> values;
    std::vector<double> expect;
};

TEST(FlatIQFileWriter, ConvertsEachInputTypeToEachFormat) {
    using W = FlatIQFileWriter;
    // Floats are multiplied by 32767 or 127, clipped symmetrically and cut toward zero: 0.5 *
    // 32767 = 16383.5 gives 16383, and -0.25 * 127 = -31.75 gives -31. 16-bit values become bytes
    // by a division by 256, where -255 gives 0; an arithmetic shift would give -1. Thus -128 can
    // come from 16-bit input, while floats stop at -127.
    const std::vector<ConvCase> cases = {
        {"half scale to CS16", CF32, W::iqCS16, {0.5, -0.5}, {16383, -16383}},
        {"half scale to CS8", CF32, W::iqCS8, {0.5, -0.5}, {63, -63}},
        {"full scale to CS16", CF32, W::iqCS16, {1.0, -1.0}, {32767, -32767}},
        {"beyond full scale clips in CS16", CF32, W::iqCS16, {1.5, -1.5, 1e9, -1e9}, {32767, -32767, 32767, -32767}},
        {"beyond full scale clips in CS8", CF32, W::iqCS8, {2.0, -3.0, 1e9, -1e9}, {127, -127, 127, -127}},
        {"NaN gives 0", CF32, W::iqCS16, {kNaN, 0.25}, {0, 8191}},
        {"NaN gives 0 in CS8", CF32, W::iqCS8, {kNaN, -0.25}, {0, -31}},
        {"truncated toward zero", CF32, W::iqCS16, {-0.99999 / 32767, 1.99999 / 32767}, {0, 1}},
        {"CF32 unchanged", CF32, W::iqCF32, {0.25, -1.75}, {0.25, -1.75}},
        {"CS16 full scale to CF32", CS16T, W::iqCF32, {32767, -32767}, {1.0, -1.0}},
        {"CS16 to CS8", CS16T, W::iqCS8, {32767, -32767}, {127, -127}},
        {"CS16 to CS8 toward zero", CS16T, W::iqCS8, {-255, 255}, {0, 0}},
        {"CS16 extremes to CS8", CS16T, W::iqCS8, {-32768, 256}, {-128, 1}},
        {"CS16 unchanged", CS16T, W::iqCS16, {-32768, 32767}, {-32768, 32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CpxBlock* b = makeBlock(c.in, 1, c.values);
        // The CF32 output divides by the block's scale, so 32767 must be set for full scale to
        // come out as 1.0.
        if (c.in == CS16T) b->scale = 32767.0f;
        EXPECT_EQ(valuesOf(writeOne(dir, c.out, b), c.out), c.expect);
    }
}

TEST(FlatIQFileWriter, StandAloneConversionsUseTheGivenOutputOrTheirOwnBuffer) {
    // The conversions work without a file, so a path that cannot be opened does no harm here.
    FlatIQFileWriter w("/nonexistent/never-opened", FlatIQFileWriter::iqCS16, true);
    const TYPECPX in[3] = {{0.5f, -0.5f}, {1.5f, -2.0f}, {0.0f, 1.0f}};
    CS16 given[3];
    // With an output given, the same pointer comes back and the writer's own buffer is not
    // involved.
    EXPECT_EQ(w.floatToshort(in, given, 3), given);
    // 1.5 and -2.0 are clipped to the symmetric limits, as in a file.
    EXPECT_EQ(given[1].i, 32767);
    EXPECT_EQ(given[1].q, -32767);

    // Without an output the result lies in a buffer of the writer: it is not to be freed by the
    // caller and lasts until the next such call.
    CS16* own = w.floatToshort(in, nullptr, 3);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own[0].i, 16383);
    // Equal or smaller requests reuse the buffer.
    CS8b* bytes = w.floatToByte(in, nullptr, 2);
    // The byte result overwrites the shorts in the same memory, so own[0] had to be checked before
    // this call.
    EXPECT_EQ(static_cast<void*>(bytes), static_cast<void*>(own));
    EXPECT_EQ(bytes[0].i, 63);

    const CS16 s[2] = {{-255, 255}, {-32768, 32767}};
    CS8b b8[2];
    w.shortToByte(s, b8, 2);
    EXPECT_EQ(b8[0].i, 0);
    EXPECT_EQ(b8[0].q, 0);
    // -32768 / 256 is exactly -128, and 32767 / 256 = 127.99 is cut to 127.
    EXPECT_EQ(b8[1].i, -128);
    EXPECT_EQ(b8[1].q, 127);
}

TEST(FlatIQFileWriter, CS16ToCF32AppliesTheBlocksScaleAndOffset) {
    struct Case {
        const char* name;
        float scale, offset;
        std::vector<double> values;
    };
    // Each value becomes (value - offset) / scale: with offset 100 and scale 2048, 2148 gives 1.0
    // and -1948 gives -1.0.
    const std::vector<Case> cases = {
        {"plain full scale", 32767.0f, 0.0f, {32767, -32767, 1, -32768, 12345, 0}},
        {"8-bit receiver", 127.0f, 0.0f, {127, -127, 64, -1}},
        {"offset and scale", 2048.0f, 100.0f, {2148, -1948, 100, 0}},
        {"scale below 1 only removes the offset", 0.5f, 10.0f, {10, 20, -30, 0}},
        {"scale 1 keeps the values", 1.0f, 0.0f, {32767, -5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CpxBlock* b = makeBlock(CS16T, 1, c.values);
        b->scale = c.scale;
        b->offset = c.offset;
        const auto got = valuesOf(writeOne(dir, FlatIQFileWriter::iqCF32, b), FlatIQFileWriter::iqCF32);
        ASSERT_EQ(got.size(), c.values.size());
        // A scale below 1 counts as 1. With scale 0.5 and offset 10, the value 20 therefore gives
        // 10, not 20.
        const double div = c.scale < 1.0f ? 1.0 : c.scale;
        for (size_t k = 0; k < got.size(); k++) {
            const float want = float((c.values[k] - c.offset) / div);
            // Within one step of the float nearest the exact quotient.
            EXPECT_LE(std::fabs(got[k] - want), std::fabs(want) * 1.2e-7) << k;
        }
    }
    // Full scale maps to exactly 1.0 (the hub's conversion does the same).
    TempDir dir;
    CpxBlock* b = makeBlock(CS16T, 1, {32767, -32767});
    b->scale = 32767.0f;
    // No tolerance here: full scale must hit 1.0 exactly, not merely come close.
    EXPECT_EQ(valuesOf(writeOne(dir, FlatIQFileWriter::iqCF32, b), FlatIQFileWriter::iqCF32),
              (std::vector<double>{1.0, -1.0}));
}

// Blocks longer than one conversion slice, of the second channel, with a
// tail: every sample converted by the per-sample rule, none lost or doubled
// at the slice edges.
TEST(FlatIQFileWriter, LongBlocksConvertWholeAcrossSlices) {
    using W = FlatIQFileWriter;
    // Three full slices of 16384 and a tail of 7, 49159 samples per channel.
    const int n = 3 * 16384 + 7;
    std::vector<double> f, s;
    for (int k = 0; k < 2 * 2 * n; k++) {
        // The peak of 1.01 goes just past full scale, so clipping is covered as well.
        f.push_back(std::sin(k * 0.001) * 1.01);
        // An odd multiplier runs through all 65536 values before one repeats, so samples near a
        // slice edge differ and a lost or doubled one shows.
        s.push_back(double(int16_t(uint16_t(k * 40503u))));
    }
    struct Case {
        IQSampleType in;
        W::iqFormat out;
    };
    for (const Case& c : {Case{CF32, W::iqCS16}, Case{CF32, W::iqCS8}, Case{CS16T, W::iqCF32}, Case{CS16T, W::iqCS8}}) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        TempDir dir;
        const std::vector<double>& v = c.in == CF32 ? f : s;
        CpxBlock* b = makeBlock(c.in, 2, v);
        b->scale = 32767.0f;
        const std::vector<double> got = valuesOf(writeOne(dir, c.out, b, 1), c.out);
        ASSERT_EQ(got.size(), size_t(2 * n));
        for (size_t k = 0; k < got.size(); k++) {
            // The second channel starts after the 2n values of the first.
            const double x = v[2 * size_t(n) + k];
            // The comparison is exact, so the order of operations matters: the CF32 case
            // multiplies by the float 1/32767 instead of dividing, which can differ in the last
            // bit.
            double want;
            if (c.in == CF32)
                want = c.out == W::iqCS16 ? iqblock::toCS16Value(float(x)) : iqblock::toCS8Value(float(x));
            else
                want = c.out == W::iqCS8 ? double(int8_t(int(x) / 256)) : double(float(x) * (1.0f / 32767.0f));
            ASSERT_EQ(got[k], want) << k;
        }
    }
}

TEST(FlatIQFileWriter, ChannelArgumentSelectsOneChannelOrNothing) {
    // Channel k holds the values k+1 and -(k+1).
    const std::vector<double> three = {1, -1, 1, -1, 2, -2, 2, -2, 3, -3, 3, -3};
    struct Case {
        int channel;
        std::vector<double> expect;
    };
    // Below 0 means channel 0. A number at or above the channel count writes nothing and does not
    // fall back to another channel.
    const std::vector<Case> cases = {
        {-7, {1, -1, 1, -1}}, {0, {1, -1, 1, -1}}, {1, {2, -2, 2, -2}},
        {2, {3, -3, 3, -3}},  {3, {}},             {1000, {}},
    };
    for (const auto fmt : {FlatIQFileWriter::iqCS16, FlatIQFileWriter::iqCF32}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "format " << fmt << " channel " << c.channel);
            TempDir dir;
            CpxBlock* b = makeBlock(CS16T, 3, three);
            b->scale = 32767.0f;
            const auto got = valuesOf(writeOne(dir, fmt, b, c.channel), fmt);
            std::vector<double> want = c.expect;
            // The table is in 16-bit units. CF32 output is divided by the block's scale of 32767.
            if (fmt == FlatIQFileWriter::iqCF32)
                for (auto& v : want) v /= 32767.0;
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < got.size(); k++) EXPECT_FLOAT_EQ(float(got[k]), float(want[k]));
        }
    }
}

TEST(FlatIQFileWriter, OpeningTruncatesOrAppendsAndAnEndBlockCreatesTheFile) {
    struct Case {
        const char* name;
        bool existing, truncate, end_only;
        std::string expect;
    };
    // The length is given because the text holds zero bytes, which would otherwise end it after
    // the first.
    const std::string samples("\x01\x00\x02\x00", 4);  // CS16 (1, 2)
    const std::vector<Case> cases = {
        {"append keeps old content", true, false, false, "HEAD" + samples},
        {"truncate replaces it", true, true, false, samples},
        {"end block alone creates an empty file", false, true, true, ""},
        {"end block alone, appending", false, false, true, ""},
        {"end block alone empties an existing file", true, true, true, ""},
        {"end block alone keeps it when appending", true, false, true, "HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("rec.cs16");
        if (c.existing) dir.write("rec.cs16", "HEAD");
        FlatIQFileWriter w(path.c_str(), FlatIQFileWriter::iqCS16, c.truncate);
        if (!c.end_only) w.append(makeBlock(CS16T, 1, {1, 2}), 0);
        // A block of length 0 marks the end of the stream. It adds no bytes but still opens the
        // file, so an empty recording leaves an empty file.
        w.append(CpxBlockAlloc(0, 1, CF32), 0);
        w.doClose();
        struct stat st;
        // Proves that the file exists, which an empty result from readAll would not.
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(readAll(path), c.expect);
    }
}

// A file the writer creates gets mode 0644 (less the umask), never an
// execute bit; an existing file keeps its own mode.
TEST(FlatIQFileWriter, CreatedFilesGetMode0644AndExistingOnesKeepTheirs) {
    struct Case {
        const char* name;
        bool existing, truncate;
        // The mask is set for each case, 0 included, so the result does not depend on the
        // environment. 0644 without the bits of 027 leaves 0640.
        mode_t umask_bits, expect;
    };
    const Case cases[] = {
        {"created, truncating", false, true, 0, 0644},
        {"created, appending", false, false, 0, 0644},
        {"created under umask 027", false, true, 027, 0640},
        {"existing, truncating", true, true, 0, 0600},
        {"existing, appending", true, false, 0, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("rec.cs16");
        if (c.existing) {
            dir.write("rec.cs16", "HEAD");
            // Differs from the mode of a new file, so a writer that replaced the file or changed
            // its mode would be noticed.
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        }
        FlatIQFileWriter w(path.c_str(), FlatIQFileWriter::iqCS16, c.truncate);
        // The file is created by the first append, not by the constructor, so the mask needs to
        // cover just that call. It belongs to the whole process and is put back before an
        // assertion can leave the test.
        const mode_t saved = umask(c.umask_bits);
        w.append(makeBlock(CS16T, 1, {1, 2}), 0);
        umask(saved);
        w.doClose();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Drops the file type bits and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, c.expect);
    }
}

TEST(FlatIQFileWriter, ReopensForAppendingAfterClose) {
    TempDir dir;
    const std::string path = dir.file("rec.cs16");
    // Truncation applies to the first open of a writer. The reopen after doClose must append, else
    // 1 and 2 would be lost.
    FlatIQFileWriter w(path.c_str(), FlatIQFileWriter::iqCS16, true);
    w.append(makeBlock(CS16T, 1, {1, 2}), 0);
    w.doClose();
    w.append(makeBlock(CS16T, 1, {3, 4}), 0);
    w.doClose();
    EXPECT_EQ(valuesOf(readAll(path), FlatIQFileWriter::iqCS16), (std::vector<double>{1, 2, 3, 4}));
}

TEST(FlatIQFileWriter, FailingOpenReportsAndTheNextBlockTriesAgain) {
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "truncating" : "appending");
        TempDir dir;
        // The folder "later" does not exist yet, so opening fails until the mkdir below.
        const std::string path = dir.file("later/rec.cs16");
        FlatIQFileWriter w(path.c_str(), FlatIQFileWriter::iqCS16, truncate);
        testing::internal::CaptureStderr();
        w.append(makeBlock(CS16T, 1, {1, 2}), 0);
        w.append(makeBlock(CS16T, 1, {5, 6}), 0);  // tried again, said once
        const std::string err = testing::internal::GetCapturedStderr();
        // Two failed blocks, one message. The wording depends on the opening mode.
        EXPECT_EQ(err, std::string(truncate ? "\33[43m[ERROR]\33[0m cannot open file for writing: "
                                            : "\33[43m[ERROR]\33[0m cannot open file for append/writing: ") +
                           path + "\n");
        ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
        w.append(makeBlock(CS16T, 1, {3, 4}), 0);
        w.doClose();
        // Blocks that met the failed open are dropped, not kept for later, so the file holds the
        // third block alone.
        EXPECT_EQ(valuesOf(readAll(path), FlatIQFileWriter::iqCS16), (std::vector<double>{3, 4}));
    }
}

TEST(FlatIQFileWriter, CS8InputIsReportedAndNotWritten) {
    for (const auto fmt : {FlatIQFileWriter::iqCS16, FlatIQFileWriter::iqCS8, FlatIQFileWriter::iqCF32}) {
        TempDir dir;
        testing::internal::CaptureStderr();
        // Holds for all three formats, even CS8 output, where the bytes could have been copied as
        // they are.
        EXPECT_EQ(writeOne(dir, fmt, makeBlock(CS8T, 1, {5, -5})), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "\33[43m[ERROR]\33[0m Format iqCS8 not implemented\n");
    }
}

TEST(FlatIQFileWriter, ShortAndInterruptedWritesStillWriteEveryByte) {
    TempDir dir;
    const std::string path = dir.file("rec.cf32");
    SeamWriter w(path.c_str(), FlatIQFileWriter::iqCF32, true);
    int calls = 0;
    w.hook = [&](int fd, const char* d, size_t n) -> long {
        // Each third call is interrupted before it writes a byte. The writer must repeat it from
        // the same position.
        if (++calls % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        // Seven is no multiple of the 4-byte float, so writes stop inside a value and the writer
        // must go on by bytes, not by samples. The 800 bytes need 115 successful calls.
        return long(::write(fd, d, std::min<size_t>(n, 7)));
    };
    std::vector<double> values;
    for (int k = 0; k < 200; k++) values.push_back(k * 0.001);
    w.append(makeBlock(CF32, 1, values), 0);
    w.doClose();
    const auto got = valuesOf(readAll(path), FlatIQFileWriter::iqCF32);
    ASSERT_EQ(got.size(), values.size());
    for (size_t k = 0; k < got.size(); k++) EXPECT_FLOAT_EQ(float(got[k]), float(values[k]));
}

TEST(FlatIQFileWriter, WriteErrorClosesReportsOnceAndTheNextBlockAppends) {
    TempDir dir;
    const std::string path = dir.file("rec.cs16");
    // Must be gone at the end, while the first block must stay: the reopen after the error may not
    // truncate again.
    dir.write("rec.cs16", "OLD!");
    SeamWriter w(path.c_str(), FlatIQFileWriter::iqCS16, true);  // the first open truncates
    int calls = 0;
    w.hook = [&](int fd, const char* d, size_t n) -> long {
        ++calls;
        // Call 1 is the first block. Calls 2 and 3 are the second one, 2 of its 4 bytes and then
        // the error. Call 4 is the third block.
        if (calls == 2) return long(::write(fd, d, 2));  // half written, then the failure
        if (calls == 3) {
            errno = EIO;
            return -1;
        }
        return long(::write(fd, d, n));
    };
    w.append(makeBlock(CS16T, 1, {1, 2}), 0);
    // Capturing starts after the first block, so the text compared belongs to the failing one.
    testing::internal::CaptureStderr();
    w.append(makeBlock(CS16T, 1, {3, 4}), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\33[43m[ERROR]\33[0m cannot write file " + path + ": " + strerror(EIO) + "\n");
    w.append(makeBlock(CS16T, 1, {5, 6}), 0);
    w.doClose();
    // The first block and the third: the half of the second that got out
    // goes, else every later sample would be read out of step.
    EXPECT_EQ(valuesOf(readAll(path), FlatIQFileWriter::iqCS16), (std::vector<double>{1, 2, 5, 6}));
}

// A full disk fails every block of a stream (five a second at 2 MS/s): the
// first failure is said at once, the next ones are counted, not said one by
// one, and the count goes out when the writer ends.
TEST(FlatIQFileWriter, RealWriteErrorIsSaidOnceThenCounted) {
    // On Linux this device opens normally but fails each write with ENOSPC, a full disk without
    // filling one.
    const std::string line = std::string("\33[43m[ERROR]\33[0m cannot write file /dev/full: ") + strerror(ENOSPC);
    // Held by pointer so that the test can end the writer at a chosen moment and capture what its
    // destructor prints.
    auto w = std::make_unique<FlatIQFileWriter>("/dev/full", FlatIQFileWriter::iqCS16, false);
    testing::internal::CaptureStderr();
    w->append(makeBlock(CS16T, 1, {1, 2, 3, 4}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    testing::internal::CaptureStderr();
    for (int k = 0; k < 200; k++) w->append(makeBlock(CS16T, 1, {1, 2, 3, 4}), 0);
    const std::string more = testing::internal::GetCapturedStderr();
    // One line is allowed, so a count that goes out during the loop does not fail the test; 200
    // failures must not give 200 lines.
    EXPECT_LE(std::count(more.begin(), more.end(), '\n'), 1) << more;
    testing::internal::CaptureStderr();
    w.reset();
    const std::string summary = testing::internal::GetCapturedStderr();
    // The closing count repeats the original message and adds the number in brackets, so it can be
    // matched to its cause.
    EXPECT_EQ(summary.rfind(line + " [", 0), 0u) << summary;
    EXPECT_NE(summary.find(" more like this since "), std::string::npos) << summary;
}

TEST(FlatIQFileWriter, RecordsKeepEveryChannelAndTheirTextsInOrder) {
    TempDir dir;
    const std::string path = dir.file("rec.sdr");
    FlatIQFileWriter w(path.c_str(), FlatIQFileWriter::iqRecord, true);
    // Two channels of one sample each, so the last value, 4, is the Q of channel 1.
    CpxBlock* a = makeBlock(CS16T, 2, {1, 2, 3, 4});
    a->attributes = strdup("");
    CpxBlock* b = makeBlock(CF32, 1, {0.5, -0.25});
    b->attributes = strdup("name=second");
    b->center_freq = 433920000;
    w.append(a, 7);  // the channel plays no part
    w.append(b, 0);
    w.append(CpxBlockAlloc(0, 1, CF32), 0);
    w.doClose();

    const std::string bytes = readAll(path);
    // The second record must start exactly at this offset. If the first were longer or shorter,
    // reading the second from here would go wrong.
    const uint64_t first = kRecordHeaderBytes + 2 * 4 + 4;  // no terminator after an empty text
    ASSERT_GT(bytes.size(), first);
    CpxBlock* ra = deserializeBlock(bytes.data(), first, true);
    CpxBlock* rb = deserializeBlock(bytes.data() + first, bytes.size() - first, true);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(ra->channels, 2);
    // Index 3 lies in the second channel, which shows that the channel argument of 7 neither
    // picked one channel nor dropped the block.
    EXPECT_EQ(static_cast<int16_t*>(ra->data)[3], 4);
    EXPECT_EQ(rb->type, CF32);
    EXPECT_EQ(rb->center_freq, 433920000);
    EXPECT_FLOAT_EQ(static_cast<float*>(rb->data)[1], -0.25f);
    ASSERT_NE(rb->attributes, nullptr);
    EXPECT_STREQ(rb->attributes, "name=second");
    // Blocks read back belong to the test, unlike those passed to append.
    CpxBlockFree(ra);
    CpxBlockFree(rb);
}

// --- named pipes ------------------------------------------------------------

struct Fifo {
    // Stays above path, whose initializer calls it: members are built in the order they are
    // declared.
    TempDir dir;
    std::string path = dir.file("pipe");
    // Negative while no reader is open. A test that closes the descriptor itself must set this
    // back, or the destructor closes it twice.
    int reader = -1;
    Fifo() {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        // The reading end comes first: without it, opening the pipe for writing would block, or
        // fail in non-blocking mode.
        openReader();
    }
    ~Fifo() {
        if (reader >= 0) close(reader);
    }
    // Non-blocking, so the open does not wait for a writer and a read from an empty pipe returns
    // at once.
    void openReader() { reader = open(path.c_str(), O_RDONLY | O_NONBLOCK); }
    // Reads what is there, at most `max` bytes.
    std::string take(size_t max) {
        std::string s(max, '\0');
        const ssize_t n = read(reader, &s[0], max);
        // An empty pipe, a missing writer and a read error all give an empty string, so callers
        // that wait for data must poll.
        s.resize(n > 0 ? size_t(n) : 0);
        return s;
    }
    // Bytes in the pipe that nobody has read yet, asked without taking them out.
    int waiting() {
        int n = 0;
        ioctl(reader, FIONREAD, &n);
        return n;
    }
};

TEST(FlatIQFileWriterFifo, ChunksOfAtMost16KiBEachWrittenWhenThePipeHasRoom) {
    Fifo f;
    ASSERT_GE(f.reader, 0);
    // The capacity is fixed because the numbers below are worked out from it.
    ASSERT_EQ(fcntl(f.reader, F_SETPIPE_SZ, 65536), 65536);
    // Another writer leaves 12 KiB of room, less than one chunk.
    const int other = open(f.path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    // 53248 bytes, or 13 pages of 4 KiB, which leave 3 pages free. The first chunk of 16 KiB thus
    // has to wait for the reader.
    const std::string filler(65536 - 12288, 'x');
    ASSERT_EQ(write(other, filler.data(), filler.size()), ssize_t(filler.size()));
    // The bytes stay in the pipe, since the reading end is still open.
    close(other);

    SeamWriter w(f.path.c_str(), FlatIQFileWriter::iqCS16, true);
    struct Seen {
        size_t bytes;
        int room;
    };
    std::vector<Seen> writes;
    // Notes the size asked for and the room in the pipe just before the real write.
    w.hook = [&](int fd, const char* d, size_t n) -> long {
        int waiting = 0;
        ioctl(fd, FIONREAD, &waiting);
        writes.push_back({n, 65536 - waiting});
        return long(::write(fd, d, n));
    };
    std::vector<double> values(20000);  // 10000 samples, 40000 bytes
    // Counts up from -30000 to -10001, so a lost or swapped chunk changes the content.
    for (size_t k = 0; k < values.size(); k++) values[k] = double(int(k % 60000) - 30000);
    CpxBlock* b = makeBlock(CS16T, 1, values);
    // Copied before append, because the block is gone afterwards.
    const std::string expect(static_cast<const char*>(b->data), 40000);

    // A slow reader: a page at a time.
    std::string got;
    // Must run beside append, which waits for room. The deadline lets join return even if bytes go
    // missing, so the test fails instead of hanging.
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < filler.size() + expect.size() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            got += f.take(4096);
        }
    });
    testutil::within(20000, "pipe writer", [&] { w.append(b, 0); });
    // After the join the text can be read without a lock.
    reader.join();

    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].bytes, 16384u);
    EXPECT_EQ(writes[1].bytes, 16384u);
    // The rest is 7232 bytes and goes out as one shorter chunk.
    EXPECT_EQ(writes[2].bytes, 40000u - 2 * 16384u);
    // With room for the whole chunk at the time of the call, the write neither blocks nor splits.
    for (const auto& s : writes) EXPECT_GE(size_t(s.room), s.bytes);
    ASSERT_EQ(got.size(), filler.size() + expect.size());
    // The filler comes out first, as a pipe keeps the order of its bytes.
    EXPECT_EQ(got.substr(filler.size()), expect);
}

TEST(FlatIQFileWriterFifo, LostReaderLosesTheBlockWithoutKillingTheProcess) {
    // A write to a pipe without a reader raises SIGPIPE, whose default action ends the process.
    // Setting the default makes the test depend on the writer's own handling, not on what the test
    // program set.
    struct sigaction dfl {}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);  // as in a program that does not ignore it
    Fifo f;
    ASSERT_GE(f.reader, 0);
    FlatIQFileWriter w(f.path.c_str(), FlatIQFileWriter::iqCS16, true);
    w.append(makeBlock(CS16T, 1, {1, 2}), 0);
    EXPECT_EQ(valuesOf(f.take(100), FlatIQFileWriter::iqCS16), (std::vector<double>{1, 2}));

    close(f.reader);
    // Keeps the destructor from closing the descriptor again.
    f.reader = -1;
    w.append(makeBlock(CS16T, 1, {3, 4}), 0);  // nobody reads: lost

    // A new reader gets later blocks through the same descriptor.
    f.openReader();
    ASSERT_GE(f.reader, 0);
    w.append(makeBlock(CS16T, 1, {5, 6}), 0);
    // The block sent while nobody read does not turn up late: the new reader sees 5 and 6 first.
    EXPECT_EQ(valuesOf(f.take(100), FlatIQFileWriter::iqCS16), (std::vector<double>{5, 6}));
    sigset_t pending;
    sigpending(&pending);
    // The signal may not be left pending either, else it would strike later, once it is unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    // Signal actions are shared by the whole process, so the old one goes back for the tests that
    // follow.
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(FlatIQFileWriterFifo, ReaderThatTakesNothingDoesNotHoldTheWriter) {
    Fifo f;
    ASSERT_GE(f.reader, 0);
    ASSERT_EQ(fcntl(f.reader, F_SETPIPE_SZ, 65536), 65536);
    SeamWriter w(f.path.c_str(), FlatIQFileWriter::iqCS16, true);
    // In milliseconds: far below the 10 seconds allowed for the append.
    w.setStallLimit(200);
    std::vector<double> values(2 * 50000);  // 200000 bytes, three times the pipe
    testing::internal::CaptureStderr();
    testutil::within(10000, "stalled pipe writer", [&] { w.append(makeBlock(CS16T, 1, values), 0); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\33[43m[ERROR]\33[0m pipe reader takes nothing, block dropped: " + f.path + "\n");
    // Four chunks of 16384 fill the pipe exactly. The fifth finds no room and is dropped with the
    // rest of the block.
    EXPECT_EQ(f.waiting(), 65536);  // what fitted is there, in whole chunks
}

// --- WAV --------------------------------------------------------------------

struct WavContent {
    // Zeros and no frames stand for a file that could not be opened, so a comparison with real
    // content fails.
    int channels = 0, rate = 0;
    std::vector<short> frames;
};

WavContent readWav(const std::string& path) {
    WavContent c;
    // Cleared because libsndfile wants the format field to be 0 when it opens such a file for
    // reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return c;
    c.channels = info.channels;
    c.rate = info.samplerate;
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A frame holds one value per channel, so the list is frames times channels long, interleaved.
    c.frames.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(f, c.frames.data(), info.frames);
    sf_close(f);
    return c;
}

TEST(WaveIQWriter, WritesOneChannelAsStereo16BitAtTheFirstBlocksRate) {
    struct Case {
        const char* name;
        IQSampleType type;
        int channel;
        // Channels one after another: in the 8-value rows the first four values are the 2 samples
        // of channel 0, the rest those of channel 1.
        std::vector<double> values;  // two channels
        std::vector<short> expect;
    };
    const std::vector<Case> cases = {
        {"CS16 unchanged", CS16T, 0, {100, -100, 7, 8, 1, 2, 3, 4}, {100, -100, 7, 8}},
        {"CS16 second channel", CS16T, 1, {100, -100, 7, 8, 1, 2, 3, 4}, {1, 2, 3, 4}},
        {"below 0 is channel 0", CS16T, -3, {100, -100, 7, 8, 1, 2, 3, 4}, {100, -100, 7, 8}},
        {"no such channel", CS16T, 2, {100, -100, 7, 8, 1, 2, 3, 4}, {}},
        {"CS8 is not written", CS8T, 0, {1, 2, 3, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("out.wav");
        WaveIQWriter w(path.c_str(), true);
        CpxBlock* b = makeBlock(c.type, 2, c.values);
        // Overrides the usual 48000, so the rate in the file can come from nowhere but the block.
        b->samplerate = 250000;
        w.append(b, c.channel);
        EXPECT_EQ(w.getSampleRate(), 250000);
        w.doClose();
        const WavContent got = readWav(path);
        // The file and its header are there even in the cases where no sample is written.
        EXPECT_EQ(got.channels, 2);
        EXPECT_EQ(got.rate, 250000);
        EXPECT_EQ(got.frames, c.expect);
    }
}

TEST(WaveIQWriter, FloatSamplesSaturateBeyondFullScale) {
    TempDir dir;
    const std::string path = dir.file("out.wav");
    WaveIQWriter w(path.c_str(), false);
    w.append(makeBlock(CF32, 1, {0.5, -0.5, 1.5, -1.5, 0, 1.0}), 0);
    CpxBlock* later = makeBlock(CF32, 1, {0.25, 0.25});
    // A WAV header holds one rate for the whole file, so later blocks are written as they are,
    // without resampling.
    later->samplerate = 8000;  // the first block's rate stays
    w.append(later, 0);
    w.doClose();
    const WavContent got = readWav(path);
    EXPECT_EQ(got.rate, 48000);
    ASSERT_EQ(got.frames.size(), 8u);
    // Rounded to the nearest, unlike the flat writer: 0.5 * 32767 = 16383.5 gives 16384, where
    // that one gives 16383. The clipping also reaches down to -32768 here, not just to -32767.
    const std::vector<short> expect = {16384, -16384, 32767, -32768, 0, 32767, 8192, 8192};
    EXPECT_EQ(got.frames, expect);
}

TEST(WaveIQWriter, SixteenBitSamplesThroughFloatsComeBackUnchanged) {
    // Every int16 value as I and Q, as a 16-bit receiver hands them over,
    // converted to floats the way its hub does (value / 32767).
    std::vector<double> iq;
    for (int v = -32768; v <= 32767; v++) {
        iq.push_back(v);
        iq.push_back(-1 - v);
    }
    CpxBlock* b = makeBlock(CS16T, 1, iq);
    b->scale = 32767.0f;
    // Converts in place, so b is the same block with float data afterwards.
    do_cs16_to_f32(b);
    ASSERT_EQ(b->type, CF32);
    TempDir dir;
    const std::string first = dir.file("first.wav"), second = dir.file("second.wav");
    {
        WaveIQWriter w(first.c_str(), false);
        w.append(b, 0);
        w.doClose();
    }
    const WavContent got = readWav(first);
    ASSERT_EQ(got.frames.size(), iq.size());
    // -32768 becomes about -1.00003 as a float and must still return as -32768, so the lower limit
    // may not be -32767. Rounding to the nearest matters as well: a product just under a whole
    // number would be cut to its neighbour.
    for (size_t k = 0; k < iq.size(); k++) ASSERT_EQ(got.frames[k], short(iq[k])) << "value " << k;
    // Read back and written again: the same file content.
    {
        // A second pass shows that repeated reading and writing does not let the values drift.
        WaveIQFileReader r(first.c_str());
        WaveIQWriter w(second.c_str(), false);
        while (CpxBlock* next = r.nextBlock(10000)) w.append(next, 0);
        w.doClose();
    }
    // The inner scope has ended both reader and writer by now, so the second file is complete.
    EXPECT_EQ(readWav(second).frames, got.frames);
}

TEST(WaveIQWriter, UnopenableFileDropsBlocksUntilItCanBeWritten) {
    TempDir dir;
    const std::string path = dir.file("later/out.wav");
    WaveIQWriter w(path.c_str(), false);
    testing::internal::CaptureStderr();
    w.append(makeBlock(CS16T, 1, {1, 2}), 0);
    // The message carries the system's reason, here the missing folder.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot create WAV file " + path + ": " + strerror(ENOENT)),
              std::string::npos);
    CpxBlock* no_rate = makeBlock(CS16T, 1, {3, 4});
    // The folder exists from the next line on, so the rate of 0 is what keeps this block out of
    // the file.
    no_rate->samplerate = 0;
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
    w.append(no_rate, 0);  // a file needs a rate
    w.append(makeBlock(CS16T, 1, {5, 6}), 0);
    w.doClose();
    // Neither the block that met the failed open nor the one without a rate is kept for later.
    EXPECT_EQ(readWav(path).frames, (std::vector<short>{5, 6}));
}

TEST(WaveIQWriter, FloatBlocksMakeAOneChannelFile) {
    TempDir dir;
    const std::string path = dir.file("mono.wav");
    WaveIQWriter w(path.c_str(), false);
    FloatBlock* b = FloatBlockAlloc(3);
    b->length = 3;
    // WAV rates are whole numbers: the fraction is cut off, not rounded up to 11026.
    b->samplerate = 11025.9;
    b->data[0] = 0.5f;
    b->data[1] = -1.0f;
    b->data[2] = 0.0f;
    w.appendFloat(b);
    // The same three samples again, which gives 6 frames. The block must still be intact after the
    // first call.
    w.appendFloat(b);  // the block stays with the caller
    FloatBlockFree(b);
    w.doClose();
    const WavContent got = readWav(path);
    EXPECT_EQ(got.channels, 1);
    EXPECT_EQ(got.rate, 11025);
    ASSERT_EQ(got.frames.size(), 6u);
    // One scale both ways: x * 32767 to the nearest.
    EXPECT_EQ(got.frames[0], 16384);
    // -1.0 * 32767 is -32767. The value -32768 needs a sample below -1.
    EXPECT_EQ(got.frames[1], -32767);
    // Index 4 is the second value of the repeated block.
    EXPECT_EQ(got.frames[4], -32767);
}

} // namespace
