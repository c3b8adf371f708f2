// Random access to a recording of complex baseband samples without loading
// it: headerless interleaved CF32, CS16 or CS8 files (chosen by a marker in
// the name) and two-channel RIFF or RF64 WAV files (left I, right Q; 8-bit
// unsigned, 16- and 32-bit integer or 32-bit float PCM). Each read takes only the
// samples asked for with pread, so a file that another process shortens
// gives short reads, never a fault. Counts and offsets are 64-bit.
#pragma once

#include <cstdint>
#include <string>

#include "base/cpxblock.h"

class IQRecording {
public:
    enum class Format { None, CF32, CS16, CS8, U8, S32 };

    IQRecording() = default;
    ~IQRecording();
    IQRecording(const IQRecording&) = delete;
    IQRecording& operator=(const IQRecording&) = delete;

    // Releases the file open so far, then opens path and finds its format.
    // False, after one line on standard error, when the file cannot be read
    // or its format is not handled; a WAV file's format is said on standard
    // output. Each line is said once per cause and file, then counted. The
    // sample rate is reset (to 1, or to a WAV file's rate); the centre and
    // the start time stamp stay.
    bool open(const char* path);
    void close();

    uint64_t getSampleCount() const { return count_; }
    uint64_t getOffset() const { return offset_; }
    // Moves the read offset; false (unchanged) beyond the sample count.
    bool gotoOffset(uint64_t position);

    void setCenterFreq(int64_t hz) { centre_ = hz; }
    void setSampleRate(uint64_t hz) { rate_ = hz; }
    uint64_t getSampleRate() const { return rate_; }
    void setStartTimestamp(uint64_t ms) { start_ms_ = ms; }
    Format getFormat() const { return format_; }
    uint64_t getDataOffset() const { return data_offset_; }

    // The next `count` samples from the read offset as a new one-channel
    // CF32 block (caller frees), the offset moving past them; null at the
    // end, without file, or when nothing could be read.
    CpxBlock* getSamples(uint64_t count);
    // Samples from .. min(to, count) - 1; the read offset stays. Null for an
    // empty range.
    CpxBlock* getSampleRange(uint64_t from, uint64_t to);

    // Bytes of one stored sample of the format, 0 for None.
    static unsigned sampleSize(Format f);
    // Converts n stored samples at raw into CF32.
    static void convert(Format f, const void* raw, size_t n, TYPECPX* out);

private:
    bool openRiff(const std::string& path, uint64_t size);
    // n samples from sample `first`, stamped as read at `first`.
    CpxBlock* read(uint64_t first, uint64_t n);

    int fd_ = -1;
    Format format_ = Format::None;
    uint64_t count_ = 0;
    uint64_t data_offset_ = 0;
    uint64_t offset_ = 0;
    int64_t centre_ = 0;
    uint64_t rate_ = 1;
    uint64_t start_ms_ = 0;
};
