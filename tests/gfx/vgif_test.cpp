// The GIF writer against hand-worked byte sequences.
#include "gfx/vgif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> palette768() {
    std::vector<uint8_t> p(768);
    for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(i * 7);
    return p;
}

std::vector<uint8_t> encode(int w, int h, const std::vector<uint8_t>& pixels, int transparent = -1, int loop = -1,
                            std::vector<uint8_t> out = {}) {
    const auto pal = palette768();
    v_GIF* gif = new_vgif(out, uint16_t(w), uint16_t(h), pal.data(), 8, transparent, loop);
    EXPECT_NE(gif, nullptr);
    if (!pixels.empty()) std::memcpy(gif->frame, pixels.data(), pixels.size());
    vgif_add_frame(out, gif, 0);
    vgif_close(out, gif);
    return out;
}

std::vector<uint8_t> header(int w, int h, uint8_t background) {
    std::vector<uint8_t> v = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                              0xF7, background, 0x00};
    const auto pal = palette768();
    v.insert(v.end(), pal.begin(), pal.end());
    return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Codes back out of the sub-blocks, with the width rule a decoder uses for
// this writer (the width grows when code 2^width is assigned).
struct Decoded {
    std::vector<int> codes;
    std::vector<int> widths;
    std::vector<size_t> block_lengths;
};

Decoded readCodes(const std::vector<uint8_t>& gif, size_t data_at) {
    Decoded d;
    std::vector<uint8_t> bytes;
    size_t i = data_at;
    while (gif[i] != 0) {
        d.block_lengths.push_back(gif[i]);
        bytes.insert(bytes.end(), gif.begin() + long(i) + 1, gif.begin() + long(i) + 1 + gif[i]);
        i += 1 + gif[i];
    }
    size_t bit = 0;
    int width = 9, next = 258;
    while (bit + size_t(width) <= bytes.size() * 8) {
        int code = 0;
        for (int k = 0; k < width; k++, bit++)
            if (bytes[bit / 8] >> (bit % 8) & 1) code |= 1 << k;
        d.codes.push_back(code);
        d.widths.push_back(width);
        if (code == 257) break;
        if (code == 256) {
            width = 9;
            next = 258;
            continue;
        }
        // Each code the writer emits is followed by an assignment (or, with
        // a full table, by a clear at the current width).
        if (next < 4096) {
            if (next == (1 << width)) width++;
            next++;
        }
    }
    return d;
}

const size_t kDataAt = 13 + 768 + 10 + 1;  // descriptor, then the code size byte

TEST(VGif, OnePixelIndexZero) {
    auto expect = concat(header(1, 1, 0xFF), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x08, 0x04, 0x00, 0x01, 0x04, 0x04,
                                              0x00, 0x3B});
    EXPECT_EQ(encode(1, 1, {0}), expect);
}

TEST(VGif, TransparentIndexAddsControlBlock) {
    auto expect = concat(header(1, 1, 0x05), {0x21, 0xF9, 0x04, 0x09, 0x00, 0x00, 0x05, 0x00, 0x2C, 0, 0, 0, 0, 1, 0,
                                              1, 0, 0x00, 0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00, 0x3B});
    EXPECT_EQ(encode(1, 1, {0}, 5), expect);
}

TEST(VGif, FourPixelsOfOne) {
    auto gif = encode(4, 1, {1, 1, 1, 1});
    std::vector<uint8_t> tail(gif.end() - 10, gif.end() - 1);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x08, 0x06, 0x00, 0x03, 0x08, 0x0C, 0x10, 0x10, 0x00}));
    EXPECT_EQ(gif.back(), 0x3B);
}

TEST(VGif, LoopBlockOnlyForZeroTo65535) {
    struct Case {
        int loop;
        bool block;
    } cases[] = {{-1, false}, {0, true}, {65535, true}, {65536, false}};
    for (const auto& c : cases) {
        auto gif = encode(1, 1, {0}, -1, c.loop);
        const size_t at = 13 + 768;
        const bool has = gif[at] == 0x21 && gif[at + 1] == 0xFF;
        EXPECT_EQ(has, c.block) << c.loop;
        if (has) {
            std::vector<uint8_t> block(gif.begin() + at, gif.begin() + at + 19);
            std::vector<uint8_t> want = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                         0x03, 0x01, uint8_t(c.loop), uint8_t(c.loop >> 8), 0x00};
            EXPECT_EQ(block, want);
        }
    }
}

TEST(VGif, KeepsBytesAlreadyInTheVector) {
    auto gif = encode(1, 1, {0}, -1, -1, {1, 2, 3});
    EXPECT_EQ(std::vector<uint8_t>(gif.begin(), gif.begin() + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(gif.begin() + 3, gif.end()), encode(1, 1, {0}));
}

// Noise fills the table within a few thousand pixels.
TEST(VGif, WidthsGrowAndTableResetsAfter4095) {
    std::vector<uint8_t> px(12000);
    std::mt19937 rng(3);
    for (auto& p : px) p = uint8_t(rng());
    auto gif = encode(int(px.size()), 1, px);
    Decoded d = readCodes(gif, kDataAt);
    ASSERT_GE(d.codes.size(), 3u);
    EXPECT_EQ(d.codes.front(), 256);
    EXPECT_EQ(d.codes.back(), 257);
    // Widths never fall except after a clear, reach 12, and the clear after
    // the table filled is itself 12 bits wide, followed by 9-bit codes.
    int max_width = 0;
    size_t clears = 0;
    for (size_t i = 1; i < d.codes.size(); i++) {
        max_width = std::max(max_width, d.widths[i]);
        if (d.codes[i] == 256) {
            clears++;
            EXPECT_EQ(d.widths[i], 12);
            ASSERT_LT(i + 1, d.codes.size());
            EXPECT_EQ(d.widths[i + 1], 9);
        }
    }
    EXPECT_EQ(max_width, 12);
    EXPECT_GE(clears, 1u);
}

TEST(VGif, WidthStepsAtCodes512_1024_2048) {
    // Every pixel a fresh pair: the n-th miss after the first pixel assigns
    // code 257 + n, so the code emitted when 512 is assigned is the last
    // 9-bit one.
    std::vector<uint8_t> px(2100);
    std::mt19937 rng(1);
    for (auto& p : px) p = uint8_t(rng());
    auto gif = encode(int(px.size()), 1, px);
    Decoded d = readCodes(gif, kDataAt);
    // readCodes follows the writer's width rule; a wrong rule desynchronises
    // the stream and leaves no end code at the end.
    EXPECT_EQ(d.codes.back(), 257);
    EXPECT_TRUE(std::find(d.widths.begin(), d.widths.end(), 10) != d.widths.end());
    EXPECT_TRUE(std::find(d.widths.begin(), d.widths.end(), 11) != d.widths.end());
    EXPECT_TRUE(std::find(d.widths.begin(), d.widths.end(), 12) != d.widths.end());
}

TEST(VGif, SubBlocksAreFullThenOneShortNoEmptyLast) {
    std::mt19937 rng(7);
    bool saw_exact = false;
    for (int n = 200; n < 700; n++) {
        std::vector<uint8_t> px(static_cast<size_t>(n));
        for (auto& p : px) p = uint8_t(rng());
        auto gif = encode(n, 1, px);
        Decoded d = readCodes(gif, kDataAt);
        ASSERT_FALSE(d.block_lengths.empty());
        for (size_t i = 0; i + 1 < d.block_lengths.size(); i++) EXPECT_EQ(d.block_lengths[i], 255u) << n;
        EXPECT_GT(d.block_lengths.back(), 0u);
        if (d.block_lengths.size() > 1 && d.block_lengths.back() == 255) saw_exact = true;
    }
    EXPECT_TRUE(saw_exact) << "no image ended on a full sub-block";
}

} // namespace
