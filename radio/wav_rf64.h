// 16-bit PCM WAV recordings that outgrow the RIFF header's 32-bit sizes
// become RF64 (EBU Tech 3306) when they are closed: the sizes move into a
// "ds64" chunk and the 32-bit fields say 0xFFFFFFFF. A file that stays
// within the RIFF limit keeps the plain header the library wrote.
#pragma once

#include <cstdint>
#include <string>

// The most data bytes a RIFF WAV file of the library's 44-byte header can
// declare: its RIFF size (file size - 8 = 36 + data) must fit in 32 bits.
// A file larger than 2^32 + 7 bytes is past it.
constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Where the room for the larger header comes from: an inserted block at the
// start of the file (no copying; not every file system can), or the data
// moved back by 36 bytes (a read and write of the whole file).
enum class Rf64Room { InsertOrMove, InsertOnly, MoveOnly };

// Turns fd's file, a WAV file as the library writes it (RIFF, WAVE, a 16-byte
// "fmt " chunk, "data" at byte 36) followed by data_bytes of samples, into
// RF64 declaring data_bytes and `frames`. Refuses (false, why says why) a
// file of any other layout or size without changing it; when moving the data
// fails midway the file is left cut. fd is read and written with pread and
// pwrite (its offset is not used), then synced.
bool makeRf64(int fd, uint64_t data_bytes, uint64_t frames, Rf64Room room, std::string* why);
