/*
 * Turns a sample block into a flat byte record and back: a fixed header, the raw samples, then
 * attribute text behind its length. For writing, recordParts builds the header and the tail, and
 * serializeBlock puts the samples between them. For reading, deserializeBlock checks the sizes,
 * decodeRecordHeader checks and extracts the fields, and blockFromRecordHeader makes the block
 * that then receives samples and text. The byte offsets appear as numbers in the writer, the
 * decoder and the size table, so a change of layout has to be made in all three.
 */
#include "base/iq_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/iq_block_ops.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are written in host byte order");

namespace {

// Fields are packed without padding, so a float lands at offset 35. memcpy copes with such
// addresses, where a write through a cast pointer would be misaligned. T sets the field's width,
// so callers name it explicitly.
template <typename T>
void put(char* rec, size_t off, T v) {
    memcpy(rec + off, &v, sizeof v);
}

template <typename T>
T take(const char* rec, size_t off) {
    T v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

} // namespace

// The samples are not copied, so a caller can write head, block data and tail one after another
// without a joined buffer. All refusals come before the first write to head or tail.
bool recordParts(const CpxBlock* block, char head[kRecordHeaderBytes], std::string* tail) {
    if (!iqblock::sane(block)) return false;
    const uint64_t payload = uint64_t(block->length) * block->channels * iqSampleWidth(block->type);
    if (payload > 0 && !block->data) return false;
    const size_t text = block->attributes ? strlen(block->attributes) : 0;
    if (uint64_t(text) >> 32 != 0) return false;  // never with a 32-bit size_t
    put<int32_t>(head, 0, 1);
    put<int64_t>(head, 4, block->center_freq);
    put<int64_t>(head, 12, block->timestamp);
    put<int64_t>(head, 20, block->samplerate);
    put<uint32_t>(head, 28, block->length);
    put<uint16_t>(head, 32, block->channels);
    put<uint8_t>(head, 34, uint8_t(block->type));
    put<float>(head, 35, block->scale);
    put<float>(head, 39, block->offset);
    put<uint8_t>(head, 43, block->gps_fix);
    put<double>(head, 44, block->latitude);
    put<double>(head, 52, block->longitude);
    put<double>(head, 60, block->altitude);
    // Closes the header at byte 72. Together with the 1 at offset 0 it brackets the fields, and
    // reading checks both marks.
    put<int32_t>(head, 68, 2);
    // The stored length leaves out the closing zero: "abc" takes 8 bytes, a 4-byte length of 3,
    // the letters and a zero. Missing and empty text both take 4 bytes, and both read back as no
    // attributes.
    tail->assign(4 + (text > 0 ? text + 1 : 0), '\0');
    put<uint32_t>(&(*tail)[0], 0, uint32_t(text));
    if (text > 0) memcpy(&(*tail)[4], block->attributes, text);
    return true;
}

// The result and its data are two separate malloc allocations, both passed to the caller.
SerializedBlock* serializeBlock(const CpxBlock* block) {
    char head[kRecordHeaderBytes];
    std::string tail;
    if (!recordParts(block, head, &tail)) return nullptr;
    const uint64_t payload = uint64_t(block->length) * block->channels * iqSampleWidth(block->type);
    const uint64_t size = kRecordHeaderBytes + payload + tail.size();
    if (size > uint64_t(SIZE_MAX)) return nullptr;  // a 32-bit build: the record is not addressable
    auto* s = static_cast<SerializedBlock*>(malloc(sizeof(SerializedBlock)));
    if (!s) return nullptr;
    // Every byte is written below: no zero-filling first.
    char* rec = static_cast<char*>(malloc(size_t(size)));
    if (!rec) {
        free(s);
        return nullptr;
    }
    memcpy(rec, head, kRecordHeaderBytes);
    if (payload > 0) memcpy(rec + kRecordHeaderBytes, block->data, size_t(payload));
    memcpy(rec + kRecordHeaderBytes + payload, tail.data(), tail.size());
    s->size = size;
    s->data = rec;
    return s;
}

// Returns null so that a caller can report and return in one statement. The value is passed even
// when fmt has no place for it; printf ignores surplus arguments.
CpxBlock* refuseRecord(const char* fn, const char* fmt, unsigned long long value) {
    fputs(fn, stderr);
    fputc(' ', stderr);
    fprintf(stderr, fmt, value);
    fflush(stderr);
    return nullptr;
}

// The caller must have made sure that the whole header is present and have checked the first mark;
// only the second is tested here.
bool decodeRecordHeader(const char* rec, const char* fn, RecordHeader* h) {
    if (take<int32_t>(rec, 68) != 2) return refuseRecord(fn, "Version magic #2 not valid\n"), false;
    h->length = take<uint32_t>(rec, 28);
    h->channels = take<uint16_t>(rec, 32);
    h->type = take<uint8_t>(rec, 34);
    if (!iqblock::validChannels(h->channels))
        return refuseRecord(fn, "channel count %llu not valid (1 to 16)\n", h->channels), false;
    if (iqSampleWidth(h->type) == 0)
        return refuseRecord(fn, "sample type %llu not valid (0 CF32, 1 CS16, 2 CS8)\n", h->type), false;
    if (h->length > uint32_t(INT32_MAX)) return refuseRecord(fn, "length %llu not valid\n", h->length), false;
    // Computed after the limits above, so it cannot overflow: at most 2147483647 samples times 16
    // channels times the sample width.
    h->payload = uint64_t(h->length) * h->channels * iqSampleWidth(h->type);
    h->center_freq = take<int64_t>(rec, 4);
    h->timestamp = take<int64_t>(rec, 12);
    h->samplerate = take<int64_t>(rec, 20);
    h->scale = take<float>(rec, 35);
    h->offset = take<float>(rec, 39);
    h->gps_fix = take<uint8_t>(rec, 43) ? 1 : 0;
    h->latitude = take<double>(rec, 44);
    h->longitude = take<double>(rec, 52);
    h->altitude = take<double>(rec, 60);
    return true;
}

CpxBlock* blockFromRecordHeader(const RecordHeader& h) {
    // Allocated for zero samples, because the caller attaches the sample buffer itself. Length and
    // capacity are nevertheless set to the stored length, so that buffer must hold exactly this
    // many samples per channel.
    CpxBlock* b = CpxBlockAlloc(0, h.channels, IQSampleType(h.type));
    if (!b) return nullptr;
    // A stored block is none of this process's: no id, from no stream.
    b->id = 0;
    b->from_stream = 0;
    b->length = h.length;
    b->capacity = int32_t(h.length);
    b->center_freq = h.center_freq;
    b->timestamp = h.timestamp;
    b->samplerate = h.samplerate;
    b->scale = h.scale;
    b->offset = h.offset;
    b->gps_fix = h.gps_fix;
    b->latitude = h.latitude;
    b->longitude = h.longitude;
    b->altitude = h.altitude;
    return b;
}

// Without `copy` the samples are left out, but the record must still contain them, and the block
// keeps its stored length.
CpxBlock* deserializeBlock(const char* rec, uint64_t size, bool copy) {
    // The prefix of every refusal, as logs have always shown it.
    static const char* const kFn = "static CpxBlock* IQData::deserialize(char*, uint64_t, bool)";
    auto refuse = [](const char* fmt, uint64_t value = 0) { return refuseRecord(kFn, fmt, value); };
    if (!rec) size = 0;
    if (size < 4) return refuse("data too short #1\n");
    if (take<int32_t>(rec, 0) != 1) return refuse("Version magic not valid\n");
    // Each field must be there before it is read; the numbers say which.
    static const struct {
        uint64_t end;
        int number;
    } kFields[] = {{12, 1}, {20, 2}, {28, 3}, {32, 4}, {34, 5}, {35, 6}, {39, 7},
                   {43, 8}, {44, 9}, {52, 10}, {60, 11}, {68, 12}, {72, 10}};
    // A record of 30 bytes passes the ends 12, 20 and 28 and is refused at 32 as #4. After the
    // loop the full 72 bytes are known to be there.
    for (const auto& f : kFields)
        if (size < f.end) return refuse("data too short #%llu\n", uint64_t(f.number));
    RecordHeader h;
    if (!decodeRecordHeader(rec, kFn, &h)) return nullptr;
    const uint64_t payload = h.payload;
    // Subtracting from the size cannot go below zero after the loop above, and it avoids a sum
    // that might wrap.
    if (size - kRecordHeaderBytes < payload) return refuse("data too short #13\n");
    const uint64_t rest = size - kRecordHeaderBytes - payload;
    if (rest < 4) return refuse("data too short #1\n");
    const uint32_t text_len = take<uint32_t>(rec, size_t(kRecordHeaderBytes + payload));
    if (text_len > rest - 4) return refuse("attribute text of %llu bytes runs past the record\n", text_len);

    CpxBlock* b = blockFromRecordHeader(h);
    if (!b) return refuse("out of memory\n");
    if (copy && payload > 0) {
        b->data = alignedZeroAlloc(size_t(payload));
        if (!b->data) {
            free(b);
            return refuse("out of memory\n");
        }
        memcpy(b->data, rec + kRecordHeaderBytes, size_t(payload));
    }
    if (text_len > 0) {
        // Copies at most text_len bytes and adds its own terminator, so the text in the record
        // need not end in a zero. A zero byte inside it ends the copy early.
        b->attributes = strndup(rec + kRecordHeaderBytes + payload + 4, text_len);
        if (!b->attributes) {
            CpxBlockFree(b);
            return refuse("out of memory\n");
        }
    }
    return b;
}
