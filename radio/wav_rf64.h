// The header of the 16-bit PCM WAV files we write: 80 bytes in front of the
// samples, in one of two forms of the same length, so that a recording that
// outgrows the RIFF header's 32-bit sizes becomes RF64 (EBU Tech 3306) by
// one write of those 80 bytes in place; no sample ever moves, and the file
// reads at every moment (a full disk cannot fail the switch: the bytes are
// there already).
//   RIFF: "RIFF" size "WAVE" | "LIST" 28 "INFO" "ISFT" 16 "tavex" | "fmt " 16, 16 bytes | "data" size
//   RF64: "RF64" -1 "WAVE" | "ds64" 28, RIFF size, data size, frames (64-bit),
//         table length 0 | "fmt " 16, 16 bytes | "data" -1
// The LIST chunk (the software's name) is the room that the ds64 chunk
// takes: readers that want "data" right after "fmt " (direwolf's atest)
// skip a LIST chunk in front of "fmt ", where RF64 wants its ds64 chunk.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kWavHeaderBytes = 80;
// The most data bytes the RIFF form can declare: its RIFF size (72 + data)
// must fit in 32 bits. Past it the header takes the RF64 form.
constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

// Whether head is a RIFF header of 80 bytes, the samples' "data" chunk at
// byte 72 and a 16-byte fmt chunk among the others (the RIFF form, or the
// library's own layout of the same length); that chunk's 16 bytes into fmt.
bool wavRiffLayout(const unsigned char head[kWavHeaderBytes], unsigned char fmt[16]);

// The header of data_bytes of samples (`frames` frames) with that fmt chunk:
// the RIFF form up to kWavMaxDataBytes, the RF64 form above.
void wavHeader(const unsigned char fmt[16], uint64_t data_bytes, uint64_t frames,
               unsigned char out[kWavHeaderBytes]);

// Whether head is one of the two forms that wavHeader writes, to the byte,
// declaring whole frames; its fmt chunk and data size into fmt and
// data_bytes.
bool wavOwnHeader(const unsigned char head[kWavHeaderBytes], unsigned char fmt[16], uint64_t* data_bytes);
