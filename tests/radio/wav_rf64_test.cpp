// 16-bit WAV recordings as they are written: the header kept current while
// samples come and after they stop (read back from a file still open, as
// after a hard end), a write that falls short, appends, and recordings past
// the RIFF limit as RF64: sparse files of 4 and 5 GiB of samples (no disk
// used) read through our readers and libsndfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_checks.h"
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

std::vector<int16_t> counter(uint64_t first, uint64_t n) {
    std::vector<int16_t> v(2 * n);
    for (uint64_t k = 0; k < n; k++) frame(first + k, &v[2 * k]);
    return v;
}

// Frames and samples as libsndfile reads the file now.
std::vector<int16_t> libraryReads(const std::string& path, sf_count_t* frames) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    *frames = f ? info.frames : -1;
    std::vector<int16_t> v;
    if (!f) return v;
    v.resize(size_t(2 * info.frames));
    v.resize(size_t(2 * sf_readf_short(f, v.data(), info.frames)));
    sf_close(f);
    return v;
}

// The data size that a RIFF file's header declares (libsndfile guesses
// when it says 0, other readers do not); -1 without a data chunk.
int64_t declaredBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 12; at + 8 <= f.size();) {
        uint32_t size;
        memcpy(&size, f.data() + at + 4, 4);
        if (!f.compare(at, 4, "data")) return size;
        at += 8 + size + (size & 1);
    }
    return -1;
}

// Files of at most `bytes` bytes for this process while it lives; a write
// past that fails (EFBIG) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_signal_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        now.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_signal_);
    }

private:
    rlimit old_{};
    void (*old_signal_)(int) = SIG_DFL;
};

// A recording at p of `bytes` of samples as the writer leaves it: four
// counter frames written, then a hole ending in `tail`, and the header as
// the writer rewrites it for them.
void sparseRecording(const std::string& p, uint64_t bytes, const std::vector<int16_t>& tail) {
    {
        Wav16File w;
        ASSERT_TRUE(w.create(p.c_str(), kRate, 2));
        const auto head = counter(0, 4);
        ASSERT_EQ(w.write(head.data(), 4), 4u);
        ASSERT_TRUE(w.close());
    }
    const int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char h[kWavHeaderBytes], fmt[16];
    ASSERT_EQ(filecheck::preadAll(fd, h, sizeof h, 0), sizeof h);
    ASSERT_TRUE(wavRiffLayout(h, fmt));
    ASSERT_EQ(ftruncate(fd, off_t(kWavHeaderBytes + bytes)), 0);
    const size_t n = 2 * tail.size();
    ASSERT_EQ(pwrite(fd, tail.data(), n, off_t(kWavHeaderBytes + bytes - n)), ssize_t(n));
    wavHeader(fmt, bytes, bytes / 4, h);
    ASSERT_EQ(pwrite(fd, h, sizeof h, 0), ssize_t(sizeof h));
    ::close(fd);
}

// libsndfile reads p as RF64 of `frames` frames ending in `tail`.
void libraryReadsRf64(const std::string& p, uint64_t frames, const std::vector<int16_t>& tail) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(info.frames, sf_count_t(frames));
    const sf_count_t n = sf_count_t(tail.size() / 2);
    std::vector<int16_t> got(tail.size());
    EXPECT_EQ(sf_seek(f, sf_count_t(frames) - n, SEEK_SET), sf_count_t(frames) - n);
    EXPECT_EQ(sf_readf_short(f, got.data(), n), n);
    EXPECT_EQ(got, tail);
    sf_close(f);
}

} // namespace

TEST(WavRf64, HeaderFormsAtTheRiffLimit) {
    const unsigned char fmt[16] = {1, 0, 2, 0, 0x80, 0x84, 0x1E, 0, 0, 0x12, 0x7A, 0, 4, 0, 16, 0};
    struct Case {
        uint64_t data;
        const char* kind;
    } cases[] = {{0, "RIFF"}, {kWavMaxDataBytes - 3, "RIFF"}, {kWavMaxDataBytes + 1, "RF64"}, {5ull << 30, "RF64"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        unsigned char h[kWavHeaderBytes];
        wavHeader(fmt, c.data, c.data / 4, h);
        EXPECT_EQ(memcmp(h, c.kind, 4), 0);
        EXPECT_EQ(memcmp(h + 72, "data", 4), 0);  // the samples always start at 80
        uint32_t riff, data;
        memcpy(&riff, h + 4, 4);
        memcpy(&data, h + 76, 4);
        unsigned char back[16];
        if (!strcmp(c.kind, "RIFF")) {
            EXPECT_EQ(riff, uint32_t(72 + c.data));
            EXPECT_EQ(data, uint32_t(c.data));
            ASSERT_TRUE(wavRiffLayout(h, back));
            EXPECT_EQ(memcmp(back, fmt, 16), 0);
        } else {
            EXPECT_EQ(riff, 0xFFFFFFFFu);
            EXPECT_EQ(data, 0xFFFFFFFFu);
            uint64_t sizes[3];
            memcpy(sizes, h + 20, sizeof sizes);
            EXPECT_EQ(memcmp(h + 12, "ds64", 4), 0);
            EXPECT_EQ(sizes[0], 72 + c.data);
            EXPECT_EQ(sizes[1], c.data);
            EXPECT_EQ(sizes[2], c.data / 4);
            EXPECT_EQ(memcmp(h + 56, fmt, 16), 0);
            EXPECT_FALSE(wavRiffLayout(h, back));
        }
    }
}

// The file is read while still open, as a kill would leave it: the header
// catches up with the samples written although no more come.
TEST(Wav16File, HeaderCatchesUpWithoutAnotherWrite) {
    testutil::TempDir dir;
    const std::string p = dir.file("open.wav");
    Wav16File w;
    ASSERT_TRUE(w.create(p.c_str(), kRate, 2));
    EXPECT_EQ(declaredBytes(p), 0);
    const auto first = counter(0, 1000), second = counter(1000, 10);
    ASSERT_EQ(w.write(first.data(), 1000), 1000u);
    // Within a clock round or two; the bound only stops a test that fails.
    EXPECT_TRUE(testutil::waitUntil([&] { return declaredBytes(p) == 4 * 1000; }, 20000));
    ASSERT_EQ(w.write(second.data(), 10), 10u);
    EXPECT_TRUE(testutil::waitUntil([&] { return declaredBytes(p) == 4 * 1010; }, 20000));
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    sf_count_t frames = 0;
    EXPECT_EQ(libraryReads(p, &frames), all);
    EXPECT_EQ(frames, 1010);
    EXPECT_TRUE(w.close());
    EXPECT_EQ(libraryReads(p, &frames), all);
}

// A writer faster than real time: straight after one long write, before
// any clock round could matter, the header is behind by no more than the
// amount bound and one slice (1 MiB each), for floats and 16-bit samples.
TEST(Wav16File, FastWriterLeavesAtMostTheAmountUndeclared) {
    testutil::TempDir dir;
    constexpr uint64_t kFrames = (uint64_t(8) << 20) / 4 + 123;  // 8 MiB and a bit
    const auto pcm = counter(0, kFrames);
    std::vector<float> floats(pcm.size());
    for (size_t k = 0; k < pcm.size(); k++) floats[k] = float(pcm[k]) / 32767.0f;
    for (bool f : {false, true}) {
        SCOPED_TRACE(f ? "floats" : "16-bit");
        const std::string p = dir.file(f ? "f.wav" : "s.wav");
        Wav16File w;
        ASSERT_TRUE(w.create(p.c_str(), kRate, 2));
        ASSERT_EQ(f ? w.write(floats.data(), kFrames) : w.write(pcm.data(), kFrames), kFrames);
        const int64_t behind = int64_t(4 * kFrames) - declaredBytes(p);
        EXPECT_GE(behind, 0);
        EXPECT_LE(uint64_t(behind), 2 * Wav16File::kHeaderEveryBytes);
        EXPECT_TRUE(w.close());
        EXPECT_EQ(declaredBytes(p), int64_t(4 * kFrames));
    }
}

// Many files opened, written and closed from several threads while the
// clock rewrites their headers (the sanitizer builds check the hand-over):
// each ends declaring exactly its own frames.
TEST(Wav16File, FilesClosingWhileTheClockRunsEndWhole) {
    testutil::TempDir dir;
    std::vector<std::thread> threads;
    std::vector<std::string> paths;
    for (int t = 0; t < 6; t++)
        for (int k = 0; k < 8; k++) paths.push_back(dir.file("c" + std::to_string(8 * t + k) + ".wav"));
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 8; k++) {
                Wav16File w;
                if (!w.create(paths[size_t(8 * t + k)].c_str(), kRate, 2)) return;
                const auto v = counter(0, uint64_t(100 + k));
                w.write(v.data(), v.size() / 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(40 * (t + k) % 700));
                w.write(v.data(), v.size() / 2);
            }
        });
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < paths.size(); i++)
        EXPECT_EQ(declaredBytes(paths[i]), int64_t(8 * (100 + i % 8))) << paths[i];
}

TEST(Wav16File, WriteThatFallsShortEndsTheSamplesAndTheHeaderSaysSo) {
    testutil::TempDir dir;
    const std::string p = dir.file("short.wav");
    Wav16File w;
    ASSERT_TRUE(w.create(p.c_str(), kRate, 2));
    const auto samples = counter(0, 2000);
    {
        // Room for 1000 frames and half of the next.
        FileSizeLimit full(kWavHeaderBytes + 4 * 1000 + 2);
        EXPECT_EQ(w.write(samples.data(), 2000), 1000u);
        EXPECT_TRUE(w.failed());
        EXPECT_NE(w.lastError(), "");
        // Read now, before any close: the header already says it.
        EXPECT_EQ(declaredBytes(p), 4 * 1000);
        sf_count_t frames = 0;
        EXPECT_EQ(libraryReads(p, &frames), counter(0, 1000));
        EXPECT_EQ(frames, 1000);
    }
    // Nothing more goes in, even with room again: it would not follow on.
    EXPECT_EQ(w.write(samples.data(), 10), 0u);
    EXPECT_TRUE(w.close());
    sf_count_t frames = 0;
    EXPECT_EQ(libraryReads(p, &frames), counter(0, 1000));
}

TEST(Wav16File, HeaderThatCannotBeWrittenLeavesNoFile) {
    testutil::TempDir dir;
    const std::string p = dir.file("none.wav");
    Wav16File w;
    std::string why;
    {
        FileSizeLimit full(40);
        EXPECT_FALSE(w.create(p.c_str(), kRate, 2, &why));
    }
    EXPECT_FALSE(w.isOpen());
    EXPECT_NE(why.find(strerror(EFBIG)), std::string::npos) << why;
    struct stat st;
    EXPECT_NE(lstat(p.c_str(), &st), 0);
}

TEST(WavRf64, ReadersTakeTheSizesPastFourGiBFromDs64) {
    testutil::TempDir dir;
    const uint64_t frames = (uint64_t(5) << 30) / 4 + 3;  // 5 GiB + 12 bytes of samples
    const uint64_t bytes = frames * 4;
    const std::string p = dir.file("big.wav");
    // The rest of the samples as a hole, but for the last three frames, and
    // the header as the writer rewrites it past the limit.
    const auto tail = counter(frames - 3, 3);
    ASSERT_NO_FATAL_FAILURE(sparseRecording(p, bytes, tail));

    IQRecording r;
    ASSERT_TRUE(r.open(p.c_str()));
    EXPECT_EQ(r.getSampleCount(), frames);
    EXPECT_EQ(r.getSampleRate(), uint64_t(kRate));
    EXPECT_EQ(r.getDataOffset(), kWavHeaderBytes);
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
    libraryReadsRf64(p, frames, tail);
}

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of `frames` counter frames by the library alone (its own 44-byte
// header), in format.
void libraryFile(const std::string& path, int format, int channels, uint64_t frames) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    const auto v = counter(0, frames);
    sf_writef_short(f, v.data(), sf_count_t(frames));
    sf_close(f);
}

} // namespace

// An append adds frames to a file of ours of the same rate and channels;
// anything else stays byte for byte as it was, with the reason.
TEST(Wav16File, AppendAddsToItsOwnFormOnlyAndLeavesOthersAsTheyWere) {
    testutil::TempDir dir;
    const std::string base = dir.file("base.wav");
    {
        Wav16File w;
        ASSERT_TRUE(w.create(base.c_str(), kRate, 2));
        const auto v = counter(0, 1000);
        ASSERT_EQ(w.write(v.data(), 1000), 1000u);
        ASSERT_TRUE(w.close());
    }
    const std::string ours = fileBytes(base);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // null: no file
        int rate, channels;
        int64_t had;  // frames before the append; -1: refused
        const char* why;
    } cases[] = {
        {"ours", [&](const std::string& p) { testutil::writeFile(p, ours); }, kRate, 2, 1000, ""},
        {"missing", nullptr, kRate, 2, 0, ""},
        {"empty", [](const std::string& p) { testutil::writeFile(p, ""); }, kRate, 2, 0, ""},
        {"other rate", [&](const std::string& p) { testutil::writeFile(p, ours); }, 48000, 2, -1, "sample rate"},
        {"other channels", [&](const std::string& p) { testutil::writeFile(p, ours); }, kRate, 1, -1, "channel"},
        {"a chunk after the samples",
         [&](const std::string& p) { testutil::writeFile(p, ours + std::string("LIST\4\0\0\0abcd", 12)); }, kRate, 2,
         -1, "declares"},
        {"frames a kill left undeclared", [&](const std::string& p) { testutil::writeFile(p, ours + "12345678"); },
         kRate, 2, -1, "declares"},
        {"the library's header", [](const std::string& p) { libraryFile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 10); },
         kRate, 2, -1, "form"},
        {"float samples", [](const std::string& p) { libraryFile(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 10); }, kRate,
         2, -1, "form"},
        {"not a WAV file", [](const std::string& p) { testutil::writeFile(p, std::string(200, 'x')); }, kRate, 2, -1,
         "form"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.file("case" + std::to_string(n++) + ".wav");
        if (c.make) c.make(p);
        const std::string before = c.make ? fileBytes(p) : "";
        Wav16File w;
        std::string why;
        const bool ok = w.append(p.c_str(), c.rate, c.channels, &why);
        EXPECT_EQ(ok, c.had >= 0) << why;
        if (!ok) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_FALSE(w.isOpen());
            EXPECT_EQ(fileBytes(p), before);
            continue;
        }
        const auto more = counter(uint64_t(c.had), 500);
        ASSERT_EQ(w.write(more.data(), 500), 500u);
        EXPECT_TRUE(w.close());
        sf_count_t frames = 0;
        EXPECT_EQ(libraryReads(p, &frames), counter(0, uint64_t(c.had) + 500));
        EXPECT_EQ(frames, c.had + 500);
    }
}

// Appends past the RIFF limit make the header RF64, and an RF64 file takes
// appends too: a sparse file just under the limit, four frames added, four
// more.
TEST(Wav16File, AppendsPastTheRiffLimitBecomeRf64) {
    testutil::TempDir dir;
    const std::string p = dir.file("edge.wav");
    const uint64_t bytes = kWavMaxDataBytes - 3;  // whole stereo frames
    ASSERT_NO_FATAL_FAILURE(sparseRecording(p, bytes, counter(bytes / 4 - 1, 1)));
    uint64_t frames = bytes / 4;
    // The first round crosses the limit, the second appends to RF64.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Wav16File w;
        std::string why;
        ASSERT_TRUE(w.append(p.c_str(), kRate, 2, &why)) << why;
        const auto more = counter(frames, 4);
        ASSERT_EQ(w.write(more.data(), 4), 4u);
        ASSERT_TRUE(w.close());
        frames += 4;
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), kWavHeaderBytes + 4 * frames);
        libraryReadsRf64(p, frames, more);
    }
}
