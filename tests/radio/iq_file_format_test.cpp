// The one table that tells each user of sample files which format a path
// names, the readers and writers it hands out, and whole blocks to and from
// files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <memory>

#include "radio/iq_block_files.h"
#include "radio/iq_file.h"
#include "radio/iq_file_format.h"
#include "tests/testutil.h"

namespace {

using F = IQFileFormat;
using U = IQFileUse;
using testutil::TempDir;

constexpr F W = F::Wav, C32 = F::CF32, C16 = F::CS16, C8 = F::CS8, R = F::Record, N = F::Unknown;

struct Case {
    std::string path;
    F load, save, feed, write, recording;
};

// The users do not accept the same markers nor test them in the same order:
// each row shows where they part.
const std::vector<Case>& cases() {
    static const std::string deep = std::string(1100, 'a') + ".cf32";  // past 1023, within 4095
    static const std::vector<Case> c = {
        {"rec.cf32", C32, C32, C32, C32, C32},
        {"REC.Fc32", C32, C32, N, C32, C32},  // no queue feed of .fc32
        {"rec.iq32", C32, C32, N, N, C32},
        {"rec.cs16", C16, C16, C16, C16, C16},
        {"rec.fc16", N, N, N, N, C16},  // only the recording reader knows .fc16/.iq16
        {"rec.iq16", N, N, N, N, C16},
        {"rec.cs8", N, C8, N, C8, C8},  // loaded as a block-structured recording
        {"rec.iq8", N, N, N, N, C8},
        {"rec.sdr", R, R, R, R, N},
        {"rec.wav", W, W, W, W, N},  // the recording reader goes by the RIFF bytes
        {"x.wav.cf32", W, W, W, W, C32},  // the recording reader knows no .wav marker
        {"dir.WaV/inner.cs16", W, W, W, W, C16},
        {"both.cs16.cf32", C32, C32, C16, C16, C32},  // a queue tests .CS16 first
        {"a.cs8.sdr", R, C8, R, C8, C8},
        {"out.iq", N, N, N, N, N},
        {"b.wav.bak", W, W, W, W, N},
        {"x.wav.part", W, W, W, W, N},
        {"d.cs16.txt", C16, C16, C16, C16, C16},
        {"", N, N, N, N, N},
        {deep, C32, N, N, N, C32},
    };
    return c;
}

TEST(IQFileFormat, EachUseReadsItsMarkersInItsOrder) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.path.size() > 40 ? "a path of " + std::to_string(c.path.size()) + " characters" : c.path);
        EXPECT_EQ(iqFileFormat(c.path.c_str(), U::Load), c.load);
        EXPECT_EQ(iqFileFormat(c.path.c_str(), U::Save), c.save);
        EXPECT_EQ(iqFileFormat(c.path.c_str(), U::QueueFeed), c.feed);
        EXPECT_EQ(iqFileFormat(c.path.c_str(), U::QueueWrite), c.write);
        EXPECT_EQ(iqFileFormat(c.path.c_str(), U::Recording), c.recording);
    }
    for (U use : {U::Load, U::Save, U::QueueFeed, U::QueueWrite, U::Recording})
        EXPECT_EQ(iqFileFormat(nullptr, use), N);
}

// The recording reader asks the same table: a name its marker does not
// name is refused, the order decides between two.
TEST(IQFileFormat, RecordingReaderFollowsTheTable) {
    TempDir dir;
    const std::string raw(64, '\0');
    struct {
        const char* name;
        IQRecording::Format format;
        uint64_t samples;
    } rows[] = {
        {"a.fc16", IQRecording::Format::CS16, 16},
        {"a.iq8", IQRecording::Format::CS8, 32},
        {"a.cs8.cf32", IQRecording::Format::CF32, 8},
        {"a.sdr", IQRecording::Format::None, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        IQRecording rec;
        EXPECT_EQ(rec.open(dir.write(r.name, raw).c_str()), r.format != IQRecording::Format::None);
        EXPECT_EQ(rec.getFormat(), r.format);
        EXPECT_EQ(rec.getSampleCount(), r.samples);
    }
}

CpxBlock* rampBlock(uint32_t n, int channels) {
    CpxBlock* b = CpxBlockAlloc(int(n), channels, CF32);
    b->length = n;
    b->samplerate = 48000;
    TYPECPX* x = static_cast<TYPECPX*>(b->data);
    for (uint32_t k = 0; k < n * uint32_t(channels); k++) x[k] = TYPECPX{float(k % 200) / 256.0f, -float(k % 50) / 64.0f};
    return b;
}

// What a writer from the table writes, a reader from the table reads back.
TEST(IQFileFormat, ReadersAndWritersFromTheTableRoundTrip) {
    TempDir dir;
    for (F f : {F::Wav, F::CF32, F::CS16, F::Record}) {
        SCOPED_TRACE(int(f));
        const std::string path = dir.file("rt" + std::to_string(int(f)));
        std::unique_ptr<IQWriter> w = makeIQFileWriter(f, path.c_str(), true);
        ASSERT_TRUE(w);
        w->append(rampBlock(1000, 1), 0);
        w->doClose();
        bool empty = true;
        std::unique_ptr<IQReader> r = makeIQFileReader(f, path.c_str(), &empty);
        ASSERT_TRUE(r);
        EXPECT_FALSE(empty);
        CpxBlock* got = r->nextBlock(4096);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->length, 1000u);
        if (got->type == CF32) {
            const TYPECPX* x = static_cast<const TYPECPX*>(got->data);
            EXPECT_NEAR(x[999].re, float(999 % 200) / 256.0f, 1e-4);
            EXPECT_NEAR(x[999].im, -float(999 % 50) / 64.0f, 1e-4);
        }
        CpxBlockFree(got);
    }
    bool empty = false;
    EXPECT_FALSE(makeIQFileReader(F::CS8, dir.file("x").c_str(), &empty));  // no stream reader of CS8
    EXPECT_FALSE(makeIQFileReader(F::Unknown, dir.file("x").c_str(), &empty));
    EXPECT_FALSE(makeIQFileWriter(F::Unknown, dir.file("x").c_str(), true));
    EXPECT_TRUE(makeIQFileWriter(F::CS8, dir.file("x").c_str(), true));
    for (F f : {F::Wav, F::CF32}) {  // missing and empty files
        empty = false;
        EXPECT_TRUE(makeIQFileReader(f, dir.file("missing").c_str(), &empty));
        EXPECT_TRUE(empty);
        empty = false;
        EXPECT_TRUE(makeIQFileReader(f, dir.write("empty", "").c_str(), &empty));
        EXPECT_TRUE(empty);
    }
}

TEST(IQBlockFiles, AdoptedSamplesMakeAStampedBlockOrAreFreed) {
    TYPECPX* data = static_cast<TYPECPX*>(alignedAlloc(10 * sizeof(TYPECPX)));
    CpxBlock* b = iqfiles::adoptSamples(data, 10, 250000, 7000000);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->length, 10u);
    EXPECT_EQ(b->capacity, 10);
    EXPECT_EQ(b->channels, 1);
    EXPECT_EQ(b->type, CF32);
    EXPECT_EQ(b->samplerate, 250000);
    EXPECT_EQ(b->center_freq, 7000000);
    EXPECT_GT(b->timestamp, 0);
    CpxBlockFree(b);
    // Refused counts free the samples (the leak checker sees it otherwise).
    EXPECT_FALSE(iqfiles::adoptSamples(static_cast<TYPECPX*>(alignedAlloc(8)), 0, 1, 0));
    EXPECT_FALSE(iqfiles::adoptSamples(static_cast<TYPECPX*>(alignedAlloc(8)), uint64_t(INT32_MAX) + 1, 1, 0));
}

TEST(IQBlockFiles, WholeBlocksSaveAndLoadByTheirMarker) {
    TempDir dir;
    CpxBlock* two = rampBlock(500, 2);
    struct {
        const char* name;
        uint32_t length;
        int64_t rate;
    } rows[] = {{"b.wav", 500, 48000}, {"b.cf32", 500, 1000000}, {"b.CS16", 500, 1000000}, {"b.sdr", 500, 48000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(r.name);
        ASSERT_TRUE(iqfiles::saveWhole(two, r.name, path.c_str(), false, 1));
        iqfiles::Loaded got = iqfiles::loadWhole(r.name, path.c_str());
        ASSERT_TRUE(got.block);
        EXPECT_EQ(got.block->length, r.length);
        EXPECT_EQ(got.block->samplerate, r.rate);
        CpxBlockFree(got.block);
    }
    // Appending adds to the file; a marker nobody saves writes nothing.
    ASSERT_TRUE(iqfiles::saveWhole(two, "b.cf32", dir.file("b.cf32").c_str(), true, 0));
    iqfiles::Loaded twice = iqfiles::loadWhole("b.cf32", dir.file("b.cf32").c_str());
    ASSERT_TRUE(twice.block);
    EXPECT_EQ(twice.block->length, 1000u);
    CpxBlockFree(twice.block);
    EXPECT_FALSE(iqfiles::saveWhole(two, "out.iq", dir.file("out.iq").c_str(), false, 0));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.iq")));
    CpxBlockFree(two);
    // A missing file: without marker the caller is told to empty its object.
    EXPECT_TRUE(iqfiles::loadWhole("gone", dir.file("gone").c_str()).empty_recording);
    const iqfiles::Loaded wav = iqfiles::loadWhole("gone.wav", dir.file("gone.wav").c_str());
    EXPECT_FALSE(wav.block);
    EXPECT_FALSE(wav.empty_recording);
}

} // namespace
