/*
 * Reads I/Q recordings from regular files and hands out pieces of them as one-channel CF32 blocks.
 * Opening settles the stored format, the place of the first sample, the sample count and the rate,
 * from a RIFF or RF64 header if there is one and otherwise from the format the file name marks.
 * Each read then works out its own absolute file offset from these values. The running position
 * belongs to getSamples and gotoOffset; getSampleRange neither uses nor moves it.
 */
#include "radio/iq_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/file_checks.h"
#include "base/log_limit.h"
#include "radio/iq_file_format.h"

static_assert(sizeof(off_t) == 8, "recordings pass 4 GiB: build with _FILE_OFFSET_BITS=64");

namespace {

// A script may open files in a loop: each line is said once per cause and
// file, then counted (base/log_limit.h).
void notOpened(const char* path) { TAVEX_LOG_LIMITED_FOR(stderr, path, "Could not open file [%s]\n", path); }

void notHandled(const char* path) {
    TAVEX_LOG_LIMITED_FOR(stderr, path, "Could not open file [%s] ; format not handled\n", path);
}

void notStereo(const char* path) { TAVEX_LOG_LIMITED_FOR(stderr, path, "Only stereo files are supported.\n"); }

// A success, said as often as a failure: once per file and format, then
// counted; no burst, since a person opening the file by hand has seen it.
void sayRiff(const char* path, int bits, int rate) {
    static LogLimit limit(LogLimit::kIntervalMs, 1);
    limit.printFor(stdout, std::string(path) + "|" + std::to_string(bits) + "|" + std::to_string(rate),
                   "File is a RIFF file, %d bits resolution,sample rate is %d Hz\n", bits, rate);
}

// Reads up to `bytes` at `at`; the bytes read (short at the end of the file).
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted by
// 24, would run into the sign bit. The bytes 44 AC 00 00 give 44100.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr int kMaxChunks = 4096;  // a file of tiny chunks is not walked for ever

} // namespace

IQRecording::~IQRecording() { close(); }

// Can be called again on a closed recording. It runs before each open, on refusals and at
// destruction, and leaves the rate, centre and start time as they are.
void IQRecording::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    format_ = Format::None;
    count_ = 0;
    data_offset_ = 0;
    offset_ = 0;
}

unsigned IQRecording::sampleSize(Format f) {
    switch (f) {
    case Format::CF32: return 8;
    case Format::S32: return 8;
    case Format::CS16: return 4;
    case Format::CS8: return 2;
    case Format::U8: return 2;
    default: return 0;
    }
}

// Integers are divided by half their range, so full negative scale becomes -1.0. An unsigned byte
// is centred on 128 first: 0 gives -1.0, 128 gives 0 and 255 about 0.992.
void IQRecording::convert(Format f, const void* raw, size_t n, TYPECPX* out) {
    const size_t values = 2 * n;
    float* o = reinterpret_cast<float*>(out);
    switch (f) {
    case Format::CF32: memcpy(out, raw, n * sizeof(TYPECPX)); break;
    case Format::CS16: intToFloat(static_cast<const int16_t*>(raw), values, 0.0f, 1.0f / 32768.0f, o); break;
    case Format::CS8: intToFloat(static_cast<const int8_t*>(raw), values, 0.0f, 1.0f / 128.0f, o); break;
    case Format::U8: {
        const uint8_t* u = static_cast<const uint8_t*>(raw);
        for (size_t k = 0; k < values; k++) o[k] = float(int(u[k]) - 128) * (1.0f / 128.0f);
        break;
    }
    case Format::S32: {
        const int32_t* s = static_cast<const int32_t*>(raw);
        // A double holds every int32 exactly, so only the last step to float rounds; 2147483647
        // ends up as 1.0.
        for (size_t k = 0; k < values; k++) o[k] = float(double(s[k]) * (1.0 / 2147483648.0));
        break;
    }
    default: break;
    }
}

bool IQRecording::open(const char* path) {
    close();
    if (!path || !*path) return false;
    Format marked = Format::None;
    switch (iqFileFormat(path, IQFileUse::Recording)) {
    case IQFileFormat::CF32: marked = Format::CF32; break;
    case IQFileFormat::CS16: marked = Format::CS16; break;
    case IQFileFormat::CS8: marked = Format::CS8; break;
    default: break;  // a RIFF file is known by its first bytes
    }

    // Never blocks on a named pipe; only regular files hold recordings.
    struct stat st;
    const int fd = filecheck::openRegular(path, O_RDONLY, 0, nullptr, &st);
    if (fd < 0) {
        notOpened(path);
        return false;
    }
    fd_ = fd;
    // A raw file states no rate, so 1 stands in; a RIFF header replaces it at the end of openRiff.
    rate_ = 1;
    const uint64_t size = uint64_t(st.st_size);
    char magic[4] = {0, 0, 0, 0};
    const size_t got = filecheck::preadAll(fd_, magic, 4, 0);
    // The first bytes outrank the name: a file marked as raw that starts with RIFF is read as a
    // WAV file.
    if (got == 4 && (memcmp(magic, "RIFF", 4) == 0 || memcmp(magic, "RF64", 4) == 0)) return openRiff(path, size);
    if (marked == Format::None) {
        close();
        notHandled(path);
        return false;
    }
    format_ = marked;
    // A cut-off sample at the end is not counted: 4003 bytes of CS16 make 1000 samples.
    count_ = size / sampleSize(format_);
    return true;
}

// Walks the chunks until both the format and the data are found, working in local variables. The
// members are set only after the last check, and each refusal closes the file.
bool IQRecording::openRiff(const std::string& path, uint64_t size) {
    auto refuse = [&] {
        close();
        notHandled(path.c_str());
        return false;
    };
    unsigned char head[12];
    // 44 bytes is the least a usable file can have: 12 of file header, 24 of format chunk and 8 of
    // data chunk header.
    if (size < 44 || filecheck::preadAll(fd_, head, 12, 0) < 12 || memcmp(head + 8, "WAVE", 4) != 0) return refuse();
    // RF64: the first chunk, "ds64", holds the 64-bit sizes that the 32-bit
    // fields (then 0xFFFFFFFF) cannot.
    const bool rf64 = memcmp(head, "RF64", 4) == 0;
    uint64_t ds64_data = 0;
    if (rf64) {
        unsigned char ds[28];
        if (filecheck::preadAll(fd_, ds, sizeof ds, 12) < sizeof ds || memcmp(ds, "ds64", 4) != 0 || le32(ds + 4) < 24)
            return refuse();
        // After the 8-byte chunk header come the 64-bit RIFF size and then, at byte 16, the 64-bit
        // data size.
        ds64_data = le64(ds + 16);
    }
    bool have_fmt = false, have_data = false;
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t data_at = 0, data_bytes = 0;
    uint64_t pos = 12;
    // The two chunks may come in either order, and chunks of other kinds are stepped over.
    for (int k = 0; k < kMaxChunks && pos + 8 <= size && !(have_fmt && have_data); k++) {
        unsigned char ch[8];
        if (filecheck::preadAll(fd_, ch, 8, pos) < 8) break;
        uint64_t len = le32(ch + 4);
        // Only the placeholder length is replaced; a real 32-bit length in an RF64 file is used as
        // it stands.
        if (rf64 && len == 0xFFFFFFFFu && memcmp(ch, "data", 4) == 0) len = ds64_data;
        if (memcmp(ch, "fmt ", 4) == 0 && len >= 16) {
            unsigned char f[40] = {};
            const size_t n = filecheck::preadAll(fd_, f, size_t(std::min<uint64_t>(len, sizeof f)), pos + 8);
            if (n < 16) break;
            tag = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            bits = le16(f + 14);
            // The extensible form keeps the real format tag in the first two bytes of its
            // sub-format, at byte 24. A chunk too short for that gives tag 0, which matches no
            // format below and is refused.
            if (tag == kTagExtensible) tag = n >= 26 ? le16(f + 24) : 0;
            have_fmt = true;
        } else if (memcmp(ch, "data", 4) == 0) {
            data_at = pos + 8;
            // The length is limited to what the file really holds. With data starting at 44 in a
            // file of 500044 bytes, a stated 1000000 becomes 500000.
            data_bytes = std::min<uint64_t>(len, size > data_at ? size - data_at : 0);
            have_data = true;
        }
        // Chunks are padded to an even length, so one of 5 bytes takes 8 + 5 + 1 = 14. Without the
        // padding the next header would be read one byte off.
        pos += 8 + len + (len & 1);
    }
    if (!have_fmt || !have_data) return refuse();
    sayRiff(path.c_str(), int(bits), int(rate));
    if (channels != 2) {
        notStereo(path.c_str());
        close();
        return false;
    }
    Format f = Format::None;
    if (tag == kTagPCM && bits == 8) f = Format::U8;
    else if (tag == kTagPCM && bits == 16) f = Format::CS16;
    else if (tag == kTagPCM && bits == 32) f = Format::S32;
    else if (tag == kTagFloat && bits == 32) f = Format::CF32;
    if (f == Format::None) return refuse();
    format_ = f;
    data_offset_ = data_at;
    count_ = data_bytes / sampleSize(f);
    rate_ = rate;
    return true;
}

bool IQRecording::gotoOffset(uint64_t position) {
    // A position equal to the count is accepted as the end of the recording; getSamples then
    // returns null.
    if (position > count_) return false;
    offset_ = position;
    return true;
}

CpxBlock* IQRecording::read(uint64_t first, uint64_t n) {
    // The limit on n keeps the cast to int below in range. The start is not compared with the
    // count here, as both callers have already done so.
    if (fd_ < 0 || format_ == Format::None || n == 0 || n > uint64_t(INT32_MAX)) return nullptr;
    CpxBlock* b = CpxBlockAlloc(int(n), 1, CF32);
    if (!b) return nullptr;
    const unsigned s = sampleSize(format_);
    TYPECPX* out = static_cast<TYPECPX*>(b->data);
    uint64_t done = 0;
    // For 16-bit samples that start at byte 44, sample 1000 lies at 44 + 1000 * 4 = 4044.
    const uint64_t at = data_offset_ + first * s;
    if (format_ == Format::CF32) {
        // Stored floats already have the block's layout, so they are read straight into it.
        done = filecheck::preadAll(fd_, out, size_t(n) * s, at) / s;
    } else {
        // Through a small buffer, so the stored bytes never need a second
        // copy of the block's size.
        alignas(64) unsigned char raw[32768];
        // Whole samples per round: 8192 for CS16, 4096 for S32 and 16384 for the 8-bit formats.
        const uint64_t per = sizeof raw / s;
        while (done < n) {
            const uint64_t want = std::min(per, n - done);
            const size_t bytes = filecheck::preadAll(fd_, raw, size_t(want * s), at + done * s);
            const uint64_t k = bytes / s;
            convert(format_, raw, size_t(k), out + done);
            done += k;
            if (k < want) break;  // the file ends earlier than it did at open
        }
    }
    if (done == 0) {
        CpxBlockFree(b);
        return nullptr;
    }
    // After a short read the length is below the capacity, and the rest of the buffer keeps its
    // zeros.
    b->length = uint32_t(done);
    b->center_freq = centre_;
    b->samplerate = int64_t(std::min<uint64_t>(rate_, uint64_t(INT64_MAX)));
    if (rate_ != 0) {
        // Time of the first sample in milliseconds: sample 1200000 at 2400000 Hz lies 500 ms after
        // the start.
        const double t = double(first) * 1000.0 / double(rate_) + double(start_ms_);
        b->timestamp = t < 9.2e18 ? int64_t(t) : INT64_MAX;
    } else {
        // Without a rate there is no time to work out, so the sample's index takes its place.
        b->timestamp = int64_t(first);
    }
    return b;
}

CpxBlock* IQRecording::getSamples(uint64_t count) {
    if (format_ == Format::None || offset_ >= count_) return nullptr;
    CpxBlock* b = read(offset_, std::min(count, count_ - offset_));
    // Advances by what was really read, so after a short read the next call goes on at the first
    // sample not delivered. A failed read leaves the position alone.
    if (b) offset_ += b->length;
    return b;
}

CpxBlock* IQRecording::getSampleRange(uint64_t from, uint64_t to) {
    // The range excludes its end and is cut at the recording's: 100 to 200 of 150 samples gives
    // 50.
    const uint64_t end = std::min(to, count_);
    if (format_ == Format::None || end <= from) return nullptr;
    return read(from, end - from);
}
