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

} // namespace
