/*
 * Runs the fileops functions against real files, folders, links and pipes that the tests make in
 * temporary folders, and compares counts, contents, sizes and listings with fixed values. Pipes
 * get the most care, because opening one can block until the other end appears. Reads, size
 * queries and listings that meet a pipe therefore run inside testutil::within, and a StopFlag ends
 * a write that waits for its reader. The name filter is tried on its own first and then as part of
 * a listing.
 */
#include "io/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/io/stop_flag.h"
#include "tests/testutil.h"

using fileops::WriteMode;

// The rows share one file and must run in this order, as each content builds on the one before:
// "abc", "x", "xyz", then "xyza" with a newline. The result counts the bytes of that call, not the
// file's size, so the last row gives 2.
TEST(FileOps, WriteModesCountWhatTheyWrite) {
    testutil::TempDir dir;
    struct Case {
        WriteMode mode;
        const char* text;
        int64_t result;
        const char* content;
    } cases[] = {
        {WriteMode::Truncate, "abc", 3, "abc"},
        {WriteMode::Truncate, "x", 1, "x"},          // truncates
        {WriteMode::Append, "yz", 2, "xyz"},
        {WriteMode::AppendText, "a", 2, "xyza\n"},  // the newline counts
    };
    const std::string f = dir.file("f.txt");
    for (const Case& c : cases) {
        EXPECT_EQ(fileops::writeFile(f, c.text, strlen(c.text), c.mode), c.result) << c.text;
        std::string got;
        ASSERT_TRUE(fileops::readFile(f, got));
        EXPECT_EQ(got, c.content);
    }
    // The parent folder is not created on the way; the write fails with -1.
    EXPECT_EQ(fileops::writeFile(dir.file("no/such.txt"), "a", 1, WriteMode::Truncate), -1);
}

TEST(FileOps, ReadsKeepZeroBytesAndRefuseFolders) {
    testutil::TempDir dir;
    // The explicit length keeps the zero byte and the b after it; a plain C string would end after
    // the a.
    const std::string f = dir.write("z.bin", std::string("a\0b", 3));
    std::string got;
    ASSERT_TRUE(fileops::readFile(f, got));
    EXPECT_EQ(got, std::string("a\0b", 3));
    EXPECT_FALSE(fileops::readFile(dir.path(), got));
    EXPECT_FALSE(fileops::readFile(dir.file("missing"), got));
    // An empty file is a successful read, unlike a missing one, and clears what got held before.
    ASSERT_TRUE(fileops::readFile(dir.write("empty", ""), got));
    EXPECT_EQ(got, "");
}

// A pipe is never waited for under the lock that every file function takes:
// a read refuses it at once, a write waits for a reader only while its stop
// query lets it, and the lock stays free meanwhile.
TEST(FileOps, PipesNeverHoldTheLock) {
    testutil::TempDir dir;
    const std::string p = dir.file("p");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    std::string got;
    testutil::within(5000, "reading a pipe", [&] { EXPECT_FALSE(fileops::readFile(p, got)); });
    testutil::within(5000, "writing a pipe without a stop query",
                     [&] { EXPECT_EQ(fileops::writeFile(p, "a", 1, WriteMode::Truncate), -1); });
    StopFlag stop;
    // Starts at a value that is neither a byte count nor the -1 of a failure, so -2 further down
    // means that the writer has not returned yet.
    std::atomic<int64_t> wrote{-2};
    std::thread writer([&] { wrote = fileops::writeFile(p, "abc", 3, WriteMode::Append, &stop); });
    // Both steps would block if the waiting writer held the lock: writeFile takes it inside, and
    // the guard takes it directly.
    testutil::within(5000, "a regular file while a writer waits for its reader", [&] {
        EXPECT_EQ(fileops::writeFile(dir.file("f"), "x", 1, WriteMode::Truncate), 1);
        std::lock_guard<std::mutex> lk(fileops::fileMutex());
    });
    EXPECT_EQ(wrote.load(), -2);
    stop.stop = true;
    writer.join();
    EXPECT_EQ(wrote.load(), -1);
    // With a reader the bytes go through.
    const int rfd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    // With O_NONBLOCK the read end of a pipe opens at once; without it the open would wait for a
    // writer that this same thread has yet to start.
    ASSERT_GE(rfd, 0);
    StopFlag go;
    // Five bytes fit in the pipe's buffer, so the write finishes before anything is read.
    EXPECT_EQ(fileops::writeFile(p, "hello", 5, WriteMode::Truncate, &go), 5);
    char buf[8] = {};
    EXPECT_EQ(read(rfd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    close(rfd);
}

TEST(FileOps, SizesOfFilesFoldersAndPipes) {
    testutil::TempDir dir;
    EXPECT_EQ(fileops::fileSize(dir.write("f", "12345")), 5);
    EXPECT_EQ(fileops::fileSize(dir.path()), 0);
    EXPECT_EQ(fileops::fileSize(dir.file("missing")), 0);
    ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0600), 0);
    // No writer: must answer at once instead of waiting for one.
    testutil::within(5000, "fileSize of a pipe", [&] { EXPECT_EQ(fileops::fileSize(dir.file("p")), 0); });
    // 3 << 30 is 3221225472, above the 2147483647 that a signed 32-bit size can hold. The file is
    // sparse, so it takes almost no disk space.
    const std::string big = dir.file("sparse");
    ASSERT_EQ(truncate(dir.write("sparse", "").c_str(), 3LL << 30), 0);
    EXPECT_EQ(fileops::fileSize(big), 3LL << 30);
}

// The pattern must cover the whole name: "txt" does not keep "a.txt", and ".*[.]txt" does not keep
// "a.txt.bak".
TEST(FileOps, FilterMatchesWholeNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool keeps;
    } cases[] = {
        {"txt", "txt", true},  {"txt", "a.txt", false}, {".*[.]txt", "a.txt", true},
        {".*[.]txt", "a.txt.bak", false}, {"a|b", "b", true}, {"x*", "xxx", true},
    };
    for (const Case& c : cases) {
        const auto f = fileops::NameFilter::make(c.pattern);
        ASSERT_TRUE(f) << c.pattern;
        EXPECT_EQ(f->keeps(c.name), c.keeps) << c.pattern;
    }
    // A malformed pattern gives no filter at all: an open group, a reversed range, a star with
    // nothing to repeat, and a repeat whose minimum exceeds its maximum.
    for (const char* bad : {"(open", "[z-a]", "*x", "a{2,1}"}) EXPECT_FALSE(fileops::NameFilter::make(bad)) << bad;
}

// The folder holds d with one file, a.dat, a link to d and a pipe. The link is listed but has no
// children although its target does, so a link that points back up cannot make the listing
// endless.
TEST(FileOps, ListingDescendsFoldersButNotLinks) {
    testutil::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
    dir.write("d/in.txt", "1234");
    dir.write("a.dat", "12");
    ASSERT_EQ(symlink("d", dir.file("dl").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    const auto txt = fileops::NameFilter::make(".*[.]txt");
    std::vector<fileops::Entry> all;
    testutil::within(5000, "listing a folder with a pipe", [&] { all = fileops::listFolder(dir.path(), nullptr); });
    auto find = [](const std::vector<fileops::Entry>& v, const std::string& n) {
        return std::find_if(v.begin(), v.end(), [&](const fileops::Entry& e) { return e.name == n; });
    };
    ASSERT_EQ(all.size(), 4u);
    auto d = find(all, "d");
    ASSERT_NE(d, all.end());
    EXPECT_TRUE(d->folder);
    EXPECT_EQ(d->path, dir.file("d"));
    ASSERT_EQ(d->children.size(), 1u);
    EXPECT_EQ(d->children[0].size, 4);
    EXPECT_EQ(find(all, "dl")->subtype, "LINK");
    EXPECT_TRUE(find(all, "dl")->children.empty());
    EXPECT_EQ(find(all, "pipe")->subtype, "FIFO");
    EXPECT_EQ(find(all, "a.dat")->size, 2);
    // The filter drops a.dat, dl and pipe. The folder d stays although its own name does not
    // match, because the names inside it are still to be tested.
    const auto filtered = fileops::listFolder(dir.path(), txt.get());
    ASSERT_EQ(filtered.size(), 1u);  // only the folder; its file matches
    EXPECT_EQ(filtered[0].children.size(), 1u);
    EXPECT_TRUE(fileops::listFolder(dir.file("missing"), nullptr).empty());
}
