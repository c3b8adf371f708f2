#include "base/file_claims.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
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
        if (std::system(("rm -rf " + dir_).c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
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

// A claim given back with its descriptor's close (the kernel's lock goes
// with the close) is never met by the next claim of ours as another run's
// lock: two threads saving one file in turn, each save waiting for the
// other's, are never refused, and the file ends up free.
TEST_F(FileClaims, AClaimClosedWithItsDescriptorIsNeverTakenForAnotherRuns) {
    std::atomic<int> refused{0};
    auto saves = [&] {
        for (int k = 0; k < 500; k++) {
            Claim claim;
            const fileclaim::Opened file =
                fileclaim::openClaimed(path("s.wav").c_str(), O_WRONLY | O_APPEND, Kind::Save, true, false, claim);
            if (file.fd < 0) {
                refused++;
                continue;
            }
            if (write(file.fd, "x", 1) != 1) refused++;
            claim.releaseAndClose(file.fd);
        }
    };
    std::thread a(saves), b(saves);
    a.join();
    b.join();
    EXPECT_EQ(refused.load(), 0);
    struct stat st;
    ASSERT_EQ(stat(path("s.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_FALSE(fileclaim::claimed(path("s.wav").c_str()));
    Claim after;
    EXPECT_TRUE(after.take(open("s.wav"), Kind::Recording, false));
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

namespace {

// A lock another run of the program (or another process) holds on the
// file, taken on a description of its own as that run would.
struct OtherRun {
    int fd = -1;
    explicit OtherRun(const std::string& path) { fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
    ~OtherRun() { ::close(fd); }
    // A recording's lock ends two bytes short of the last offset, a save's
    // one (another program's whole-file lock, l_len 0, reaches past every
    // offset); posix: a process's own lock.
    bool lock(off_t len, bool posix = false) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_len = len;
        return fcntl(fd, posix ? F_SETLK : F_OFD_SETLK, &l) == 0;
    }
    void unlock() {
        struct flock l {};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        fcntl(fd, F_OFD_SETLK, &l);
    }
    // What another run finds on the file: the extent of the lock it meets,
    // -2 when it meets none.
    off_t meets() {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) return -2;
        return l.l_pid == -1 ? l.l_len : -3;
    }
};

constexpr off_t kSaveExtent = std::numeric_limits<off_t>::max();
constexpr off_t kRecordingExtent = kSaveExtent - 1;

// Another run's recording is refused at once to every writer, a save of
// its is waited for, and a lock that is none of ours (another program's
// over the whole file, or over part of it) refuses as well, said as what
// it is.
// (A process's own lock cannot be shown from within: any close of the file
// by that process gives it back.)
TEST_F(FileClaims, AnotherRunsLockIsMetAsItsClaimWouldBe) {
    open("rec.wav");
    struct Case {
        const char* name;
        off_t len;
        bool posix;
        const char* why;
        bool recording;  // refused before the file is even opened
    } cases[] = {
        {"recording", kRecordingExtent, false, fileclaim::kHeldByOtherRecording, true},
        {"save", kSaveExtent, false, fileclaim::kHeldByOtherSave, false},
        // Another extent is nobody's claim of ours: refused as well.
        {"another program's whole file", 0, false, fileclaim::kHeldByOtherProcess, true},
        {"another extent", 4096, false, fileclaim::kHeldByOtherProcess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OtherRun other(path("rec.wav"));
        ASSERT_TRUE(other.lock(c.len, c.posix));
        const char* why = nullptr;
        EXPECT_TRUE(fileclaim::claimed(path("rec.wav").c_str(), &why));
        EXPECT_STREQ(why, c.why);
        Claim probe;
        EXPECT_EQ(probe.refusedAt(path("rec.wav").c_str()), c.recording);
        EXPECT_EQ(probe.reserve(path("rec.wav").c_str()), !c.recording);
        probe.release();
        Claim mine;
        why = nullptr;
        const auto t0 = Clock::now();
        EXPECT_FALSE(mine.take(open("rec.wav"), Kind::Save, false, &why));
        EXPECT_STREQ(why, c.why);
        EXPECT_FALSE(mine.held());
        if (c.recording) {
            why = nullptr;
            EXPECT_FALSE(mine.take(open("rec.wav"), Kind::Save, true, &why));
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));  // at once, no save's wait
            EXPECT_STREQ(why, c.why);
        } else {
            std::thread ender([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                other.unlock();
            });
            EXPECT_TRUE(mine.take(open("rec.wav"), Kind::Save, true));
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
            ender.join();
        }
    }
}

// Our claims are what another run meets: a recording's lock and a save's,
// on the description written through, given back at release (while that
// descriptor is still open).
TEST_F(FileClaims, ClaimsLockTheFileForOtherRuns) {
    const int fd = open("rec.wav");
    OtherRun other(path("rec.wav"));
    EXPECT_EQ(other.meets(), -2);
    for (Kind kind : {Kind::Recording, Kind::Save}) {
        Claim claim;
        ASSERT_TRUE(claim.take(fd, kind, false));
        EXPECT_EQ(other.meets(), kind == Kind::Recording ? kRecordingExtent : kSaveExtent);
        EXPECT_FALSE(other.lock(0));
        claim.release();
        EXPECT_EQ(other.meets(), -2);
    }
    EXPECT_TRUE(other.lock(0));
}

// The open every writer shares: a file that holds bytes is emptied once it
// is claimed; an empty one (also one just made) is left alone, so that no
// truncate makes the file system write it back at its close. Refused: the
// file left as it was and nothing made.
TEST_F(FileClaims, TheClaimedOpenEmptiesOnlyWhatHoldsBytes) {
    const std::string full = path("full.wav"), empty = path("empty.wav");
    ASSERT_EQ(std::system(("printf 12345 > " + full + " && : > " + empty).c_str()), 0);
    // A truncate, even of an empty file, stamps its change time now.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& p : {full, empty}) ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    for (const std::string& p : {full, empty, path("new.wav")}) {
        SCOPED_TRACE(p);
        Claim claim;
        const fileclaim::Opened file = fileclaim::openClaimed(p.c_str(), O_WRONLY, Kind::Save, false, true, claim);
        ASSERT_GE(file.fd, 0) << file.why;
        fds_.push_back(file.fd);
        EXPECT_TRUE(claim.held());
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        if (p == empty) {
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        } else if (p == full) {
            EXPECT_NE(st.st_mtim.tv_sec, 1000000000);
        }
    }
    Claim recording;
    ASSERT_TRUE(recording.take(open("rec.wav"), Kind::Recording, false));
    ASSERT_EQ(::write(fds_.back(), "abc", 3), 3);
    Claim other;
    const fileclaim::Opened refused =
        fileclaim::openClaimed(path("rec.wav").c_str(), O_WRONLY, Kind::Save, true, true, other);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_TRUE(refused.refused);
    EXPECT_STREQ(refused.why, fileclaim::kHeldByRecording);
    struct stat st;
    ASSERT_EQ(stat(path("rec.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    // A file the system cannot open says why, and is not a refusal.
    const fileclaim::Opened missing =
        fileclaim::openClaimed(path("no/such/x.wav").c_str(), O_WRONLY, Kind::Save, true, true, other);
    EXPECT_EQ(missing.fd, -1);
    EXPECT_FALSE(missing.refused);
    EXPECT_STREQ(missing.why, strerror(ENOENT));
}

} // namespace
