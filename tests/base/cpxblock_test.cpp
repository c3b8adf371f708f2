// The block helpers every layer makes and stamps blocks with: what a new
// block holds, and which fields a metadata copy carries over. A field added
// to CpxBlock fails the count below until it is placed in one of the lists.
// And the 16-bit to CF32 conversion a CS16 receiver's samples take, which
// must give exactly float(v) / scale on every instruction set it may use.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/cpxblock.h"

namespace {

// Counts the members of an aggregate: the most initialisers braces take.
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, class... A>
constexpr auto takesBraces(int) -> decltype(T{std::declval<A>()...}, true) {
    return true;
}
template <class T, class...>
constexpr bool takesBraces(...) {
    return false;
}

template <class T, class... A>
constexpr size_t fieldCount() {
    if constexpr (takesBraces<T, A..., AnyField>(0)) return fieldCount<T, A..., AnyField>();
    else return sizeof...(A);
}

struct Field {
    const char* name;
    size_t offset;
    size_t size;
};
#define FIELD(f) Field{#f, offsetof(CpxBlock, f), sizeof(CpxBlock::f)}

// What CpxBlockCopyMetadata carries over, and what it leaves as it was.
const std::vector<Field> kCopied = {
    FIELD(timestamp), FIELD(center_freq), FIELD(samplerate), FIELD(gps_fix),
    FIELD(latitude),  FIELD(longitude),   FIELD(altitude),
};
const std::vector<Field> kKept = {
    FIELD(id),       FIELD(type),    FIELD(from_stream), FIELD(data),  FIELD(channels),   FIELD(length),
    FIELD(capacity), FIELD(reserved), FIELD(scale),      FIELD(offset), FIELD(attributes),
};

TEST(CpxBlockHelpers, MetadataCopyPlacesEveryField) {
    EXPECT_EQ(kCopied.size() + kKept.size(), fieldCount<CpxBlock>())
        << "a CpxBlock field is in neither list: decide whether CpxBlockCopyMetadata copies it";
    alignas(CpxBlock) unsigned char src_bytes[sizeof(CpxBlock)];
    alignas(CpxBlock) unsigned char dst_bytes[sizeof(CpxBlock)];
    for (size_t i = 0; i < sizeof src_bytes; i++) src_bytes[i] = static_cast<unsigned char>(0x11 + i);
    memset(dst_bytes, 0xee, sizeof dst_bytes);
    CpxBlockCopyMetadata(reinterpret_cast<CpxBlock*>(dst_bytes), reinterpret_cast<const CpxBlock*>(src_bytes));
    for (const Field& f : kCopied)
        EXPECT_EQ(memcmp(dst_bytes + f.offset, src_bytes + f.offset, f.size), 0) << f.name << " not copied";
    for (const Field& f : kKept)
        for (size_t i = 0; i < f.size; i++) EXPECT_EQ(dst_bytes[f.offset + i], 0xee) << f.name << " changed";
}

TEST(CpxBlockHelpers, NewBlocksHoldWhatTheirMakerPromises) {
    const struct {
        int samples, channels;
        IQSampleType type;
        bool zero_fill;
    } cases[] = {
        {1000, 2, CF32, true}, {1000, 1, CS16T, false}, {3, 16, CS8T, true}, {0, 1, CF32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const int32_t before = nextBlockId();
        CpxBlock* b = CpxBlockAlloc(c.samples, c.channels, c.type, c.zero_fill);
        ASSERT_TRUE(b);
        EXPECT_GT(b->id, before);
        EXPECT_EQ(b->type, c.type);
        EXPECT_EQ(b->from_stream, 1);
        EXPECT_EQ(b->channels, c.channels);
        EXPECT_EQ(b->length, 0u);
        EXPECT_EQ(b->capacity, c.samples);
        EXPECT_EQ(b->scale, 1.0f);
        EXPECT_EQ(b->offset, 0.0f);
        EXPECT_EQ(b->attributes, nullptr);
        const size_t bytes = size_t(c.samples) * size_t(c.channels) * iqSampleWidth(c.type);
        if (bytes == 0) {
            EXPECT_EQ(b->data, nullptr);
        } else {
            ASSERT_TRUE(b->data);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 64, 0u);
            memset(b->data, 0x5a, bytes);  // every byte is the block's to write
            if (c.zero_fill) {
                CpxBlockFree(b);
                b = CpxBlockAlloc(c.samples, c.channels, c.type, true);
                ASSERT_TRUE(b);
                const auto* p = static_cast<const unsigned char*>(b->data);
                size_t nonzero = 0;
                for (size_t i = 0; i < bytes; i++) nonzero += p[i] != 0;
                EXPECT_EQ(nonzero, 0u);
            }
        }
        CpxBlockFree(b);
    }
    EXPECT_EQ(CpxBlockAlloc(10, 0, CF32), nullptr);
    EXPECT_EQ(CpxBlockAlloc(10, 17, CF32), nullptr);
    EXPECT_EQ(CpxBlockAlloc(-1, 1, CF32), nullptr);
    EXPECT_EQ(CpxBlockAlloc(10, 1, IQSampleType(3)), nullptr);
}

// Scales whose fused product steps hold (the usual full scales and odd ones),
// and ones where they fail and the conversion divides: overflowing and
// subnormal quotients, zero, infinity, NaN.
const float kScales[] = {32767.0f, 32768.0f, 2048.0f, 4096.0f,   1.0f,   3.0f,
                         1000.0f,  12345.678f, 0.7f,  -32767.0f, 1e-30f, 16777215.0f,
                         std::numeric_limits<float>::max(), 1e-38f, std::numeric_limits<float>::denorm_min(),
                         0.0f,     -0.0f,    std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};

// float(v) / scale as the receiver divides, at run time.
float quotient(int16_t v, float scale) {
    volatile float s = scale;
    return float(v) / s;
}

std::vector<Int16Scaler::Level> levelsHere() {
    std::vector<Int16Scaler::Level> levels;
    for (auto l : {Int16Scaler::Level::Scalar, Int16Scaler::Level::Sse2, Int16Scaler::Level::Avx2,
                   Int16Scaler::Level::Avx512})
        if (l <= Int16Scaler::bestLevel()) levels.push_back(l);
    return levels;
}

// The first of `n` results that differs from float(in[k]) / scale in its
// bits, or n.
size_t firstWrong(const int16_t* in, const float* out, size_t n, float scale) {
    for (size_t k = 0; k < n; k++) {
        const float want = quotient(in[k], scale);
        if (memcmp(&want, &out[k], sizeof want) != 0) return k;
    }
    return n;
}

TEST(Int16Scaler, EveryValueIsTheQuotientOnEveryLevel) {
    std::vector<int16_t> all;
    for (int v = -32768; v <= 32767; v++) all.push_back(int16_t(v));
    std::vector<float> out(all.size());
    for (const float scale : kScales) {
        SCOPED_TRACE(scale);
        const Int16Scaler scaler(scale);
        for (const auto level : levelsHere()) {
            SCOPED_TRACE(int(level));
            scaler.convert(all.data(), all.size(), out.data(), level);
            const size_t k = firstWrong(all.data(), out.data(), all.size(), scale);
            EXPECT_EQ(k, all.size()) << "value " << (k < all.size() ? all[k] : 0) << " gave " << out[k];
        }
        // The file readers' path, with its cached full scale.
        intToFloatDivided(all.data(), all.size(), scale, out.data());
        EXPECT_EQ(firstWrong(all.data(), out.data(), all.size(), scale), all.size());
    }
}

// Every tail length of every vector width, in a buffer of its own and in
// place (the input in the upper half of the output), with nothing written
// past the last result.
TEST(Int16Scaler, TailsAndInPlaceOnEveryLevel) {
    std::vector<int16_t> values;
    uint32_t x = 12345;
    for (int i = 0; i < 70; i++) {
        x = x * 1664525u + 1013904223u;
        values.push_back(i % 7 == 0 ? int16_t(-32768) : i % 11 == 0 ? int16_t(32767) : int16_t(x >> 16));
    }
    constexpr float kGuard = -12345.5f;
    for (const float scale : {32767.0f, 12345.678f, 0.0f}) {
        const Int16Scaler scaler(scale);
        for (const auto level : levelsHere())
            for (size_t n = 0; n <= values.size(); n++) {
                SCOPED_TRACE(testing::Message() << "scale " << scale << " level " << int(level) << " n " << n);
                std::vector<float> out(n + 16, kGuard);
                scaler.convert(values.data(), n, out.data(), level);
                EXPECT_EQ(firstWrong(values.data(), out.data(), n, scale), n);
                std::vector<float> same(n + 16, kGuard);
                int16_t* in = reinterpret_cast<int16_t*>(same.data()) + n;
                memcpy(in, values.data(), n * sizeof(int16_t));
                scaler.convert(in, n, same.data(), level);
                EXPECT_EQ(firstWrong(values.data(), same.data(), n, scale), n) << "in place";
                for (size_t k = n; k < n + 16; k++) {
                    EXPECT_EQ(out[k], kGuard) << "written past the end at " << k;
                    EXPECT_EQ(same[k], kGuard) << "written past the end at " << k << " in place";
                }
            }
    }
}

} // namespace
