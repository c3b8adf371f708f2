// The clock that keeps the headers of open WAV recordings up with their
// samples while the writers are away: every kRoundMs it rewrites the
// header (one write of 80 bytes, never a sync) of each file whose samples
// have passed it.
//
// Thread rules:
// - One clock thread makes the rounds and never writes a file. Each round
//   it hands out every file whose header is behind, except a file whose
//   last header write has not returned: a file has at most one write under
//   way, so a disk that never returns holds one thread, and only one.
// - Writer threads take the files handed out one at a time, and write the
//   header under the file's own lock; no lock of the clock's is held during
//   a write. Those whose last write was quick come first, then those never
//   written (the newest first: a set of files that all hang at once holds
//   a file opened after them least), then those whose last write was slow.
// - A writer is started only for a file handed out that no free writer
//   (waiting, or started and not yet running) will take: the clock starts
//   them as it hands the files out, all at once, and a writer that takes a
//   file does the same for those behind it before it writes. So each
//   writer is free or holds a file of its own: there are no more writers
//   than files handed out (one for each hung disk, for good), besides
//   those left free from a recent round, and a file is behind no other
//   file's disk, only behind the start of a thread.
// - A writer with nothing to do for kIdleRounds rounds ends, unless it is
//   the last; the clock and its last writer end once no file has been open
//   for a round, and start again with the next file.
// - A file's close is a writer's too (close()): its final header and the
//   close of its descriptor, handed out ahead of the rounds' files, or done
//   by the writer whose write of the file is under way once that write
//   returns. The owner waits for it only as long as its task lets it: a
//   disk that never returns holds that writer, never a task or the
//   program's end, and the file is given back (claim released, descriptor
//   closed) whenever the write returns.
// - Writers have small stacks: hundreds may be held by hung disks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/file_claims.h"
#include "base/kill_signal.h"
#include "radio/wav_rf64.h"

// What a WAV writer and the clock share of an open file. The writer
// publishes the end of its samples after every write and never waits for
// the clock's write.
struct WavHeaderFile {
    std::mutex mutex;  // the header's writes, and fd's end
    int fd = -1;       // -1 once the file is closed: the clock leaves it alone
    int channels = 0;
    unsigned char fmt[16] = {};
    std::atomic<uint64_t> data_end{kWavHeaderBytes};
    // The data_end of the last header written (under mutex; read without it).
    std::atomic<uint64_t> declared{kWavHeaderBytes};

    // When the header write under way began (steady ms), 0 while none.
    std::atomic<int64_t> writing_since{0};

    bool behind() const {
        return data_end.load(std::memory_order_acquire) != declared.load(std::memory_order_acquire);
    }
    // Under mutex: one write of the 80 bytes, declaring the whole frames up
    // to data_end; false (errno set) when it fell short.
    bool writeLocked();
    // Without the lock: whether a header write has been under way for ms
    // or longer (its disk may never answer).
    bool writingFor(int64_t ms) const;

    // The close, given by the owner to whoever closes the file: the claim
    // released before the descriptor is closed.
    std::unique_ptr<fileclaim::Claim> claim;
    // Set once the file is closed; close_ok (whether the final header
    // declares every frame) and close_errno are set before it.
    std::atomic<bool> closed{false};
    bool close_ok = false;
    int close_errno = 0;
    SignalList closers;  // the waits for closed
    // The final header (when behind), then the claim released and fd
    // closed; the closers are told.
    void finishClose();

private:
    friend class WavHeaderClock;
    // The clock's, under its lock: handed out and its write not returned;
    // how its last write went; whether its taker closes it.
    enum class Last { None, Quick, Slow };
    bool handed_ = false;
    Last last_ = Last::None;
    bool closing_ = false;
};

class WavHeaderClock {
public:
    static constexpr int64_t kRoundMs = 1000;
    static constexpr int64_t kSlowMs = 250;  // a write this long marks its disk slow
    static constexpr int kIdleRounds = 4;

    // The one clock of the process. Leaked: a file may close while the
    // process ends.
    static WavHeaderClock& get();

    void add(const std::shared_ptr<WavHeaderFile>& f);
    // After the file's fd is -1 (a write handed out may still find it).
    void remove(const WavHeaderFile* f);
    // Hands f out to be closed (finishClose) ahead of the files handed out
    // before; a writer whose write of f is under way closes it when that
    // write returns. The file leaves the clock once closed. False, nothing
    // handed out, when no writer could be started.
    bool close(const std::shared_ptr<WavHeaderFile>& f);
    // Closes f (finishClose) on the calling thread, unless a write of the
    // clock's is under way on it (false: hand it out with close()). The
    // file leaves the clock.
    bool closeHere(const std::shared_ptr<WavHeaderFile>& f);

    // Writer threads now (for tests: their bound).
    int writers();

private:
    WavHeaderClock() = default;
    void run();
    void write();
    // Under mutex_: a thread running fn; false, after one line, when none
    // could be started.
    bool start(void (WavHeaderClock::*fn)(), bool small_stack);
    bool startWriter();
    static void* entry(void* arg);

    std::mutex mutex_;
    std::condition_variable more_;   // files handed out, or the clock ended
    std::condition_variable round_;  // for the clock's sleep only
    std::vector<std::shared_ptr<WavHeaderFile>> files_;
    std::deque<std::shared_ptr<WavHeaderFile>> queue_;  // handed out, not yet taken
    std::atomic<size_t> queued_{0};  // queue_.size(), read without the lock
    bool running_ = false;
    int writers_ = 0;
    int idle_ = 0;      // writers waiting for a file
    int starting_ = 0;  // writers started that have not yet looked for one
};
