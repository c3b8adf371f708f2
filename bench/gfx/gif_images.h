// The two 1024 x 1024 test images of the GIF benchmarks; gif_peer.py makes
// the same indices and palette for the peer encoders.
#pragma once

#include <cstdint>
#include <vector>

namespace gifbench {

constexpr int kSide = 1024;

inline uint32_t nextRandom(uint32_t& s) {
    s = s * 1103515245u + 12345u;
    return (s >> 16) & 0x7FFF;
}

// Every pixel an independent random index.
inline std::vector<uint8_t> noise() {
    std::vector<uint8_t> px(size_t(kSide) * kSide);
    uint32_t s = 1;
    for (auto& p : px) p = uint8_t(nextRandom(s) & 0xFF);
    return px;
}

// A waterfall: a low noise floor with a few strong carriers.
inline std::vector<uint8_t> smooth() {
    std::vector<uint8_t> px(size_t(kSide) * kSide);
    uint32_t s = 7;
    for (int y = 0; y < kSide; y++)
        for (int x = 0; x < kSide; x++) {
            const int floor = (x % 128) >= 60 && (x % 128) < 64 ? 200 : 60;
            px[size_t(y) * kSide + x] = uint8_t(floor + nextRandom(s) % 8);
        }
    return px;
}

inline std::vector<uint8_t> palette() {
    std::vector<uint8_t> p(768);
    for (int i = 0; i < 256; i++) {
        p[3 * i] = uint8_t(i);
        p[3 * i + 1] = uint8_t(255 - i);
        p[3 * i + 2] = uint8_t(i * 3);
    }
    return p;
}

} // namespace gifbench
