// Readers that turn recordings back into sample blocks: headerless CF32 and
// CS16, files of serialised block records, WAV files, and the recording
// format of 54-byte block headers. Every block handed out is new and owned by
// the caller. Multi-byte values in these files are little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/cpxblock.h"

struct sf_private_tag;

// A recording read block by block (a named queue's feeding thread drives it).
class IQReader {
public:
    // The next block of at most n samples, or null at the end.
    virtual CpxBlock* nextBlock(int n) = 0;
    // Back to the first sample; false without a file or when it cannot seek.
    virtual bool reset() = 0;
    // Samples (frames) in the file as counted when it was opened.
    virtual int64_t getSampleCount() = 0;
    virtual ~IQReader() = default;
};

// Headerless CF32 (format 0), headerless CS16 (1) or serialised block
// records (2). Blocks of formats 0 and 1 carry in their time stamp the index
// of their first sample in the file.
class FlatIQFileReader : public IQReader {
public:
    FlatIQFileReader(const char* path, int format);
    ~FlatIQFileReader() override;
    FlatIQFileReader(const FlatIQFileReader&) = delete;
    FlatIQFileReader& operator=(const FlatIQFileReader&) = delete;

    CpxBlock* nextBlock(int n) override;
    bool reset() override;
    int64_t getSampleCount() override;

    // The whole file as CF32 read as `format` (0 or 1; may differ from the
    // construction format), 64-byte aligned, freed by the caller; null without
    // a file, samples or memory. Closes the file.
    TYPECPX* readAll(int format);
    // The next serialised record, or null at the end of the file or, after
    // one line on standard error, at a record cut short or refused.
    CpxBlock* readRaw();

private:
    int format_;
    char* path_ = nullptr;
    FILE* file_ = nullptr;
    int64_t count_ = 0;
    int64_t position_ = 0;
    uint64_t size_ = 0;
    int element_ = 1;
};

// WAV files of one channel (I = Q = the sample) or two (I, Q), through
// libsndfile; integer PCM reads normalised to full scale 1.0.
class WaveIQFileReader : public IQReader {
public:
    explicit WaveIQFileReader(const char* path);
    ~WaveIQFileReader() override;
    WaveIQFileReader(const WaveIQFileReader&) = delete;
    WaveIQFileReader& operator=(const WaveIQFileReader&) = delete;

    CpxBlock* nextBlock(int n) override;
    bool reset() override;
    int64_t getSampleCount() override;

    // The file's sample rate, 0 without a file.
    float getSampleRate();
    // The whole file as CF32 (caller frees); null without a file, frames or
    // memory. Frames the library does not deliver stay zero.
    TYPECPX* readAll();

private:
    // Reads up to `want` frames as floats into io (interleaved channels):
    // 16-bit PCM as value / 32767, the scale the WAV writers use; the
    // frames read, 0 or less at the end.
    int64_t readFrames(float* io, int64_t want);

    char* path_ = nullptr;
    sf_private_tag* file_ = nullptr;
    int64_t frames_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    bool pcm16_ = false;  // 16-bit PCM samples
    int64_t position_ = 0;
    std::vector<int16_t> pcm_;  // a slice of 16-bit samples, kept between reads
};

// One 54-byte block header of the block-structured recording format.
struct rf_file_block {
    uint32_t version;       // 1 in a file's first header: metadata follows it
    double center_freq;     // Hz
    float freq_offset;      // Hz, added to the centre
    float samplerate;       // Hz
    uint32_t field20;       // not interpreted
    uint32_t format;        // 2 = CF32, the only payload that is read
    uint32_t fields28[4];   // not interpreted
    uint8_t bytes44[6];     // not interpreted
    int32_t count;          // payload samples (metadata bytes in a version-1 first header)
};

constexpr uint32_t kRfFormatCF32 = 2;

// The next header, malloc'ed (caller frees); null when any field is short.
rf_file_block* read_header(FILE* f);
// The payload after `header` as a new CF32 block of the header's count, or
// of the samples the rest of the file holds when it claims more (a sample
// cut short at the end stays zero); an empty block for another format
// (payload not read); null when no sample can be read or memory is short.
CpxBlock* read_sample_block(FILE* f, rf_file_block* header);

// A whole block-structured recording, for loading it into one sample block.
class IQFileReader {
public:
    explicit IQFileReader(const char* path);
    ~IQFileReader();
    IQFileReader(const IQFileReader&) = delete;
    IQFileReader& operator=(const IQFileReader&) = delete;

    // Reads every remaining block and closes the file; the total samples.
    uint64_t readAll();
    // All samples read, in order, as one CF32 buffer (caller frees). Null
    // when there are none or they are more than one sample buffer may hold.
    TYPECPX* getAllData();

    // The recording as its first sample block's header describes it.
    double getCenterFrequency() const { return header_.center_freq + header_.freq_offset; }
    float getFrequencyOffset() const { return header_.freq_offset; }
    float getSampleRate() const { return header_.samplerate; }
    const rf_file_block& getHeader() const { return header_; }
    uint64_t getTotalSamples() const { return total_; }

private:
    void closeFile();
    // The payload after `h` appended to the buffer; false when the block is
    // not CF32, not a single sample of it can be read or it does not fit.
    bool readBlock(const rf_file_block& h);

    char* path_ = nullptr;
    FILE* file_ = nullptr;
    rf_file_block header_{};
    uint64_t total_ = 0;
    TYPECPX* data_ = nullptr;  // the samples read so far, room_ of them at most
    uint64_t room_ = 0;
    bool too_large_ = false;
};
