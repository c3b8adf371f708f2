/*
 * Writes an animated GIF: ge_new_gif opens the file and puts out the header, ge_add_frame encodes
 * the pixels the caller has placed in gif->frame, and ge_close_gif ends the stream and frees the
 * object. Output passes through put into a growing buffer, which flush hands to the file. A failed
 * write or buffer growth sets write_failed, which stays set until ge_close_gif reports it. From
 * the second frame on, a box of changes against the previous frame is encoded.
 */
#include "gfx/gif_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gfx/gif_lzw.h"

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        // An interrupted call is repeated; a short write goes on with the rest.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Pieces are collected and written by flush: a frame's some hundred
// sub-blocks cost one system call, not one each. After a failure the file
// is incomplete anyway, so nothing more is collected or written.
bool put(ge_GIF* gif, const uint8_t* p, size_t n) {
    if (gif->write_failed) return false;
    if (gif->out_len + n > gif->out_cap) {
        size_t cap = gif->out_cap ? gif->out_cap : 4096;
        while (cap < gif->out_len + n) cap *= 2;
        // Kept apart from gif->out, which stays valid if realloc fails and still has to be freed.
        auto* grown = static_cast<uint8_t*>(std::realloc(gif->out, cap));
        if (!grown) {
            gif->write_failed = true;
            return false;
        }
        gif->out = grown;
        gif->out_cap = cap;
    }
    std::memcpy(gif->out + gif->out_len, p, n);
    gif->out_len += n;
    return true;
}

bool flush(ge_GIF* gif) {
    if (!gif->write_failed && gif->out_len > 0 && !writeAll(gif->fd, gif->out, gif->out_len))
        gif->write_failed = true;
    // Emptied on failure too; the buffer itself is kept for the next frame.
    gif->out_len = 0;
    return !gif->write_failed;
}

bool put16(ge_GIF* gif, unsigned v) {
    const uint8_t b[2] = {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF)};
    return put(gif, b, 2);
}

struct FileOut {
    ge_GIF* gif;
    void put(const uint8_t* data, size_t n) { ::put(gif, data, n); }
};

const uint8_t kFixed[16][3] = {{0, 0, 0},      {170, 0, 0},    {0, 170, 0},    {170, 85, 0},
                               {0, 0, 170},    {170, 0, 170},  {0, 170, 170},  {170, 170, 170},
                               {85, 85, 85},   {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
                               {85, 85, 255},  {255, 85, 255}, {85, 255, 255}, {255, 255, 255}};

// The built-in table of 2^d colours: the 16 fixed ones, the 6-level colour
// cube (red slowest), then 24 greys.
void builtIn(int d, uint8_t* out) {
    const int count = 1 << d;
    int at = 0;
    auto add = [&](int r, int g, int b) {
        // Stops at the table's size: d = 4 takes the fixed colours alone, d = 8 all 16 + 216 + 24
        // = 256.
        if (at >= count) return;
        out[3 * at] = uint8_t(r);
        out[3 * at + 1] = uint8_t(g);
        out[3 * at + 2] = uint8_t(b);
        at++;
    };
    for (int i = 0; i < 16; i++) add(kFixed[i][0], kFixed[i][1], kFixed[i][2]);
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++) add(51 * r, 51 * g, 51 * b);
    for (int k = 1; k <= 24; k++) add(255 * k / 25, 255 * k / 25, 255 * k / 25);
}

ge_GIF* fail(ge_GIF* gif) {
    if (gif->fd >= 0) ::close(gif->fd);
    std::free(gif->out);
    std::free(gif);
    return nullptr;
}

} // namespace

ge_GIF* ge_new_gif(const char* path, uint16_t width, uint16_t height, uint8_t* palette, int depth, int loop) {
    // Unsigned: GCC 12 at -O2 with the thread sanitizer miscompiled the
    // signed form (d came out as -depth) once the sign was tested again below.
    const unsigned magnitude = depth < 0 ? 0u - unsigned(depth) : unsigned(depth);
    // Limits the size to what a GIF colour table can have: -4 gives 4, 0 gives 1, 12 gives 8.
    const int d = magnitude < 1 ? 1 : magnitude > 8 ? 8 : int(magnitude);
    const size_t n = size_t(width) * height;
    // One block holds the object and, behind it, two planes of one byte per pixel, so they are
    // freed together. The pixels start as colour 0.
    auto* gif = static_cast<ge_GIF*>(std::calloc(1, sizeof(ge_GIF) + 2 * n));
    if (!gif) return nullptr;
    gif->width = width;
    gif->height = height;
    // The LZW minimum code size must be at least 2 in a GIF, even for two colours; the colour
    // table still uses d.
    gif->depth = d < 2 ? 2 : d;
    gif->frame = reinterpret_cast<uint8_t*>(gif + 1);
    gif->back = gif->frame + n;
    gif->fd = path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (gif->fd < 0) return fail(gif);

    static const uint8_t magic[] = {'G', 'I', 'F', '8', '9', 'a'};
    const uint8_t screen[3] = {uint8_t(0xF0 | (d - 1)), 0, 0};
    const size_t table = size_t(3) << d;
    // A negative depth, or no palette, selects the built-in table; a palette given then receives a
    // copy and needs room for 3 * 2^d bytes.
    const bool own_table = palette && depth >= 0;
    if (!put(gif, magic, 6) || !put16(gif, width) || !put16(gif, height) || !put(gif, screen, 3) ||
        (own_table && !put(gif, palette, table)) || !flush(gif))
        return fail(gif);
    if (!own_table) {
        uint8_t colours[768];
        builtIn(d, colours);
        if (palette) std::memcpy(palette, colours, table);
        put(gif, colours, table);  // written with the first frame: a failure shows only in ge_close_gif
    }
    // 0 repeats for ever; a value outside the range leaves the block out.
    if (loop >= 0 && loop <= 65535) {
        static const uint8_t app[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
        put(gif, app, sizeof app);
        put16(gif, unsigned(loop));
        const uint8_t end = 0;
        put(gif, &end, 1);
    }
    return gif;
}

void ge_add_frame(ge_GIF* gif, uint16_t delay) {
    if (!gif) return;
    if (delay != 0) {
        const uint8_t gce[8] = {0x21, 0xF9, 0x04, 0x04, uint8_t(delay & 0xFF), uint8_t(delay >> 8), 0x00, 0x00};
        put(gif, gce, sizeof gce);
    }
    const int W = gif->width, H = gif->height;
    int left = 0, top = 0, w = W, h = H;
    // back holds the previous frame after the swap below; the first frame has none and goes out
    // whole.
    if (gif->frame_count > 0) giflzw::changedBox(gif->frame, gif->back, W, H, left, top, w, h);
    const uint8_t desc[11] = {0x2C,
                              uint8_t(left & 0xFF), uint8_t(left >> 8),
                              uint8_t(top & 0xFF), uint8_t(top >> 8),
                              uint8_t(w & 0xFF), uint8_t(w >> 8),
                              uint8_t(h & 0xFF), uint8_t(h >> 8),
                              0x00, uint8_t(gif->depth)};
    put(gif, desc, sizeof desc);
    FileOut out{gif};
    if (W > 0 && H > 0) giflzw::encode(out, gif->depth, gif->frame, W, left, top, w, h);
    else giflzw::encode(out, gif->depth, gif->frame, W, 0, 0, 0, 0);
    flush(gif);
    gif->frame_count++;
    // The planes change places instead of being copied. gif->frame then holds older pixels, not
    // those just written, so the caller must read the pointer anew and fill the whole plane.
    uint8_t* t = gif->frame;
    gif->frame = gif->back;
    gif->back = t;
}

bool ge_close_gif(ge_GIF* gif) {
    if (!gif) return false;
    const uint8_t trailer = 0x3B;
    put(gif, &trailer, 1);
    bool ok = flush(gif);
    // Closed and freed even after a failed write; gif is invalid afterwards.
    if (::close(gif->fd) != 0) ok = false;
    std::free(gif->out);
    std::free(gif);
    return ok;
}
