// The palette canvas: clipping, scrolling, palette, save format, glyphs and
// the text cursor.
#include "gfx/gif_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

// Draws on small canvases and compares the result as a set of coordinates: set() gathers the
// non-zero pixels of an image, and glyph() builds the expected set from five column bytes. Index 0
// counts as blank in these sets, so tests that care about the exact colour read img.pixels at x +
// y * width instead. Other tests check the palette, the saved GIF bytes and the cursor directly.
Pixels set(const GifImage& img) {
    Pixels s;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            if (img.pixels[x + y * img.width]) s.insert({x, y});
    return s;
}

// Takes five hex bytes, one per column from the left, with bit 0 as the top row. In "00 00 5F 00
// 00", 0x5F has bits 0 to 4 and 6 set, so column 2 gets rows 0 to 4 and row 6.
Pixels glyph(const char* cols, int x0 = 0, int y0 = 0) {
    Pixels s;
    unsigned b[5];
    std::sscanf(cols, "%x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4]);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 8; j++)
            if (b[i] >> j & 1) s.insert({x0 + i, y0 + j});
    return s;
}

TEST(GifImage, DefaultPaletteCheckEntries) {
    GifImage img(1, 1);
    struct E {
        int j, r, g, b;
    } cases[] = {{0, 0, 0, 0},        {1, 170, 0, 0},     {9, 255, 85, 85},     {21, 0, 0, 2},
                 {69, 0, 0, 137},     {70, 0, 0, 140},    {85, 30, 62, 197},    {99, 58, 120, 251},
                 {100, 60, 125, 255}, {125, 157, 190, 128}, {149, 251, 252, 6}, {150, 255, 255, 0},
                 {200, 255, 128, 0},  {249, 255, 3, 0},   {251, 255, 51, 51},   {255, 255, 255, 255}};
    // Entry j takes bytes 3j to 3j + 2, red first: entry 85 is read from bytes 255, 256 and 257.
    for (const auto& e : cases) {
        EXPECT_EQ(img.palette[3 * e.j], e.r) << e.j;
        EXPECT_EQ(img.palette[3 * e.j + 1], e.g) << e.j;
        EXPECT_EQ(img.palette[3 * e.j + 2], e.b) << e.j;
    }
    // Red climbs 0, 2, 4 ... through 70..99 into entry 100's 60.
    for (int j = 70; j < 100; j++) EXPECT_EQ(img.palette[3 * j], 2 * (j - 70)) << j;
}

TEST(GifImage, PixelsAndSpansClipAtEveryEdge) {
    GifImage img(8, 4);
    // Without a check on x, (8, 0) would be index 8 and show up as pixel (0, 1), and (-1, 0) would
    // write ahead of the buffer.
    for (auto p : {std::pair<int, int>{8, 0}, {0, 4}, {-1, 0}, {0, -1}, {-32768, -32768}}) img.drawPixel(p.first, p.second, 1);
    EXPECT_TRUE(set(img).empty());
    img.drawFastHLine(-3, 1, 5, 1);  // columns 0..1
    img.drawFastHLine(6, 2, 10, 1);  // columns 6..7, never into row 3
    img.drawFastHLine(0, 3, 0, 1);
    img.drawFastHLine(0, 3, -4, 1);
    img.fillRect(0, -2, 1, 3, 1);    // rows 0 only (row -2, -1 dropped)
    img.fillRect(2, 0, 2, 0, 1);
    Pixels want = {{0, 1}, {1, 1}, {6, 2}, {7, 2}, {0, 0}};
    EXPECT_EQ(set(img), want);
    // The rectangle reaches past all four edges, and of the 16-bit colour 0x01FF only the low byte
    // 0xFF is stored.
    img.fillRect(-100, -100, 300, 300, 0x01FF);
    for (size_t i = 0; i < img.pixelCount(); i++) EXPECT_EQ(img.pixels[i], 0xFF);
}

TEST(GifImage, DefaultSpansOfZeroOrNegativeLength) {
    // GFX's own vertical span draws a line from y to y + h - 1.
    GifImage img(8, 8);
    // The qualified name runs the GFX version even if GifImage overrides it. With h = 0 the line
    // runs from row 4 to 4 + 0 - 1 = 3, so two pixels are set; with h = -2 it runs to row 1 and
    // sets four.
    img.GFX::drawFastVLine(3, 4, 0, 1);
    EXPECT_EQ(set(img), (Pixels{{3, 3}, {3, 4}}));
    GifImage neg(8, 8);
    neg.GFX::drawFastVLine(3, 4, -2, 1);
    EXPECT_EQ(set(neg), (Pixels{{3, 1}, {3, 2}, {3, 3}, {3, 4}}));
}

TEST(GifImage, ScrollOnlyBetweenZeroAndHeightMinusOne) {
    struct Case {
        int n;
        uint8_t rows[3];
    } cases[] = {{1, {5, 1, 2}}, {2, {1, 2, 3}}, {3, {1, 2, 3}}, {0, {1, 2, 3}}, {-1, {1, 2, 3}}};
    // The rows start as 1, 2, 3. Scrolling by 1 moves them down and fills the top with 5; in a
    // canvas of height 3 a scroll by 2 is already height - 1 and changes nothing.
    for (const auto& c : cases) {
        GifImage img(2, 3);
        for (int y = 0; y < 3; y++) img.drawFastHLine(0, y, 2, y + 1);
        img.scrollV(c.n, 5);
        for (int y = 0; y < 3; y++) {
            EXPECT_EQ(img.pixels[y * 2], c.rows[y]) << c.n;
            EXPECT_EQ(img.pixels[y * 2 + 1], c.rows[y]) << c.n;
        }
    }
}

TEST(GifImage, SavedBytesCarryPaletteAndTransparency) {
    GifImage img(1, 1);
    img.setColorEntry(3, 1, 2, 3);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(img.saveToMemory(plain));
    // 13 header bytes and 256 * 3 = 768 palette bytes put the end of the palette at 781, which
    // leaves 18 bytes for the image and the trailer.
    EXPECT_EQ(plain.size(), 799u);
    EXPECT_EQ(plain[10], 0xF7);
    EXPECT_EQ(plain[11], 0xFF);
    EXPECT_EQ(plain[13 + 9], 1);
    EXPECT_EQ(plain[13 + 11], 3);
    img.setTransparentIndex(7);
    img.enableTransparency(true);
    std::vector<uint8_t> tr;
    ASSERT_TRUE(img.saveToMemory(tr));
    // Transparency adds one 8-byte extension block right after the palette: 799 + 8 = 807.
    ASSERT_EQ(tr.size(), 807u);
    EXPECT_EQ(tr[11], 7);
    // The flags byte 0x09 holds the transparency bit (0x01) and disposal method 2 (0x08); the 0x07
    // near the end is the transparent index.
    EXPECT_EQ(std::vector<uint8_t>(tr.begin() + 781, tr.begin() + 789),
              (std::vector<uint8_t>{0x21, 0xF9, 0x04, 0x09, 0x00, 0x00, 0x07, 0x00}));
    img.enableTransparency(false);
    std::vector<uint8_t> again;
    img.saveToMemory(again);
    // Switching transparency off restores the background byte as well, although index 7 was set
    // before.
    EXPECT_EQ(again, plain);
    EXPECT_EQ(img.pixels[0], 0);  // palette changes leave indices alone
}

TEST(GifImage, SaveToFileWritesTheSameBytes) {
    testutil::TempDir dir;
    GifImage img(5, 3);
    img.fillRect(1, 1, 3, 1, 9);
    std::vector<uint8_t> mem;
    img.saveToMemory(mem);
    const std::string path = dir.path() + "/a.gif";
    ASSERT_TRUE(img.saveToFile(path));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, mem);
    // The parent directory does not exist, so the file cannot be opened and the save reports
    // false.
    EXPECT_FALSE(img.saveToFile(dir.path() + "/missing/a.gif"));
}

TEST(GFXText, GivenGlyphs) {
    struct G {
        int code;
        const char* cols;
    } cases[] = {{0x00, "00 00 00 00 00"}, {0x01, "3E 5B 4F 5B 3E"}, {0x20, "00 00 00 00 00"},
                 {0x21, "00 00 5F 00 00"}, {0x30, "3E 51 49 45 3E"}, {0x41, "7C 12 11 12 7C"},
                 {0x61, "20 54 54 78 40"}, {0x67, "18 A4 A4 9C 78"}, {0x7E, "02 01 02 04 02"},
                 {0xB0, "55 00 55 00 55"}, {0xB1, "AA 55 AA 55 AA"}, {0xB2, "FF 55 FF 55 FF"},
                 {0xDB, "FF FF FF FF FF"}, {0xFF, "00 00 00 00 00"}};
    for (const auto& g : cases) {
        GifImage img(6, 8);
        img.cp437 = true;  // the glyph of the code itself
        // Text and background have the same colour, which leaves the unset dots undrawn; otherwise
        // the whole cell would be in the set.
        img.drawChar(0, 0, uint8_t(g.code), 1, 1, 1, 1);
        EXPECT_EQ(set(img), glyph(g.cols)) << g.code;
    }
    // Without the code-page flag, 176 draws glyph 177 and 255 glyph 0.
    GifImage shift(12, 8);
    // Codes from 176 up move on by one here, and 255 + 1 wraps to 0 in eight bits. Glyph 0 is
    // blank, so only the first cell shows.
    shift.print("\xB0\xFF");
    EXPECT_EQ(set(shift), glyph("AA 55 AA 55 AA"));
}

TEST(GFXText, CursorRules) {
    GifImage img(40, 40);
    img.print("AB");
    // A cell is six pixels wide, five columns and a gap, so two characters end at 12.
    EXPECT_EQ(img.cursor_x, 12);
    img.print("\r");
    EXPECT_EQ(img.cursor_x, 12);
    EXPECT_EQ(img.cursor_y, 0);
    img.print("\n");
    EXPECT_EQ(img.cursor_x, 0);
    EXPECT_EQ(img.cursor_y, 8);
    img.setTextSize(2);
    img.print("\n");
    // A line at size 2 is 16 pixels high: 8 + 16 = 24.
    EXPECT_EQ(img.cursor_y, 24);
    img.setTextSize(0);
    EXPECT_EQ(img.textsize_x, 1);
    EXPECT_EQ(img.textsize_y, 1);

    GifImage narrow(20, 16);
    // Three cells fill columns 0 to 17 of 20; the fourth would need columns 18 to 23, so it wraps
    // to (0, 8) and leaves the cursor at 6.
    narrow.print("!!!!");
    EXPECT_EQ(narrow.cursor_x, 6);
    EXPECT_EQ(narrow.cursor_y, 8);
    EXPECT_EQ(set(narrow), [] {
        Pixels s;
        for (auto p : {std::pair<int, int>{0, 0}, {6, 0}, {12, 0}, {0, 8}})
            for (auto q : glyph("00 00 5F 00 00", p.first, p.second)) s.insert(q);
        return s;
    }());
}

TEST(GFXText, BackgroundAndClippedCells) {
    GifImage img(12, 8);
    img.textcolor = 7;
    img.textbgcolor = 3;
    img.print("!");
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 6; x++) {
            // With two different colours the background fills the whole 6 by 8 cell, the gap
            // column included.
            const bool dot = x == 2 && ((0x5F >> y) & 1);
            EXPECT_EQ(img.pixels[x + y * 12], dot ? 7 : 3) << x << "," << y;
        }
    for (int y = 0; y < 8; y++) EXPECT_EQ(img.pixels[6 + y * 12], 0);
    // A cell wholly left of or above the canvas draws nothing.
    GifImage off(8, 8);
    off.drawChar(-6, 0, 0xDB, 1, 2, 1, 1);
    off.drawChar(0, -8, 0xDB, 1, 2, 1, 1);
    EXPECT_TRUE(set(off).empty());
    // The cell covers columns -5 to 0, so only its sixth column falls on the canvas.
    off.drawChar(-5, 0, 0xDB, 1, 1, 1, 1);
    EXPECT_EQ(set(off).size(), 0u);  // only the blank sixth column lands
}

TEST(GFXShapes, RoundRectRadiusIsClamped) {
    GifImage a(20, 20), b(20, 20);
    a.drawRoundRect(2, 2, 10, 6, 50, 1);
    // The radius is cut to half the shorter side: min(10, 6) / 2 = 3, so 50 and 3 draw the same
    // shape.
    b.drawRoundRect(2, 2, 10, 6, 3, 1);
    EXPECT_EQ(set(a), set(b));
    GifImage fa(20, 20), fb(20, 20);
    fa.fillRoundRect(2, 2, 10, 6, 50, 1);
    fb.fillRoundRect(2, 2, 10, 6, 3, 1);
    EXPECT_EQ(set(fa), set(fb));
    EXPECT_GT(set(fa).size(), set(a).size());
}

TEST(GFXShapes, FilledCircleCoversItsOutline) {
    GifImage outline(40, 40), filled(40, 40);
    outline.drawCircle(20, 20, 9, 1);
    filled.fillCircle(20, 20, 9, 1);
    for (auto p : set(outline)) EXPECT_TRUE(set(filled).count(p)) << p.first << "," << p.second;
    // Radius 9 around row 20 reaches row 29, so row 30 is the first one outside.
    EXPECT_FALSE(set(filled).count({20, 30}));
    EXPECT_TRUE(set(filled).count({20, 20}));
}

} // namespace
