// A WAV file of 16-bit PCM samples written from interleaved floats (full
// scale 1.0): one channel for real samples, two for I and Q.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/exit_hold.h"
#include "base/file_claims.h"
#include "radio/wav_header_clock.h"
#include "radio/wav_rf64.h"

struct stat;

// Floats (full scale 1.0) to 16-bit PCM: x * 32767 rounded to the nearest
// integer (ties to even), limited to -32768..32767; NaN gives 0. One scale
// with the 16-bit receivers (value / 32767) and the WAV readers, so 16-bit
// samples that pass through floats come back unchanged.
void floatToPcm16(const float* in, size_t values, int16_t* out);

// A 16-bit PCM WAV file with the header of wav_rf64.h: the library lays the
// header out; after that the header is ours and the samples are written
// straight after it. The header is rewritten in place (one write of 80
// bytes, never a sync) by a clock shared by every open file
// (radio/wav_header_clock.h: a file whose disk takes seconds to write, or
// never returns, holds up no other's), every kHeaderEveryMs while samples
// have come since its last rewrite (also when no more come), by the writer
// after every kHeaderEveryBytes, when a write fails and when the file is
// closed. A hard end (kill -9, a crash) thus leaves a file that every
// reader reads up to the samples written kHeaderEveryMs before it, and a
// writer faster than real time loses at most kHeaderEveryBytes and one
// slice; past the RIFF limit the header becomes RF64 at its next rewrite.
class Wav16File {
public:
    static constexpr int64_t kHeaderEveryMs = WavHeaderClock::kRoundMs;
    static constexpr uint64_t kHeaderEveryBytes = uint64_t(1) << 20;

    Wav16File() = default;
    ~Wav16File() { close(); }
    Wav16File(const Wav16File&) = delete;
    Wav16File& operator=(const Wav16File&) = delete;

    // Closes the file open so far, then creates (or empties) path, a
    // regular file, mode 0644 less the umask, for 1 or 2 channels at rate.
    // False with the reason in why (when given); a file whose header could
    // not be written (a full disk) is removed again. A file another writer
    // of the program holds open is refused and left as it was (see
    // base/file_claims.h).
    bool create(const char* path, int rate, int channels, std::string* why = nullptr);
    // Closes the file open so far, then opens path to add frames after its
    // samples: a WAV file of this writer (its 80-byte header, either form)
    // at rate with `channels` channels and nothing after its samples, that
    // no other writer of the program holds open; a missing or empty file is
    // made as by create. False with the reason in why, the file left as it
    // was.
    bool append(const char* path, int rate, int channels, std::string* why = nullptr);
    // How the next create or append claims its file: a recording (the
    // default) or one whole save.
    void claimAs(fileclaim::Kind kind) { claim_kind_ = kind; }
    // Holds path for the next create or append (see fileclaim::Claim::reserve).
    bool reserve(const char* path, const char** why) { return claim_->reserve(path, why); }
    bool isOpen() const { return fd_ >= 0; }
    int channels() const { return fd_ >= 0 ? channels_ : 0; }
    // Frames of interleaved floats (through floatToPcm16) or of 16-bit
    // samples; the frames written, 0 without a file. A write that falls
    // short (a full disk) ends the samples: the header then declares the
    // whole frames written, and later writes write nothing.
    size_t write(const float* frames, size_t count);
    size_t write(const int16_t* frames, size_t count);
    // True once a write fell short.
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }
    // Why the last write or the file failed; "" without a file.
    std::string lastError();
    // Writes the final header and closes. False, after one line naming the
    // file, when the header could not be written (its sizes are then those
    // of its last rewrite), also when its disk had not answered when the
    // wait ended: a writer of the header clock writes it and closes the
    // file, waited for as long as the calling thread's stop query
    // (threadStopQuery) lets it, then kCloseGraceMs at most (a stop asked
    // at the start too; kNoTaskCloseMs without a stop query). A disk that
    // never answers thus holds no task; the file is given back whenever
    // its write returns.
    bool close();
    static constexpr int64_t kCloseGraceMs = 500;
    static constexpr int64_t kNoTaskCloseMs = exithold::kFinishLockMs;
    // For the program's forced end, from any thread: the write under way
    // ends after the slice it is writing, and later writes write nothing
    // (not a failure: the program ends). The frames of the write under way
    // it left out, and the frames on disk, whole.
    void stopWrites() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    uint64_t framesLeft() const { return left_.load(std::memory_order_acquire); }
    uint64_t framesOnDisk() const;
    // Frames the file held when it was opened (an append's).
    uint64_t framesAtOpen() const { return open_frames_; }
    // Takes the header's lock without waiting (no header write of the
    // clock's under way then) and keeps it: the forced end's, for good.
    bool holdHeader() { return header_ && header_->mutex.try_lock(); }
    // With holdHeader's lock: the header declares the frames on disk.
    bool writeHeldHeader() { return header_->writeLocked(); }

private:
    struct Io;  // the library's virtual I/O over fd_, while it lays the header out
    bool layOut(int rate, std::string* failure);
    // The open create and append share: path opened, claimed as
    // claim_kind_ (see fileclaim::openClaimed) and, with `empty`, emptied;
    // on failure fd -1 and the reason in why.
    fileclaim::Opened openClaimed(const char* path, bool empty, std::string* why);
    // The rest of create (also an append's onto a missing or empty file) on
    // fd, which the claim holds and which is empty: writes the header.
    // `made`: the file as opened, removed again when no header can be
    // written.
    bool startNew(int fd, const char* path, int rate, int channels, const struct stat& made, std::string* why);
    void opened(uint64_t data_end);
    // Writes bytes of samples at the end of the samples; false when they
    // fell short (the recording then ends).
    bool put(const void* bytes, size_t n);
    size_t written(size_t asked, uint64_t frames_before);
    uint64_t frames() const { return (data_end_ - kWavHeaderBytes) / (2 * uint64_t(channels_)); }
    bool writeHeader();
    // close's wait for the clock's writer to close f; whether it did.
    static bool waitClosed(WavHeaderFile& f);

    int fd_ = -1;
    int channels_ = 0;
    std::string path_;
    uint64_t pos_ = 0;                      // the library's position in the file
    uint64_t data_end_ = kWavHeaderBytes;   // the end of the samples written
    uint64_t next_header_at_ = 0;           // data_end_ at which the writer rewrites the header
    bool failed_ = false;
    std::string io_error_;                  // the first write that failed, said why
    unsigned char fmt_[16] = {};
    std::shared_ptr<WavHeaderFile> header_;  // shared with the clock while open
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> left_{0};         // frames of the write under way not yet written
    uint64_t open_frames_ = 0;
    fileclaim::Kind claim_kind_ = fileclaim::Kind::Recording;
    // The file, while open; given to its close.
    std::unique_ptr<fileclaim::Claim> claim_ = std::make_unique<fileclaim::Claim>();
};

// While a file is open its header is also written when the program ends by
// force (see base/exit_hold.h): the write under way ends after its slice,
// and once it has returned the header declares the frames on disk; a file
// cut short (frames given to it and not written) is named in one line with
// the frames not written and those on disk; a write that had not returned
// by the end is said in that line (the file may hold more than its header
// declares). Failures are said here, in one line each (limited when they
// repeat).
class WavFileWriter : private exithold::Finisher {
public:
    WavFileWriter() = default;
    ~WavFileWriter() override { closeWavFile(); }
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    // Closes the file open so far (which stays complete), then creates path
    // (or, with append, opens it to add frames: see Wav16File::append); true
    // when it is open, else one line says why (also into why when given).
    bool openWavFile(const char* path, int sample_rate, int channels, std::string* why = nullptr,
                     bool append = false);
    // See Wav16File::claimAs and Wav16File::reserve; before the file is
    // opened.
    void claimAs(fileclaim::Kind kind) {
        wav_.claimAs(kind);
        save_ = kind == fileclaim::Kind::Save;
    }
    bool reserve(const char* path, const char** why) {
        std::lock_guard<std::mutex> lock(mutex_);
        return wav_.reserve(path, why);
    }
    // The open file's channel count, 0 without a file.
    int getChannelCount() const { return wav_.channels(); }
    // Writes `count` frames of interleaved floats; true when all were
    // written.
    bool addSamples(const float* frames, size_t count);
    // Writes `count` frames of interleaved floats (through floatToPcm16) or
    // of 16-bit samples; the frames written, 0 without a file. A write that
    // falls short (a full disk) says so in one line: the recording ends
    // there (see Wav16File::write).
    size_t writeFrames(const float* frames, size_t count);
    size_t writeFrames(const int16_t* frames, size_t count);
    // Why the open file's last write failed; "" without a file.
    std::string lastError();
    // Closes the file (writing its final header); always false.
    bool closeWavFile();
    // False when the last close could not finish its file (said then).
    bool closedWhole() const { return closed_whole_; }
    // For a writer fed from elsewhere (a queue that drains into it): the
    // frames given to it in all since the file was opened, those still
    // waiting included, counted at a forced end against the frames written
    // (called there from another thread, so it must stay callable while
    // the file is open). Without it the writes' own count is used.
    void setQueued(std::function<uint64_t()> frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ = std::move(frames);
    }

private:
    void stopForExit() override { wav_.stopWrites(); }
    bool readyForExit() override;
    void finishForExit() override;
    // Says a failed write, once a file.
    size_t wrote(size_t put);
    // A write after the program's end stopped the file: counted, 0.
    size_t refuse(size_t count);

    std::mutex mutex_;  // the file against the forced end's header
    Wav16File wav_;
    bool closed_whole_ = true;
    bool failure_said_ = false;
    bool save_ = false;  // a save's writer: its failure to create is said as a save's
    std::function<uint64_t()> queued_;
    std::atomic<uint64_t> refused_{0};  // frames refused since the end stopped the file
    // The forced end's: mutex_ and the header's lock, taken for good.
    bool exit_held_ = false;
    bool header_held_ = false;
};
