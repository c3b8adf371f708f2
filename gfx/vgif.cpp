#include "gfx/vgif.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

void put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

constexpr int kMaxCodes = 4096;

// Codes go into 255-byte data sub-blocks, lowest bit first.
class BitSink {
public:
    BitSink(std::vector<uint8_t>& out, v_GIF* gif) : out_(out), gif_(gif) {}

    void emit(unsigned code, int width) {
        acc_ |= uint64_t(code) << pending_;
        pending_ += width;
        while (pending_ >= 8) {
            gif_->subblock[fill_++] = uint8_t(acc_);
            acc_ >>= 8;
            pending_ -= 8;
            if (fill_ == 255) flushBlock();
        }
    }

    void finish() {
        if (pending_ > 0) {
            gif_->subblock[fill_++] = uint8_t(acc_);
            if (fill_ == 255) flushBlock();
        }
        if (fill_ > 0) {
            out_.push_back(uint8_t(fill_));
            out_.insert(out_.end(), gif_->subblock, gif_->subblock + fill_);
        }
        out_.push_back(0);
        acc_ = 0;
        pending_ = 0;
        fill_ = 0;
        gif_->accumulator = 0;
        gif_->bit_offset = 0;
    }

private:
    void flushBlock() {
        out_.push_back(0xFF);
        out_.insert(out_.end(), gif_->subblock, gif_->subblock + 255);
        fill_ = 0;
    }

    std::vector<uint8_t>& out_;
    v_GIF* gif_;
    uint64_t acc_ = 0;
    int pending_ = 0;
    int fill_ = 0;
};

// The string table as one flat array: the child of code c for pixel p is
// next[c * 256 + p], 0 meaning none (no assigned code is below 258). A reset
// clears only the slots that codes were assigned to.
struct CodeTable {
    struct Free {
        void operator()(uint16_t* p) const { std::free(p); }
    };
    // calloc: fresh zero pages cost nothing until a code lands on them.
    std::unique_ptr<uint16_t[], Free> next{static_cast<uint16_t*>(std::calloc(size_t(kMaxCodes) * 256, 2))};
    uint32_t slot_of[kMaxCodes];
    int first_free = 0;
    int next_free = 0;

    void reset() {
        for (int c = first_free; c < next_free; c++) next[slot_of[c]] = 0;
        next_free = first_free;
    }
};

void encode(std::vector<uint8_t>& out, v_GIF* gif, const uint8_t* pixels, int left, int top, int w, int h) {
    const int depth = gif->depth;
    const unsigned mask = (1u << depth) - 1;
    const unsigned clear = 1u << depth;
    const unsigned end = clear + 1;
    CodeTable t;
    if (!t.next) throw std::bad_alloc();
    t.first_free = int(clear) + 2;
    t.next_free = t.first_free;
    int width = depth + 1;
    BitSink sink(out, gif);
    sink.emit(clear, width);

    const int stride = gif->width;
    // The first pixel starts the first string; every other one extends it
    // or emits it.
    unsigned cur = pixels[size_t(top) * stride + left] & mask;
    for (int y = 0; y < h; y++) {
        const uint8_t* row = pixels + size_t(top + y) * stride + left;
        for (int x = y == 0 ? 1 : 0; x < w; x++) {
            const unsigned p = row[x] & mask;
            const uint32_t slot = cur * 256 + p;
            const uint16_t child = t.next[slot];
            if (child) {
                cur = child;
                continue;
            }
            sink.emit(cur, width);
            if (t.next_free < kMaxCodes) {
                if (t.next_free == (1 << width)) width++;
                t.next[slot] = uint16_t(t.next_free);
                t.slot_of[t.next_free] = slot;
                t.next_free++;
            } else {
                sink.emit(clear, width);
                t.reset();
                width = depth + 1;
            }
            cur = p;
        }
    }
    sink.emit(cur, width);
    sink.emit(end, width);
    sink.finish();
}

} // namespace

v_GIF* new_vgif(std::vector<uint8_t>& out, uint16_t width, uint16_t height, const uint8_t* palette, int depth,
                int transparent, int loop) {
    const size_t n = size_t(width) * height;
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
        int x0 = W, y0 = H, x1 = -1, y1 = -1;
        for (int y = 0; y < H; y++) {
            const uint8_t* row = gif->frame + size_t(y) * W;
            const uint8_t* prev = gif->back ? gif->back + size_t(y) * W : nullptr;
            for (int x = 0; x < W; x++) {
                const bool changed = prev ? row[x] != prev[x] : row[x] != uint8_t(gif->transparent);
                if (!changed) continue;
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
    out.push_back(0x2C);
    put16(out, unsigned(left));
    put16(out, unsigned(top));
    put16(out, unsigned(w));
    put16(out, unsigned(h));
    out.push_back(0x00);
    out.push_back(uint8_t(gif->depth));
    if (W > 0 && H > 0) {
        encode(out, gif, gif->frame, left, top, w, h);
    } else {
        BitSink sink(out, gif);
        sink.emit(1u << gif->depth, gif->depth + 1);
        sink.emit((1u << gif->depth) + 1, gif->depth + 1);
        sink.finish();
    }
    gif->frame_count++;
    if (gif->back) std::swap(gif->frame, gif->back);
}

void vgif_close(std::vector<uint8_t>& out, v_GIF* gif) {
    out.push_back(0x3B);
    std::free(gif);
}
