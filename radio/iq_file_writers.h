// Writers of sample recordings: headerless CS16/CS8/CF32 files and files of
// serialised block records (also into named pipes), and 16-bit WAV files.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/cpxblock.h"
#include "base/exit_hold.h"
#include "base/file_claims.h"
#include "base/log_limit.h"
#include "base/stop_query.h"
#include "radio/wav_writer.h"

// What named queues and scripts write recordings through.
class IQWriter {
public:
    virtual int getSampleRate() = 0;
    // Writes one channel of the block (or the whole block as a record) and
    // takes the block over: every path releases it.
    virtual void append(CpxBlock* block, int channel) = 0;
    // Flushes and closes; a later append opens the output again.
    virtual void doClose() = 0;
    virtual ~IQWriter() = default;
    // What ends the writer's waits (for a pipe's reader, for room in it);
    // null: they end after their own bound.
    void setStopQuery(StopQuery* stop) { stop_ = stop; }
    // True once a write failed (a full disk, ...): samples were lost.
    bool hasFailed() const { return failed_; }
    // How the writer claims its file (base/file_claims.h): as a recording
    // (the default), or for one whole save. Before the first block.
    void claimAs(fileclaim::Kind kind) { claim_kind_ = kind; }
    // Holds the file's path for this writer until its first block opens the
    // file (base/file_claims.h); false with *why when another writer of the
    // program holds that file or path. A named pipe is not held.
    virtual bool reserve(const char** why) = 0;
    // What was given to this writer in all (its queue's blocks taken and
    // still waiting): frames and blocks of samples, counted against what it
    // wrote when the program's end cuts its file short; set before the
    // first block, called then from another thread.
    struct Given {
        uint64_t frames = 0, blocks = 0;
    };
    virtual void setQueued(std::function<Given()> given) { (void)given; }

protected:
    StopQuery* stop_ = nullptr;
    bool failed_ = false;
    fileclaim::Kind claim_kind_ = fileclaim::Kind::Recording;
};

// A regular file recorded into (a queue's) is stopped at the program's
// forced end after the piece under way (a record after the record), and one
// line names it when frames given to it were not written.
class FlatIQFileWriter : public IQWriter, private exithold::Finisher {
public:
    enum iqFormat { iqCS16 = 0, iqCS8 = 1, iqCF32 = 2, iqRecord = 3 };

    FlatIQFileWriter(const char* path, iqFormat format, bool truncate);
    ~FlatIQFileWriter() override;

    int getSampleRate() override { return 0; }
    bool reserve(const char** why) override;
    void setQueued(std::function<Given()> given) override {
        std::lock_guard<std::mutex> lock(write_mutex_);
        given_ = std::move(given);
    }
    void append(CpxBlock* block, int channel) override;
    // append without taking the block over: the block is written from where
    // it lies (converted piece by piece when the format needs it). True when
    // every byte reached the output (also for a block of length 0, which only
    // opens it).
    bool write(const CpxBlock* block, int channel);
    void doClose() override;

    // n samples into `out`, or into the conversion buffer when out is null;
    // the output used, null when the buffer cannot grow. CF32 to integers is
    // x * full scale truncated toward zero and limited to +-32767 (+-127),
    // NaN 0; CS16 to CS8 is v / 256 truncated; CS16 to CF32 is
    // (v - offset) / scale (no scaling for a scale below 1).
    CS16* floatToshort(const TYPECPX* in, CS16* out, int n);
    CS8b* floatToByte(const TYPECPX* in, CS8b* out, int n);
    TYPECPX* shortToFloat(const CS16* in, TYPECPX* out, int n, float scale = 32767.0f, float offset = 0.0f);
    CS8b* shortToByte(const CS16* in, CS8b* out, int n);

protected:
    // One write(2); a seam for tests that need short writes or failures.
    virtual long rawWrite(int fd, const char* data, size_t bytes);

    // A pipe whose reader takes nothing for this long loses the block; a
    // pipe without a reader for this long is not opened (the block is lost).
    int stall_limit_ms_ = 5000;

private:
    void stopForExit() override { stopped_.store(true, std::memory_order_release); }
    bool readyForExit() override;
    void finishForExit() override;
    bool writeLocked(const CpxBlock* block, int channel);
    // Bytes of a sample of the output; 0 for records.
    size_t width() const;
    void closeFile();

    // A full disk fails every block of a stream: said once, then counted.
    LogLimit write_failures_;
    bool open();
    void giveUp();
    bool writeConverted(const CpxBlock* block, int channel);
    bool dowrite(const char* data, size_t bytes);
    // With whole, never stopped part way (a record).
    bool writeFile(const char* data, size_t bytes, bool whole);
    bool writeFifo(const char* data, size_t bytes);
    void* room(size_t bytes);

    // An append onto a file that ends inside a sample: said, the file left
    // as it was. On a reopen after a failed write the part of a sample
    // this writer got out is cut off instead.
    bool alignedForAppend();

    std::string path_;
    bool truncate_;
    iqFormat format_;
    int fd_ = -1;
    fileclaim::Claim claim_;  // its regular file while open, its path before (reserve)
    bool opened_once_ = false;  // every open after the first appends
    bool fifo_ = false;
    int pipe_capacity_ = -1;
    void* buf_ = nullptr;
    size_t buf_capacity_ = 0;

    // The forced end's (see base/exit_hold.h): the writes against it, the
    // stop, what reached the file since it was opened.
    std::mutex write_mutex_;
    std::atomic<bool> stopped_{false};
    bool exit_held_ = false;
    bool registered_ = false;
    bool whole_ = false;  // the record under way must be written whole
    std::function<Given()> given_;
    std::atomic<uint64_t> open_bytes_{0}, bytes_{0}, records_{0};
};

// A write that fails (a full disk) is said once; the file is closed with
// what it holds and later blocks are dropped. A file that cannot be made
// yet drops blocks until it can. While the file is open its
// header is also written when the program ends by force.
class WaveIQWriter : public IQWriter {
public:
    // Without append the file is written anew; with it frames are added to
    // a file of the same form (Wav16File::append), and any other file is
    // left as it was (said once, then the writer fails).
    WaveIQWriter(const char* path, bool append);
    ~WaveIQWriter() override;

    int getSampleRate() override { return rate_; }
    bool reserve(const char** why) override { return wav_.reserve(path_.c_str(), why); }
    void setQueued(std::function<Given()> given) override {
        wav_.setQueued([given = std::move(given)] { return given().frames; });
    }
    void append(CpxBlock* block, int channel) override;
    // append without taking the block over; true when every frame of the
    // block's channel was written.
    bool write(const CpxBlock* block, int channel);
    // A real-valued block into a one-channel file; the block stays with the caller.
    void appendFloat(FloatBlock* block);
    void doClose() override;

private:
    bool open(int channels, int rate);
    // A short write (said by wav_): closes the file, writes no more.
    void fail();

    WavFileWriter wav_;
    bool given_up_ = false;   // a write failed: nothing more is written
    bool append_;
    std::string path_;
    int rate_ = 0;
};
