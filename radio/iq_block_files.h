// A whole sample block to and from one file, in the format the file's name
// marks (radio/iq_file_format.h): what a script's IQData load and save do;
// and a block of real values saved as a WAV file.
#pragma once

#include <cstdint>

#include "base/cpxblock.h"

namespace iqfiles {

// A new one-channel CF32 block over `data` (taken over: freed when no block
// can be had) of n samples, stamped now; null for n of 0 or above INT32_MAX.
CpxBlock* adoptSamples(TYPECPX* data, uint64_t n, int64_t rate, int64_t centre);

struct Loaded {
    CpxBlock* block = nullptr;  // the caller's; null on failure
    bool empty_recording = false;  // a block-structured recording without samples
};

// The whole of `file` as one new block, in the format `named` (the path as
// the caller gave it) marks for a load: WAV at its own rate, CF32/CS16 at
// 1 MHz, the first ".SDR" record, and otherwise the block-structured
// recording format at its first header's rate and centre.
Loaded loadWhole(const char* named, const char* file);

// Writes channel `channel` of a CF32 block (a record holds every channel)
// to `file` in the format `named` marks, appended or anew. True only when
// the file holds what was written: an unknown format, a failed open or a
// short write is false. A channel the block lacks, a file another writer of
// the program holds open (base/file_claims.h; another save of it is waited
// for), a WAV file that is not one of ours of the block's rate (see
// Wav16File::append) and, for an append, a raw file that ends inside a
// sample are left as they were, after one line, and the answer is false.
bool saveWhole(const CpxBlock* block, const char* named, const char* file, bool append, int channel);

// The values of a float block as a one-channel 16-bit WAV file at the
// block's rate truncated; false, after one line on standard error, for a
// rate below 1 Hz or beyond INT32_MAX, a file that cannot be made, or a
// short write.
bool saveMonoWav(const FloatBlock* block, const char* file);

} // namespace iqfiles
