// WAV recordings past the RIFF limit as RF64: a sparse file of 5 GiB of
// samples (no disk used) read through our readers and libsndfile, and the
// files the conversion must leave alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "radio/iq_file.h"
#include "radio/iq_file_readers.h"
#include "radio/wav_rf64.h"
#include "radio/wav_writer.h"
#include "tests/testutil.h"

namespace {

constexpr int kRate = 2000000;

// Frame k of the counter: (k & 0x7FFF, k >> 15 & 0x7FFF).
void frame(uint64_t k, int16_t out[2]) {
    out[0] = int16_t(k & 0x7FFF);
    out[1] = int16_t((k >> 15) & 0x7FFF);
}

// A stereo WAV of `head` counter frames written through Wav16File.
std::string smallWav(const testutil::TempDir& dir, const std::string& name, uint64_t head) {
    const std::string p = dir.file(name);
    Wav16File w;
    EXPECT_TRUE(w.create(p.c_str(), kRate, 2));
    for (uint64_t k = 0; k < head; k++) {
        int16_t f[2];
        frame(k, f);
        EXPECT_EQ(w.write(f, 1), 1u);
    }
    EXPECT_TRUE(w.close());
    return p;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(WavRf64, ReadersTakeTheSizesPastFourGiBFromDs64) {
    testutil::TempDir dir;
    const uint64_t frames = (uint64_t(5) << 30) / 4 + 3;  // 5 GiB + 12 bytes of samples
    const uint64_t bytes = frames * 4;
    const std::string p = smallWav(dir, "big.wav", 4);
    // The rest of the samples as a hole, but for the last three frames.
    const int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(44 + bytes)), 0);
    int16_t tail[6];
    for (int j = 0; j < 3; j++) frame(frames - 3 + uint64_t(j), tail + 2 * j);
    ASSERT_EQ(pwrite(fd, tail, sizeof tail, off_t(44 + bytes - sizeof tail)), ssize_t(sizeof tail));
    std::string why;
    const bool made = makeRf64(fd, bytes, frames, Rf64Room::InsertOnly, &why);
    ::close(fd);
    if (!made) GTEST_SKIP() << "this file system inserts no blocks: " << why;

    IQRecording r;
    ASSERT_TRUE(r.open(p.c_str()));
    EXPECT_EQ(r.getSampleCount(), frames);
    EXPECT_EQ(r.getSampleRate(), uint64_t(kRate));
    std::unique_ptr<CpxBlock, void (*)(CpxBlock*)> last(r.getSampleRange(frames - 3, frames), CpxBlockFree);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->length, 3u);
    const TYPECPX* s = static_cast<const TYPECPX*>(last->data);
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(s[j].re, float(tail[2 * j]) / 32768.0f) << j;
        EXPECT_EQ(s[j].im, float(tail[2 * j + 1]) / 32768.0f) << j;
    }
    std::unique_ptr<CpxBlock, void (*)(CpxBlock*)> first(r.getSamples(4), CpxBlockFree);
    ASSERT_TRUE(first);
    EXPECT_EQ(static_cast<const TYPECPX*>(first->data)[3].re, 3 / 32768.0f);

    WaveIQFileReader w(const_cast<char*>(p.c_str()));
    EXPECT_EQ(w.getSampleCount(), int64_t(frames));

    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(info.frames, sf_count_t(frames));
    int16_t got[6] = {};
    EXPECT_EQ(sf_seek(f, sf_count_t(frames - 3), SEEK_SET), sf_count_t(frames - 3));
    EXPECT_EQ(sf_readf_short(f, got, 3), 3);
    EXPECT_EQ(memcmp(got, tail, sizeof got), 0);
    sf_close(f);
}

TEST(WavRf64, FilesItDoesNotKnowAreLeftAlone) {
    testutil::TempDir dir;
    const std::string wav = smallWav(dir, "small.wav", 10);
    const std::string before = slurp(wav);
    struct Case {
        const char* what;
        std::string path;
        uint64_t bytes;
    } cases[] = {
        {"size other than the header and the samples", wav, 44},
        {"already RF64", "", 40},
        {"no WAV at all", dir.write("noise.wav", std::string(84, 'x')), 40},
    };
    // An RF64 file of the same samples.
    cases[1].path = dir.write("rf.wav", before);
    {
        const int fd = ::open(cases[1].path.c_str(), O_RDWR);
        ASSERT_TRUE(makeRf64(fd, 40, 10, Rf64Room::MoveOnly, nullptr));
        ::close(fd);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string was = slurp(c.path);
        const int fd = ::open(c.path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::string why;
        EXPECT_FALSE(makeRf64(fd, c.bytes, c.bytes / 4, Rf64Room::InsertOrMove, &why));
        ::close(fd);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(slurp(c.path), was);
    }
}
