#include "base/file_claims.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_query.h"

namespace {

using Clock = std::chrono::steady_clock;
using fileclaim::Claim;
using fileclaim::Kind;

class FileClaims : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavex-claims-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        std::system(("rm -rf " + dir_).c_str());
    }
    int open(const std::string& name) {
        const int fd = ::open((dir_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        fds_.push_back(fd);
        return fd;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::vector<int> fds_;
};

// A recording holds its file for as long as it is open, under any name:
// every other writer is refused at once, also one that would wait.
TEST_F(FileClaims, ARecordingIsRefusedToEveryOtherWriterUnderAnyName) {
    const int fd = open("rec.wav");
    ASSERT_EQ(link(path("rec.wav").c_str(), path("other.wav").c_str()), 0);
    Claim recording;
    ASSERT_TRUE(recording.take(fd, Kind::Recording, false));
    EXPECT_TRUE(fileclaim::claimed(path("other.wav").c_str()));
    for (Kind kind : {Kind::Save, Kind::Recording}) {
        Claim second;
        const char* why = nullptr;
        const auto t0 = Clock::now();
        EXPECT_FALSE(second.take(open("other.wav"), kind, true, &why));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
        EXPECT_STREQ(why, fileclaim::kHeldByRecording);
        EXPECT_FALSE(second.held());
    }
    recording.release();
    EXPECT_FALSE(fileclaim::claimed(path("rec.wav").c_str()));
    Claim after;
    EXPECT_TRUE(after.take(open("other.wav"), Kind::Save, false));
    // Another file is nobody's business; a pipe is not claimed at all.
    Claim elsewhere, pipe;
    EXPECT_TRUE(elsewhere.take(open("b.cs16"), Kind::Recording, false));
    ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0);
    const int pfd = ::open(path("p").c_str(), O_RDWR | O_CLOEXEC);
    fds_.push_back(pfd);
    EXPECT_TRUE(pipe.take(pfd, Kind::Recording, false));
    EXPECT_FALSE(pipe.held());
}

// Two saves of one file never mix: the second waits for the first to end.
TEST_F(FileClaims, ASaveWaitsForAnotherSaveOfTheSameFile) {
    Claim first;
    ASSERT_TRUE(first.take(open("a.cf32"), Kind::Save, true));
    Claim refused;
    const char* why = nullptr;
    EXPECT_FALSE(refused.take(open("a.cf32"), Kind::Save, false, &why));
    EXPECT_STREQ(why, fileclaim::kHeldBySave);
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.release();
    });
    Claim second;
    const auto t0 = Clock::now();
    EXPECT_TRUE(second.take(open("a.cf32"), Kind::Save, true));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    ender.join();
}

// The wait ends on the caller's kill request, well before its own bound.
TEST_F(FileClaims, AWaitForASaveEndsOnTheCallersStop) {
    struct Stop : StopQuery {
        Clock::time_point at = Clock::now() + std::chrono::milliseconds(200);
        bool shouldStop() const override { return Clock::now() >= at; }
    } stop;
    Claim first;
    ASSERT_TRUE(first.take(open("a.wav"), Kind::Save, true));
    ThreadStopScope scope(&stop);
    Claim second;
    const char* why = nullptr;
    const auto t0 = Clock::now();
    EXPECT_FALSE(second.take(open("a.wav"), Kind::Save, true, &why));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(fileclaim::kSaveWaitMs / 2));
    EXPECT_STREQ(why, fileclaim::kHeldBySave);
}

} // namespace

namespace {

// A queue's writer holds its path from writeToFile on, though it opens the
// file only at its first block: an append in between would be truncated.
TEST_F(FileClaims, AHeldPathIsRefusedToOthersAndBecomesItsHoldersClaim) {
    Claim queue;
    ASSERT_TRUE(queue.reserve(path("rec.cs16").c_str()));
    EXPECT_TRUE(fileclaim::claimed(path("rec.cs16").c_str()));
    Claim other;
    const char* why = nullptr;
    EXPECT_FALSE(other.reserve((dir_ + "/./rec.cs16").c_str(), &why));
    EXPECT_STREQ(why, fileclaim::kHeldByRecording);
    why = nullptr;
    EXPECT_FALSE(other.take(open("rec.cs16"), Kind::Save, true, &why));
    EXPECT_STREQ(why, fileclaim::kHeldByRecording);
    EXPECT_TRUE(queue.take(open("rec.cs16"), Kind::Recording, true));
    EXPECT_TRUE(fileclaim::claimed(path("rec.cs16").c_str()));
    EXPECT_FALSE(other.take(open("rec.cs16"), Kind::Save, true));
    queue.release();
    EXPECT_FALSE(fileclaim::claimed(path("rec.cs16").c_str()));
    EXPECT_TRUE(other.take(open("rec.cs16"), Kind::Save, true));
    // A path in no folder is not held: its writer cannot open it either.
    Claim nowhere;
    EXPECT_TRUE(nowhere.reserve(path("no/such/x.cs16").c_str()));
    EXPECT_FALSE(fileclaim::claimed(path("no/such/x.cs16").c_str()));
}

} // namespace
