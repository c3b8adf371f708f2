// Sample blocks: the unit that moves between receivers, queues, DSP and scripts.
#pragma once

#include <cstdint>
#include <cstddef>

// One complex sample as two 32-bit floats; the payload of CF32 blocks and the
// input and output of every complex DSP block.
struct TYPECPX {
    float re;
    float im;
};

struct CS16 {
    int16_t i;
    int16_t q;
};

struct CS8b {
    int8_t i;
    int8_t q;
};

enum IQSampleType : int32_t {
    CF32 = 0,  // two float32, 8 bytes per sample
    CS16T = 1, // two int16, 4 bytes per sample
    CS8T = 2,  // two int8, 2 bytes per sample
};

// Bytes of one complex sample of the type, 0 for an unknown type.
size_t iqSampleWidth(int type);

// One block of complex samples and its metadata. Plain structure: allocated
// with CpxBlockAlloc, released with CpxBlockFree by whoever holds it last.
struct CpxBlock {
    int32_t id;
    IQSampleType type;
    uint8_t from_stream;
    void* data;              // 64-byte aligned; channels one after another
    uint16_t channels;       // 1..16
    uint32_t length;         // samples per channel
    int32_t capacity;        // samples per channel the buffer holds
    int64_t timestamp;       // ms since the Unix epoch
    int64_t center_freq;     // Hz
    int64_t reserved;        // always 0
    int64_t samplerate;      // Hz
    float scale;             // full-scale value of integer samples, 1.0 for CF32
    float offset;            // subtracted before scaling
    uint8_t gps_fix;
    double latitude;
    double longitude;
    double altitude;
    char* attributes;        // owned NUL-terminated text, or null
};

// Real-valued sample block; the owner frees the data, then the block.
struct FloatBlock {
    int32_t id;
    float* data;
    uint32_t length;
    uint32_t capacity;
    int64_t timestamp;       // ms since the Unix epoch
    double samplerate;       // Hz
};

// One 16-bit capture of a receiver (malloc'ed; last holder frees data, then record).
struct CS16Block {
    int32_t id;
    int16_t* data;           // interleaved I/Q, 64-byte aligned, owned
    uint8_t channels;
    uint32_t length;         // samples per channel; 0 ends a stream of records
    uint32_t capacity;
    int64_t timestamp;       // ms
    int64_t center_freq;     // Hz
    int64_t reserved;
    int64_t samplerate;      // Hz
    float scale;             // 127.0 for 8-bit receivers
    float offset;
    uint8_t gps_fix;
    double latitude;
    double longitude;
    double altitude;
};

// The first sample of channel ch in the block's own type: channels lie one
// after another, `length` samples each. Callers cast to the type's struct.
inline void* channelData(CpxBlock* b, size_t ch) {
    return static_cast<char*>(b->data) + ch * b->length * iqSampleWidth(b->type);
}
inline const void* channelData(const CpxBlock* b, size_t ch) {
    return static_cast<const char*>(b->data) + ch * b->length * iqSampleWidth(b->type);
}

// Process-wide block counter; the first block gets id 1.
int32_t nextBlockId();

// A new block of `samples` x `channels` samples of `type`: capacity `samples`,
// length 0, a fresh id, from a stream, scale 1, nothing else set. The buffer
// is zero-filled unless `zero_fill` is false, for callers that write every
// sample (clearing blocks of tens of megabytes costs more than the stream).
// No buffer when samples < 1 (an end-of-stream marker is
// CpxBlockAlloc(0, 1, type); a caller may hang its own buffer there). Null
// when memory runs out or the arguments are out of range.
CpxBlock* CpxBlockAlloc(int samples, int channels, IQSampleType type, bool zero_fill = true);

// Copies what a block tells of its capture: timestamp, center_freq,
// samplerate and the position (gps_fix, latitude, longitude, altitude). Not
// the samples' own description (type, channels, length, capacity, scale,
// offset), their identity (id, from_stream), the buffer or the attributes.
void CpxBlockCopyMetadata(CpxBlock* dst, const CpxBlock* src);

// Releases the buffer (known sample types only), the attribute text, the block.
void CpxBlockFree(CpxBlock* block);

// Integer samples to CF32: (v - offset) * factor over `values` interleaved
// I/Q values; the hot loop of every conversion to CF32.
void intToFloat(const int16_t* in, size_t values, float offset, float factor, float* out);
void intToFloat(const int8_t* in, size_t values, float offset, float factor, float* out);

// 16-bit samples over a full scale, each exactly float(v) / scale: what a
// receiver's own conversion to CF32 gives. Vectorised in single precision:
// a product by the rounded inverse and one fused correction step, where that
// gives those very values, which it does for the usual scales (checked once
// per scale, over every 16-bit value); a vector division otherwise.
class Int16Scaler {
public:
    // Instruction sets convert may use; tests force each in turn.
    enum class Level { Scalar, Sse2, Avx2, Avx512 };
    // The best this machine has (AVX2 counts with FMA only, AVX-512 with BW
    // and VL).
    static Level bestLevel();

    explicit Int16Scaler(float scale);
    // `values` interleaved I/Q values in, as many floats out. Front to back,
    // each value read before its result is written: `in` may lie in the
    // upper half of `out` itself (in == (int16_t*)out + values).
    void convert(const int16_t* in, size_t values, float* out) const { convert(in, values, out, bestLevel()); }
    // The same on at most `level` (never above this machine's).
    void convert(const int16_t* in, size_t values, float* out, Level level) const;

private:
    float scale_;
    float inverse_;
    bool by_fma_;
};

// int16 values to float as value / divisor, each rounded as one division
// (what the CS16 file readers promise, bit for bit). Runs front to back,
// reading each value before writing its result, so that `in` may lie in the
// upper half of `out` itself (in == (int16_t*)out + values) for an in-place
// conversion.
void intToFloatDivided(const int16_t* in, size_t values, float divisor, float* out);

// Converts a CS16 block to CF32 in place: (value - offset) / scale, or
// (value - offset) when the scale is below 1.
void do_cs16_to_f32(CpxBlock* block);

// Whether one sample buffer of `bytes` may be allocated: at most
// sampleBufferLimit() and addressable. Sizes come from scripts and files; a
// larger request is refused before the allocator is asked (it might promise
// memory that is not there). 64-bit, so that no size wraps before the test.
bool sampleBytesFit(uint64_t bytes);
// The largest sample buffer in bytes: 4 GiB or half the machine's memory,
// whichever is less, unless set (the program sets it from its settings).
uint64_t sampleBufferLimit();
uint64_t defaultSampleBufferLimit();
void setSampleBufferLimit(uint64_t bytes);

// 64-byte aligned, zero-filled buffer, null when it does not fit (see
// sampleBytesFit) or memory runs out; released with free().
void* alignedZeroAlloc(size_t bytes);
// The same without zero-filling, for callers that write every byte. Large
// buffers may be ones released with releaseSampleBuffer, reused as they are.
void* alignedAlloc(size_t bytes);
// free() for a sample buffer, except that a large one may be kept for the next
// alignedAlloc of about its size (a stream's blocks then reuse the same pages).
void releaseSampleBuffer(void* p);

// The pool of released sample buffers keeps 64 MiB and 8 buffers, plus what
// the running streams reserve, never more than its limit: 512 MiB or a quarter
// of the machine's memory, whichever is less, unless set (the program sets it
// from its settings). A smaller limit frees kept buffers at once.
uint64_t defaultSampleBufferPoolLimit();
uint64_t sampleBufferPoolLimit();
void setSampleBufferPoolLimit(uint64_t bytes);

struct SampleBufferPoolStats {
    uint64_t kept_bytes = 0;    // released buffers waiting for reuse
    uint64_t kept_buffers = 0;
    uint64_t room_bytes = 0;    // what the pool may keep now
    uint64_t reused = 0;        // large allocations served from the pool
    uint64_t fresh = 0;         // large allocations the pool could not serve
};
SampleBufferPoolStats sampleBufferPoolStats();

// Room in the pool for a stream's blocks while it runs: `buffers` buffers of
// `buffer_bytes` each, on top of the base room (within the limit). Without
// it, blocks larger than the base room would be fresh memory every time, and
// blocks below 256 KiB are not kept at all (a slow stream's blocks, freed by
// their consumer's thread, would be fresh memory until its heap settles).
class SampleBufferReservation {
public:
    SampleBufferReservation(uint64_t buffer_bytes, size_t buffers);
    ~SampleBufferReservation();
    // Makes sure the pool holds that many such buffers whose pages were
    // touched: the first touch of fresh memory is what costs, and a stream
    // that falls behind at its start loses samples.
    static void warm(uint64_t buffer_bytes, size_t buffers);
    SampleBufferReservation(const SampleBufferReservation&) = delete;
    SampleBufferReservation& operator=(const SampleBufferReservation&) = delete;

private:
    const uint64_t bytes_;  // of one buffer
    const size_t buffers_;
};

// A deep copy of a block (samples, metadata, attribute text) whose capacity
// is its length; a block without samples gives zero samples. Null for
// unknown types, bad channel counts or when memory runs out.
CpxBlock* CpxBlockCopy(const CpxBlock* block);

FloatBlock* FloatBlockAlloc(uint32_t samples);

// Keeps large sample buffers in the process heap: without it every freed
// block of a stream is unmapped and the next one faulted in again.
void tuneAllocatorForSampleBlocks();
void FloatBlockFree(FloatBlock* block);

// ---------------------------------------------------------------------------
// Requests to a streaming receiver and to hub ports.

enum : uint16_t {
    TR_TYPE_SETRXCENTER = 1,
    TR_TYPE_SETGAINV = 2,
    TR_TYPE_SETRATE = 4,
    TR_TYPE_SHUTDOWN = 8,
    TR_TYPE_SUSPEND = 9,
    TR_TYPE_START_RX = 16,
    TR_TYPE_START_TRX = 17,
};

// Calloc'ed by the sender, freed by whoever consumes or drops it.
struct tune_request {
    uint16_t type;
    uint64_t index;          // request's index in a multi-capture list
    uint64_t center_freq;    // Hz, 0 = unchanged
    int64_t samples;         // 0 = not given
    uint8_t all_channels;
    int32_t gain_stage;
    double gain_value;       // dB
    int64_t samplerate;      // Hz, 0 = unchanged
    int64_t timestamp;       // ms
};

inline bool isStartRequest(const tune_request* r) { return (r->type & 16) != 0; }
inline bool isStopRequest(const tune_request* r) { return !isStartRequest(r) && (r->type & 8) != 0; }

// A zero-filled request of the type, stamped now; null when memory runs out.
tune_request* makeTuneRequest(uint16_t type);

// Prints a request between dashed lines when enabled.
void TRDump(tune_request* request, bool enabled);
