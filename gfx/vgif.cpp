/*
 * Appends a GIF to a byte vector in pieces: header and colour table, then one image block per
 * frame, then the trailer. The state carries the pixel buffers and the frame count between calls,
 * so the three functions must be called in that order with the same vector. The first frame is
 * coded whole, later ones as a smaller box where the pixels allow it.
 */
#include "gfx/vgif.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gfx/gif_lzw.h"

namespace {

void put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

struct VectorOut {
    std::vector<uint8_t>& out;
    void put(const uint8_t* data, size_t n) { out.insert(out.end(), data, data + n); }
};

} // namespace

v_GIF* new_vgif(std::vector<uint8_t>& out, uint16_t width, uint16_t height, const uint8_t* palette, int depth,
                int transparent, int loop) {
    const size_t n = size_t(width) * height;
    // One zeroed block holds the state and the pixel buffers behind it, so the single free in
    // vgif_close releases everything. The second buffer is needed only without a transparent
    // index, where a frame is compared with the one before.
    const size_t total = sizeof(v_GIF) + (transparent < 0 ? 2 * n : n);
    auto* gif = static_cast<v_GIF*>(std::calloc(1, total));
    if (!gif) return nullptr;
    gif->width = width;
    gif->height = height;
    gif->depth = depth < 2 ? 2 : depth;
    gif->transparent = transparent;
    gif->frame = reinterpret_cast<uint8_t*>(gif + 1);
    gif->back = transparent < 0 ? gif->frame + n : nullptr;

    static const char magic[] = "GIF89a";
    out.insert(out.end(), magic, magic + 6);
    put16(out, width);
    put16(out, height);
    out.push_back(uint8_t(0xF0 | ((depth - 1) & 0x07)));
    out.push_back(uint8_t(transparent & 0xFF));
    out.push_back(0);
    const size_t table = 3u << (depth < 1 ? 0 : depth > 8 ? 8 : depth);
    out.insert(out.end(), palette, palette + table);
    if (loop >= 0 && loop <= 65535) {
        static const uint8_t app[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
        out.insert(out.end(), app, app + sizeof app);
        put16(out, unsigned(loop));
        out.push_back(0);
    }
    return gif;
}

void vgif_add_frame(std::vector<uint8_t>& out, v_GIF* gif, uint16_t delay) {
    if (delay != 0 || gif->transparent >= 0) {
        out.push_back(0x21);
        out.push_back(0xF9);
        out.push_back(0x04);
        out.push_back(gif->transparent >= 0 ? 0x09 : 0x05);
        put16(out, delay);
        out.push_back(uint8_t(gif->transparent & 0xFF));
        out.push_back(0x00);
    }

    const int W = gif->width, H = gif->height;
    int left = 0, top = 0, w = W, h = H;
    if (gif->frame_count > 0) {
        // Only the rectangle around what changed.
        if (gif->back) {
            giflzw::changedBox(gif->frame, gif->back, W, H, left, top, w, h);
        } else {
            // Only opaque pixels need coding: with these in columns 3 to 7 and rows 2 to 4, left
            // is 3, top 2, w 5 and h 3. With none, x1 stays -1 and the one transparent pixel at
            // (0, 0) is coded.
            int x0 = W, y0 = H, x1 = -1, y1 = -1;
            for (int y = 0; y < H; y++) {
                const uint8_t* row = gif->frame + size_t(y) * W;
                for (int x = 0; x < W; x++) {
                    if (row[x] == uint8_t(gif->transparent)) continue;
                    if (x < x0) x0 = x;
                    if (x > x1) x1 = x;
                    if (y < y0) y0 = y;
                    if (y > y1) y1 = y;
                }
            }
            if (x1 < 0) {
                w = h = 1;
            } else {
                left = x0;
                top = y0;
                w = x1 - x0 + 1;
                h = y1 - y0 + 1;
            }
        }
    }
    out.push_back(0x2C);
    put16(out, unsigned(left));
    put16(out, unsigned(top));
    put16(out, unsigned(w));
    put16(out, unsigned(h));
    out.push_back(0x00);
    out.push_back(uint8_t(gif->depth));
    VectorOut sink{out};
    // An empty canvas has no pixel to read, yet the box search gives 1 x 1 when it finds nothing,
    // so the canvas size decides here.
    if (W > 0 && H > 0) giflzw::encode(sink, gif->depth, gif->frame, W, left, top, w, h);
    else giflzw::encode(sink, gif->depth, gif->frame, W, 0, 0, 0, 0);
    gif->accumulator = 0;
    gif->bit_offset = 0;
    gif->frame_count++;
    // gif->frame is now the other buffer, with zeros or the frame before last in it, so the caller
    // must fetch the pointer again and write every pixel.
    if (gif->back) std::swap(gif->frame, gif->back);
}

void vgif_close(std::vector<uint8_t>& out, v_GIF* gif) {
    out.push_back(0x3B);
    std::free(gif);
}
