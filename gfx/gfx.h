// GFX: the abstract drawing canvas. Shapes and text go down through a few
// virtual operations (pixel, spans, filled rectangle, line) that a concrete
// canvas may replace with faster ones; storage, scrolling and saving are the
// concrete canvas's. Colours are 16-bit; their meaning is the canvas's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GFXfont;

// A derived canvas must supply drawPixel, scrollV and the two save methods. By default a block
// falls to columns, a row or column to writeLine, a line to writePixel and that to drawPixel, so
// one override serves what lies above it. An override must not call an operation that defaults
// back to itself: drawFastVLine calling the default writeFastVLine would recurse without end.
class GFX {
public:
    GFX(int16_t w, int16_t h);
    GFX(const GFX&) = delete;
    GFX& operator=(const GFX&) = delete;

    virtual void drawPixel(int16_t x, int16_t y, uint16_t color) = 0;
    virtual void scrollV(int16_t lines, uint16_t color) = 0;
    // Calls nest: the default fillRect opens a bracket and its default columns open their own
    // inside. A canvas that does real work here has to count them.
    virtual void startWrite() {}
    virtual void writePixel(int16_t x, int16_t y, uint16_t color) { drawPixel(x, y, color); }
    virtual void writeFillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
        fillRect(x, y, w, h, color);
    }
    virtual void writeFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) { drawFastVLine(x, y, h, color); }
    virtual void writeFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) { drawFastHLine(x, y, w, color); }
    virtual void writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color);
    virtual void endWrite() {}
    virtual void setRotation(uint8_t r);
    virtual void invertDisplay(bool) {}
    virtual void drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color);
    virtual void drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color);
    virtual void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color);
    // Covers the size as rotated, since width and height follow setRotation.
    virtual void fillScreen(uint16_t color) { fillRect(0, 0, width, height, color); }
    virtual void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color);
    virtual void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color);
    // print passes its bytes through here, so overriding it changes print as well.
    virtual size_t write(uint8_t c);
    virtual bool saveToFile(const std::string& path) = 0;
    virtual bool saveToMemory(std::vector<uint8_t>& out) = 0;

    void drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t color);
    void fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t color);
    // corners is a set of quarters here, but of left and right halves in fillCircleHelper.
    void drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t color);
    void fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t color);
    void drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t color);
    void fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t color);
    void drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t color);
    void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t color);
    void drawChar(int16_t x, int16_t y, uint8_t c, uint16_t color, uint16_t bg, uint8_t size_x, uint8_t size_y);
    void setTextSize(uint8_t s) { setTextSize(s, s); }
    void setTextSize(uint8_t sx, uint8_t sy);
    void print(const char* text);

    // 256 glyphs of 5 column bytes, bit 0 the top row.
    static const uint8_t kFont[256 * 5];

    // The size before rotation, set by the constructor; setRotation derives width and height from
    // it.
    int16_t raw_width;
    int16_t raw_height;
    int16_t width;
    int16_t height;
    // Top left of the next character's cell; it may move past the canvas, as write does not
    // scroll.
    int16_t cursor_x = 0;
    int16_t cursor_y = 0;
    // Equal colours, as here, draw text without a background.
    uint16_t textcolor = 0xFFFF;
    uint16_t textbgcolor = 0xFFFF;
    uint8_t textsize_x = 1;
    uint8_t textsize_y = 1;
    uint8_t rotation = 0;
    // When off, a long line runs on past the right edge, where drawChar drops it.
    bool wrap = true;
    bool cp437 = false;  // false: codes from 176 up draw the glyph after
    GFXfont* gfxFont = nullptr;

private:
    void span(int a, int b, int y, uint16_t color);
};
