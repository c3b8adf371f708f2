// ZmqKeeper over plain pipes standing for libzmq's descriptors: a look
// when one turns readable, one more when asked, none while all is quiet, a
// busy socket tried again later; one thread for all, ended with the last.
#include "io/zmq_keeper.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/testutil.h"

namespace {

int threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void signal() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
    void drain() {
        char c;
        ASSERT_EQ(read(fd[0], &c, 1), 1);
    }
};

}  // namespace

TEST(ZmqKeeper, LooksWhenSignalledOnceMoreWhenAskedAndNeverWhileQuiet) {
    Pipe p;
    std::atomic<int> signalled{0}, asked{0};
    const uint64_t id = ZmqKeeper::instance().keep(p.fd[0], [&](bool signal) {
        if (!signal) {
            asked++;
            return ZmqKeeper::Looked::kDone;
        }
        signalled++;
        p.drain();  // as ZMQ_EVENTS takes what the descriptor signals
        return ZmqKeeper::Looked::kAgain;
    });
    p.signal();
    EXPECT_TRUE(testutil::waitUntil([&] { return signalled == 1 && asked == 1; }, 10000));
    // Quiet: no look at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(asked, 1);
    p.signal();
    EXPECT_TRUE(testutil::waitUntil([&] { return signalled == 2 && asked == 2; }, 10000));
    ZmqKeeper::instance().forget(id);
}

TEST(ZmqKeeper, ABusySocketIsTriedAgainAsSignalledUntilALookGetsIn) {
    Pipe p;
    std::atomic<int> busy{0}, looked{0};
    std::atomic<bool> all_signalled{true};
    const uint64_t id = ZmqKeeper::instance().keep(p.fd[0], [&](bool signal) {
        if (!signal) all_signalled = false;
        if (busy < 3) {
            busy++;
            return ZmqKeeper::Looked::kBusy;
        }
        looked++;
        p.drain();
        return ZmqKeeper::Looked::kDone;
    });
    p.signal();
    EXPECT_TRUE(testutil::waitUntil([&] { return looked == 1; }, 10000));
    EXPECT_EQ(busy, 3);
    EXPECT_TRUE(all_signalled);
    ZmqKeeper::instance().forget(id);
}

TEST(ZmqKeeper, OneThreadForAllEndedWithTheLast) {
    // A sanitizer's runtime starts a thread of its own at the first thread
    // made: let that happen before counting.
    std::thread([] {}).join();
    const int before = threads();
    Pipe pipes[50];
    std::atomic<int> looks{0};
    uint64_t ids[50];
    for (int i = 0; i < 50; i++) {
        ids[i] = ZmqKeeper::instance().keep(pipes[i].fd[0], [&looks, &pipes, i](bool signal) {
            if (signal) pipes[i].drain();
            looks++;
            return ZmqKeeper::Looked::kDone;
        });
    }
    EXPECT_EQ(threads(), before + 1);
    for (auto& p : pipes) p.signal();
    EXPECT_TRUE(testutil::waitUntil([&] { return looks == 50; }, 10000));
    for (uint64_t id : ids) ZmqKeeper::instance().forget(id);
    EXPECT_EQ(ZmqKeeper::instance().kept(), 0u);
    EXPECT_EQ(threads(), before);
}
