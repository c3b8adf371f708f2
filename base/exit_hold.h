// Files that must be whole even when the program ends by force (a second
// stop signal, a stop that outlasts its grace time): a save under way is
// waited for, and a recording kept open between calls gets its header
// written before the process goes; all within a time that no slow disk
// stretches.
#pragma once

#include <cstdint>
#include <mutex>

namespace exithold {

// One write the forced end waits for (a whole save, one append, a close).
class WriteScope {
public:
    WriteScope();
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
};

// A recording that still writes what was queued before its stop (a queue's
// writer whose task was stopped): the orderly end after a stop signal waits
// for it within its grace time, as it waits for the tasks.
class Draining {
public:
    Draining();
    ~Draining();
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;
};

// Draining recordings now.
int drainingNow();

// An open recording whose header its close writes. At the forced end each
// is first stopped (stopForExit: no write begins after the one under way),
// then asked, again and again, whether its write under way has returned
// (readyForExit; a true answer keeps the file held for its finish); once
// it has, or once the time is nearly up, finishForExit() runs, once, on a
// helper thread: it brings the file into a state a reader accepts, or,
// when a write had not returned, says what the file may hold. No later
// write gets through (the process is gone right after). The first two
// are called from the ending thread and must not wait.
class Finisher {
public:
    virtual ~Finisher() = default;
    virtual void stopForExit() {}
    virtual bool readyForExit() { return true; }
    virtual void finishForExit() = 0;
};

// A finisher is registered while its file is open. remove() waits while
// finishAll() runs.
void add(Finisher* f);
void remove(Finisher* f);

// The forced end, within wait_ms in all: stops every registered file's
// writes, waits for the write scopes under way (all but the last
// kFinishShareMs of it), then finishes every registered file as soon as
// its write under way has returned (those whose write has not returned
// kLateMs before the end, then), each on a helper thread as soon as the
// one before it is caught in a slow disk, so that such a file holds no
// other. Returns
// when they are done or the time is up (a write or finisher caught in a
// disk is then left to end with the process). Later write scopes and
// finishers wait for the process to end, so the caller ends it right
// after. Runs once; a second caller waits for the first to end the
// process.
void finishAll(int64_t wait_ms);

// Shortens the forced end, under way or to come, to end within ms from
// now (a second stop signal). Async-signal-safe.
void hurry(int64_t ms);

// The part of finishAll's time kept for the finishers.
constexpr int64_t kFinishShareMs = 250;
// Before the end: files whose write has not returned are finished then.
constexpr int64_t kLateMs = 100;

// Write scopes under way now.
int writesUnderWay();

// How long a finisher waits for a write under way to give up its file.
constexpr int64_t kFinishLockMs = 2000;

// Takes m within ms (a write under way holding it is one call: it ends
// soon); false when it did not come free.
bool lockFor(std::mutex& m, int64_t ms);

} // namespace exithold
