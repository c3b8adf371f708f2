/*
 * Draws into a buffer of one-byte palette indices and turns it into a GIF. The drawing methods
 * clip to the canvas and keep only the low 8 bits of a colour, which is thus an index and not an
 * RGB value. saveToFile builds the whole image with saveToMemory, which hands pixels and palette
 * to the encoder of vgif.h, so a palette change made after drawing recolours what is already
 * there.
 */
#include "gfx/gif_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gfx/vgif.h"

GifImage::GifImage(int16_t w, int16_t h) : GFX(w, h) {
    pixels = new uint8_t[pixelCount()]();
    palette = new uint8_t[768];
    defaultPalette(palette);
}

GifImage::~GifImage() {
    delete[] pixels;
    delete[] palette;
}

void GifImage::defaultPalette(uint8_t* p) {
    static const uint8_t first[10][3] = {{0, 0, 0},     {170, 0, 0},   {0, 170, 0},    {170, 85, 0},
                                         {0, 0, 170},   {170, 0, 170}, {0, 170, 170},  {170, 170, 170},
                                         {85, 85, 85},  {255, 85, 85}};
    // The integer ramps nearly meet at the band edges: entry 69 has blue (9660 - 2800) / 50 = 137
    // and entry 70 has 140; entry 99 is (58, 120, 251) and entry 100 is (60, 125, 255). Entries 10
    // to 19 stay black.
    for (int j = 0; j < 256; j++) {
        int r = 0, g = 0, b = 0;
        if (j < 10) {
            r = first[j][0];
            g = first[j][1];
            b = first[j][2];
        } else if (j < 20) {
        } else if (j < 70) {
            b = (140 * j - 2800) / 50;
        } else if (j < 100) {
            r = 2 * (j - 70);  // stays in 0..58, matching the ramp into entry 100
            g = (125 * j - 8750) / 30;
            b = (115 * j - 8050) / 30 + 140;
        } else if (j < 150) {
            r = (195 * j - 19500) / 50 + 60;
            g = (130 * j - 13000) / 50 + 125;
            b = 255 - (255 * j - 25500) / 50;
        } else if (j < 250) {
            r = 255;
            g = 255 - (255 * j - 38250) / 100;
        } else {
            r = 255;
            g = b = 51 * (j - 250);
        }
        p[3 * j] = uint8_t(r);
        p[3 * j + 1] = uint8_t(g);
        p[3 * j + 2] = uint8_t(b);
    }
}

void GifImage::setColorEntry(uint8_t index, uint8_t r, uint8_t g, uint8_t b) {
    palette[3 * index] = r;
    palette[3 * index + 1] = g;
    palette[3 * index + 2] = b;
}

void GifImage::drawPixel(int16_t x, int16_t y, uint16_t color) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    pixels[size_t(x) + size_t(y) * size_t(width)] = uint8_t(color);
}

void GifImage::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
    if (y < 0 || y >= height) return;
    int first = x < 0 ? 0 : x;
    int last = int(x) + int(w) - 1;
    if (last > width - 1) last = width - 1;
    if (last < first) return;
    std::memset(pixels + size_t(y) * size_t(width) + size_t(first), uint8_t(color), size_t(last - first + 1));
}

void GifImage::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
    if (x < 0 || x >= width) return;
    // The end row wraps to 16 bits and may lie above y, so the two are put in order first: y = 5
    // with h = -2 gives end 2 and fills rows 2 to 5.
    const int16_t end = int16_t(uint16_t(unsigned(y + h - 1)));
    int first = y < end ? y : end;
    int last = y < end ? end : y;
    if (first < 0) first = 0;
    if (last > height - 1) last = height - 1;
    for (int row = first; row <= last; row++) pixels[size_t(x) + size_t(row) * size_t(width)] = uint8_t(color);
}

void GifImage::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
    const int end = int(y) + int(h);
    for (int row = y; row < end; row++) {
        if (row < 0) continue;
        if (row >= height) break;
        drawFastHLine(x, int16_t(row), w, color);
    }
}

void GifImage::scrollV(int16_t n, uint16_t color) {
    // Shifts of 1 to height - 2 rows act; others leave the canvas as it is. Source and destination
    // overlap, which memmove allows.
    if (n <= 0 || n >= height - 1) return;
    const size_t w = size_t(width);
    std::memmove(pixels + size_t(n) * w, pixels, size_t(height - n) * w);
    std::memset(pixels, uint8_t(color), size_t(n) * w);
}

bool GifImage::saveToMemory(std::vector<uint8_t>& out) {
    v_GIF* gif = new_vgif(out, uint16_t(width), uint16_t(height), palette, 8, transparency ? transparent_index : -1, -1);
    if (!gif) return false;
    std::memcpy(gif->frame, pixels, pixelCount());
    vgif_add_frame(out, gif, 0);
    vgif_close(out, gif);
    return true;
}

bool GifImage::saveToFile(const std::string& path) {
    // Encoded before the file is opened, because O_TRUNC empties an existing file: a failed
    // encoding leaves it untouched.
    std::vector<uint8_t> bytes;
    if (!saveToMemory(bytes)) return false;
    // Created as data (0644 less the umask), as the other writers do.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fwrite may only have filled the stream's buffer, so a full disk can first show here. fclose
    // also closes fd, which the stream owns since fdopen.
    const bool closed = std::fclose(f) == 0;
    return written && closed;
}
