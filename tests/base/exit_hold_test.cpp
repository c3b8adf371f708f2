#include "base/exit_hold.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What a finisher meets: a free file, a write that ends within the wait, a
// writer that never lets go in time.
TEST(ExitHoldLockFor, TakesAFreeOrFreedLockAndGivesUpOnOneHeldTooLong) {
    std::mutex m;
    ASSERT_TRUE(exithold::lockFor(m, 0));
    m.unlock();

    std::atomic<bool> held{false}, release{false};
    std::thread writer([&] {
        std::lock_guard<std::mutex> lock(m);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(exithold::lockFor(m, 100));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_TRUE(exithold::lockFor(m, 60000));
    m.unlock();
    releaser.join();
    writer.join();
}

// The forced end in a child process while writers open write scopes one
// after another: once finishAll returns no write is under way and none
// begins (a writer that had not yet counted itself when the end began
// waits), else the process would end in the middle of a record. 0: the
// child kept that. A writer caught between the two is rare: the test takes
// many rounds.
int forcedEndWithWritersBusy() {
    constexpr int kWriters = 2;
    struct Shared {
        std::atomic<uint64_t> begun, done;
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return -1;
    Shared* shared = new (mem) Shared{{0}, {0}};
    const pid_t pid = fork();
    if (pid == 0) {
        for (int k = 0; k < kWriters; k++)
            std::thread([shared] {
                for (;;) {
                    {
                        exithold::WriteScope write;
                        shared->begun++;
                        for (volatile int spin = 0; spin < 10; spin++) {
                        }
                        shared->done++;
                    }
                    for (volatile int spin = 0; spin < 100; spin++) {
                    }
                }
            }).detach();
        while (shared->begun.load() < 100) std::this_thread::yield();
        exithold::finishAll(10000);
        const uint64_t begun = shared->begun.load();
        bool whole = begun == shared->done.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        whole = whole && shared->begun.load() == begun;
        _exit(whole ? 0 : 1);
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    munmap(mem, sizeof(Shared));
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExitHoldFinishAll, NoWriteIsUnderWayOrBeginsOnceItReturns) {
    // Each round is a new process: the end runs once per process.
    for (int round = 0; round < 200; round++) ASSERT_EQ(forcedEndWithWritersBusy(), 0) << "round " << round;
}

// Runs body in a child process (the end runs once a process) with an alarm
// as a backstop; what it returned, or -1 when it did not end by itself.
template <typename Body>
int inChild(const Body& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(body());
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int64_t msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A recording whose finish takes as long as its disk: forever, or not at all.
struct DiskFile : exithold::Finisher {
    bool stuck = false;
    std::atomic<bool> finished{false};
    void finishForExit() override {
        if (stuck) std::this_thread::sleep_for(std::chrono::hours(1));
        finished = true;
    }
};

// Files on a healthy disk are finished beside two whose disk never answers,
// registered before them, and the end comes when its time is up.
TEST(ExitHoldFinishAll, AFileOnASlowDiskHoldsNoOtherAndTheTimeBoundsTheEnd) {
    EXPECT_EQ(inChild([] {
                  DiskFile files[5];
                  files[0].stuck = files[2].stuck = true;
                  for (DiskFile& f : files) exithold::add(&f);
                  const Clock::time_point t0 = Clock::now();
                  exithold::finishAll(1000);
                  const int64_t took = msSince(t0);
                  if (!files[1].finished || !files[3].finished || !files[4].finished) return 1;
                  // The end is reckoned in whole milliseconds.
                  return took >= 995 && took < 5000 ? 0 : 2;
              }),
              0);
}

// A second stop signal shortens the wait for a write that never ends.
TEST(ExitHoldFinishAll, HurryCutsTheWaitForWritesShort) {
    EXPECT_EQ(inChild([] {
                  std::thread([] {
                      exithold::WriteScope forever;
                      std::this_thread::sleep_for(std::chrono::hours(1));
                  }).detach();
                  while (exithold::writesUnderWay() == 0) std::this_thread::yield();
                  const Clock::time_point t0 = Clock::now();
                  std::thread([] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                      exithold::hurry(300);
                  }).detach();
                  exithold::finishAll(60000);
                  const int64_t took = msSince(t0);
                  // Not before the hurry, and well before the minute.
                  return took >= 200 && took < 5000 ? 0 : 1;
              }),
              0);
}

// A recording whose write under way returns after `returns_ms` (never for
// a negative one), as the forced end finds it: stopped, asked whether its
// write has returned, then finished.
struct WritingFile : exithold::Finisher {
    int64_t returns_ms = 0;
    Clock::time_point t0 = Clock::now();
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> finished_ms{-1};
    std::atomic<bool> finished_ready{false};
    bool returned() const { return returns_ms >= 0 && msSince(t0) >= returns_ms; }
    void stopForExit() override { stopped = true; }
    bool readyForExit() override { return stopped && returned(); }
    void finishForExit() override {
        finished_ready = returned();
        finished_ms = msSince(t0);
    }
};

// Every file is stopped at once; one whose write returns is finished right
// after it, without waiting for the others; one whose write never returns
// is finished (not ready) just before the end, which comes on time.
TEST(ExitHoldFinishAll, EachFileIsFinishedOnceItsWriteReturnsAndTheLastOnesJustBeforeTheEnd) {
    EXPECT_EQ(inChild([] {
                  WritingFile files[3];
                  files[0].returns_ms = 300;
                  files[1].returns_ms = -1;
                  files[2].returns_ms = 0;
                  for (WritingFile& f : files) {
                      f.t0 = Clock::now();
                      exithold::add(&f);
                  }
                  const Clock::time_point t0 = Clock::now();
                  exithold::finishAll(1500);
                  const int64_t took = msSince(t0);
                  if (!files[0].finished_ready || !files[2].finished_ready || files[1].finished_ready) return 1;
                  if (files[2].finished_ms > 200 || files[0].finished_ms < 300 || files[0].finished_ms > 800)
                      return 2;
                  if (files[1].finished_ms < 1500 - exithold::kLateMs - 5 || files[1].finished_ms > 1500) return 3;
                  return took >= 1400 && took < 5000 ? 0 : 4;
              }),
              0);
}

} // namespace
