// Whole recordings through IQData: what each format loads and saves, bit for
// bit, and that saving needs no buffer of the recording's size (it writes
// the held block where it lies).
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/iq_block_ops.h"
#include "base/iq_record.h"
#include "objects/iqdata.h"
#include "radio/wav_writer.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;

// Samples per recording: more than one conversion slice, with a tail.
constexpr size_t kSamples = (size_t(1) << 21) + 123;
// As CF32 a recording takes 8 bytes a sample, a little over 16 MiB, and even its CS8 form takes
// over 4 MiB, so a limit of one MiB refuses either as a whole buffer.
constexpr size_t kMiB = size_t(1) << 20;

// Binary mode keeps every byte as stored; a file that can't be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sample buffers above `bytes` are refused for the scope.
class BufferLimit {
public:
    // The destructor sets 0 and not the previous limit, so these scopes must not be nested.
    explicit BufferLimit(uint64_t bytes) { setSampleBufferLimit(bytes); }
    ~BufferLimit() { setSampleBufferLimit(0); }
};

// Interleaved I/Q floats: values at every rounding edge of the formats,
// specials, then a spread over full scale.
std::vector<float> testFloats(size_t values) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, inf, -inf, std::nanf(""), 1e-40f,
                            0.5f / 32768, -0.5f / 32768, 1.5f / 32768, -1.5f / 32768, 0.5f / 32767,
                            -0.5f / 32767, 0.99998474f, -0.99998474f, 0.5f / 127, -1.5f / 127};
    // Adds the float neighbours just above and just below each k/32768, 162 values in all, to
    // catch a rounding that goes wrong by the smallest step.
    for (int k = -40; k <= 40; k++) {
        const float edge = float(k) / 32768.0f;
        v.push_back(std::nextafter(edge, 1.0f));
        v.push_back(std::nextafter(edge, -1.0f));
    }
    // A fixed seed with wrapping 32-bit arithmetic gives the same values on every run.
    uint32_t x = 12345;
    while (v.size() < values) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits, less 2^23, divide to a value from -1 to just under 1; the factor 1.05
        // pushes some past full scale so that limiting is exercised too.
        v.push_back(float(int32_t(x >> 8) - (1 << 23)) / float(1 << 23) * 1.05f);
    }
    // Matters only when fewer values are asked for than the fixed ones above; otherwise the size
    // is already right.
    v.resize(values);
    return v;
}

// Copies interleaved floats into a new one-channel block that the caller must free or hand over.
// The count must be even: the block is sized in pairs, but the copy takes every float.
CpxBlock* floatBlock(const std::vector<float>& iq) {
    CpxBlock* b = CpxBlockAlloc(int(iq.size() / 2), 1, CF32);
    b->length = uint32_t(iq.size() / 2);
    b->samplerate = 250000;
    memcpy(b->data, iq.data(), iq.size() * sizeof(float));
    return b;
}

// Every int16 value, over and over.
std::vector<int16_t> testShorts(size_t values) {
    std::vector<int16_t> v(values);
    // The factor is odd, so k * 40503 modulo 65536 meets each 16-bit value once before it repeats;
    // k = 1 gives 40503, which is -25033 as int16.
    for (size_t k = 0; k < values; k++) v[k] = int16_t(uint16_t(k * 40503u));
    return v;
}

// A WAV file of the given interleaved values, written by the library.
void writeWav(const std::string& path, int channels, int subformat, const void* values, size_t frames) {
    // The values are read as shorts for PCM_16 and as floats for any other subformat, so the
    // pointer must match it. A frame holds one value per channel.
    SF_INFO info{};
    info.samplerate = 96000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(f);
    if (subformat == SF_FORMAT_PCM_16)
        sf_writef_short(f, static_cast<const short*>(values), sf_count_t(frames));
    else
        sf_writef_float(f, static_cast<const float*>(values), sf_count_t(frames));
    sf_close(f);
}

// Mono values as I/Q pairs, I = Q.
std::vector<float> monoAsIQ(const std::vector<float>& mono) {
    // The result is twice as long as the input, so kSamples mono values give the 2 * kSamples
    // floats that the load test expects.
    std::vector<float> v;
    for (float x : mono) {
        v.push_back(x);
        v.push_back(x);
    }
    return v;
}

// The library's own float reading of a WAV file, as I/Q pairs.
std::vector<float> libraryFloats(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> v;
    // The empty result then fails the size check of the load test.
    if (!f) return v;
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    for (size_t k = 0; k < size_t(info.frames); k++) {
        v.push_back(frames[k * size_t(info.channels)]);
        v.push_back(frames[k * size_t(info.channels) + size_t(info.channels) - 1]);
    }
    return v;
}

// One 54-byte header of the block-structured recording format.
std::string rfHeader(int32_t count) {
    // Bytes that no field covers stay zero. The fields are copied with memcpy because some
    // offsets, such as 50 for the count, aren't aligned for their type. The count is in samples of
    // 8 bytes, which follow the header.
    std::string h(54, '\0');
    const uint32_t version = 0, format = 2;
    const double centre = 1e8;
    const float rate = 250000;
    memcpy(&h[0], &version, 4);
    memcpy(&h[4], &centre, 8);
    memcpy(&h[16], &rate, 4);
    memcpy(&h[24], &format, 4);
    memcpy(&h[50], &count, 4);
    return h;
}

// Asking with true converts an integer block to CF32 in place, so the cast below holds. The floats
// are copied out, so the result stays valid when the object goes; without a block it is empty.
std::vector<float> heldFloats(IQData& iq) {
    CpxBlock* b = iq.getDataRef(true);
    if (!b) return {};
    const float* f = static_cast<const float*>(b->data);
    return std::vector<float>(f, f + size_t(b->length) * 2);
}

// Compares bytes because == would call a NaN different from itself and take 0.0 and -0.0 for
// equal.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

TEST(IQDataFiles, EachFormatLoadsBitExact) {
    TempDir dir;
    const std::vector<float> floats = testFloats(2 * kSamples);
    const std::vector<int16_t> shorts = testShorts(2 * kSamples);
    const std::string float_bytes(reinterpret_cast<const char*>(floats.data()), floats.size() * sizeof(float));
    std::vector<float> from_shorts(shorts.size());
    // The lowest value, -32768, comes out slightly below -1.
    for (size_t k = 0; k < shorts.size(); k++) from_shorts[k] = float(shorts[k]) / 32767.0f;

    dir.write("a.cf32", float_bytes);
    // The extra byte makes half a value at the end, which must not add a sample or shift the
    // others.
    dir.write("a.cs16", std::string(reinterpret_cast<const char*>(shorts.data()), shorts.size() * 2) + "x");
    writeWav(dir.file("stereo.wav"), 2, SF_FORMAT_PCM_16, shorts.data(), kSamples);
    writeWav(dir.file("mono.wav"), 1, SF_FORMAT_PCM_16, shorts.data(), kSamples);
    writeWav(dir.file("float.wav"), 2, SF_FORMAT_FLOAT, floats.data(), kSamples);
    {
        // The attribute text makes the serialized record hold more than samples, and the loaded
        // floats must still match exactly.
        CpxBlock* b = floatBlock(floats);
        b->attributes = strdup("text");
        SerializedBlock* rec = serializeBlock(b);
        dir.write("a.sdr", std::string(rec->data, rec->size));
        free(rec->data);
        free(rec);
        CpxBlockFree(b);
    }
    // Blocks of unequal sizes; the last one is cut inside its last sample.
    std::string rec;
    // Sizes run from 40000 to 40976 and depend on the position: the first block has 40000 samples,
    // the second 40000 + 40000 % 977 = 40920.
    for (size_t at = 0; at < kSamples;) {
        const size_t n = std::min<size_t>(kSamples - at, 40000 + at % 977);
        rec += rfHeader(int32_t(n)) + float_bytes.substr(at * 8, n * 8);
        at += n;
    }
    // Three bytes fewer leave the last Q incomplete while the header still counts that sample.
    dir.write("a.rec", rec.substr(0, rec.size() - 3));
    std::vector<float> rec_floats = floats;
    rec_floats[rec_floats.size() - 2] = rec_floats.back() = 0.0f;

    struct Case {
        const char* file;
        std::vector<float> expect;
    };
    // The float WAV is held against the library's own reading of the file, not against the floats
    // that were written.
    const std::vector<Case> cases = {
        {"a.cf32", floats},
        {"a.cs16", from_shorts},
        // 16-bit PCM reads as value / 32767, the scale the writers use.
        {"stereo.wav", from_shorts},
        {"mono.wav", monoAsIQ(std::vector<float>(from_shorts.begin(), from_shorts.begin() + kSamples))},
        {"float.wav", libraryFloats(dir.file("float.wav"))},
        {"a.sdr", floats},
        {"a.rec", rec_floats},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(c.expect.size(), 2 * kSamples);
        IQData iq;
        const std::string path = dir.file(c.file);
        ASSERT_TRUE(iq.loadFromFile(path.c_str()));
        const std::vector<float> got = heldFloats(iq);
        ASSERT_EQ(got.size(), c.expect.size());
        // Looks for the first value whose bits differ, so that a failure shows one pair instead of
        // millions.
        size_t first_bad = 0;
        while (first_bad < got.size() && memcmp(&got[first_bad], &c.expect[first_bad], sizeof(float)) == 0)
            first_bad++;
        // The message is built only on failure, when first_bad is within range; on success it
        // equals the size and must not be used as an index.
        EXPECT_EQ(first_bad, got.size()) << "value " << got[first_bad] << " for " << c.expect[first_bad];
    }
}

TEST(IQDataFiles, EachFormatSavesBitExactWithoutACopy) {
    TempDir dir;
    const std::vector<float> floats = testFloats(2 * kSamples);
    IQData iq;
    // The object takes over the block and frees it, so it isn't freed here.
    iq.setIQData(floatBlock(floats));

    std::vector<int16_t> cs16(floats.size()), pcm(floats.size());
    std::vector<int8_t> cs8(floats.size());
    // The references are converted value by value, for comparison with what saving the whole block
    // writes.
    for (size_t k = 0; k < floats.size(); k++) {
        cs16[k] = iqblock::toCS16Value(floats[k]);
        cs8[k] = iqblock::toCS8Value(floats[k]);
    }
    // The same floats as 16-bit PCM: x * 32767 to the nearest, limited, NaN 0.
    const std::string wav_ref = dir.file("ref.wav");
    {
        for (size_t k = 0; k < floats.size(); k++) {
            const float y = floats[k] * 32767.0f;
            // NaN is sorted out first because its conversion to an integer is undefined. 1.5
            // scales to 49150.5 and is limited to 32767, -1.5 ends at -32768, and -1 becomes
            // -32767.
            pcm[k] = y != y ? 0 : int16_t(std::nearbyint(std::min(32767.0f, std::max(-32768.0f, y))));
        }
        Wav16File f;
        // Rate and channel count must equal those of the held block, since the whole files are
        // compared, headers included.
        ASSERT_TRUE(f.create(wav_ref.c_str(), 250000, 2));
        ASSERT_EQ(f.write(pcm.data(), kSamples), kSamples);
        ASSERT_TRUE(f.close());
    }
    // Made before the buffer limit is in force, because this reference is itself a full copy of
    // the block.
    SerializedBlock* rec = serializeBlock(iq.getDataRef(true));
    ASSERT_TRUE(rec);
    const std::string rec_bytes(rec->data, rec->size);
    free(rec->data);
    free(rec);

    struct Case {
        const char* file;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"o.cf32", std::string(reinterpret_cast<const char*>(floats.data()), floats.size() * 4)},
        {"o.cs16", std::string(reinterpret_cast<const char*>(cs16.data()), cs16.size() * 2)},
        {"o.cs8", std::string(reinterpret_cast<const char*>(cs8.data()), cs8.size())},
        {"o.sdr", rec_bytes},
        {"o.wav", fileBytes(wav_ref)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        {
            // A copy of the block, or a conversion buffer of its size, is refused.
            BufferLimit limit(kMiB);
            ASSERT_TRUE(iq.saveToFile(path.c_str(), false, 0));
        }
        const std::string got = fileBytes(path);
        ASSERT_EQ(got.size(), c.expect.size());
        // A plain comparison, so that a mismatch doesn't print megabytes of binary data.
        EXPECT_TRUE(got == c.expect);
        EXPECT_TRUE(sameBits(heldFloats(iq), floats));  // the held block is untouched
    }
}
