// The regular files the program's own writers hold open, known by device
// and inode (so a second name or a relative path is the same file): one
// writer a file. A recording (a WaveWriter, a queue's writer) claims its
// file for as long as it is open; a whole save or append claims it for that
// one write. Whoever finds the file claimed by a recording is refused: it
// would write where the recording writes next, and its frames would be
// overwritten or left undeclared. One that finds it claimed by another save
// may wait for that save to end, so that two appends never interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fileclaim {

enum class Kind {
    Recording,  // kept open between calls
    Save,       // one whole write, then closed
};

// Why a claim was refused, for the caller's one line.
extern const char* const kHeldByRecording;
extern const char* const kHeldBySave;

// How long a claim waits for another save of the same file to end.
constexpr int64_t kSaveWaitMs = 10000;

class Claim {
public:
    Claim() = default;
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Claims the regular file open at fd (anything else is not claimed and
    // answers true). A file a recording holds is refused at once; one a save
    // holds is waited for, with `wait`, up to kSaveWaitMs and while the
    // calling thread's stop query (threadStopQuery) lets it. False with the
    // reason in *why (kHeldByRecording or kHeldBySave).
    bool take(int fd, Kind kind, bool wait, const char** why = nullptr);
    // Holds path for a recording that opens it later (a queue's writer opens
    // its file at its first block): until then, whoever opens that path is
    // refused as by a recording, and this claim's own take() of it turns
    // the hold into its claim. False with *why when a writer holds the file
    // there or the path already. A path whose folder cannot be resolved is
    // not held (the writer's open fails there anyway).
    bool reserve(const char* path, const char** why = nullptr);
    // True when take() of the file at path would be refused at once (a
    // recording holds it, or another claim holds the path): asked before
    // the file is opened, so that none is made for nothing. False with *why.
    bool refusedAt(const char* path, const char** why = nullptr) const;
    // Gives the file (and the path held) up; nothing without a claim. Call
    // it before the descriptor is closed: the inode may be reused after
    // that.
    void release();
    bool held() const { return held_; }

private:
    void releaseFile();

    std::string reserved_;  // the path held, resolved
    bool held_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// True when one of the program's writers has claimed the regular file at
// path, or holds the path, now (what a writer that opens it later would be
// refused for).
bool claimed(const char* path, const char** why = nullptr);

} // namespace fileclaim
