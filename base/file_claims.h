// The regular files the program's own writers hold open, known by device
// and inode (so a second name or a relative path is the same file): one
// writer a file. A recording (a WaveWriter, a queue's writer) claims its
// file for as long as it is open; a whole save or append claims it for that
// one write. Whoever finds the file claimed by a recording is refused: it
// would write where the recording writes next, and its frames would be
// overwritten or left undeclared. One that finds it claimed by another save
// may wait for that save to end, so that two appends never interleave.
//
// Another run of the program (a service beside a hand-run script) is
// refused the same way: every claim also takes a write lock the kernel
// keeps on the claimed file's open file description (an OFD lock over the
// whole file), the description the writer writes through. The lock's
// extent tells the other run what holds it: a recording's reaches past any
// offset (l_len 0), a save's ends one byte short of that (the largest
// l_len), so a recording there is refused at once and a save is waited
// for. A file system that takes no such lock is written without it,
// after one line.
#pragma once

#include <sys/stat.h>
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
extern const char* const kHeldByOtherRecording;  // another run of the program
extern const char* const kHeldByOtherSave;
extern const char* const kHeldByOtherProcess;    // a lock that is not ours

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
    // reason in *why (one of the kHeld texts). The kernel's lock is taken
    // on fd's open file description: fd must stay open until release().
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
    // release() and close(fd) in one, fd being the descriptor claimed:
    // the kernel's lock goes with the close (one call fewer); close's result.
    int releaseAndClose(int fd);
    bool held() const { return held_; }

private:
    void releaseFile();

    std::string reserved_;  // the path held, resolved
    bool held_ = false;
    int fd_ = -1;           // the description the kernel's lock is on; -1: none taken
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// True when one of the program's writers has claimed the regular file at
// path, or holds the path, now (what a writer that opens it later would be
// refused for).
bool claimed(const char* path, const char** why = nullptr);

// What openClaimed gives.
struct Opened {
    int fd = -1;         // closed on exec; -1 on failure
    struct stat st {};   // the file as claimed (and emptied)
    bool refused = false;  // fd < 0 because another writer holds the file
    const char* why = "";  // fd < 0: the claim's reason or the system's text
};

// The one open of the program's writers: opens path (a regular file, or a
// new one, 0644 less the umask) with flags (O_WRONLY or O_RDWR, O_APPEND;
// never O_TRUNC: a file another writer holds must stay whole), claims it
// on claim as take() does, then, with `empty`, empties it. Only a file that
// holds bytes is truncated: a truncate to 0 makes some file systems (ext4)
// write the whole file back at its last close. A refused or failed open
// leaves the file as it was (a file it made stays, empty).
Opened openClaimed(const char* path, int flags, Kind kind, bool wait, bool empty, Claim& claim);

} // namespace fileclaim
