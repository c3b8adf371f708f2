#include "radio/wav_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/clock.h"
#include "base/file_checks.h"
#include "base/lazy_library.h"
#include "base/kill_signal.h"
#include "base/log_limit.h"
#include "base/stop_query.h"
#include "radio/wav_header_clock.h"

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

// The fmt chunk of 16-bit PCM at rate with `channels` channels, as the
// library writes it.
void pcm16Format(int rate, int channels, unsigned char out[16]) {
    const uint32_t align = 2 * uint32_t(channels), fields[] = {1 | uint32_t(channels) << 16, uint32_t(rate),
                                                                 uint32_t(rate) * align, align | 16u << 16};
    for (int k = 0; k < 16; k++) out[k] = (unsigned char)(fields[k / 4] >> (8 * (k % 4)));
}

} // namespace

// The library writes the header through these, at pos_, once.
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
        const size_t n = filecheck::pwriteAll(w.fd_, buf, size_t(count), w.pos_);
        if (n < size_t(count) && w.io_error_.empty()) w.io_error_ = strerror(errno);
        w.pos_ += n;
        return sf_count_t(n);
    }
    static sf_count_t tell(void* user) { return sf_count_t(of(user).pos_); }
};

// Wav16File

bool Wav16File::layOut(int rate, std::string* failure) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels_;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SF_VIRTUAL_IO io{Io::length, Io::seek, Io::read, Io::write, Io::tell};
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (!file) return *failure = sf_strerror(nullptr), false;
    // The room for the RF64 header, then the header at once: a full disk
    // shows here, not as a file without one. The library's part ends here:
    // the samples follow the header we write.
    SF_CHUNK_INFO room{};
    memcpy(room.id, "JUNK", 4);
    room.id_size = 4;
    room.datalen = sizeof kRoom;
    room.data = const_cast<unsigned char*>(kRoom);
    if (sf_set_chunk(file, &room) != SF_ERR_NO_ERROR) *failure = sf_strerror(file);
    else sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    sf_close(file);
    if (!failure->empty()) return false;
    if (!io_error_.empty()) return *failure = "cannot write its header: " + io_error_, false;
    unsigned char head[kWavHeaderBytes];
    struct stat st;
    if (filecheck::preadAll(fd_, head, sizeof head, 0) != sizeof head || !wavRiffLayout(head, fmt_) ||
        fstat(fd_, &st) != 0 || uint64_t(st.st_size) != kWavHeaderBytes)
        return *failure = "the library wrote a header of another layout", false;
    return true;
}

void Wav16File::opened(uint64_t data_end) {
    data_end_ = data_end;
    open_frames_ = frames();
    next_header_at_ = data_end + kHeaderEveryBytes;
    header_ = std::make_shared<WavHeaderFile>();
    header_->fd = fd_;
    header_->channels = channels_;
    memcpy(header_->fmt, fmt_, sizeof fmt_);
    header_->data_end.store(data_end);
    header_->declared.store(data_end);
    WavHeaderClock::get().add(header_);
}

bool Wav16File::create(const char* path, int rate, int channels, std::string* why) {
    close();
    std::string local;
    if (!why) why = &local;
    if (!path || rate <= 0 || channels < 1 || channels > 2) return *why = "invalid arguments", false;
    if (!lazy_sndfile().openForScript()) return *why = lazy_sndfile().problem(), false;
    // Emptied only once it is ours, and only when it holds bytes.
    const fileclaim::Opened file = openClaimed(path, true, why);
    if (file.fd < 0) return false;
    return startNew(file.fd, path, rate, channels, file.st, why);
}

fileclaim::Opened Wav16File::openClaimed(const char* path, bool empty, std::string* why) {
    // Made here when missing, and begun only once claimed: two writers
    // that both find no file must not start it twice; and claimed before
    // it is looked at: a writer that holds it may be adding to it now.
    fileclaim::Opened file = fileclaim::openClaimed(path, O_RDWR, claim_kind_, true, empty, *claim_);
    if (file.fd < 0) *why = file.why;
    return file;
}

bool Wav16File::startNew(int fd, const char* path, int rate, int channels, const struct stat& made,
                         std::string* why) {
    if (!lazy_sndfile().openForScript()) {
        *why = lazy_sndfile().problem();
        claim_->release();
        ::close(fd);
        return false;
    }
    fd_ = fd;
    channels_ = channels;
    path_ = path;
    pos_ = 0;
    data_end_ = kWavHeaderBytes;
    failed_ = false;
    io_error_.clear();
    std::string failure;
    // From here on the header is ours, in the form every reader takes.
    if (layOut(rate, &failure) && !writeHeader()) failure = std::string("cannot write its header: ") + strerror(errno);
    if (!failure.empty()) {
        // Ours and of no use: it holds no more than part of a header.
        struct stat now;
        if (lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) unlink(path);
        claim_->release();
        ::close(fd_);
        fd_ = -1;
        *why = failure;
        return false;
    }
    opened(kWavHeaderBytes);
    return true;
}

bool Wav16File::append(const char* path, int rate, int channels, std::string* why) {
    close();
    std::string local;
    if (!why) why = &local;
    if (!path || rate <= 0 || channels < 1 || channels > 2) return *why = "invalid arguments", false;
    const fileclaim::Opened file = openClaimed(path, false, why);
    if (file.fd < 0) return false;
    const int fd = file.fd;
    const struct stat& st = file.st;
    if (st.st_size == 0) return startNew(fd, path, rate, channels, st, why);
    unsigned char head[kWavHeaderBytes], fmt[16], want[16];
    uint64_t data = 0;
    pcm16Format(rate, channels, want);
    char text[160] = "";
    if (filecheck::preadAll(fd, head, sizeof head, 0) != sizeof head || !wavOwnHeader(head, fmt, &data)) {
        snprintf(text, sizeof text, "not a WAV file of this program's 16-bit form");
    } else if (memcmp(fmt, want, sizeof fmt) != 0) {
        const unsigned had_channels = unsigned(fmt[2]) | unsigned(fmt[3]) << 8;
        const uint32_t had_rate = uint32_t(fmt[4]) | uint32_t(fmt[5]) << 8 | uint32_t(fmt[6]) << 16 |
                                  uint32_t(fmt[7]) << 24;
        if (had_channels != unsigned(channels))
            snprintf(text, sizeof text, "it has %u channel(s), not %d", had_channels, channels);
        else if (had_rate != uint32_t(rate))
            snprintf(text, sizeof text, "its sample rate is %u Hz, not %d Hz", had_rate, rate);
        else
            snprintf(text, sizeof text, "its samples are not 16-bit PCM");
    } else if (uint64_t(st.st_size) != kWavHeaderBytes + data) {
        // A recording cut short by a hard end keeps frames its header does
        // not declare: they stay where they are for a reader to find.
        snprintf(text, sizeof text, "it holds %llu bytes, its header declares %llu",
                 (unsigned long long)st.st_size, (unsigned long long)(kWavHeaderBytes + data));
    }
    if (*text) {
        claim_->release();
        ::close(fd);
        *why = text;
        return false;
    }
    fd_ = fd;
    channels_ = channels;
    path_ = path;
    failed_ = false;
    io_error_.clear();
    memcpy(fmt_, fmt, sizeof fmt_);
    opened(kWavHeaderBytes + data);
    return true;
}

bool Wav16File::put(const void* bytes, size_t n) {
    const size_t done = filecheck::pwriteAll(fd_, bytes, n, data_end_);
    if (done < n && io_error_.empty()) io_error_ = strerror(errno);
    data_end_ += done;
    header_->data_end.store(data_end_, std::memory_order_release);
    // A writer faster than real time leaves no more than this undeclared.
    // When the clock is writing the header now, the next slice tries again.
    if (data_end_ >= next_header_at_ && header_->mutex.try_lock()) {
        header_->writeLocked();
        header_->mutex.unlock();
        next_header_at_ = data_end_ + kHeaderEveryBytes;
    }
    return done == n;
}

size_t Wav16File::written(size_t asked, uint64_t frames_before) {
    const uint64_t n = frames() - frames_before;
    // Stopped for the program's end: the frames left out are counted there.
    if (stopped()) {
        left_.store(asked - n, std::memory_order_release);
        return size_t(n);
    }
    left_.store(0, std::memory_order_release);
    if (n < asked) {
        failed_ = true;
        writeHeader();
    }
    return size_t(n);
}

// Samples are written a slice at a time: the header follows at least every
// kHeaderEveryBytes, floats are converted into a buffer that stays in the
// cache, and a forced end waits for one slice at most (64 KiB of a stereo
// file: 1 s of a 1 MB/s disk that 16 recordings share).
constexpr size_t kSlice = 16384;  // frames

size_t Wav16File::write(const float* frames, size_t count) {
    if (fd_ < 0 || failed_ || stopped() || !frames || count == 0) return 0;
    const size_t per = size_t(channels_);
    std::unique_ptr<int16_t[]> pcm(new (std::nothrow) int16_t[per * std::min(count, kSlice)]);
    if (!pcm) return 0;
    const uint64_t before = this->frames();
    left_.store(count, std::memory_order_release);
    for (size_t done = 0; done < count && !stopped();) {
        const size_t k = std::min(kSlice, count - done);
        floatToPcm16(frames + per * done, per * k, pcm.get());
        if (!put(pcm.get(), 2 * per * k)) break;
        done += k;
        left_.store(count - done, std::memory_order_release);
    }
    return written(count, before);
}

size_t Wav16File::write(const int16_t* frames, size_t count) {
    if (fd_ < 0 || failed_ || stopped() || !frames || count == 0) return 0;
    const size_t per = size_t(channels_);
    const uint64_t before = this->frames();
    left_.store(count, std::memory_order_release);
    for (size_t done = 0; done < count && !stopped();) {
        const size_t k = std::min(kSlice, count - done);
        if (!put(frames + per * done, 2 * per * k)) break;
        done += k;
        left_.store(count - done, std::memory_order_release);
    }
    return written(count, before);
}

std::string Wav16File::lastError() { return fd_ >= 0 ? io_error_ : ""; }

bool Wav16File::writeHeader() {
    if (!header_) {
        // Not yet shared: the first header, at create.
        const uint64_t n = frames();
        unsigned char head[kWavHeaderBytes];
        wavHeader(fmt_, n * 2 * uint64_t(channels_), n, head);
        return filecheck::pwriteAll(fd_, head, sizeof head, 0) == sizeof head;
    }
    std::lock_guard<std::mutex> lock(header_->mutex);
    return header_->writeLocked();
}

bool Wav16File::close() {
    if (fd_ < 0) return true;
    // No fsync: the page cache outlives the process, and waiting for the
    // disk here would hold a killed task or a stopping program for as long
    // as the disk is busy. The header's write and the close are the
    // clock's writer's, so that a disk that never answers holds that
    // thread only.
    const std::shared_ptr<WavHeaderFile> f = std::move(header_);
    f->claim = std::move(claim_);
    claim_ = std::make_unique<fileclaim::Claim>();
    WavHeaderClock& clock = WavHeaderClock::get();
    // A save's own samples were written on this thread a moment ago, and
    // the save is one call the forced end waits for: its close is this
    // thread's too, unless the clock is writing the header now.
    if (claim_kind_ == fileclaim::Kind::Save && clock.closeHere(f)) {
    } else if (!clock.close(f)) {
        f->finishClose();
        clock.remove(f.get());
    }
    const bool closed = waitClosed(*f);
    fd_ = -1;
    channels_ = 0;
    if (!closed) {
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m cannot write the header of WAV file %s: its disk has not "
                          "answered; it declares the samples of its last header, and is closed once the disk "
                          "answers\n", path_.c_str());
        return false;
    }
    if (!f->close_ok) {
        const std::string why = f->close_errno ? strerror(f->close_errno) : "the write fell short";
        TAVEX_LOG_LIMITED(stderr, "\33[43m[ERROR]\33[0m cannot write the header of WAV file %s: %s; it declares "
                          "the samples of its last header\n", path_.c_str(), why.c_str());
        return false;
    }
    return true;
}

bool Wav16File::waitClosed(WavHeaderFile& f) {
    auto closed = [&f] { return f.closed.load(std::memory_order_acquire); };
    // A disk that answers closes in microseconds: looked for a moment before
    // this thread sleeps (its wake-up would cost as much again).
    for (int k = 0; k < 64 && !closed(); k++) sched_yield();
    const int64_t start = steadyMs();
    const StopQuery* stop = threadStopQuery();
    if (stop && !stop->shouldStop()) {
        if (KillSignal* signal = const_cast<StopQuery*>(stop)->stopSignal()) {
            SignalList::Entry entry(f.closers, signal);
            signal->waitFor(-1, closed);
        } else {
            KillSignal own;
            SignalList::Entry entry(f.closers, &own);
            while (!closed() && !stop->shouldStop()) own.waitFor(20, closed);
        }
    }
    if (closed()) return true;
    // A stop asked (a healthy disk's close is a matter of microseconds), or
    // nobody to ask: bounded. A write already caught in its disk is not
    // waited for again.
    if (stop && f.writingFor(WavHeaderClock::kSlowMs)) return false;
    KillSignal own;
    SignalList::Entry entry(f.closers, &own);
    own.waitFor(std::max<int64_t>(0, start + (stop ? kCloseGraceMs : kNoTaskCloseMs) - steadyMs()), closed);
    return closed();
}

uint64_t Wav16File::framesOnDisk() const {
    if (fd_ < 0 || !header_) return 0;
    return (header_->data_end.load(std::memory_order_acquire) - kWavHeaderBytes) / (2 * uint64_t(channels_));
}

// WavFileWriter

bool WavFileWriter::openWavFile(const char* path, int sample_rate, int channels, std::string* why, bool append) {
    closeWavFile();
    if (!path || sample_rate <= 0 || channels < 1 || channels > 2) return false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool ok = append ? wav_.append(path, sample_rate, channels, &failure)
                               : wav_.create(path, sample_rate, channels, &failure);
        if (!ok) {
            // A script may try again and again. A save (IQData.saveToFile)
            // has its own line, not held back as a repeat of a create's.
            static LogLimit failures[3];
            const int kind = append ? 1 : save_ ? 2 : 0;
            failures[kind].printFor(stderr, path,
                                    kind == 1   ? "\33[43m[ERROR]\33[0m cannot append to WAV file %s: %s; it is left as "
                                                  "it was\n"
                                    : kind == 2 ? "\33[43m[ERROR]\33[0m cannot save WAV file %s: %s\n"
                                                : "\33[43m[ERROR]\33[0m cannot create WAV file %s: %s\n",
                                    path, failure.c_str());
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

// Once the program's end has stopped the file, calls never take the lock
// the end's finisher waits for.
size_t WavFileWriter::writeFrames(const float* frames, size_t count) {
    if (wav_.stopped()) return refuse(count);
    std::lock_guard<std::mutex> lock(mutex_);
    return wrote(wav_.write(frames, count));
}

size_t WavFileWriter::writeFrames(const int16_t* frames, size_t count) {
    if (wav_.stopped()) return refuse(count);
    std::lock_guard<std::mutex> lock(mutex_);
    return wrote(wav_.write(frames, count));
}

size_t WavFileWriter::refuse(size_t count) {
    refused_.fetch_add(count, std::memory_order_acq_rel);
    return 0;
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

bool WavFileWriter::readyForExit() {
    // No write of samples under way, then none of the header's (the clock's
    // write of an older count must not land after the last one).
    if (!exit_held_) exit_held_ = mutex_.try_lock();
    if (exit_held_ && !header_held_ && wav_.isOpen()) header_held_ = wav_.holdHeader();
    return exit_held_ && (header_held_ || !wav_.isOpen());
}

void WavFileWriter::finishForExit() {
    readyForExit();
    // Without the lock a write is under way: its file's state is read as
    // the write leaves it between slices.
    if (exit_held_ && !wav_.isOpen()) return;
    const uint64_t on_disk = wav_.framesOnDisk();
    const uint64_t written = on_disk - std::min(on_disk, wav_.framesAtOpen());
    uint64_t left;
    if (queued_) {
        const uint64_t queued = queued_();
        left = queued > written ? queued - written : 0;
    } else {
        left = wav_.framesLeft() + refused_.load(std::memory_order_acquire);
    }
    const bool whole = exit_held_ && header_held_;
    // Said before the header is written: a disk that never returns keeps
    // the header, not the line.
    const char* late = whole ? "" : "; a write to its disk had not returned, so the file may hold more than its "
                                    "header declares";
    if (left > 0)
        fprintf(stderr, "\33[43m[ERROR]\33[0m WAV file %s cut short by the program's end: %llu frames not written, "
                "%llu on disk%s\n", wav_.path().c_str(), (unsigned long long)left, (unsigned long long)on_disk, late);
    else if (!whole)
        fprintf(stderr, "\33[43m[ERROR]\33[0m WAV file %s at the program's end: %llu frames on disk%s\n",
                wav_.path().c_str(), (unsigned long long)on_disk, late);
    fflush(stderr);
    if (whole) wav_.writeHeldHeader();
}
