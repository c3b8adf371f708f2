/*
 * Draws lines, rectangles, circles, triangles and text by breaking them down into pixels, rows,
 * columns and blocks for the virtual write operations. Output is bracketed by startWrite and
 * endWrite, and the brackets nest, since the default primitives open their own. Sums of
 * coordinates are computed in int and cut back to 16 bits when handed on. Filled triangles and
 * characters are checked against width and height; the other shapes pass their coordinates on
 * unclipped. Text runs from print through write, which moves the cursor, to drawChar.
 */
#include "gfx/gfx.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

inline int16_t i16(int v) { return int16_t(uint16_t(unsigned(v))); }

} // namespace

// ---------------------------------------------------------------------------
// Lines and rectangles

GFX::GFX(int16_t w, int16_t h) : raw_width(w), raw_height(h), width(w), height(h) {}

void GFX::writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
    // A line taller than wide is walked with x and y exchanged, so that one pixel per step leaves
    // no gap.
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    // Differences and error are wider than the coordinates: end points up
    // to 65535 apart must not wrap the slope.
    const int dx = x1 - x0;
    const int dy = std::abs(y1 - y0);
    // err starts at half of dx and loses dy per pixel; below zero, y steps and dx is added back.
    // From (0,0) to (4,2), dx is 4 and dy 2, giving (0,0), (1,0), (2,1), (3,1), (4,2).
    int err = dx / 2;
    const int ystep = y0 < y1 ? 1 : -1;
    int y = y0;
    // x is an int: a 16-bit counter could never pass an x1 of 32767 and the loop would not end.
    for (int x = x0; x <= x1; x++) {
        if (steep)
            writePixel(i16(y), i16(x), color);
        else
            writePixel(i16(x), i16(y), color);
        err -= dy;
        if (err < 0) {
            y += ystep;
            err += dx;
        }
    }
}

void GFX::setRotation(uint8_t r) {
    // Two bits are kept, so 5 acts as 1. Odd values swap width and height, taken from the raw size
    // so that repeated calls do not add up.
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
    // The int counter lets the loop end even when the right edge lies beyond 32767. A width of
    // zero or less draws nothing.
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

// ---------------------------------------------------------------------------
// Circles

void GFX::drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t color) {
    // Midpoint method over one eighth of the circle: the sign of f decides whether y steps
    // inwards, and ddx and ddy are its running increments. For r = 3 the offsets are (0,3), (1,3)
    // and (2,2), mirrored into the other parts.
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

// Same walk as drawCircle, limited to quarters: bit 1 is upper left, 2 upper right, 4 lower right,
// 8 lower left, with y growing downwards. The axis points are left out; drawRoundRect's straight
// edges cover them.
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

// Fills the columns beside a centre part, which the caller draws: bit 1 of corners is the right
// side, 2 the left. delta lengthens the columns downwards, moving the lower arc away from the
// upper. With r = 3 and delta 0, the columns at distances 1, 2 and 3 are 7, 5 and 3 high.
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
        // When x has just passed y, this column is the one drawn below for py; the test keeps it
        // from being drawn twice.
        if (x < y + 1) {
            if (corners & 0x1) writeFastVLine(i16(x0 + x), i16(y0 - y), i16(2 * y + delta), color);
            if (corners & 0x2) writeFastVLine(i16(x0 - x), i16(y0 - y), i16(2 * y + delta), color);
        }
        // Columns near the rim wait until y changes, when px gives the greatest height for that
        // py; writing earlier would repeat the column.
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

// ---------------------------------------------------------------------------
// Rounded rectangles and triangles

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
    // The delta makes a column h - 2 * (r - y) high, with y the helper's own: for h = 20 and r = 5
    // the first one, at y = 5, has the full 20 rows.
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
    // Three exchanges sort the corners so that y0 <= y1 <= y2.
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
        int a = x0, b = x0;
        if (x1 < a) a = x1;
        else if (x1 > b) b = x1;
        if (x2 < a) a = x2;
        else if (x2 > b) b = x2;
        span(a, b, y0, color);
        endWrite();
        return;
    }
    // Differences of corners 65535 apart do not fit 16 bits, nor their
    // running sums 32: both are kept wider, so neither wraps into a
    // division by zero or by -1. Rows off the canvas are skipped, their
    // sums taken from the row number.
    const int64_t dx01 = x1 - x0, dy01 = y1 - y0, dx02 = x2 - x0, dy02 = y2 - y0, dx12 = x2 - x1,
                  dy12 = y2 - y1;
    const int top = std::max<int>(y0, 0), bottom = std::min<int>(y2, height - 1);
    // Row y1 goes to the second loop unless the bottom is flat. So with y1 == y2 that loop is
    // empty and a dy12 of 0 divides nothing; with y0 == y1 the first loop is empty, which does the
    // same for dy01.
    const int last = y1 == y2 ? y1 : y1 - 1;
    for (int y = top; y <= std::min(last, bottom); y++)
        span(int(x0 + dx01 * (y - y0) / dy01), int(x0 + dx02 * (y - y0) / dy02), y, color);
    for (int y = std::max(last + 1, top); y <= bottom; y++)
        span(int(x1 + dx12 * (y - y1) / dy12), int(x0 + dx02 * (y - y0) / dy02), y, color);
    endWrite();
}

// ---------------------------------------------------------------------------
// Spans and text

// One row of a filled shape from a to b (either order), clipped to the
// canvas first so that a row wider than 16 bits cannot wrap.
void GFX::span(int a, int b, int y, uint16_t color) {
    if (a > b) std::swap(a, b);
    // Spans wholly outside must go first, as clamping would give them a width of zero or less. On
    // a canvas 100 wide, -20 to 150 becomes 0 to 99.
    if (y < 0 || y >= height || b < 0 || a >= width) return;
    a = std::max(a, 0);
    b = std::min(b, width - 1);
    writeFastHLine(i16(a), i16(y), i16(b - a + 1), color);
}

void GFX::drawChar(int16_t x, int16_t y, uint8_t c, uint16_t color, uint16_t bg, uint8_t size_x, uint8_t size_y) {
    // A cell is 6 by 8 pixels times the size: five glyph columns and one for spacing. It is
    // dropped when wholly outside; a partly visible one is passed on unclipped.
    if (x >= width || y >= height || x + 6 * size_x - 1 < 0 || y + 8 * size_y - 1 < 0) return;
    // 176 draws glyph 177, and 255 wraps round to glyph 0.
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
    // Equal colours mean a transparent background, so the spacing column is skipped like the unset
    // bits above.
    if (bg != color) {
        if (size_x == 1 && size_y == 1)
            writeFastVLine(i16(x + 5), y, 8, bg);
        else
            writeFillRect(i16(x + 5 * size_x), y, size_x, i16(8 * size_y), bg);
    }
    endWrite();
}

void GFX::setTextSize(uint8_t sx, uint8_t sy) {
    // A size of 0 would give empty cells and a cursor that does not move.
    textsize_x = sx ? sx : 1;
    textsize_y = sy ? sy : 1;
}

size_t GFX::write(uint8_t c) {
    if (c == '\n') {
        cursor_x = 0;
        cursor_y = i16(cursor_y + 8 * textsize_y);
    } else if (c != '\r') {
        // The wrap comes before the drawing: at size 1 and width 128, a cursor at 120 still fits
        // (126) and one at 126 does not (132).
        if (wrap && cursor_x + 6 * textsize_x > width) {
            cursor_x = 0;
            cursor_y = i16(cursor_y + 8 * textsize_y);
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize_x, textsize_y);
        cursor_x = i16(cursor_x + 6 * textsize_x);
    }
    return 1;
}

// Bytes go one by one to write, without decoding UTF-8; the cast keeps codes from 128 up positive
// as font indexes.
void GFX::print(const char* text) {
    if (!text) return;
    while (*text) write(uint8_t(*text++));
}
