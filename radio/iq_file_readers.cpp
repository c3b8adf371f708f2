#include "radio/iq_file_readers.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/file_checks.h"
#include "base/iq_record.h"
#include "radio/sound_files.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample files are read in host byte order");

namespace {

char* copyPath(const char* path) { return path ? strdup(path) : nullptr; }

// The most samples of `width` bytes one buffer may hold, at most `want`: a
// caller asking for a huge block gets a smaller one instead of none.
int64_t fitSamples(int64_t want, size_t width) {
    while (want > 1 && !sampleBytesFit(uint64_t(want) * width)) want /= 2;
    return want;
}

// Reads up to n CS16 samples and stores them as CF32 (value / 32767); the
// samples read. Works in slices so that no buffer grows with n.
size_t readCS16(FILE* f, TYPECPX* out, size_t n) {
    CS16 tmp[4096];
    size_t done = 0;
    while (done < n) {
        const size_t want = std::min(n - done, sizeof tmp / sizeof tmp[0]);
        const size_t got = fread(tmp, sizeof(CS16), want, f);
        intToFloatDivided(reinterpret_cast<const int16_t*>(tmp), 2 * got, 32767.0f,
                          reinterpret_cast<float*>(out + done));
        done += got;
        if (got < want) break;
    }
    return done;
}

// Samples the rest of the file can fill, a sample cut in the middle counting;
// UINT64_MAX when that cannot be known.
uint64_t samplesLeft(FILE* f) {
    const uint64_t left = filecheck::bytesLeft(f);
    return left == UINT64_MAX ? left : (left + sizeof(TYPECPX) - 1) / sizeof(TYPECPX);
}

// n mono floats at the start of `io` become n complex samples I = Q = value;
// backwards, so that no value is overwritten before it is read.
void monoToIQ(float* io, size_t n) {
    for (size_t k = n; k-- > 0;) {
        const float v = io[k];
        io[2 * k] = v;
        io[2 * k + 1] = v;
    }
}

// A double of Hz to the block's integer field, truncated; values the field
// cannot hold are pinned instead of being undefined.
int64_t truncHz(double v) {
    if (!(v >= 0)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    return int64_t(v);
}

const char* const kReadRaw = "CpxBlock* FlatIQFileReader::readRaw()";

} // namespace

// ---------------------------------------------------------------------------

FlatIQFileReader::FlatIQFileReader(const char* path, int format) : format_(format), path_(copyPath(path)) {
    if (!path_ || format < 0 || format > 2) return;
    // Sizes and seeking only mean something for a regular file, and a named
    // pipe would hold the open until a writer came.
    file_ = filecheck::fopenRegular(path_);
    if (!file_) return;
    off_t end = -1;
    if (fseeko(file_, 0, SEEK_END) == 0) end = ftello(file_);
    if (end < 0 || fseeko(file_, 0, SEEK_SET) != 0) {
        fclose(file_);
        file_ = nullptr;
        return;
    }
    size_ = uint64_t(end);
    element_ = format == 0 ? 8 : format == 1 ? 4 : 1;
    count_ = format == 2 ? 1 : int64_t(size_ / uint64_t(element_));
}

FlatIQFileReader::~FlatIQFileReader() {
    if (file_) fclose(file_);
    free(path_);
}

int64_t FlatIQFileReader::getSampleCount() { return count_; }

bool FlatIQFileReader::reset() {
    if (!file_) return false;
    if (fseeko(file_, 0, SEEK_SET) != 0) {
        fclose(file_);
        file_ = nullptr;
        return false;
    }
    clearerr(file_);
    position_ = 0;
    return true;
}

CpxBlock* FlatIQFileReader::nextBlock(int n) {
    if (format_ == 2) return readRaw();
    if (!file_ || n < 1 || position_ >= count_) return nullptr;
    const int64_t k = fitSamples(std::min<int64_t>(n, count_ - position_), sizeof(TYPECPX));
    CpxBlock* b = CpxBlockAlloc(int(k), 1, CF32);
    if (!b) return nullptr;
    b->id = 0;  // the queue's feeding thread numbers the blocks
    b->timestamp = position_;
    TYPECPX* out = static_cast<TYPECPX*>(b->data);
    const size_t got = format_ == 0 ? fread(out, sizeof(TYPECPX), size_t(k), file_) : readCS16(file_, out, size_t(k));
    if (got > 0) {
        b->length = uint32_t(got);
        position_ += int64_t(got);
    }
    return b;
}

TYPECPX* FlatIQFileReader::readAll(int format) {
    if (!file_ || (format != 0 && format != 1)) return nullptr;
    int64_t count = count_;
    if (format != format_) count = int64_t(size_ / (format == 0 ? 8 : 4));
    if (count <= 0 || !sampleBytesFit(uint64_t(count) * sizeof(TYPECPX))) return nullptr;
    TYPECPX* buf = static_cast<TYPECPX*>(alignedAlloc(size_t(count) * sizeof(TYPECPX)));
    if (!buf) return nullptr;
    size_t got;
    if (format == 0) {
        got = fread(buf, sizeof(TYPECPX), size_t(count), file_);
    } else {
        // One read into the upper half of the buffer, then converted in
        // place front to back: each value is read before it is overwritten.
        CS16* raw = reinterpret_cast<CS16*>(buf) + count;
        got = fread(raw, sizeof(CS16), size_t(count), file_);
        intToFloatDivided(reinterpret_cast<const int16_t*>(raw), 2 * got, 32767.0f, reinterpret_cast<float*>(buf));
    }
    if (int64_t(got) < count) {
        fprintf(stderr, "Only %d over %d samples where read.\n", int(got), int(count));
        fflush(stderr);
        // Never handed out uninitialised.
        memset(buf + got, 0, size_t(count - int64_t(got)) * sizeof(TYPECPX));
        count = int64_t(got);
    }
    count_ = count;
    position_ = count;
    fclose(file_);
    file_ = nullptr;
    return buf;
}

CpxBlock* FlatIQFileReader::readRaw() {
    if (!file_) return nullptr;
    char head[kRecordHeaderBytes];
    if (fread(head, 1, 4, file_) < 4) return nullptr;  // the end of the file
    int32_t magic;
    memcpy(&magic, head, 4);
    if (magic != 1) return refuseRecord(kReadRaw, "Version magic not valid\n");
    // A record cut inside its header names the first field that is missing.
    const size_t got = 4 + fread(head + 4, 1, kRecordHeaderBytes - 4, file_);
    if (got < kRecordHeaderBytes) {
        static const size_t kEnds[] = {12, 20, 28, 32, 34, 35, 39, 43, 44, 52, 60, 68, 72};
        unsigned number = 1;
        while (kEnds[number - 1] <= got) number++;
        return refuseRecord(kReadRaw, "data too short #%llu\n", number);
    }
    RecordHeader h;
    if (!decodeRecordHeader(head, kReadRaw, &h)) return nullptr;
    if (!sampleBytesFit(h.payload)) return refuseRecord(kReadRaw, "length %llu not valid\n", h.length);
    const unsigned short_payload = 14 + h.type;  // #14 CF32, #15 CS16, #16 CS8
    // Nothing is allocated for bytes the file does not have.
    if (h.payload > filecheck::bytesLeft(file_)) return refuseRecord(kReadRaw, "data too short #%llu\n", short_payload);
    CpxBlock* b = blockFromRecordHeader(h);
    if (!b) return refuseRecord(kReadRaw, "out of memory\n");
    if (h.payload > 0) {
        b->data = alignedAlloc(size_t(h.payload));
        if (!b->data) {
            CpxBlockFree(b);
            return refuseRecord(kReadRaw, "out of memory\n");
        }
        if (fread(b->data, 1, size_t(h.payload), file_) < h.payload) {
            CpxBlockFree(b);
            return refuseRecord(kReadRaw, "data too short #%llu\n", short_payload);
        }
    }
    uint32_t text_len;
    if (fread(&text_len, 4, 1, file_) < 1) {
        CpxBlockFree(b);
        return refuseRecord(kReadRaw, "data too short #17\n");
    }
    if (text_len > 0) {
        if (text_len > filecheck::bytesLeft(file_)) {
            CpxBlockFree(b);
            return refuseRecord(kReadRaw, "data too short #18\n");
        }
        b->attributes = static_cast<char*>(malloc(size_t(text_len) + 1));
        if (!b->attributes) {
            CpxBlockFree(b);
            return refuseRecord(kReadRaw, "out of memory\n");
        }
        if (fread(b->attributes, 1, text_len, file_) < text_len) {
            CpxBlockFree(b);
            return refuseRecord(kReadRaw, "data too short #18\n");
        }
        b->attributes[text_len] = 0;
        (void)fgetc(file_);  // the zero byte after the text
    }
    return b;
}

// ---------------------------------------------------------------------------

WaveIQFileReader::WaveIQFileReader(const char* path) : path_(copyPath(path)) {
    if (!path_) return;
    SF_INFO info;
    memset(&info, 0, sizeof info);
    file_ = openSoundFile(path_, SFM_READ, &info);
    if (!file_) return;
    if (info.channels > 2 || info.channels < 1) {
        fprintf(stderr, "%s() Cannot import file : %s, max 2 channels supported\n",
                "WaveIQFileReader::WaveIQFileReader(char*)", path_);
        fflush(stderr);
        sf_close(file_);
        file_ = nullptr;
        return;
    }
    channels_ = info.channels;
    rate_ = info.samplerate;
    pcm16_ = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    const sf_count_t end = sf_seek(file_, 0, SEEK_END);
    if (end > 0) {
        frames_ = end;
        sf_seek(file_, 0, SEEK_SET);
    }
}

WaveIQFileReader::~WaveIQFileReader() {
    if (file_) sf_close(file_);
    free(path_);
}

int64_t WaveIQFileReader::getSampleCount() { return frames_; }

float WaveIQFileReader::getSampleRate() { return file_ ? float(rate_) : 0.0f; }

bool WaveIQFileReader::reset() {
    if (!file_) return false;
    if (sf_seek(file_, 0, SEEK_SET) != 0) return false;
    position_ = 0;
    return true;
}

CpxBlock* WaveIQFileReader::nextBlock(int n) {
    if (!file_ || n < 1 || position_ >= frames_) return nullptr;
    const int64_t k = fitSamples(std::min<int64_t>(n, frames_ - position_), sizeof(TYPECPX));
    CpxBlock* b = CpxBlockAlloc(int(k), 1, CF32);
    if (!b) return nullptr;
    b->timestamp = position_;
    b->samplerate = rate_;
    float* io = static_cast<float*>(b->data);
    const int64_t got = readFrames(io, k);
    if (got <= 0) {
        if (channels_ == 2) {
            CpxBlockFree(b);
            return nullptr;
        }
        return b;
    }
    if (channels_ == 1) monoToIQ(io, size_t(got));
    b->length = uint32_t(got);
    position_ += got;
    return b;
}

int64_t WaveIQFileReader::readFrames(float* io, int64_t want) {
    if (!pcm16_) return sf_readf_float(file_, io, want);
    constexpr int64_t kSlice = 32768;  // frames
    const size_t need = size_t(channels_) * size_t(std::min(kSlice, want));
    if (pcm_.size() < need) {
        try {
            pcm_.resize(need);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    int64_t done = 0;
    while (done < want) {
        const sf_count_t k = std::min(kSlice, want - done);
        const sf_count_t got = sf_readf_short(file_, pcm_.data(), k);
        if (got <= 0) break;
        intToFloatDivided(pcm_.data(), size_t(got) * size_t(channels_), 32767.0f, io + size_t(done) * size_t(channels_));
        done += got;
        if (got < k) break;
    }
    return done;
}

TYPECPX* WaveIQFileReader::readAll() {
    if (!file_ || frames_ <= 0 || !sampleBytesFit(uint64_t(frames_) * sizeof(TYPECPX))) return nullptr;
    TYPECPX* buf = static_cast<TYPECPX*>(alignedAlloc(size_t(frames_) * sizeof(TYPECPX)));
    if (!buf) return nullptr;
    int64_t at = 0;
    while (at < frames_) {
        const int64_t want = std::min<int64_t>(32768, frames_ - at);
        float* io = reinterpret_cast<float*>(buf + at);
        const int64_t got = readFrames(io, want);
        if (got <= 0) break;
        if (channels_ == 1) monoToIQ(io, size_t(got));
        at += got;
    }
    // Only what was not delivered is zeroed.
    if (at < frames_) memset(buf + at, 0, size_t(frames_ - at) * sizeof(TYPECPX));
    position_ = at;
    return buf;
}

// ---------------------------------------------------------------------------

rf_file_block* read_header(FILE* f) {
    if (!f) return nullptr;
    rf_file_block* h = static_cast<rf_file_block*>(calloc(1, sizeof(rf_file_block)));
    if (!h) return nullptr;
    const bool ok = fread(&h->version, 4, 1, f) == 1 && fread(&h->center_freq, 8, 1, f) == 1 &&
                    fread(&h->freq_offset, 4, 1, f) == 1 && fread(&h->samplerate, 4, 1, f) == 1 &&
                    fread(&h->field20, 4, 1, f) == 1 && fread(&h->format, 4, 1, f) == 1 &&
                    fread(h->fields28, 4, 4, f) == 4 && fread(h->bytes44, 1, 6, f) == 6 &&
                    fread(&h->count, 4, 1, f) == 1;
    if (!ok) {
        free(h);
        return nullptr;
    }
    return h;
}

CpxBlock* read_sample_block(FILE* f, rf_file_block* header) {
    if (!f || !header) return nullptr;
    const int claimed = std::max(header->count, 0);
    // The count is a claim: no more is allocated than the rest of the file
    // can fill (a sample cut in the middle counts, and stays zero).
    const uint64_t left = filecheck::bytesLeft(f);
    const uint64_t fill = left == UINT64_MAX ? left : (left + sizeof(TYPECPX) - 1) / sizeof(TYPECPX);
    const int count = uint64_t(claimed) > fill ? int(fill) : claimed;
    CpxBlock* b = CpxBlockAlloc(count, 1, CF32);
    if (!b) return nullptr;
    if (header->format != kRfFormatCF32 || claimed == 0) return b;
    const size_t got = count > 0 ? fread(b->data, sizeof(TYPECPX), size_t(count), f) : 0;
    if (got == 0) {
        CpxBlockFree(b);
        return nullptr;
    }
    // The bytes of a sample cut in the middle were stored too: it is missing.
    if (got < size_t(count)) memset(static_cast<TYPECPX*>(b->data) + got, 0, sizeof(TYPECPX));
    b->length = uint32_t(count);
    b->center_freq = truncHz(header->center_freq + double(header->freq_offset));
    b->samplerate = truncHz(header->samplerate);
    return b;
}

// ---------------------------------------------------------------------------

IQFileReader::IQFileReader(const char* path) : path_(copyPath(path)) {
    if (!path_) return;
    file_ = filecheck::fopenRegular(path_);
    if (!file_) return;
    rf_file_block* h = read_header(file_);
    if (h && h->version == 1) {
        // Metadata that is not interpreted: read past it.
        int64_t skip = h->count;
        free(h);
        h = nullptr;
        char sink[4096];
        while (skip > 0) {
            const size_t want = size_t(std::min<int64_t>(skip, sizeof sink));
            if (fread(sink, 1, want, file_) < want) break;
            skip -= int64_t(want);
        }
        if (skip == 0) h = read_header(file_);
    }
    if (!h) {
        closeFile();
        return;
    }
    header_ = *h;
    free(h);
    // One buffer for the whole recording, no larger than the rest of the
    // file can fill: every block is read straight into it.
    const uint64_t fill = samplesLeft(file_);
    if (header_.format == kRfFormatCF32 && fill != UINT64_MAX) {
        room_ = std::min<uint64_t>(fill, sampleBufferLimit() / sizeof(TYPECPX));
        data_ = room_ > 0 ? static_cast<TYPECPX*>(alignedAlloc(size_t(room_) * sizeof(TYPECPX))) : nullptr;
    }
    // Without the payload size of another format the next header cannot be found.
    if ((room_ > 0 && !data_) || !readBlock(header_)) closeFile();
}

IQFileReader::~IQFileReader() {
    closeFile();
    free(data_);
    free(path_);
}

void IQFileReader::closeFile() {
    if (file_) fclose(file_);
    file_ = nullptr;
}

bool IQFileReader::readBlock(const rf_file_block& h) {
    if (h.format != kRfFormatCF32) return false;
    const uint64_t claimed = uint64_t(std::max(h.count, 0));
    if (claimed == 0) return true;
    const uint64_t count = std::min(claimed, samplesLeft(file_));
    if (count > room_ - total_) {
        // More samples than one buffer may hold: counted, never handed out.
        too_large_ = true;
        total_ += count;
        return false;
    }
    const size_t got = count > 0 ? fread(data_ + total_, sizeof(TYPECPX), size_t(count), file_) : 0;
    if (got == 0) return false;
    // A sample cut short at the end of the file is missing: zero.
    if (got < count) memset(data_ + total_ + got, 0, size_t(count - got) * sizeof(TYPECPX));
    total_ += count;
    return true;
}

uint64_t IQFileReader::readAll() {
    while (file_) {
        rf_file_block* h = read_header(file_);
        if (!h) break;
        const bool ok = readBlock(*h);
        free(h);
        if (!ok) break;
    }
    closeFile();
    return total_;
}

TYPECPX* IQFileReader::getAllData() {
    if (total_ == 0 || !data_ || too_large_) return nullptr;
    TYPECPX* buf = data_;
    data_ = nullptr;
    return buf;
}
