// The file writer against the in-memory encoder and hand-worked bytes.
#include "gfx/gif_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gfx/vgif.h"
#include "tests/testutil.h"

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> palette768() {
    std::vector<uint8_t> p(768);
    for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(i * 13 + 5);
    return p;
}

// One frame through the file writer.
std::vector<uint8_t> writeFile(const std::string& path, int w, int h, const std::vector<uint8_t>& pixels,
                               uint8_t* palette, int depth, int loop, uint16_t delay) {
    ge_GIF* gif = ge_new_gif(path.c_str(), uint16_t(w), uint16_t(h), palette, depth, loop);
    EXPECT_NE(gif, nullptr);
    if (!gif) return {};
    if (!pixels.empty()) std::memcpy(gif->frame, pixels.data(), pixels.size());
    ge_add_frame(gif, delay);
    EXPECT_TRUE(ge_close_gif(gif));
    return readFile(path);
}

std::vector<uint8_t> memoryImage(int w, int h, const std::vector<uint8_t>& pixels, const uint8_t* palette) {
    std::vector<uint8_t> out;
    v_GIF* gif = new_vgif(out, uint16_t(w), uint16_t(h), palette, 8, -1, -1);
    if (!pixels.empty()) std::memcpy(gif->frame, pixels.data(), pixels.size());
    vgif_add_frame(out, gif, 0);
    vgif_close(out, gif);
    return out;
}

} // namespace

// Random sizes and contents (noise and long runs): byte for byte the
// in-memory encoder's image, except the background index.
TEST(GifFile, EqualsTheMemoryEncoderExceptTheBackground) {
    testutil::TempDir dir;
    std::mt19937 rng(7);
    auto pal = palette768();
    for (int round = 0; round < 24; round++) {
        const int w = 1 + int(rng() % 4096), h = 1 + int(rng() % 64);
        std::vector<uint8_t> px(size_t(w) * h);
        const bool runs = round % 2;
        for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(runs ? (i / 97) % 7 + (rng() % 50 == 0) : rng());
        const auto mem = memoryImage(w, h, px, pal.data());
        auto file = writeFile(dir.path() + "/r.gif", w, h, px, pal.data(), 8, -1, 0);
        ASSERT_EQ(file.size(), mem.size()) << w << "x" << h;
        EXPECT_EQ(mem[11], 0xFF);
        EXPECT_EQ(file[11], 0x00);
        file[11] = 0xFF;
        ASSERT_TRUE(file == mem) << w << "x" << h;
    }
}

// Images are data: 0644 less the umask, never executable nor open to all.
TEST(GifFile, CreatedWithMode0644) {
    testutil::TempDir dir;
    auto pal = palette768();
    const std::string path = dir.path() + "/m.gif";
    const mode_t saved = umask(0);
    writeFile(path, 4, 4, std::vector<uint8_t>(16, 1), pal.data(), 8, -1, 0);
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(GifFile, WaterfallCallLayout) {
    testutil::TempDir dir;
    auto pal = palette768();
    std::vector<uint8_t> px(32);
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 9);
    const auto f = writeFile(dir.path() + "/w.gif", 4, 8, px, pal.data(), 8, -1, 0);
    const std::vector<uint8_t> head = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 8, 0, 0xF7, 0, 0};
    ASSERT_GT(f.size(), 13u + 768 + 11 + 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), f.begin()));
    EXPECT_TRUE(std::equal(pal.begin(), pal.end(), f.begin() + 13));
    const std::vector<uint8_t> desc = {0x2C, 0, 0, 0, 0, 4, 0, 8, 0, 0, 8};
    EXPECT_TRUE(std::equal(desc.begin(), desc.end(), f.begin() + 13 + 768));  // no extension blocks
    EXPECT_EQ(f[f.size() - 2], 0x00);
    EXPECT_EQ(f.back(), 0x3B);
}

TEST(GifFile, HeaderCases) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/h.gif";
    auto pal = palette768();
    // Delay 10: the graphic control block before the descriptor.
    auto f = writeFile(path, 2, 2, {1, 2, 3, 4}, pal.data(), 8, -1, 10);
    const std::vector<uint8_t> gce = {0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0x00, 0x00, 0x2C};
    EXPECT_TRUE(std::equal(gce.begin(), gce.end(), f.begin() + 13 + 768));
    // Depth 1 with a palette: packed F0, 6 colour bytes, code size 2.
    f = writeFile(path, 3, 1, {0, 1, 0}, pal.data(), 1, -1, 0);
    EXPECT_EQ(f[10], 0xF0);
    EXPECT_TRUE(std::equal(pal.begin(), pal.begin() + 6, f.begin() + 13));
    EXPECT_EQ(f[19], 0x2C);
    EXPECT_EQ(f[29], 2);
    // Loop 0 writes the looping block; -1 and 65536 write none.
    f = writeFile(path, 1, 1, {0}, pal.data(), 8, 0, 0);
    const std::vector<uint8_t> app = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(app.begin(), app.end(), f.begin() + 13 + 768));
    for (int loop : {-1, 65536}) {
        f = writeFile(path, 1, 1, {0}, pal.data(), 8, loop, 0);
        EXPECT_EQ(f[13 + 768], 0x2C) << loop;
    }
}

TEST(GifFile, BuiltInColours) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/b.gif";
    // Depth 8, null palette: 16 fixed colours, the 216 of the cube, 24 greys.
    auto f = writeFile(path, 1, 1, {0}, nullptr, 8, -1, 0);
    const uint8_t* t = f.data() + 13;
    EXPECT_EQ(std::vector<uint8_t>(t + 3, t + 6), (std::vector<uint8_t>{170, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(t + 45, t + 48), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(t + 48, t + 51), (std::vector<uint8_t>{0, 0, 0}));        // cube start
    EXPECT_EQ(std::vector<uint8_t>(t + 51, t + 54), (std::vector<uint8_t>{0, 0, 51}));       // blue fastest
    EXPECT_EQ(std::vector<uint8_t>(t + 3 * 231, t + 3 * 232), (std::vector<uint8_t>{255, 255, 255}));
    const int greys[] = {10, 20, 30, 40, 51};
    for (int k = 0; k < 5; k++) EXPECT_EQ(t[3 * (232 + k)], greys[k]);
    EXPECT_EQ(t[3 * 255], 244);
    EXPECT_EQ(f[13 + 768], 0x2C);
    // Depth 5: the fixed 16, then red 0, green 0 and 51 with six blues each,
    // then green 102 with blue 0, 51, 102, 153.
    f = writeFile(path, 1, 1, {0}, nullptr, 5, -1, 0);
    t = f.data() + 13;
    EXPECT_EQ(f[10], 0xF4);
    EXPECT_EQ(std::vector<uint8_t>(t + 3 * 22, t + 3 * 23), (std::vector<uint8_t>{0, 51, 0}));
    EXPECT_EQ(std::vector<uint8_t>(t + 3 * 31, t + 3 * 32), (std::vector<uint8_t>{0, 102, 153}));
    EXPECT_EQ(f[13 + 96], 0x2C);
    // Depth -4 with a buffer: the first 16 fixed colours, also in the buffer.
    std::vector<uint8_t> buf(48, 0xEE);
    f = writeFile(path, 1, 1, {0}, buf.data(), -4, -1, 0);
    EXPECT_EQ(f[10], 0xF3);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), f.begin() + 13));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 30, buf.begin() + 33), (std::vector<uint8_t>{85, 255, 85}));
    // Closed without a frame: the colours and the looping block still reach
    // the file before the trailer.
    ge_GIF* gif = ge_new_gif(path.c_str(), 1, 1, nullptr, 8, 0);
    ASSERT_NE(gif, nullptr);
    EXPECT_TRUE(ge_close_gif(gif));
    f = readFile(path);
    ASSERT_EQ(f.size(), 13u + 768 + 19 + 1);
    EXPECT_EQ(f[13 + 3 * 255], 244);
    EXPECT_EQ(f[13 + 768], 0x21);
    EXPECT_EQ(f.back(), 0x3B);
}

TEST(GifFile, SecondFrameCodesOnlyTheChangedBox) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/two.gif";
    auto pal = palette768();
    ge_GIF* gif = ge_new_gif(path.c_str(), 10, 6, pal.data(), 8, -1);
    ASSERT_NE(gif, nullptr);
    std::memset(gif->frame, 3, 60);
    ge_add_frame(gif, 0);
    std::memset(gif->frame, 3, 60);  // the buffers swapped
    gif->frame[2 * 10 + 4] = 9;
    gif->frame[4 * 10 + 7] = 9;
    ge_add_frame(gif, 0);
    std::memset(gif->frame, 3, 60);
    gif->frame[2 * 10 + 4] = 9;
    gif->frame[4 * 10 + 7] = 9;
    ge_add_frame(gif, 0);  // nothing changed: 1 x 1 at the origin
    EXPECT_EQ(gif->frame_count, 3);
    ASSERT_TRUE(ge_close_gif(gif));
    const auto f = readFile(path);
    // Walk the frames: descriptor, code size, sub-blocks up to 00.
    std::vector<size_t> at;
    for (size_t i = 13 + 768; i < f.size() && f[i] == 0x2C;) {
        at.push_back(i);
        i += 11;
        while (i < f.size() && f[i] != 0) i += size_t(f[i]) + 1;
        i++;
    }
    ASSERT_GE(at.size(), 3u);
    const std::vector<uint8_t> box = {4, 0, 2, 0, 4, 0, 3, 0};
    EXPECT_TRUE(std::equal(box.begin(), box.end(), f.begin() + at[1] + 1));
    const std::vector<uint8_t> none = {0, 0, 0, 0, 1, 0, 1, 0};
    EXPECT_TRUE(std::equal(none.begin(), none.end(), f.begin() + at.back() + 1));
}

TEST(GifFile, Failures) {
    testutil::TempDir dir;
    auto pal = palette768();
    // Missing folder: nothing created.
    EXPECT_EQ(ge_new_gif((dir.path() + "/none/x.gif").c_str(), 4, 4, pal.data(), 8, -1), nullptr);
    EXPECT_EQ(ge_new_gif(nullptr, 4, 4, pal.data(), 8, -1), nullptr);
    // An existing file is truncated and replaced.
    const std::string path = dir.path() + "/old.gif";
    { std::ofstream(path) << std::string(100000, 'x'); }
    const auto f = writeFile(path, 2, 1, {1, 1}, pal.data(), 8, -1, 0);
    EXPECT_EQ(f.size(), memoryImage(2, 1, {1, 1}, pal.data()).size());
    // Writes that fail: the header fails the call, later ones the close.
    EXPECT_EQ(ge_new_gif("/dev/full", 4, 4, pal.data(), 8, -1), nullptr);
    ge_GIF* gif = ge_new_gif("/dev/full", 4, 4, nullptr, -8, -1);
    ASSERT_EQ(gif, nullptr);  // the signature already fails
    EXPECT_FALSE(ge_close_gif(nullptr));
}
