// The header of the 16-bit PCM WAV files we write: 80 bytes in front of the
// samples, in one of two forms of the same length, so that a recording that
// outgrows the RIFF header's 32-bit sizes becomes RF64 (EBU Tech 3306) by
// one write of those 80 bytes in place; no sample ever moves, and the file
// reads at every moment (a full disk cannot fail the switch: the bytes are
// there already).
//   RIFF: "RIFF" size "WAVE" | "fmt " 16, 16 bytes | "JUNK" 28, 28 zeros | "data" size
//   RF64: "RF64" -1 "WAVE" | "ds64" 28, RIFF size, data size, frames (64-bit),
//         table length 0 | "fmt " 16, 16 bytes | "data" -1
// The JUNK chunk is the room that the ds64 chunk takes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kWavHeaderBytes = 80;
// The most data bytes the RIFF form can declare: its RIFF size (72 + data)
// must fit in 32 bits. Past it the header takes the RF64 form.
constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

// Whether head is the RIFF form (any sizes); its fmt chunk's 16 bytes into fmt.
bool wavRiffForm(const unsigned char head[kWavHeaderBytes], unsigned char fmt[16]);

// The header of data_bytes of samples (`frames` frames) with that fmt chunk:
// the RIFF form up to kWavMaxDataBytes, the RF64 form above.
void wavHeader(const unsigned char fmt[16], uint64_t data_bytes, uint64_t frames,
               unsigned char out[kWavHeaderBytes]);
