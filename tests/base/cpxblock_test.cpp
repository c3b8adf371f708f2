// The block helpers every layer makes and stamps blocks with: what a new
// block holds, and which fields a metadata copy carries over. A field added
// to CpxBlock fails the count below until it is placed in one of the lists.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

} // namespace
