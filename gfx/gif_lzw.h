// The LZW coder both GIF writers share: codes of one frame region packed
// lowest bit first into 255-byte data sub-blocks. Out takes the bytes:
// void put(const uint8_t* data, size_t n), called once per full sub-block
// (0xFF and its 255 bytes) and once for the last one with the terminator.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace giflzw {

constexpr int kMaxCodes = 4096;

template <class Out>
class BitSink {
public:
    explicit BitSink(Out& out) : out_(out) {}

    void emit(unsigned code, int width) {
        acc_ |= uint64_t(code) << pending_;
        pending_ += width;
        while (pending_ >= 8) {
            block_[1 + fill_++] = uint8_t(acc_);
            acc_ >>= 8;
            pending_ -= 8;
            if (fill_ == 255) flushBlock();
        }
    }

    // The last bits, the last partial sub-block and the terminator.
    void finish() {
        if (pending_ > 0) {
            block_[1 + fill_++] = uint8_t(acc_);
            if (fill_ == 255) flushBlock();
        }
        if (fill_ > 0) {
            block_[0] = uint8_t(fill_);
            block_[1 + fill_] = 0;
            out_.put(block_, size_t(fill_) + 2);
        } else {
            const uint8_t end = 0;
            out_.put(&end, 1);
        }
        acc_ = 0;
        pending_ = 0;
        fill_ = 0;
    }

private:
    void flushBlock() {
        block_[0] = 0xFF;
        out_.put(block_, 256);
        fill_ = 0;
    }

    Out& out_;
    uint64_t acc_ = 0;
    int pending_ = 0;
    int fill_ = 0;
    uint8_t block_[257];  // length byte, up to 255 data bytes, terminator
};

// The string table as one flat array: the child of code c for pixel p is
// next[c * 256 + p], 0 meaning none (no assigned code is below 258). A reset
// clears only the slots that codes were assigned to.
struct CodeTable {
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    // calloc: fresh zero pages cost nothing until a code lands on them.
    std::unique_ptr<uint16_t[], Free> next{static_cast<uint16_t*>(std::calloc(size_t(kMaxCodes) * 256, 2))};
    // On the heap too: the table is per thread, and thread-local storage is
    // cleared for every thread the program starts, GIF writer or not.
    std::unique_ptr<uint32_t[], Free> slot_of{static_cast<uint32_t*>(std::malloc(kMaxCodes * sizeof(uint32_t)))};
    int first_free = 0;
    int next_free = 0;

    void reset() {
        for (int c = first_free; c < next_free; c++) next[slot_of[c]] = 0;
        next_free = first_free;
    }
};

// Codes the w x h region at (left, top) of a frame `stride` pixels wide;
// an empty region codes only clear and end.
template <class Out>
void encode(Out& out, int depth, const uint8_t* pixels, int stride, int left, int top, int w, int h) {
    const unsigned mask = (1u << depth) - 1;
    const unsigned clear = 1u << depth;
    const unsigned end = clear + 1;
    BitSink<Out> sink(out);
    if (w <= 0 || h <= 0) {
        sink.emit(clear, depth + 1);
        sink.emit(end, depth + 1);
        sink.finish();
        return;
    }
    // One table per thread, kept clean between frames: no 2 MB of fresh
    // pages to fault in per image.
    static thread_local CodeTable t;
    if (!t.next || !t.slot_of) throw std::bad_alloc();
    t.first_free = int(clear) + 2;
    t.next_free = t.first_free;
    int width = depth + 1;
    sink.emit(clear, width);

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
    t.reset();
    sink.finish();
}

// The smallest box around the pixels of frame that differ from back (the
// whole frame when back is null); 1 x 1 at (0, 0) when none differs.
inline void changedBox(const uint8_t* frame, const uint8_t* back, int W, int H, int& left, int& top, int& w,
                       int& h) {
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    for (int y = 0; y < H; y++) {
        const uint8_t* row = frame + size_t(y) * W;
        const uint8_t* prev = back + size_t(y) * W;
        for (int x = 0; x < W; x++) {
            if (row[x] == prev[x]) continue;
            if (x < x0) x0 = x;
            if (x > x1) x1 = x;
            if (y < y0) y0 = y;
            if (y > y1) y1 = y;
        }
    }
    if (x1 < 0) {
        left = top = 0;
        w = h = 1;
    } else {
        left = x0;
        top = y0;
        w = x1 - x0 + 1;
        h = y1 - y0 + 1;
    }
}

} // namespace giflzw
