#include "radio/wav_writer.h"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <chrono>

#include "base/log_limit.h"
#include "radio/sound_files.h"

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

size_t writePcm16Frames(SNDFILE* file, const float* frames, size_t count, int channels) {
    if (!file || !frames || channels < 1) return 0;
    // A slice at a time, converted into a buffer that stays in the cache.
    constexpr size_t kSlice = 16384;  // frames
    const size_t per = size_t(channels);
    std::unique_ptr<int16_t[]> pcm(new (std::nothrow) int16_t[per * std::min(count, kSlice)]);
    if (!pcm) return 0;
    size_t done = 0;
    while (done < count) {
        const size_t k = std::min(kSlice, count - done);
        floatToPcm16(frames + per * done, per * k, pcm.get());
        const sf_count_t put = sf_writef_short(file, pcm.get(), sf_count_t(k));
        if (put > 0) done += size_t(put);
        if (put < sf_count_t(k)) break;
    }
    return done;
}

SNDFILE* createWav16(const char* path, int rate, int channels, std::string* why, int* keep_fd) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A regular file only (or a new one), created as data: 0644 less the umask.
    const char* reason = "";
    SNDFILE* file = openSoundFile(path, SFM_WRITE, &info, &reason, keep_fd);
    if (!file) {
        if (why) *why = reason ? reason : "";
        return nullptr;
    }
    // Beyond full scale saturates instead of wrapping.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return file;
}

// Wav16File

bool Wav16File::create(const char* path, int rate, int channels, std::string* why) {
    close();
    if (!path || rate <= 0 || channels < 1 || channels > 2) return false;
    int fd = -1;
    file_ = createWav16(path, rate, channels, why, &fd);
    if (!file_) return false;
    fd_ = fd;
    channels_ = channels;
    frames_ = 0;
    path_ = path;
    return true;
}

size_t Wav16File::write(const float* frames, size_t count) {
    if (!file_ || !frames || count == 0) return 0;
    const size_t put = writePcm16Frames(file_, frames, count, channels_);
    frames_ += put;
    return put;
}

size_t Wav16File::write(const int16_t* frames, size_t count) {
    if (!file_ || !frames || count == 0) return 0;
    const sf_count_t put = sf_writef_short(file_, frames, sf_count_t(count));
    if (put <= 0) return 0;
    frames_ += uint64_t(put);
    return size_t(put);
}

std::string Wav16File::lastError() {
    const char* why = file_ ? sf_strerror(file_) : "";
    return why ? why : "";
}

bool Wav16File::finishLarge(Rf64Room room) {
    const uint64_t bytes = frames_ * uint64_t(channels_) * 2;
    if (bytes <= kWavMaxDataBytes) return true;
    std::string why = fd_ < 0 ? "no descriptor of it was kept" : "";
    if (fd_ >= 0 && makeRf64(fd_, bytes, frames_, room, &why)) return true;
    TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m %s: %llu bytes of samples, past what a WAV header holds, "
                      "but it could not become RF64 (%s): its sizes are wrong\n",
                      path_.c_str(), (unsigned long long)bytes, why.c_str());
    fflush(stderr);
    return false;
}

bool Wav16File::close() {
    if (!file_) return true;
    // No fsync: the page cache outlives the process, and waiting for the
    // disk here would hold a killed task or a stopping program for as long
    // as the disk is busy.
    bool ok = sf_close(file_) == 0;
    file_ = nullptr;
    // The library has written its header: right below the limit, wrapped
    // above it.
    ok = finishLarge(Rf64Room::InsertOrMove) && ok;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    channels_ = 0;
    frames_ = 0;
    return ok;
}

void Wav16File::finishNow() {
    if (!file_) return;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    // Moving gigabytes would outlast the forced end.
    finishLarge(Rf64Room::InsertOnly);
}

// WavFileWriter

bool WavFileWriter::openWavFile(const char* path, int sample_rate, int channels, std::string* why) {
    closeWavFile();
    if (!path || sample_rate <= 0 || channels < 1 || channels > 2) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!wav_.create(path, sample_rate, channels, why)) return false;
    }
    exithold::add(this);
    return true;
}

bool WavFileWriter::addSamples(const float* frames, size_t count) { return writeFrames(frames, count) > 0; }

size_t WavFileWriter::writeFrames(const float* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return wav_.write(frames, count);
}

size_t WavFileWriter::writeFrames(const int16_t* frames, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    return wav_.write(frames, count);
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
