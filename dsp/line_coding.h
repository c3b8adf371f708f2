// Bit-level line codings of packet radio on byte buffers: NRZI and a
// self-synchronising multiplicative scrambler (G3RUH is the taps 12 and 17).
// Bits of each byte are taken least significant first; output bit j of byte i
// belongs to input bit j of byte i. Lengths are size_t: any buffer is
// processed whole.
#pragma once

#include <cstddef>
#include <cstdint>

// NRZI: a 0 bit changes the level, a 1 keeps it; the level starts at 0.
void nrzi_encode(const uint8_t* in, uint8_t* out, size_t len);
// Inverse: an output 1 where the input bit equals the previous one (first: 0).
void nrzi_decode(const uint8_t* in, uint8_t* out, size_t len);

// Scrambler state, laid out as scripts keep it (136 bytes, host order).
struct g3ruh {
    int32_t reg;      // shift register: bit t = the scrambled bit t periods back, minus one
    int32_t taps[32]; // ascending delays; the first `count` are used
    int32_t count;    // 0..32
};
static_assert(sizeof(g3ruh) == 136, "g3ruh state is 136 bytes");

// Every set bit t of the mask is a feedback delay t; the register is 0.
g3ruh g3ruh_scrambler_init(uint32_t mask);
// y[n] = x[n] ^ y[n-t1] ^ y[n-t2] ...; the state carries to the next call.
void g3ruh_scrambler(g3ruh* s, const uint8_t* in, uint8_t* out, size_t len);
// x[n] = y[n] ^ y[n-t1] ^ y[n-t2] ...
void g3ruh_descrambler(g3ruh* s, const uint8_t* in, uint8_t* out, size_t len);

// CRC-16/X.25 (reflected 0x1021, initial 0xFFFF, final XOR 0xFFFF).
uint16_t crc16_x25(const uint8_t* data, size_t len);
