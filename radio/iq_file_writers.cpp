#include "radio/iq_file_writers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/iq_block_ops.h"
#include "base/iq_record.h"
#include "base/kill_signal.h"
#include "radio/wav_writer.h"

namespace {

constexpr size_t kFifoChunk = 16384;
constexpr long kPacingNs = 500000;

__attribute__((format(printf, 1, 2))) void report(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

void pacingWait() {
    timespec t{0, kPacingNs};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

} // namespace

// ---------------------------------------------------------------------------
// FlatIQFileWriter

FlatIQFileWriter::FlatIQFileWriter(const char* path, iqFormat format, bool truncate)
    : path_(path ? path : ""), truncate_(truncate), format_(format) {}

FlatIQFileWriter::~FlatIQFileWriter() { doClose(); }

void FlatIQFileWriter::closeFile() {
    // Before the file goes; waits for the process to go while its end runs.
    if (registered_) exithold::remove(this);
    registered_ = false;
    if (fd_ >= 0) claim_.releaseAndClose(fd_);
    else claim_.release();
    fd_ = -1;
}

void FlatIQFileWriter::doClose() {
    closeFile();
    free(buf_);
    buf_ = nullptr;
    buf_capacity_ = 0;
}

void FlatIQFileWriter::giveUp() {
    failed_ = true;
    closeFile();
}

size_t FlatIQFileWriter::width() const {
    return format_ == iqCS16 ? sizeof(CS16) : format_ == iqCS8 ? sizeof(CS8b) : format_ == iqCF32 ? sizeof(TYPECPX) : 0;
}

bool FlatIQFileWriter::readyForExit() {
    if (!exit_held_) exit_held_ = write_mutex_.try_lock();
    return exit_held_;
}

void FlatIQFileWriter::finishForExit() {
    readyForExit();
    if (exit_held_ && fd_ < 0) return;
    const Given given = given_ ? given_() : Given{};
    const char* late = exit_held_ ? "" : "; a write to its disk had not returned, so the file may hold more";
    const size_t w = width();
    if (w == 0) {
        const uint64_t written = records_.load(std::memory_order_acquire);
        const uint64_t left = given.blocks > written ? given.blocks - written : 0;
        if (left > 0 || !exit_held_)
            report("\33[43m[ERROR]\33[0m file %s cut short by the program's end: %llu blocks not written, %llu "
                   "written%s\n", path_.c_str(), (unsigned long long)left, (unsigned long long)written, late);
        return;
    }
    const uint64_t bytes = bytes_.load(std::memory_order_acquire);
    const uint64_t written = bytes / w, on_disk = (open_bytes_.load(std::memory_order_acquire) + bytes) / w;
    const uint64_t left = given.frames > written ? given.frames - written : 0;
    if (left > 0 || !exit_held_)
        report("\33[43m[ERROR]\33[0m file %s cut short by the program's end: %llu frames not written, %llu on "
               "disk%s\n", path_.c_str(), (unsigned long long)left, (unsigned long long)on_disk, late);
}

bool FlatIQFileWriter::reserve(const char** why) {
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
    return claim_.reserve(path_.c_str(), why);
}

bool FlatIQFileWriter::alignedForAppend() {
    const size_t width = format_ == iqCS16 ? sizeof(CS16) : format_ == iqCS8 ? sizeof(CS8b)
                         : format_ == iqCF32 ? sizeof(TYPECPX) : 0;  // records are not checked
    struct stat st;
    if (width == 0 || fstat(fd_, &st) != 0 || uint64_t(st.st_size) % width == 0) return true;
    // A reopen after a failed write: the part of a sample that got out
    // before the failure is this writer's own, and goes.
    if (opened_once_ && ftruncate(fd_, st.st_size - off_t(uint64_t(st.st_size) % width)) == 0) return true;
    // Samples written after a stray byte would all be read out of step.
    static LogLimit refusals;
    static const char* const kNames[] = {"CS16", "CS8", "CF32"};
    refusals.printFor(stderr, path_,
                      "\33[43m[ERROR]\33[0m cannot append to file %s: its %llu bytes are not a whole number of "
                      "%zu-byte %s samples; it is left as it was\n",
                      path_.c_str(), (unsigned long long)st.st_size, width, kNames[format_]);
    return false;
}

bool FlatIQFileWriter::open() {
    // Only the first open may truncate: a reopen after a failure or a close
    // must keep what was written before.
    const bool trunc = truncate_ && !opened_once_;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
    // A named pipe without a reader would block open(2) for good: it is
    // opened without waiting, and asked again until a reader comes, the
    // writer is stopped or the stall limit passes. A device is opened as
    // it is; a regular file (or a new one) through its claim.
    struct stat before;
    const bool there = stat(path_.c_str(), &before) == 0;
    const bool pipe = there && S_ISFIFO(before.st_mode);
    // Refusals a stream repeats every block, a script every save: said once
    // a path and kind of write, then counted.
    static LogLimit refusals;
    // A sandbox's refusal reads as EROFS or EACCES. Every block of a stream
    // tries again, and a script may save again and again, each time with a
    // new writer: said once, then counted.
    static LogLimit open_failures[2];
    int fd = -1;
    if (!there || S_ISREG(before.st_mode)) {
        // Emptied only once it is claimed (a file another writer holds
        // stays whole), and only when it holds bytes.
        const fileclaim::Opened file = fileclaim::openClaimed(path_.c_str(), O_WRONLY | O_APPEND, claim_kind_, true,
                                                              trunc, claim_);
        if (file.refused) {
            refusals.printFor(stderr, (trunc ? "held write " : "held append ") + path_,
                              trunc ? "\33[43m[ERROR]\33[0m cannot write file %s: %s; it is left as it was\n"
                                    : "\33[43m[ERROR]\33[0m cannot append to file %s: %s; it is left as it was\n",
                              path_.c_str(), file.why);
            failed_ = true;
            return false;
        }
        if (file.fd < 0) {
            open_failures[trunc].printFor(stderr, path_,
                                          trunc ? "\33[43m[ERROR]\33[0m cannot open file for writing: %s (%s)\n"
                                                : "\33[43m[ERROR]\33[0m cannot open file for append/writing: %s (%s)\n",
                                          path_.c_str(), file.why);
            failed_ = true;  // nothing of this block reaches the file
            return false;
        }
        fd_ = file.fd;
        if (!trunc && !alignedForAppend()) {
            giveUp();
            return false;
        }
        fd = file.fd;
        if (claim_kind_ == fileclaim::Kind::Recording) {
            struct stat at;
            if (!opened_once_) open_bytes_ = fstat(fd, &at) == 0 ? uint64_t(at.st_size) : 0;
            exithold::add(this);
            registered_ = true;
        }
    }
    const auto since = std::chrono::steady_clock::now();
    while (fd < 0) {
        fd = ::open(path_.c_str(), flags | (pipe ? O_NONBLOCK : 0), 0644);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (!pipe || errno != ENXIO) {
            const int why = errno;
            open_failures[trunc].printFor(stderr, path_,
                                          trunc ? "\33[43m[ERROR]\33[0m cannot open file for writing: %s (%s)\n"
                                                : "\33[43m[ERROR]\33[0m cannot open file for append/writing: %s (%s)\n",
                                          path_.c_str(), strerror(why));
            failed_ = true;
            return false;
        }
        if (stop_ && stop_->shouldStop()) return false;
        if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(stall_limit_ms_)) {
            report("\33[43m[ERROR]\33[0m pipe has no reader, block dropped: %s\n", path_.c_str());
            failed_ = true;
            return false;
        }
        KillSignal* signal = stop_ ? stop_->stopSignal() : nullptr;
        if (signal)
            signal->waitFor(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat st;
    fd_ = fd;
    opened_once_ = true;
    fifo_ = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    pipe_capacity_ = -1;
    if (fifo_) {
        pipe_capacity_ = fcntl(fd, F_GETPIPE_SZ);
        if (pipe_capacity_ <= 0) pipe_capacity_ = 65536;
        // Never block in write: a reader that stops reading must not hold
        // the writer forever (the pacing below waits instead, bounded).
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

long FlatIQFileWriter::rawWrite(int fd, const char* data, size_t bytes) { return long(::write(fd, data, bytes)); }

void* FlatIQFileWriter::room(size_t bytes) {
    if (bytes <= buf_capacity_) return buf_;
    free(buf_);
    buf_capacity_ = 0;
    buf_ = alignedAlloc(bytes + 1024);
    if (buf_) buf_capacity_ = bytes + 1024;
    return buf_;
}

CS16* FlatIQFileWriter::floatToshort(const TYPECPX* in, CS16* out, int n) {
    if (n < 0) return nullptr;
    if (!out) out = static_cast<CS16*>(room(size_t(n) * sizeof(CS16)));
    if (!out) return nullptr;
    iqblock::toCS16Values(reinterpret_cast<const float*>(in), 2 * size_t(n), reinterpret_cast<int16_t*>(out));
    return out;
}

CS8b* FlatIQFileWriter::floatToByte(const TYPECPX* in, CS8b* out, int n) {
    if (n < 0) return nullptr;
    if (!out) out = static_cast<CS8b*>(room(size_t(n) * sizeof(CS8b)));
    if (!out) return nullptr;
    iqblock::toCS8Values(reinterpret_cast<const float*>(in), 2 * size_t(n), reinterpret_cast<int8_t*>(out));
    return out;
}

TYPECPX* FlatIQFileWriter::shortToFloat(const CS16* in, TYPECPX* out, int n, float scale, float offset) {
    if (n < 0) return nullptr;
    if (!out) out = static_cast<TYPECPX*>(room(size_t(n) * sizeof(TYPECPX)));
    if (!out) return nullptr;
    // A one-channel view of the samples, so that the rule is the blocks' own.
    CpxBlock view{};
    view.type = CS16T;
    view.channels = 1;
    view.length = uint32_t(n);
    view.data = const_cast<CS16*>(in);
    view.scale = scale;
    view.offset = offset;
    iqblock::readCF32(&view, 0, 0, size_t(n), out);
    return out;
}

CS8b* FlatIQFileWriter::shortToByte(const CS16* in, CS8b* out, int n) {
    if (n < 0) return nullptr;
    if (!out) out = static_cast<CS8b*>(room(size_t(n) * sizeof(CS8b)));
    if (!out) return nullptr;
    for (int k = 0; k < n; k++) {
        out[k].i = int8_t(in[k].i / 256);
        out[k].q = int8_t(in[k].q / 256);
    }
    return out;
}

void FlatIQFileWriter::append(CpxBlock* block, int channel) {
    if (!block) return;
    write(block, channel);
    CpxBlockFree(block);
}

bool FlatIQFileWriter::write(const CpxBlock* block, int channel) {
    if (!block) return false;
    // Once the program's end stopped the file nothing more is written: the
    // frames given and not written are counted there.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (stopped_.load(std::memory_order_acquire)) return false;
    return writeLocked(block, channel);
}

bool FlatIQFileWriter::writeLocked(const CpxBlock* block, int channel) {
    if (fd_ < 0 && !open()) return false;
    if (block->length == 0) return true;
    if (format_ == iqRecord) {
        // Header, the samples where they lie, then the text: no copy of the
        // whole record.
        char head[kRecordHeaderBytes];
        std::string tail;
        if (!recordParts(block, head, &tail)) return false;
        const size_t payload = size_t(block->length) * block->channels * iqSampleWidth(block->type);
        // A forced end waits for the whole record: a reader cannot skip a cut one.
        exithold::WriteScope scope;
        whole_ = true;
        const bool ok = dowrite(head, sizeof head) && dowrite(static_cast<const char*>(block->data), payload) &&
                        dowrite(tail.data(), tail.size());
        whole_ = false;
        if (ok) records_.fetch_add(1, std::memory_order_acq_rel);
        return ok;
    }
    const int ch = channel <= 0 ? 0 : channel;
    if (!iqblock::sane(block) || !block->data || ch >= block->channels || block->length > uint32_t(INT_MAX))
        return false;
    if (block->type == CS8T) {
        report("\33[43m[ERROR]\33[0m Format iqCS8 not implemented\n");
        return false;
    }
    const bool same = (block->type == CF32 && format_ == iqCF32) || (block->type == CS16T && format_ == iqCS16);
    if (same)
        return dowrite(static_cast<const char*>(channelData(block, size_t(ch))),
                       size_t(block->length) * iqSampleWidth(block->type));
    return writeConverted(block, ch);
}

// Converts a slice at a time into a buffer that stays in the cache and
// writes each slice: no output-sized buffer to allocate and fault in.
bool FlatIQFileWriter::writeConverted(const CpxBlock* block, int ch) {
    constexpr size_t kSlice = 16384;  // samples: at most 128 KiB of output
    const size_t width = format_ == iqCS16 ? sizeof(CS16) : format_ == iqCS8 ? sizeof(CS8b) : sizeof(TYPECPX);
    const size_t n = block->length;
    const void* src = channelData(block, size_t(ch));
    for (size_t at = 0; at < n; at += kSlice) {
        const int k = int(std::min(kSlice, n - at));
        const void* out;
        if (block->type == CF32) {
            const TYPECPX* in = static_cast<const TYPECPX*>(src) + at;
            out = format_ == iqCS16 ? static_cast<const void*>(floatToshort(in, nullptr, k))
                                    : static_cast<const void*>(floatToByte(in, nullptr, k));
        } else {
            const CS16* in = static_cast<const CS16*>(src) + at;
            out = format_ == iqCS8 ? static_cast<const void*>(shortToByte(in, nullptr, k))
                                   : static_cast<const void*>(shortToFloat(in, nullptr, k, block->scale, block->offset));
        }
        if (!out || !dowrite(static_cast<const char*>(out), size_t(k) * width)) return false;
    }
    return true;
}

bool FlatIQFileWriter::dowrite(const char* data, size_t bytes) {
    if (fd_ < 0) return false;
    if (bytes == 0) return true;
    return fifo_ ? writeFifo(data, bytes) : writeFile(data, bytes, whole_);
}

// In pieces, so that the program's forced end waits for one piece at most
// (1 s of a 1 MB/s disk that 16 recordings share); a record goes whole.
bool FlatIQFileWriter::writeFile(const char* data, size_t bytes, bool whole) {
    constexpr size_t kPiece = size_t(64) << 10;
    const size_t unit = std::max<size_t>(1, width());
    size_t done = 0;
    while (done < bytes) {
        if (!whole && done % unit == 0 && stopped_.load(std::memory_order_acquire)) return false;
        const long n = rawWrite(fd_, data + done, std::min(bytes - done, kPiece));
        if (n > 0) {
            done += size_t(n);
            bytes_.fetch_add(uint64_t(n), std::memory_order_acq_rel);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A count of 0 for a non-empty write means no more room.
        const int err = n == 0 ? ENOSPC : errno;
        write_failures_.print(stderr, "\33[43m[ERROR]\33[0m cannot write file %s: %s\n", path_.c_str(), strerror(err));
        giveUp();
        return false;
    }
    return true;
}

bool FlatIQFileWriter::writeFifo(const char* data, size_t bytes) {
    // A reader going away raises SIGPIPE in this thread: keep it pending
    // while writing and take it back, so that it never ends the process.
    sigset_t pipe_sig, old, pending;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;

    using clock = std::chrono::steady_clock;
    const size_t max_chunk = std::min(kFifoChunk, size_t(pipe_capacity_));
    auto progress_at = clock::now();
    int last_waiting = INT_MAX;
    size_t done = 0;
    auto stalled = [&] {
        if (clock::now() - progress_at < std::chrono::milliseconds(stall_limit_ms_)) return false;
        report("\33[43m[ERROR]\33[0m pipe reader takes nothing, block dropped: %s\n", path_.c_str());
        return true;
    };
    bool woke_short = false;  // the last wake found room, yet less than a chunk
    while (done < bytes) {
        const size_t chunk = std::min(bytes - done, max_chunk);
        int waiting = 0;
        if (ioctl(fd_, FIONREAD, &waiting) < 0) waiting = 0;
        if (waiting < last_waiting) progress_at = clock::now();  // the reader took something
        last_waiting = waiting;
        const long space = std::max(0, pipe_capacity_ - waiting);
        if (size_t(space) < chunk) {
            if (stalled() || (stop_ && stop_->shouldStop())) break;
            // Wake as soon as the reader frees room, at the latest after the
            // pacing interval. The pipe says "writable" once a page is free:
            // when that was still less than a chunk, wait the interval
            // instead of spinning on it.
            if (woke_short) {
                woke_short = false;
                pacingWait();
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            timespec t{0, kPacingNs};
            const int r = ppoll(&p, 1, &t, nullptr);
            if (r > 0 && (p.revents & POLLERR)) {
                broken = true;
                break;
            }
            woke_short = r > 0;
            continue;
        }
        woke_short = false;
        const long n = rawWrite(fd_, data + done, chunk);
        if (n > 0) {
            done += size_t(n);
            progress_at = clock::now();
            continue;
        }
        if (n == 0 || errno == EINTR || errno == EAGAIN) {
            if (stalled()) break;
            pacingWait();
            continue;
        }
        if (errno == EPIPE) {
            broken = true;  // no reader: this block is lost, the pipe stays
            break;
        }
        report("\33[43m[ERROR]\33[0m cannot write pipe %s: %s\n", path_.c_str(), strerror(errno));
        giveUp();
        break;
    }
    if (broken && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_sig, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done == bytes;
}

// ---------------------------------------------------------------------------
// WaveIQWriter

WaveIQWriter::WaveIQWriter(const char* path, bool append) : append_(append), path_(path ? path : "") {}

WaveIQWriter::~WaveIQWriter() { doClose(); }

bool WaveIQWriter::open(int channels, int rate) {
    if (rate <= 0 || given_up_) return false;
    // Blocks are dropped until the file can be made (said there, once a
    // path); a script may save again and again, each time with a new writer.
    wav_.claimAs(claim_kind_);
    if (!wav_.openWavFile(path_.c_str(), rate, channels, nullptr, append_)) {
        failed_ = true;
        // A file that cannot be added to stays as it is: no later block
        // tries again.
        if (append_) given_up_ = true;
        return false;
    }
    return true;
}

void WaveIQWriter::append(CpxBlock* block, int channel) {
    if (!block) return;
    write(block, channel);
    CpxBlockFree(block);
}

bool WaveIQWriter::write(const CpxBlock* block, int channel) {
    if (!block || given_up_) return false;
    if (wav_.getChannelCount() == 0) {
        rate_ = int32_t(block->samplerate);
        if (!open(2, rate_)) return false;
    }
    const int ch = channel <= 0 ? 0 : channel;
    if (wav_.getChannelCount() != 2 || !iqblock::sane(block) || ch >= block->channels) return false;
    if (block->length == 0) return true;
    if (!block->data || (block->type != CF32 && block->type != CS16T)) return false;
    const void* src = channelData(block, size_t(ch));
    const bool ok = block->type == CF32
                        ? wav_.writeFrames(static_cast<const float*>(src), block->length) == block->length
                        : wav_.writeFrames(static_cast<const int16_t*>(src), block->length) == block->length;
    if (!ok) fail();
    return ok;
}

void WaveIQWriter::appendFloat(FloatBlock* block) {
    if (!block || given_up_) return;
    if (wav_.getChannelCount() == 0) {
        const double r = block->samplerate;
        if (!(r >= 1.0 && r <= double(INT_MAX)) || !open(1, int(r))) return;
        rate_ = int(r);
    }
    if (wav_.getChannelCount() == 1 && block->length > 0 && block->data &&
        wav_.writeFrames(block->data, block->length) != block->length)
        fail();
}

void WaveIQWriter::fail() {
    // Said by the file's writer.
    failed_ = true;
    given_up_ = true;
    doClose();
}

void WaveIQWriter::doClose() {
    wav_.closeWavFile();
    if (!wav_.closedWhole()) failed_ = true;
}
