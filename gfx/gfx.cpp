#include "gfx/gfx.h"

#include <cstdlib>
#include <utility>

namespace {

inline int16_t i16(int v) { return int16_t(uint16_t(unsigned(v))); }

} // namespace

GFX::GFX(int16_t w, int16_t h) : raw_width(w), raw_height(h), width(w), height(h) {}

void GFX::writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const int16_t dx = i16(x1 - x0);
    const int16_t dy = i16(std::abs(y1 - y0));
    int16_t err = i16(dx / 2);
    const int16_t ystep = y0 < y1 ? 1 : -1;
    // The loop counter is wider than the coordinates so a span reaching
    // 32767 ends; the plotted coordinate is truncated to 16 bits.
    for (int x = x0; x <= x1; x++) {
        if (steep)
            writePixel(y0, i16(x), color);
        else
            writePixel(i16(x), y0, color);
        err = i16(err - dy);
        if (err < 0) {
            y0 = i16(y0 + ystep);
            err = i16(err + dx);
        }
    }
}

void GFX::setRotation(uint8_t r) {
    rotation = r & 3;
    if (rotation & 1) {
        width = raw_height;
        height = raw_width;
    } else {
        width = raw_width;
        height = raw_height;
    }
}

void GFX::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
    startWrite();
    writeLine(x, y, x, i16(y + h - 1), color);
    endWrite();
}

void GFX::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
    startWrite();
    writeLine(x, y, i16(x + w - 1), y, color);
    endWrite();
}

void GFX::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
    startWrite();
    for (int i = x; i < x + w; i++) writeFastVLine(i16(i), y, h, color);
    endWrite();
}

void GFX::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
    if (x0 == x1) {
        drawFastVLine(x0, y0 < y1 ? y0 : y1, i16(std::abs(y1 - y0) + 1), color);
    } else if (y0 == y1) {
        drawFastHLine(x0 < x1 ? x0 : x1, y0, i16(std::abs(x1 - x0) + 1), color);
    } else {
        startWrite();
        writeLine(x0, y0, x1, y1, color);
        endWrite();
    }
}

void GFX::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
    startWrite();
    writeFastHLine(x, y, w, color);
    writeFastHLine(x, i16(y + h - 1), w, color);
    writeFastVLine(x, y, h, color);
    writeFastVLine(i16(x + w - 1), y, h, color);
    endWrite();
}

void GFX::drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t color) {
    int16_t f = i16(1 - r), ddx = 1, ddy = i16(-2 * r), x = 0, y = r;
    startWrite();
    writePixel(x0, i16(y0 + r), color);
    writePixel(x0, i16(y0 - r), color);
    writePixel(i16(x0 + r), y0, color);
    writePixel(i16(x0 - r), y0, color);
    while (x < y) {
        if (f >= 0) {
            y--;
            ddy = i16(ddy + 2);
            f = i16(f + ddy);
        }
        x++;
        ddx = i16(ddx + 2);
        f = i16(f + ddx);
        writePixel(i16(x0 + x), i16(y0 + y), color);
        writePixel(i16(x0 - x), i16(y0 + y), color);
        writePixel(i16(x0 + x), i16(y0 - y), color);
        writePixel(i16(x0 - x), i16(y0 - y), color);
        writePixel(i16(x0 + y), i16(y0 + x), color);
        writePixel(i16(x0 - y), i16(y0 + x), color);
        writePixel(i16(x0 + y), i16(y0 - x), color);
        writePixel(i16(x0 - y), i16(y0 - x), color);
    }
    endWrite();
}

void GFX::drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t color) {
    int16_t f = i16(1 - r), ddx = 1, ddy = i16(-2 * r), x = 0, y = r;
    startWrite();
    while (x < y) {
        if (f >= 0) {
            y--;
            ddy = i16(ddy + 2);
            f = i16(f + ddy);
        }
        x++;
        ddx = i16(ddx + 2);
        f = i16(f + ddx);
        if (corners & 0x1) {
            writePixel(i16(x0 - y), i16(y0 - x), color);
            writePixel(i16(x0 - x), i16(y0 - y), color);
        }
        if (corners & 0x2) {
            writePixel(i16(x0 + x), i16(y0 - y), color);
            writePixel(i16(x0 + y), i16(y0 - x), color);
        }
        if (corners & 0x4) {
            writePixel(i16(x0 + x), i16(y0 + y), color);
            writePixel(i16(x0 + y), i16(y0 + x), color);
        }
        if (corners & 0x8) {
            writePixel(i16(x0 - y), i16(y0 + x), color);
            writePixel(i16(x0 - x), i16(y0 + y), color);
        }
    }
    endWrite();
}

void GFX::fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t color) {
    int16_t f = i16(1 - r), ddx = 1, ddy = i16(-2 * r), x = 0, y = r;
    int16_t px = x, py = y;
    delta = i16(delta + 1);
    startWrite();
    while (x < y) {
        if (f >= 0) {
            y--;
            ddy = i16(ddy + 2);
            f = i16(f + ddy);
        }
        x++;
        ddx = i16(ddx + 2);
        f = i16(f + ddx);
        if (x < y + 1) {
            if (corners & 0x1) writeFastVLine(i16(x0 + x), i16(y0 - y), i16(2 * y + delta), color);
            if (corners & 0x2) writeFastVLine(i16(x0 - x), i16(y0 - y), i16(2 * y + delta), color);
        }
        if (y != py) {
            if (corners & 0x1) writeFastVLine(i16(x0 + py), i16(y0 - px), i16(2 * px + delta), color);
            if (corners & 0x2) writeFastVLine(i16(x0 - py), i16(y0 - px), i16(2 * px + delta), color);
            py = y;
        }
        px = x;
    }
    endWrite();
}

void GFX::fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t color) {
    startWrite();
    writeFastVLine(x0, i16(y0 - r), i16(2 * r + 1), color);
    fillCircleHelper(x0, y0, r, 3, 0, color);
    endWrite();
}

void GFX::drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t color) {
    const int16_t max_r = i16((w < h ? w : h) / 2);
    if (r > max_r) r = max_r;
    startWrite();
    writeFastHLine(i16(x + r), y, i16(w - 2 * r), color);
    writeFastHLine(i16(x + r), i16(y + h - 1), i16(w - 2 * r), color);
    writeFastVLine(x, i16(y + r), i16(h - 2 * r), color);
    writeFastVLine(i16(x + w - 1), i16(y + r), i16(h - 2 * r), color);
    drawCircleHelper(i16(x + r), i16(y + r), r, 1, color);
    drawCircleHelper(i16(x + w - r - 1), i16(y + r), r, 2, color);
    drawCircleHelper(i16(x + w - r - 1), i16(y + h - r - 1), r, 4, color);
    drawCircleHelper(i16(x + r), i16(y + h - r - 1), r, 8, color);
    endWrite();
}

void GFX::fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t color) {
    const int16_t max_r = i16((w < h ? w : h) / 2);
    if (r > max_r) r = max_r;
    startWrite();
    writeFillRect(i16(x + r), y, i16(w - 2 * r), h, color);
    fillCircleHelper(i16(x + w - r - 1), i16(y + r), r, 1, i16(h - 2 * r - 1), color);
    fillCircleHelper(i16(x + r), i16(y + r), r, 2, i16(h - 2 * r - 1), color);
    endWrite();
}

void GFX::drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t color) {
    drawLine(x0, y0, x1, y1, color);
    drawLine(x1, y1, x2, y2, color);
    drawLine(x2, y2, x0, y0, color);
}

void GFX::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t color) {
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    if (y1 > y2) {
        std::swap(y2, y1);
        std::swap(x2, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    startWrite();
    if (y0 == y2) {
        int16_t a = x0, b = x0;
        if (x1 < a) a = x1;
        else if (x1 > b) b = x1;
        if (x2 < a) a = x2;
        else if (x2 > b) b = x2;
        writeFastHLine(a, y0, i16(b - a + 1), color);
        endWrite();
        return;
    }
    const int16_t dx01 = i16(x1 - x0), dy01 = i16(y1 - y0), dx02 = i16(x2 - x0), dy02 = i16(y2 - y0),
                  dx12 = i16(x2 - x1), dy12 = i16(y2 - y1);
    int32_t sa = 0, sb = 0;
    const int16_t last = y1 == y2 ? y1 : i16(y1 - 1);
    int16_t y = y0;
    for (; y <= last; y++) {
        int16_t a = i16(x0 + sa / dy01);
        int16_t b = i16(x0 + sb / dy02);
        sa += dx01;
        sb += dx02;
        if (a > b) std::swap(a, b);
        writeFastHLine(a, y, i16(b - a + 1), color);
        if (y == INT16_MAX) break;
    }
    sa = int32_t(dx12) * (y - y1);
    sb = int32_t(dx02) * (y - y0);
    for (; y <= y2; y++) {
        int16_t a = i16(x1 + sa / dy12);
        int16_t b = i16(x0 + sb / dy02);
        sa += dx12;
        sb += dx02;
        if (a > b) std::swap(a, b);
        writeFastHLine(a, y, i16(b - a + 1), color);
        if (y == INT16_MAX) break;
    }
    endWrite();
}

void GFX::drawChar(int16_t x, int16_t y, uint8_t c, uint16_t color, uint16_t bg, uint8_t size_x, uint8_t size_y) {
    if (x >= width || y >= height || x + 6 * size_x - 1 < 0 || y + 8 * size_y - 1 < 0) return;
    if (!cp437 && c >= 176) c = uint8_t(c + 1);
    startWrite();
    for (int i = 0; i < 5; i++) {
        uint8_t line = kFont[c * 5 + i];
        for (int j = 0; j < 8; j++, line >>= 1) {
            if (line & 1) {
                if (size_x == 1 && size_y == 1)
                    writePixel(i16(x + i), i16(y + j), color);
                else
                    writeFillRect(i16(x + i * size_x), i16(y + j * size_y), size_x, size_y, color);
            } else if (bg != color) {
                if (size_x == 1 && size_y == 1)
                    writePixel(i16(x + i), i16(y + j), bg);
                else
                    writeFillRect(i16(x + i * size_x), i16(y + j * size_y), size_x, size_y, bg);
            }
        }
    }
    if (bg != color) {
        if (size_x == 1 && size_y == 1)
            writeFastVLine(i16(x + 5), y, 8, bg);
        else
            writeFillRect(i16(x + 5 * size_x), y, size_x, i16(8 * size_y), bg);
    }
    endWrite();
}

void GFX::setTextSize(uint8_t sx, uint8_t sy) {
    textsize_x = sx ? sx : 1;
    textsize_y = sy ? sy : 1;
}

size_t GFX::write(uint8_t c) {
    if (c == '\n') {
        cursor_x = 0;
        cursor_y = i16(cursor_y + 8 * textsize_y);
    } else if (c != '\r') {
        if (wrap && cursor_x + 6 * textsize_x > width) {
            cursor_x = 0;
            cursor_y = i16(cursor_y + 8 * textsize_y);
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize_x, textsize_y);
        cursor_x = i16(cursor_x + 6 * textsize_x);
    }
    return 1;
}

void GFX::print(const char* text) {
    if (!text) return;
    while (*text) write(uint8_t(*text++));
}
