/*
 * Converts packet-radio bits between line codings in byte buffers and computes a checksum. NRZI
 * starts afresh on each call, while the scrambler pair keeps its register in the caller's g3ruh,
 * so a stream may be split across calls. Each coder reads an input byte before storing its output
 * byte, so both buffers may be the same.
 */
#include "dsp/line_coding.h"

#include <cstring>

void nrzi_encode(const uint8_t* in, uint8_t* out, size_t len) {
    unsigned level = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t o = 0;
        for (int j = 0; j < 8; j++) {
            // From level 0, input 0x00 toggles at every bit and gives 0x55; 0xFF gives 0x00.
            if (!((in[i] >> j) & 1)) level ^= 1;
            o |= uint8_t(level << j);
        }
        out[i] = o;
    }
}

void nrzi_decode(const uint8_t* in, uint8_t* out, size_t len) {
    unsigned prev = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t o = 0;
        for (int j = 0; j < 8; j++) {
            const unsigned b = (in[i] >> j) & 1;
            if (b == prev) o |= uint8_t(1u << j);
            prev = b;
        }
        out[i] = o;
    }
}

g3ruh g3ruh_scrambler_init(uint32_t mask) {
    g3ruh s;
    std::memset(&s, 0, sizeof s);
    for (int t = 0; t < 32; t++)
        if ((mask >> t) & 1) s.taps[s.count++] = t;
    return s;
}

namespace {

// XOR of the tapped bits of (reg << 1); a count outside 0..32 (a state a
// script wrote) is limited and taps outside 0..31 are ignored.
inline unsigned feedback(const g3ruh& s, uint32_t shifted) {
    unsigned f = 0;
    const int n = s.count < 0 ? 0 : (s.count > 32 ? 32 : s.count);
    for (int k = 0; k < n; k++) {
        const int32_t t = s.taps[k];
        if (t >= 0 && t < 32) f ^= (shifted >> t) & 1;
    }
    return f;
}

template <bool Scramble>
void run(g3ruh* s, const uint8_t* in, uint8_t* out, size_t len) {
    uint32_t reg = uint32_t(s->reg);
    for (size_t i = 0; i < len; i++) {
        uint8_t o = 0;
        for (int j = 0; j < 8; j++) {
            const unsigned b = (in[i] >> j) & 1;
            // Bit t is now the line bit t periods back; bit 0 is empty, so a tap of 0 adds
            // nothing.
            const uint32_t shifted = reg << 1;
            const unsigned y = b ^ feedback(*s, shifted);
            // Both directions shift in the scrambled bit, so a descrambler with a wrong register
            // recovers once its longest delay has passed.
            reg = shifted | (Scramble ? y : b);
            o |= uint8_t(y << j);
        }
        out[i] = o;
    }
    s->reg = int32_t(reg);
}

} // namespace

void g3ruh_scrambler(g3ruh* s, const uint8_t* in, uint8_t* out, size_t len) { run<true>(s, in, out, len); }
void g3ruh_descrambler(g3ruh* s, const uint8_t* in, uint8_t* out, size_t len) { run<false>(s, in, out, len); }

uint16_t crc16_x25(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        uint16_t d = uint16_t(data[i] ^ (crc & 0xFF));
        d = uint16_t((d ^ (d << 4)) & 0xFF);
        crc = uint16_t(((d << 8) | (crc >> 8)) ^ (d >> 4) ^ (d << 3));
    }
    // Empty input returns 0, as the initial value and this XOR cancel.
    return uint16_t(crc ^ 0xFFFF);
}
