// GifImage: the palette canvas. One byte per pixel (an index into its own
// 256-colour table), saved as a single-frame GIF89a image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gfx/gfx.h"

class GifImage : public GFX {
public:
    GifImage(int16_t w, int16_t h);
    virtual ~GifImage();

    void drawPixel(int16_t x, int16_t y, uint16_t color) override;
    void scrollV(int16_t lines, uint16_t color) override;
    // The same pixels as GFX's line from y to y + h - 1, clipped first.
    void drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) override;
    void drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) override;
    void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) override;
    bool saveToFile(const std::string& path) override;
    bool saveToMemory(std::vector<uint8_t>& out) override;

    void setColorEntry(uint8_t index, uint8_t r, uint8_t g, uint8_t b);
    void setTransparentIndex(uint8_t index) { transparent_index = index; }
    void enableTransparency(bool on) { transparency = on; }

    // The default colour table, 768 bytes.
    static void defaultPalette(uint8_t* rgb);

    size_t pixelCount() const { return size_t(width > 0 ? width : 0) * size_t(height > 0 ? height : 0); }

    uint8_t* pixels;
    uint8_t* palette;
    int32_t transparent_index = 0;
    bool transparency = false;
};
