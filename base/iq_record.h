// The serialised block record (".SDR" files, IQ uploads), little-endian and
// packed:
//
//   off size  field                      off size  field
//    0   4    magic 1 (= 1)              39   4    offset (float32)
//    4   8    centre frequency [Hz]      43   1    GPS fix flag
//   12   8    time stamp [ms]            44   8    latitude [deg]
//   20   8    sample rate [Hz]           52   8    longitude [deg]
//   28   4    length per channel         60   8    altitude [m]
//   32   2    channel count (1..16)      68   4    magic 2 (= 2)
//   34   1    sample type (0, 1, 2)      72   P    payload, as stored
//   35   4    scale (float32)
//   72+P 4    attribute text length L, then L bytes of text and, when L > 0,
//             one zero byte.
#pragma once

#include <cstdint>
#include <string>

#include "base/cpxblock.h"

// One serialised record. Both the pair and the bytes are malloc'ed: the
// caller frees the bytes, then the pair.
struct SerializedBlock {
    uint64_t size;  // bytes
    char* data;
};

constexpr uint64_t kRecordHeaderBytes = 72;

// The record of a whole block (all channels, metadata, attribute text); null
// for a block that cannot be recorded or when memory is short.
SerializedBlock* serializeBlock(const CpxBlock* block);

// The parts of a block's record around its payload (which is the block's
// buffer as it stands, length x channels samples): the header into `head`,
// and the attribute text length, text and zero byte into `tail`. False for a
// block that cannot be recorded. serializeBlock is these three joined.
bool recordParts(const CpxBlock* block, char head[kRecordHeaderBytes], std::string* tail);

// The fixed part of a record (its first kRecordHeaderBytes bytes), decoded
// and checked.
struct RecordHeader {
    int64_t center_freq;
    int64_t timestamp;
    int64_t samplerate;
    uint32_t length;
    uint16_t channels;
    uint8_t type;
    float scale;
    float offset;
    uint8_t gps_fix;  // 0 or 1
    double latitude;
    double longitude;
    double altitude;
    uint64_t payload;  // bytes of samples that follow the header
};

// One refusal line on standard error: `fn`, a blank, then `fmt` with `value`
// (a %llu); flushed. Always null, for the callers' returns.
CpxBlock* refuseRecord(const char* fn, const char* fmt, unsigned long long value = 0);

// Decodes a whole header whose first magic the caller has checked, refusing
// (one line naming `fn`) a wrong second magic, a channel count outside 1..16,
// an unknown sample type or a length past INT32_MAX. Every reader of records
// goes through here, from memory or from a file.
bool decodeRecordHeader(const char* header, const char* fn, RecordHeader* out);

// A new block without buffer or text carrying the header's metadata
// (capacity = length, id 0, not from a stream); null when memory is short.
CpxBlock* blockFromRecordHeader(const RecordHeader& h);

// Reads one record of `size` bytes into a new block owned by the caller; with
// `copy` the payload is copied, without it the block has no buffer. Null,
// after one line on standard error, for a record that is cut short,
// corrupted or out of range.
CpxBlock* deserializeBlock(const char* record, uint64_t size, bool copy);
