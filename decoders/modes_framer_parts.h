// What the source files of the Mode S framer share; nothing outside them
// includes this.
#pragma once

#include <cstdint>

namespace modes_parts {

// The 24 parity bits that end a frame of `bits` bits.
inline uint32_t parityField(const uint8_t* b, int bits) {
    const int n = bits / 8;
    return uint32_t(b[n - 3]) << 16 | uint32_t(b[n - 2]) << 8 | b[n - 1];
}

}  // namespace modes_parts
