// Random access to recordings: formats by marker and RIFF header, ranges,
// stamps, and files that change under the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../testutil.h"
#include "radio/iq_file.h"

namespace {

// Owns one block from the reader and frees it when the test scope ends. Indexing reads the data as
// float pairs, so it fits what the reader hands out here even for 8 and 16 bit files. Do not copy
// it: both copies would free the same pointer.
struct Block {
    CpxBlock* b;
    explicit Block(CpxBlock* p) : b(p) {}
    ~Block() { CpxBlockFree(b); }
    const TYPECPX& operator[](size_t i) const { return static_cast<const TYPECPX*>(b->data)[i]; }
};

// Low byte first, so le(0x0102, 2) gives 02 01. Ask for at most 4 bytes, since a longer shift
// would exceed the 32-bit value.
std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int k = 0; k < bytes; k++) s += char((v >> (8 * k)) & 0xff);
    return s;
}

// A WAV file: RIFF, fmt (tag, channels, rate, bits), optional chunks before
// "data", then the data bytes.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                const std::string& before_data = "") {
    // Bytes per sample over all channels: 2 channels of 16 bits give 4, and at 48000 Hz the byte
    // rate field becomes 192000.
    const uint16_t align = uint16_t(channels * bits / 8);
    std::string fmt = "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) +
                      le(align, 2) + le(bits, 2);
    // The RIFF size counts from "WAVE" on: 4 + 24 for fmt + 8 for the data header + the data, so
    // 44 for 8 data bytes in a 52-byte file.
    std::string body = "WAVE" + fmt + before_data + "data" + le(uint32_t(data.size()), 4) + data;
    return "RIFF" + le(uint32_t(body.size()), 4) + body;
}

std::string cs16(const std::vector<int16_t>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

} // namespace

TEST(IQRecording, RawFormatsByMarker) {
    testutil::TempDir dir;
    std::vector<int16_t> v(2000);
    // Strictly rising from -5000 to 8993, so each value occurs once and a wrong read position
    // shows.
    for (size_t i = 0; i < v.size(); i++) v[i] = int16_t(i * 7 - 5000);
    const std::string p = dir.write("x.cs16", cs16(v));  // 4000 bytes: 1000 samples
    IQRecording r;
    ASSERT_TRUE(r.open(p.c_str()));
    EXPECT_EQ(r.getSampleCount(), 1000u);
    // Reads continue where the last one stopped: 600 samples, the 400 left, then null at the end.
    Block a(r.getSamples(600)), b(r.getSamples(600)), c(r.getSamples(600));
    ASSERT_TRUE(a.b && b.b);
    EXPECT_EQ(a.b->length, 600u);
    EXPECT_EQ(b.b->length, 400u);
    EXPECT_EQ(c.b, nullptr);
    EXPECT_FLOAT_EQ(b[0].re, float(v[1200]) / 32768.0f);
    EXPECT_FLOAT_EQ(b[399].im, float(v[1999]) / 32768.0f);

    const std::string bytes(10, char(0x80));  // int8 -128 = -1.0
    // Eleven bytes at 2 per sample give 5 whole samples. The upper-case marker counts too.
    const std::string p8 = dir.write("y.IQ8", bytes + "\x01");
    ASSERT_TRUE(r.open(p8.c_str()));
    EXPECT_EQ(r.getSampleCount(), 5u);  // the trailing half sample is ignored
    Block d(r.getSamples(100));
    EXPECT_FLOAT_EQ(d[4].im, -1.0f);

    EXPECT_FALSE(r.open(dir.write("z.bin", "abcd").c_str()));  // no marker
    EXPECT_FALSE(r.open(dir.file("missing.cf32").c_str()));
    EXPECT_FALSE(r.open(dir.path().c_str()));  // a folder
    // After a failed open the reader hands out nothing.
    EXPECT_EQ(r.getSamples(1), nullptr);
}

TEST(IQRecording, RangesGotoAndStamps) {
    testutil::TempDir dir;
    std::vector<float> f(200);
    // Sample k holds I = 2k and Q = 2k + 1, so a value tells its position.
    for (size_t i = 0; i < f.size(); i++) f[i] = float(i);
    const std::string p = dir.write("r.cf32", std::string(reinterpret_cast<const char*>(f.data()), f.size() * 4));
    IQRecording r;
    // Frequency and start time are set before the open and must survive it, as the stamps below
    // show.
    r.setCenterFreq(100500000);
    r.setStartTimestamp(1000000);
    ASSERT_TRUE(r.open(p.c_str()));
    EXPECT_EQ(r.getSampleRate(), 1u);
    r.setSampleRate(1000);
    // The whole range includes the last sample.
    Block all(r.getSampleRange(0, 100));
    ASSERT_TRUE(all.b);
    EXPECT_EQ(all.b->length, 100u);
    EXPECT_EQ(all[99].im, 199.0f);
    // A range past the end is cut: 90 up to 100 leaves 10 samples.
    Block beyond(r.getSampleRange(90, 1000));
    EXPECT_EQ(beyond.b->length, 10u);
    // The end is exclusive, so an empty range gives null, and so does a reversed one.
    EXPECT_EQ(r.getSampleRange(5, 5), nullptr);
    EXPECT_EQ(r.getSampleRange(7, 3), nullptr);
    EXPECT_EQ(r.getOffset(), 0u);  // ranges leave the offset

    ASSERT_TRUE(r.gotoOffset(50));
    Block s(r.getSamples(10));
    // The stamp is in milliseconds: 50 samples at 1000 per second add 50 to the start.
    EXPECT_EQ(s.b->timestamp, 1000000 + 50);
    EXPECT_EQ(s.b->center_freq, 100500000);
    EXPECT_EQ(s.b->samplerate, 1000);
    EXPECT_EQ(s[0].re, 100.0f);
    // The position just past the last sample is valid but yields nothing. One further is refused
    // and leaves the offset alone.
    EXPECT_TRUE(r.gotoOffset(100));
    EXPECT_EQ(r.getSamples(1), nullptr);
    EXPECT_FALSE(r.gotoOffset(101));
    EXPECT_EQ(r.getOffset(), 100u);
    r.setSampleRate(0);
    Block z(r.getSampleRange(30, 31));
    // With rate 0 the stamp is the bare sample index, without the start time.
    EXPECT_EQ(z.b->timestamp, 30);
}

TEST(IQRecording, RiffChunksAndFormats) {
    testutil::TempDir dir;
    IQRecording r;
    // A LIST chunk (odd size, padded) before "data".
    const std::string list = "LIST" + le(5, 4) + "abcde" + std::string(1, '\0');
    const std::string data = cs16({100, -200, 32767, -32768});
    // The reader must skip 5 + 1 bytes of LIST content, else it would look for the next chunk name
    // at the pad byte.
    ASSERT_TRUE(r.open(dir.write("a.wav", wav(1, 2, 48000, 16, data, list)).c_str()));
    EXPECT_EQ(r.getSampleCount(), 2u);
    EXPECT_EQ(r.getSampleRate(), 48000u);
    Block b(r.getSamples(10));
    EXPECT_FLOAT_EQ(b[0].re, 100 / 32768.0f);
    EXPECT_FLOAT_EQ(b[1].im, -1.0f);

    // 8-bit PCM is unsigned; 32-bit integer PCM is read as integers; float as float.
    ASSERT_TRUE(r.open(dir.write("u8.wav", wav(1, 2, 8000, 8, std::string("\x80\x00\xff\x40", 4))).c_str()));
    // Unsigned bytes are centred on 128: 0x80 gives 0, 0x00 gives -1 and 0xff gives 127/128.
    Block u(r.getSamples(2));
    EXPECT_FLOAT_EQ(u[0].re, 0.0f);
    EXPECT_FLOAT_EQ(u[0].im, -1.0f);
    EXPECT_FLOAT_EQ(u[1].re, 127 / 128.0f);
    // 2^30 over 2^31 is 0.5, and the top bit alone is -2^31, thus -1.
    const std::string s32 = le(0x40000000u, 4) + le(0x80000000u, 4);
    ASSERT_TRUE(r.open(dir.write("s32.wav", wav(1, 2, 8000, 32, s32)).c_str()));
    Block i32(r.getSamples(1));
    EXPECT_FLOAT_EQ(i32[0].re, 0.5f);
    EXPECT_FLOAT_EQ(i32[0].im, -1.0f);
    float fl[2] = {0.25f, -0.75f};
    ASSERT_TRUE(r.open(dir.write("f.wav", wav(3, 2, 8000, 32, std::string(reinterpret_cast<char*>(fl), 8))).c_str()));
    Block ff(r.getSamples(1));
    EXPECT_EQ(ff[0].im, -0.75f);

    // Refused, whatever the marker says.
    EXPECT_FALSE(r.open(dir.write("mono.cs16", wav(1, 1, 8000, 16, data)).c_str()));
    EXPECT_FALSE(r.open(dir.write("b24.cs16", wav(1, 2, 8000, 24, std::string(12, 'x'))).c_str()));
    EXPECT_FALSE(r.open(dir.write("f64.cf32", wav(3, 2, 8000, 64, std::string(16, 'x'))).c_str()));
    EXPECT_FALSE(r.open(dir.write("short.cs16", "RIFF" + std::string(30, '\0')).c_str()));
    // Renaming the chunk keeps all sizes valid, so the lack of "data" is the one reason to refuse.
    std::string nodata = wav(1, 2, 8000, 16, data);
    nodata.replace(nodata.find("data"), 4, "junk");
    EXPECT_FALSE(r.open(dir.write("nodata.cs16", nodata).c_str()));
    EXPECT_FALSE(r.open(dir.write("x.cs16", "RF64" + std::string(100, '\0')).c_str()));
    // Samples stop at the data chunk's end: a trailing chunk is no sample.
    ASSERT_TRUE(r.open(dir.write("tail.wav", wav(1, 2, 8000, 16, data) + "LIST" + le(4, 4) + "abcd").c_str()));
    // The 8 data bytes make 2 samples. The 12 bytes after them would pass for 3 more.
    EXPECT_EQ(r.getSampleCount(), 2u);
}

TEST(IQRecording, ShortenedFileGivesShortReads) {
    testutil::TempDir dir;
    const std::string p = dir.write("t.cs8", std::string(2000, '\x10'));
    IQRecording r;
    ASSERT_TRUE(r.open(p.c_str()));
    // 1000 samples at open, 300 after the cut: reads must follow the file as it is now.
    ASSERT_EQ(truncate(p.c_str(), 600), 0);
    Block a(r.getSamples(1000));
    ASSERT_TRUE(a.b);
    EXPECT_EQ(a.b->length, 300u);
    EXPECT_EQ(r.getOffset(), 300u);
    // Within the count taken at open, but past the new end.
    EXPECT_EQ(r.getSampleRange(500, 900), nullptr);
    ASSERT_EQ(truncate(p.c_str(), 0), 0);
    EXPECT_EQ(r.getSamples(10), nullptr);
}

TEST(IQRecording, SparseFileBeyondFourGiB) {
    testutil::TempDir dir;
    const std::string p = dir.file("big.cs8");
    // Half of this is 2^32 + 2048 samples, so the byte position and the sample index both overflow
    // 32 bits.
    const uint64_t size = (uint64_t(8) << 30) + 4096;  // 8 GiB + 4 KiB
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the gap reads as zeros and needs no 8 GiB where
    // sparse files are supported.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    const char tail[4] = {1, 2, 3, 4};
    ASSERT_EQ(pwrite(fd, tail, 4, off_t(size - 4)), 4);
    close(fd);
    IQRecording r;
    ASSERT_TRUE(r.open(p.c_str()));
    EXPECT_EQ(r.getSampleCount(), size / 2);
    // The last two samples are (1, 2) and (3, 4).
    Block b(r.getSampleRange(size / 2 - 2, size / 2));
    ASSERT_TRUE(b.b);
    EXPECT_EQ(b.b->length, 2u);
    EXPECT_FLOAT_EQ(b[0].re, 1 / 128.0f);
    EXPECT_FLOAT_EQ(b[1].im, 4 / 128.0f);
    ASSERT_TRUE(r.gotoOffset(size / 2 - 1));
    Block c(r.getSamples(5));
    EXPECT_EQ(c.b->length, 1u);
}
