#include "radio/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "base/clock.h"
#include "base/file_checks.h"
#include "base/lazy_library.h"
#include "base/log_limit.h"

void floatToPcm16(const float* in, size_t values, int16_t* out) {
    // The conversion rounds by the current mode: to nearest, ties to even.
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(32767.0f), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
    for (; k + 8 <= values; k += 8) {
        __m128i q[2];
        for (int j = 0; j < 2; j++) {
            __m128 y = _mm_mul_ps(_mm_loadu_ps(in + k + 4 * j), scale);
            y = _mm_and_ps(y, _mm_cmpord_ps(y, y));  // NaN to 0
            q[j] = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(y, lo), hi));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(q[0], q[1]));
    }
#endif
    for (; k < values; k++) {
        float y = in[k] * 32767.0f;
        if (y != y) y = 0.0f;
        y = std::min(32767.0f, std::max(-32768.0f, y));
        out[k] = int16_t(std::lrintf(y));
    }
}

namespace {

// The room for the RF64 header, as the library lays it out (before "data").
const unsigned char kRoom[28] = {};

} // namespace

// The library reads and writes the file through these, at pos_. Once the
// header is ours, what the library writes into it is dropped, and its
// samples must follow one another from byte 80: anything else would be a
// layout of its own that the header no longer describes.
struct Wav16File::Io {
    static Wav16File& of(void* user) { return *static_cast<Wav16File*>(user); }

    static sf_count_t length(void* user) {
        struct stat st;
        return fstat(of(user).fd_, &st) == 0 ? sf_count_t(st.st_size) : 0;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        Wav16File& w = of(user);
        const sf_count_t base = whence == SEEK_CUR ? sf_count_t(w.pos_) : whence == SEEK_END ? length(user) : 0;
        if (base + offset < 0) return -1;
        w.pos_ = uint64_t(base + offset);
        return sf_count_t(w.pos_);
    }
    static sf_count_t read(void* buf, sf_count_t count, void* user) {
        Wav16File& w = of(user);
        if (count <= 0) return 0;
        const size_t n = filecheck::preadAll(w.fd_, buf, size_t(count), w.pos_);
        w.pos_ += n;
        return sf_count_t(n);
    }
    static sf_count_t write(const void* buf, sf_count_t count, void* user) {
        Wav16File& w = of(user);
        if (count <= 0) return 0;
        const uint64_t bytes = uint64_t(count);
        if (w.header_ours_) {
            if (w.pos_ + bytes <= kWavHeaderBytes) {
                w.pos_ += bytes;
                return count;
            }
            if (w.pos_ != w.data_end_) {
                if (w.io_error_.empty()) w.io_error_ = "the library wrote outside the samples";
                return 0;
            }
        }
        const size_t n = filecheck::pwriteAll(w.fd_, buf, size_t(bytes), w.pos_);
        if (n < bytes && w.io_error_.empty()) w.io_error_ = strerror(errno);
        w.pos_ += n;
        if (w.header_ours_) w.data_end_ = w.pos_;
        return sf_count_t(n);
    }
    static sf_count_t tell(void* user) { return sf_count_t(of(user).pos_); }
};

// Wav16File

bool Wav16File::create(const char* path, int rate, int channels, std::string* why) {
    close();
    std::string local;
    if (!why) why = &local;
    if (!path || rate <= 0 || channels < 1 || channels > 2) return *why = "invalid arguments", false;
    if (!lazy_sndfile().openForScript()) return *why = lazy_sndfile().problem(), false;
    const char* reason = "";
    struct stat made;
    const int fd = filecheck::openRegular(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &reason, &made);
    if (fd < 0) return *why = reason ? reason : "", false;
    fd_ = fd;
    channels_ = channels;
    path_ = path;
    pos_ = 0;
    data_end_ = kWavHeaderBytes;
    header_ours_ = false;
    failed_ = false;
    io_error_.clear();

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SF_VIRTUAL_IO io{Io::length, Io::seek, Io::read, Io::write, Io::tell};
    file_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    // The room for the RF64 header, then the header at once: a full disk
    // shows here, not as a file without one.
    SF_CHUNK_INFO room{};
    memcpy(room.id, "JUNK", 4);
    room.id_size = 4;
    room.datalen = sizeof kRoom;
    room.data = const_cast<unsigned char*>(kRoom);
    std::string failure;
    if (!file_) failure = sf_strerror(nullptr);
    else if (sf_set_chunk(file_, &room) != SF_ERR_NO_ERROR) failure = sf_strerror(file_);
    else sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    unsigned char head[kWavHeaderBytes];
    if (failure.empty() && !io_error_.empty()) failure = "cannot write its header: " + io_error_;
    if (failure.empty() && (filecheck::preadAll(fd_, head, sizeof head, 0) != sizeof head || !wavRiffLayout(head, fmt_)))
        failure = "the library wrote a header of another layout";
    // From here on the header is ours, in the form every reader takes.
    if (failure.empty() && !writeHeader()) failure = std::string("cannot write its header: ") + strerror(errno);
    if (!failure.empty()) {
        if (file_) sf_close(file_);
        file_ = nullptr;
        // Ours and of no use: it holds no more than part of a header.
        struct stat now;
        if (lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) unlink(path);
        ::close(fd_);
        fd_ = -1;
        *why = failure;
        return false;
    }
    header_ours_ = true;
    header_ms_ = steadyMs();
    return true;
}

size_t Wav16File::written(size_t asked, sf_count_t put) {
    const size_t n = put > 0 ? size_t(put) : 0;
    if (n < asked) {
        failed_ = true;
        writeHeader();
    } else if (steadyMs() - header_ms_ >= kHeaderEveryMs) {
        writeHeader();
    }
    return n;
}

size_t Wav16File::write(const float* frames, size_t count) {
    if (!file_ || failed_ || !frames || count == 0) return 0;
    // A slice at a time, converted into a buffer that stays in the cache.
    constexpr size_t kSlice = 16384;  // frames
    const size_t per = size_t(channels_);
    std::unique_ptr<int16_t[]> pcm(new (std::nothrow) int16_t[per * std::min(count, kSlice)]);
    if (!pcm) return 0;
    size_t done = 0;
    while (done < count) {
        const size_t k = std::min(kSlice, count - done);
        floatToPcm16(frames + per * done, per * k, pcm.get());
        const sf_count_t put = sf_writef_short(file_, pcm.get(), sf_count_t(k));
        if (put > 0) done += size_t(put);
        if (put < sf_count_t(k)) break;
    }
    return written(count, sf_count_t(done));
}

size_t Wav16File::write(const int16_t* frames, size_t count) {
    if (!file_ || failed_ || !frames || count == 0) return 0;
    return written(count, sf_writef_short(file_, frames, sf_count_t(count)));
}

std::string Wav16File::lastError() {
    if (!file_) return "";
    if (!io_error_.empty()) return io_error_;
    const char* why = sf_strerror(file_);
    return why ? why : "";
}

bool Wav16File::writeHeader() {
    const uint64_t n = frames();
    unsigned char head[kWavHeaderBytes];
    wavHeader(fmt_, n * 2 * uint64_t(channels_), n, head);
    header_ms_ = steadyMs();
    return filecheck::pwriteAll(fd_, head, sizeof head, 0) == sizeof head;
}

bool Wav16File::close() {
    if (!file_) return true;
    // No fsync: the page cache outlives the process, and waiting for the
    // disk here would hold a killed task or a stopping program for as long
    // as the disk is busy. What the library writes as it closes is its
    // header, dropped; the samples are all written already.
    sf_close(file_);
    file_ = nullptr;
    bool ok = true;
    if (!writeHeader()) {
        const std::string why = strerror(errno);
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m cannot write the header of WAV file %s: %s; it declares "
                          "the samples of its last header\n", path_.c_str(), why.c_str());
        ok = false;
    }
    ::close(fd_);
    fd_ = -1;
    channels_ = 0;
    return ok;
}

void Wav16File::finishNow() {
    if (file_) writeHeader();
}

// WavFileWriter

bool WavFileWriter::openWavFile(const char* path, int sample_rate, int channels, std::string* why) {
    closeWavFile();
    if (!path || sample_rate <= 0 || channels < 1 || channels > 2) return false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!wav_.create(path, sample_rate, channels, &failure)) {
            // A script may try again and again.
            static LogLimit create_failures;
            create_failures.printFor(stderr, path, "\33[43m[ERROR]\33[0m cannot create WAV file %s: %s\n", path,
                                     failure.c_str());
            if (why) *why = failure;
            return false;
        }
        failure_said_ = false;
    }
    exithold::add(this);
    return true;
}

bool WavFileWriter::addSamples(const float* frames, size_t count) { return writeFrames(frames, count) == count; }

size_t WavFileWriter::wrote(size_t put) {
    if (wav_.failed() && !failure_said_) {
        failure_said_ = true;
        const std::string why = wav_.lastError();
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m cannot write WAV file %s: %s; the recording ends here\n",
                          wav_.path().c_str(), why.empty() ? "write failed" : why.c_str());
    }
    return put;
}

size_t WavFileWriter::writeFrames(const float* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrote(wav_.write(frames, count));
}

size_t WavFileWriter::writeFrames(const int16_t* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrote(wav_.write(frames, count));
}

std::string WavFileWriter::lastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wav_.lastError();
}

bool WavFileWriter::closeWavFile() {
    exithold::WriteScope closing;
    exithold::remove(this);
    std::lock_guard<std::mutex> lock(mutex_);
    closed_whole_ = wav_.close();
    return false;
}

void WavFileWriter::finishForExit() {
    // A write under way is one call: it ends soon. The lock is kept, so
    // nothing is written behind the header.
    if (!exithold::lockFor(mutex_, exithold::kFinishLockMs)) return;
    wav_.finishNow();
}
